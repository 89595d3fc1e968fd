// Pooled small-block allocation: size classes of 16 bytes up to kMaxSmallBlock.
//
// Every thread keeps, per size class, a free list of its own and a few spare
// full batches (no lock). Frees push onto the list; when it holds two full
// batches the older one becomes a spare, or goes to the class's central list
// when the thread has enough spares. Allocations pop from the list; when it
// is empty a spare, else a batch from the central list, takes its place. So
// a list refilled or cut back holds a batch and is a batch away from its
// next move either way: a thread that allocates and frees one block at a
// time never moves batches (the list once moved its only batch out at a
// full batch and back in at the next allocation, at every call). A batch
// moves as one linked list, so no path walks blocks one by one. Blocks are interchangeable within
// a class, so a block freed on another thread simply joins that thread's
// cache. Blocks are carved from chunks that live as long as the process.
#include "orvcore/SmallBlockAllocator.h"

#include <cstdint>
#include <mutex>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define ORVCORE_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define ORVCORE_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define ORVCORE_POISON(p, n) static_cast<void>(0)
#define ORVCORE_UNPOISON(p, n) static_cast<void>(0)
#endif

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

// Under the address sanitizer a free block stays poisoned, so that a use
// after free is reported; a link (kLink: mNext or mNextBatch) is opened only
// while it is read or written. Without it these are plain accesses.
template <FreeBlock* FreeBlock::*kLink>
FreeBlock* LinkOf(FreeBlock* block) {
  ORVCORE_UNPOISON(block, sizeof(FreeBlock));
  FreeBlock* next = block->*kLink;
  ORVCORE_POISON(block, sizeof(FreeBlock));
  return next;
}

template <FreeBlock* FreeBlock::*kLink>
void SetLink(FreeBlock* block, FreeBlock* next) {
  ORVCORE_UNPOISON(block, sizeof(FreeBlock));
  block->*kLink = next;
  ORVCORE_POISON(block, sizeof(FreeBlock));
}

FreeBlock* NextOf(FreeBlock* block) { return LinkOf<&FreeBlock::mNext>(block); }
void SetNext(FreeBlock* block, FreeBlock* next) { SetLink<&FreeBlock::mNext>(block, next); }
FreeBlock* NextBatchOf(FreeBlock* block) { return LinkOf<&FreeBlock::mNextBatch>(block); }
void SetNextBatch(FreeBlock* block, FreeBlock* next) { SetLink<&FreeBlock::mNextBatch>(block, next); }

// One cache line each, so that classes do not contend through false sharing.
struct alignas(64) CentralClass {
  std::mutex mMutex;              // guards every other member
  FreeBlock* mBatches = nullptr;  // full batches of kBatch blocks each
  FreeBlock* mLoose = nullptr;    // single blocks, fewer than kBatch of them
  unsigned mLooseCount = 0;
  char* mCarve = nullptr;  // unused part of the class's current chunk
  char* mCarveEnd = nullptr;
  void* mChunks = nullptr;  // the newest chunk; each chunk's header names the one before
};

// Constant-initialised so that allocation works during static initialisation
// and after other statics are gone.
CentralClass gCentral[kClassCount];

// The list's blocks keep their place counted from its bottom (the oldest)
// while they are in it, since blocks come and go at the top. mMark is the
// block at place kBatch, valid while mCount >= kBatch; mAbove the one at
// kBatch + 1, valid while mCount > kBatch: both are noted by the push that
// puts a block there. At 2 * kBatch the list is cut below mAbove, and the
// batch from mMark down leaves it.
struct LocalClass {
  FreeBlock* mHead;    // the free list, mCount blocks (fewer than 2 * kBatch)
  FreeBlock* mSpares;  // full batches, linked through mNextBatch
  FreeBlock* mMark;
  FreeBlock* mAbove;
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
// The thread's slow paths taken (see SlowPaths).
thread_local std::size_t tSlowPaths __attribute__((tls_model("initial-exec"))) = 0;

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
  ORVCORE_POISON(first, blockSize * count);
  for (unsigned i = 0; i + 1 < count; ++i) {
    SetNext(reinterpret_cast<FreeBlock*>(first + i * blockSize),
            reinterpret_cast<FreeBlock*>(first + (i + 1) * blockSize));
  }
  SetNext(reinterpret_cast<FreeBlock*>(first + (count - 1) * blockSize), nullptr);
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
      central.mBatches = NextBatchOf(batch);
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
      // Chunks are never returned. They are chained from mChunks so that they
      // stay reachable for leak checkers, whose scans skip poisoned blocks.
      char* chunk = static_cast<char*>(::operator new(kChunkBytes));
      *reinterpret_cast<void**>(chunk) = central.mChunks;
      central.mChunks = chunk;
      central.mCarve = chunk + kGranule;
      central.mCarveEnd = chunk + kChunkBytes;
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
  SetNextBatch(batch, central.mBatches);
  central.mBatches = batch;
}

