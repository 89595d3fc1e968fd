// Pooled small-block allocation: size classes of 16 bytes up to kMaxSmallBlock.
//
// Every thread keeps, per size class, a free list of its own and a few spare
// full batches (no lock). Frees push onto the list; when it holds a full
// batch it becomes a spare, or goes to the class's central list when the
// thread has enough spares. Allocations pop from the list; when it is empty a
// spare, else a batch from the central list, takes its place. A batch moves as one linked
// list, so no path walks blocks one by one. Blocks are interchangeable within
// a class, so a block freed on another thread simply joins that thread's
// cache. Blocks are carved from chunks that live as long as the process.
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
// What a thread may keep in spare batches of one class, so that a tree of a
// few thousand values is built and destroyed without touching shared state.
constexpr std::size_t kSpareBytes = 64 * 1024;
constexpr unsigned kMaxSpares = 8;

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
  FreeBlock* mHead;    // the free list, mCount blocks (fewer than kBatch)
  FreeBlock* mSpares;  // full batches, linked through mNextBatch
  unsigned mCount;
  unsigned mSpareCount;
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

unsigned SpareLimit(std::size_t cls) {
  const std::size_t limit = kSpareBytes / (kBatch * BlockSize(cls));
  return limit < 1 ? 1 : limit > kMaxSpares ? kMaxSpares : static_cast<unsigned>(limit);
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
      while (local.mSpares != nullptr) {
        FreeBlock* batch = local.mSpares;
        local.mSpares = batch->mNextBatch;
        GiveBatch(cls, batch);
      }
      local.mHead = nullptr;
      local.mSpareCount = 0;
      // One short of full, so that every later free takes the slow path,
      // which sees mRetired.
      local.mCount = kBatch - 1;
    }
  }
};

void EnsureFlusher() {
  thread_local CacheFlusher tFlusher;
  (void)tFlusher;
}

// The slow paths, kept out of line so that the fast paths stay small.

// The thread's list of class cls is empty.
__attribute__((noinline)) void* Refill(std::size_t cls) {
  LocalCache& cache = tCache;
  LocalClass& local = cache.mClasses[cls];
  FreeBlock* block = local.mSpares;
  unsigned count = kBatch;
  if (block != nullptr) {
    local.mSpares = block->mNextBatch;
    --local.mSpareCount;
  } else {
    block = TakeBlocks(cls, &count);
    if (cache.mRetired) {
      // The thread is ending: keep one block and give the rest straight back.
      GiveLoose(cls, block->mNext);
      return block;
    }
    EnsureFlusher();
  }
  local.mHead = block->mNext;
  local.mCount = count - 1;
  return block;
}

// The thread's list of class cls holds kBatch - 1 blocks and block joins it.
__attribute__((noinline)) void Overflow(std::size_t cls, FreeBlock* block) {
  LocalCache& cache = tCache;
  if (cache.mRetired) {
    block->mNext = nullptr;
    GiveLoose(cls, block);
    return;
  }
  LocalClass& local = cache.mClasses[cls];
  block->mNext = local.mHead;
  local.mHead = nullptr;
  local.mCount = 0;
  if (local.mSpareCount < SpareLimit(cls)) {
    block->mNextBatch = local.mSpares;
    local.mSpares = block;
    ++local.mSpareCount;
  } else {
    GiveBatch(cls, block);
  }
}

}  // namespace

void* SmallBlockAllocator::Allocate(std::size_t size) {
  if (size > kMaxSmallBlock) {
    return ::operator new(size);
  }
  const std::size_t cls = ClassOf(size);
  LocalClass& local = tCache.mClasses[cls];
  FreeBlock* block = local.mHead;
  if (block == nullptr) {
    return Refill(cls);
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
  LocalClass& local = tCache.mClasses[cls];
  if (local.mCount + 1 == kBatch) {
    Overflow(cls, block);
    return;
  }
  block->mNext = local.mHead;
  local.mHead = block;
  ++local.mCount;
}

}  // namespace utility
}  // namespace orvcore
