// Pooled small-block allocation: size classes of 16 bytes up to kMaxSmallBlock.
//
// Every thread keeps, per size class, a free list of its own (no lock). When a
// thread's list runs dry it takes a whole batch of blocks from the class's
// central list; when it grows past two batches it hands one batch back. Blocks
// are interchangeable within a class, so a block freed on another thread simply
// joins that thread's list. Blocks are carved from chunks that live as long as
// the process.
#include "orvcore/SmallBlockAllocator.h"

#include <cstdint>
#include <mutex>

namespace orvcore {
namespace utility {
namespace {

constexpr std::size_t kGranule = 16;
constexpr std::size_t kClassCount = SmallBlockAllocator::kMaxSmallBlock / kGranule;
constexpr unsigned kBatch = 64;
constexpr std::size_t kChunkBytes = 64 * 1024;

// A free block: the link to the next free block of its list and, in the first
// block of a batch on a central list, the link to the next batch.
struct FreeBlock {
  FreeBlock* mNext;
  FreeBlock* mNextBatch;
};
static_assert(sizeof(FreeBlock) <= kGranule, "a free block must fit the smallest class");

struct CentralClass {
  std::mutex mMutex;              // guards every other member
  FreeBlock* mBatches = nullptr;  // full batches of kBatch blocks each
  FreeBlock* mLoose = nullptr;    // single blocks, fewer than kBatch of them
  unsigned mLooseCount = 0;
  char* mCarve = nullptr;  // unused part of the class's current chunk
  char* mCarveEnd = nullptr;
};

// Constant-initialised so that allocation works during static initialisation
// and after other statics are gone.
CentralClass gCentral[kClassCount];

struct LocalClass {
  FreeBlock* mHead;
  unsigned mCount;
};

// Trivially destructible, so it stays usable while other thread-local objects
// are destroyed; mRetired sends the thread to the central lists once its
// cache was flushed at thread exit.
struct LocalCache {
  LocalClass mClasses[kClassCount];
  bool mRetired;
};

thread_local LocalCache tCache __attribute__((tls_model("initial-exec")));

std::size_t ClassOf(std::size_t size) {
  return size == 0 ? 0 : (size - 1) / kGranule;
}

std::size_t BlockSize(std::size_t cls) {
  return (cls + 1) * kGranule;
}

// Links `count` blocks starting at `first`, each `blockSize` apart.
FreeBlock* LinkRun(char* first, std::size_t blockSize, unsigned count) {
  for (unsigned i = 0; i + 1 < count; ++i) {
    reinterpret_cast<FreeBlock*>(first + i * blockSize)->mNext =
        reinterpret_cast<FreeBlock*>(first + (i + 1) * blockSize);
  }
  reinterpret_cast<FreeBlock*>(first + (count - 1) * blockSize)->mNext = nullptr;
  return reinterpret_cast<FreeBlock*>(first);
}

// Takes a list of free blocks of class cls: a full batch, else the loose
// blocks, else a newly carved batch. *count receives the list's length (> 0).
FreeBlock* TakeBlocks(std::size_t cls, unsigned* count) {
  CentralClass& central = gCentral[cls];
  const std::size_t blockSize = BlockSize(cls);
  char* run = nullptr;
  {
    std::lock_guard<std::mutex> lock(central.mMutex);  // guards the class's lists
    if (central.mBatches != nullptr) {
      FreeBlock* batch = central.mBatches;
      central.mBatches = batch->mNextBatch;
      *count = kBatch;
      return batch;
    }
    if (central.mLoose != nullptr) {
      FreeBlock* loose = central.mLoose;
      *count = central.mLooseCount;
      central.mLoose = nullptr;
      central.mLooseCount = 0;
      return loose;
    }
    if (static_cast<std::size_t>(central.mCarveEnd - central.mCarve) < blockSize * kBatch) {
      // Chunks are never returned: their blocks stay reachable from the lists.
      central.mCarve = static_cast<char*>(::operator new(kChunkBytes));
      central.mCarveEnd = central.mCarve + kChunkBytes;
    }
    run = central.mCarve;
    central.mCarve += blockSize * kBatch;
  }
  *count = kBatch;
  return LinkRun(run, blockSize, kBatch);
}

// Gives back a full batch of kBatch blocks linked through mNext.
void GiveBatch(std::size_t cls, FreeBlock* batch) {
  CentralClass& central = gCentral[cls];
  std::lock_guard<std::mutex> lock(central.mMutex);  // guards the class's lists
  batch->mNextBatch = central.mBatches;
  central.mBatches = batch;
}

// Gives back a list of any length, block by block; used off the fast path.
void GiveLoose(std::size_t cls, FreeBlock* list) {
  CentralClass& central = gCentral[cls];
  std::lock_guard<std::mutex> lock(central.mMutex);  // guards the class's lists
  while (list != nullptr) {
    FreeBlock* next = list->mNext;
    list->mNext = central.mLoose;
    central.mLoose = list;
    if (++central.mLooseCount == kBatch) {
      central.mLoose->mNextBatch = central.mBatches;
      central.mBatches = central.mLoose;
      central.mLoose = nullptr;
      central.mLooseCount = 0;
    }
    list = next;
  }
}

// Gives the thread's cached blocks back when the thread ends.
struct CacheFlusher {
  ~CacheFlusher() {
    tCache.mRetired = true;
    for (std::size_t cls = 0; cls < kClassCount; ++cls) {
      LocalClass& local = tCache.mClasses[cls];
      GiveLoose(cls, local.mHead);
      local.mHead = nullptr;
      local.mCount = 0;
    }
  }
};

void EnsureFlusher() {
  thread_local CacheFlusher tFlusher;
  (void)tFlusher;
}

}  // namespace

void* SmallBlockAllocator::Allocate(std::size_t size) {
  if (size > kMaxSmallBlock) {
    return ::operator new(size);
  }
  const std::size_t cls = ClassOf(size);
  LocalCache& cache = tCache;
  LocalClass& local = cache.mClasses[cls];
  FreeBlock* block = local.mHead;
  if (block == nullptr) {
    unsigned count = 0;
    block = TakeBlocks(cls, &count);
    if (cache.mRetired) {
      // The thread is ending: keep one block and give the rest straight back.
      GiveLoose(cls, block->mNext);
      return block;
    }
    EnsureFlusher();
    local.mCount = count;
  }
  local.mHead = block->mNext;
  --local.mCount;
  return block;
}

void SmallBlockAllocator::Dispose(void* p, std::size_t size) {
  if (p == nullptr) {
    return;
  }
  if (size > kMaxSmallBlock) {
    ::operator delete(p);
    return;
  }
  const std::size_t cls = ClassOf(size);
  FreeBlock* block = static_cast<FreeBlock*>(p);
  LocalCache& cache = tCache;
  if (cache.mRetired) {
    block->mNext = nullptr;
    GiveLoose(cls, block);
    return;
  }
  LocalClass& local = cache.mClasses[cls];
  block->mNext = local.mHead;
  local.mHead = block;
  if (++local.mCount >= 2 * kBatch) {
    // Hand the newest kBatch blocks back as one batch.
    FreeBlock* last = block;
    for (unsigned i = 1; i < kBatch; ++i) {
      last = last->mNext;
    }
    local.mHead = last->mNext;
    last->mNext = nullptr;
    local.mCount -= kBatch;
    GiveBatch(cls, block);
  }
}

}  // namespace utility
}  // namespace orvcore
