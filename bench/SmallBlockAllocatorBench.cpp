// The pooled allocator against malloc/free, side by side: each iteration
// allocates a run of blocks of one size and frees them again, in the order
// of a tree being built and destroyed; then a mixed-size variant.
#include <cstdlib>
#include <vector>

#include <benchmark/benchmark.h>

#include "orvcore/SmallBlockAllocator.h"

namespace {

using orvcore::utility::SmallBlockAllocator;

constexpr int kRun = 256;

struct PoolApi {
  static void* Get(std::size_t size) { return SmallBlockAllocator::Allocate(size); }
  static void Put(void* p, std::size_t size) { SmallBlockAllocator::Dispose(p, size); }
};

struct MallocApi {
  static void* Get(std::size_t size) { return std::malloc(size); }
  static void Put(void* p, std::size_t) { std::free(p); }
};

template <class Api>
void BM_RunOfOneSize(benchmark::State& state) {
  const std::size_t size = static_cast<std::size_t>(state.range(0));
  std::vector<void*> blocks(kRun);
  for (auto _ : state) {
    for (void*& p : blocks) {
      p = Api::Get(size);
      benchmark::DoNotOptimize(p);
    }
    for (void* p : blocks) {
      Api::Put(p, size);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kRun);
}

// Sizes cycle through the classes; blocks are freed in an interleaved order.
template <class Api>
void BM_MixedSizes(benchmark::State& state) {
  std::vector<void*> blocks(kRun);
  for (auto _ : state) {
    for (int i = 0; i < kRun; ++i) {
      blocks[i] = Api::Get(16 + static_cast<std::size_t>(i * 40) % 241);
      benchmark::DoNotOptimize(blocks[i]);
    }
    for (int start = 0; start < 2; ++start) {
      for (int i = start; i < kRun; i += 2) {
        Api::Put(blocks[i], 16 + static_cast<std::size_t>(i * 40) % 241);
      }
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kRun);
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (int size : {16, 32, 64, 128, 256}) {
    b->Arg(size);
  }
}

BENCHMARK_TEMPLATE(BM_RunOfOneSize, PoolApi)->Apply(Sizes)->Threads(1)->Threads(4);
BENCHMARK_TEMPLATE(BM_RunOfOneSize, MallocApi)->Apply(Sizes)->Threads(1)->Threads(4);
BENCHMARK_TEMPLATE(BM_MixedSizes, PoolApi)->Threads(1)->Threads(4);
BENCHMARK_TEMPLATE(BM_MixedSizes, MallocApi)->Threads(1)->Threads(4);

}  // namespace

BENCHMARK_MAIN();
