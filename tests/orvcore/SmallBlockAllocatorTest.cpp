#include "orvcore/SmallBlockAllocator.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace orvcore {
namespace utility {
namespace {

typedef SmallBlockAllocator Pool;

// Fills a block with a pattern derived from its address and size, so that a
// block handed out twice or overlapping another shows up as a changed pattern.
void Stamp(void* p, std::size_t size) {
  unsigned char* bytes = static_cast<unsigned char*>(p);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<unsigned char>((reinterpret_cast<std::uintptr_t>(p) >> 4) + i + size);
  }
}

bool StampIntact(const void* p, std::size_t size) {
  const unsigned char* bytes = static_cast<const unsigned char*>(p);
  for (std::size_t i = 0; i < size; ++i) {
    if (bytes[i] !=
        static_cast<unsigned char>((reinterpret_cast<std::uintptr_t>(p) >> 4) + i + size)) {
      return false;
    }
  }
  return true;
}

TEST(SmallBlockAllocator, BlocksOfEverySizeAreDistinctAlignedAndHoldTheirBytes) {
  struct Block {
    void* mP;
    std::size_t mSize;
  };
  std::vector<Block> blocks;
  // Every size up to past the largest class, several blocks of each, so that
  // each class is refilled more than once.
  for (int round = 0; round < 3; ++round) {
    for (std::size_t size = 0; size <= Pool::kMaxSmallBlock + 64; ++size) {
      for (int i = 0; i < 50; ++i) {
        void* p = Pool::Allocate(size);
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(0u, reinterpret_cast<std::uintptr_t>(p) % alignof(std::max_align_t)) << size;
        Stamp(p, size);
        blocks.push_back({p, size});
      }
    }
  }
  std::set<void*> distinct;
  for (const Block& b : blocks) {
    EXPECT_TRUE(distinct.insert(b.mP).second) << "block handed out twice, size " << b.mSize;
    EXPECT_TRUE(StampIntact(b.mP, b.mSize)) << "block overlapped, size " << b.mSize;
  }
  for (const Block& b : blocks) {
    Pool::Dispose(b.mP, b.mSize);
  }
  Pool::Dispose(nullptr, 16);
}

TEST(SmallBlockAllocator, AFreedBlockIsReusedForItsClass) {
  void* p = Pool::Allocate(40);
  Pool::Dispose(p, 40);
  EXPECT_EQ(p, Pool::Allocate(48));  // 40 and 48 share one class
  Pool::Dispose(p, 48);
}

// A thread that allocates and frees one block at a time, whatever depth its
// list is at, stays on the fast paths: a list left exactly at a batch's
// boundary (n = 64) once took the slow path at every call, moving a batch
// to its spares at each free and back at each allocation.
TEST(SmallBlockAllocator, OneBlockAtATimeStaysOnTheFastPathAtEveryDepth) {
  const int depths[] = {1, 2, 63, 64, 65, 100, 127, 128, 129, 200};
  for (const int depth : depths) {
    std::size_t slow = 0;
    // A thread of its own: its lists start empty.
    std::thread([depth, &slow] {
      constexpr std::size_t kSize = 232;  // a class nothing else here uses
      std::vector<void*> blocks;
      for (int i = 0; i < depth; ++i)
        blocks.push_back(Pool::Allocate(kSize));
      for (void* p : blocks)
        Pool::Dispose(p, kSize);
      const std::size_t before = Pool::SlowPaths();
      for (int i = 0; i < 1000; ++i)
        Pool::Dispose(Pool::Allocate(kSize), kSize);
      slow = Pool::SlowPaths() - before;
    }).join();
    EXPECT_LE(slow, 2u) << "depth " << depth;
  }
}

TEST(SmallBlockAllocator, ManyThreadsAllocateAndFreeEachOthersBlocks) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 40;
  constexpr int kPerRound = 300;
  // Each thread allocates blocks and passes them to the next thread, which
  // checks and frees them: every block crosses threads.
  std::vector<std::vector<std::pair<void*, std::size_t> > > inbox(kThreads);
  std::vector<std::mutex> inboxMutex(kThreads);
  std::atomic<int> corrupt{0};
  std::atomic<long> outstanding{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        std::vector<std::pair<void*, std::size_t> > made;
        for (int i = 0; i < kPerRound; ++i) {
          const std::size_t size = 1 + static_cast<std::size_t>((i * 37 + t * 11 + round) % 300);
          void* p = Pool::Allocate(size);
          Stamp(p, size);
          made.push_back({p, size});
        }
        outstanding += kPerRound;
        std::vector<std::pair<void*, std::size_t> > mine;
        {
          std::lock_guard<std::mutex> lock(inboxMutex[(t + 1) % kThreads]);  // guards the inbox
          std::vector<std::pair<void*, std::size_t> >& next = inbox[(t + 1) % kThreads];
          next.insert(next.end(), made.begin(), made.end());
        }
        {
          std::lock_guard<std::mutex> lock(inboxMutex[t]);  // guards the inbox
          mine.swap(inbox[t]);
        }
        for (const auto& block : mine) {
          if (!StampIntact(block.first, block.second)) {
            ++corrupt;
          }
          Pool::Dispose(block.first, block.second);
        }
        outstanding -= static_cast<long>(mine.size());
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  for (int t = 0; t < kThreads; ++t) {
    for (const auto& block : inbox[t]) {
      if (!StampIntact(block.first, block.second)) {
        ++corrupt;
      }
      Pool::Dispose(block.first, block.second);
    }
    outstanding -= static_cast<long>(inbox[t].size());
  }
  EXPECT_EQ(0, corrupt.load());
  EXPECT_EQ(0, outstanding.load());
}

TEST(SmallBlockAllocator, BlocksOfEndedThreadsStayUsable) {
  // Threads that end give their cached blocks back; later threads get them.
  std::vector<void*> survivors;
  for (int generation = 0; generation < 20; ++generation) {
    std::thread([&survivors] {
      std::vector<void*> local;
      for (int i = 0; i < 200; ++i) {
        local.push_back(Pool::Allocate(64));
      }
      for (std::size_t i = 0; i < local.size(); ++i) {
        if (i % 10 == 0) {
          Stamp(local[i], 64);
          survivors.push_back(local[i]);
        } else {
          Pool::Dispose(local[i], 64);
        }
      }
    }).join();
  }
  std::set<void*> distinct(survivors.begin(), survivors.end());
  EXPECT_EQ(survivors.size(), distinct.size());
  for (void* p : survivors) {
    EXPECT_TRUE(StampIntact(p, 64));
    Pool::Dispose(p, 64);
  }
}

TEST(SmallBlockAllocator, BlocksFreedByAThreadThatNeverAllocatesAreNotLost) {
  constexpr std::size_t kSize = 200;
  std::vector<void*> given;
  for (int i = 0; i < 100; ++i) {
    given.push_back(Pool::Allocate(kSize));
  }
  // Fewer than a batch, so they stay in the freeing thread's cache until it ends.
  std::thread([&given] {
    for (int i = 0; i < 40; ++i) {
      Pool::Dispose(given[i], kSize);
    }
  }).join();
  std::set<void*> freed(given.begin(), given.begin() + 40);
  std::vector<void*> later;
  for (int i = 0; i < 5000 && !freed.empty(); ++i) {
    later.push_back(Pool::Allocate(kSize));
    freed.erase(later.back());
  }
  EXPECT_TRUE(freed.empty()) << freed.size() << " blocks never came back";
  for (void* p : later) {
    Pool::Dispose(p, kSize);
  }
  for (std::size_t i = 40; i < given.size(); ++i) {
    Pool::Dispose(given[i], kSize);
  }
}

#if defined(__SANITIZE_ADDRESS__)
// Pooled blocks are never given back to the heap, so without poisoning the
// address sanitizer would not see a use after free of a JSON value.
TEST(SmallBlockAllocator, AUseAfterDisposeIsReportedUnderTheAddressSanitizer) {
  EXPECT_DEATH(
      {
        volatile char* p = static_cast<char*>(Pool::Allocate(40));
        Pool::Dispose(const_cast<char*>(p), 40);
        p[20] = 1;
      },
      "use-after-poison");
}
#endif

TEST(SmallBlockAllocator, ServesStandardContainers) {
  Pool::vector<std::uint64_t> numbers;
  for (std::uint64_t i = 0; i < 10000; ++i) {
    numbers.push_back(i);
  }
  Pool::map<int, std::string> names;
  for (int i = 0; i < 1000; ++i) {
    names[i] = std::to_string(i);
  }
  EXPECT_EQ(9999u, numbers.back());
  EXPECT_EQ("999", names[999]);
  EXPECT_THROW(Pool::STLAllocator<std::uint64_t>().allocate(~std::size_t(0) / 4),
               std::bad_array_new_length);
}

}  // namespace
}  // namespace utility
}  // namespace orvcore