// Gives back a list of any length, block by block; used off the fast path.
void GiveLoose(std::size_t cls, FreeBlock* list) {
  CentralClass& central = gCentral[cls];
  std::lock_guard<std::mutex> lock(central.mMutex);  // guards the class's lists
  while (list != nullptr) {
    FreeBlock* next = NextOf(list);
    SetNext(list, central.mLoose);
    central.mLoose = list;
    if (++central.mLooseCount == kBatch) {
      SetNextBatch(central.mLoose, central.mBatches);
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
        local.mSpares = NextBatchOf(batch);
        GiveBatch(cls, batch);
      }
      local.mHead = nullptr;
      local.mSpareCount = 0;
      // An empty list sends every later call to a slow path, which sees
      // mRetired.
      local.mCount = 0;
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
  ++tSlowPaths;
  LocalCache& cache = tCache;
  LocalClass& local = cache.mClasses[cls];
  FreeBlock* block = local.mSpares;
  unsigned count = kBatch;
  if (block != nullptr) {
    local.mSpares = NextBatchOf(block);
    --local.mSpareCount;
  } else {
    block = TakeBlocks(cls, &count);
    if (cache.mRetired) {
      // The thread is ending: keep one block and give the rest straight back.
      GiveLoose(cls, NextOf(block));
      ORVCORE_UNPOISON(block, BlockSize(cls));
      return block;
    }
    EnsureFlusher();
  }
  local.mHead = NextOf(block);
  local.mCount = count - 1;
  ORVCORE_UNPOISON(block, BlockSize(cls));
  return block;
}

// The thread's list of class cls is empty (the thread may not have a cache
// yet, or it has retired); block joins it.
__attribute__((noinline)) void DisposeSlow(std::size_t cls, FreeBlock* block) {
  ++tSlowPaths;
  LocalCache& cache = tCache;
  if (cache.mRetired) {
    SetNext(block, nullptr);
    GiveLoose(cls, block);
    return;
  }
  // A thread that only frees needs its cache given back at its end too.
  EnsureFlusher();
  LocalClass& local = cache.mClasses[cls];
  SetNext(block, local.mHead);
  local.mHead = block;
  ++local.mCount;
}

// The thread's list of class cls holds 2 * kBatch blocks: the older batch
// leaves it, kept as a spare while the thread has few, else shared.
__attribute__((noinline)) void CutBatch(std::size_t cls, LocalClass& local) {
  ++tSlowPaths;
  FreeBlock* batch = local.mMark;
  SetNext(local.mAbove, nullptr);
  local.mCount = kBatch;
  local.mMark = local.mHead;  // now at place kBatch
  if (local.mSpareCount < SpareLimit(cls)) {
    SetNextBatch(batch, local.mSpares);
    local.mSpares = batch;
    ++local.mSpareCount;
  } else {
    GiveBatch(cls, batch);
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
  local.mHead = NextOf(block);
  --local.mCount;
  ORVCORE_UNPOISON(block, BlockSize(cls));
  return block;
}

std::size_t SmallBlockAllocator::SlowPaths() {
  return tSlowPaths;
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
  ORVCORE_POISON(block, BlockSize(cls));
  if (local.mHead == nullptr) {
    DisposeSlow(cls, block);
    return;
  }
  SetNext(block, local.mHead);
  local.mHead = block;
  const unsigned count = ++local.mCount;
  if (count < kBatch)
    return;
  if (count == kBatch)
    local.mMark = block;
  else if (count == kBatch + 1)
    local.mAbove = block;
  else if (count == 2 * kBatch)
    CutBatch(cls, local);
}

}  // namespace utility
}  // namespace orvcore
