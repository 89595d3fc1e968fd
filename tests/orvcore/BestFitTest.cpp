/*
 * Checks two searches that answer with an index into a sequence and read each item's size through
 * a function given by the caller. A table runs both over plain numbers, and a second test runs
 * them over owned buffers measured by their capacity. The sequence's size stands for no answer.
 */
#include "orvcore/BestFit.h"

#include <cstddef>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace {

using orvcore::utility::Largest;
using orvcore::utility::SmallestThatHolds;

std::size_t Capacity(std::size_t item) {
  return item;
}

TEST(BestFit, TakesTheSmallestThatHoldsTheNeedTheFirstOfEqualsAndNoneWhenNoneHolds) {
  const std::size_t kNone = 99;
  const struct {
    const char* name;
    std::vector<std::size_t> kept;
    std::size_t need;
    std::size_t smallest;  // kNone: the sequence's size
    std::size_t largest;
  } cases[] = {
      {"nothing kept", {}, 1, kNone, kNone},
      {"one that holds", {8}, 8, 0, 0},
      {"one too small", {4}, 8, kNone, 0},
      {"the smallest of those that hold", {32, 4, 16, 64}, 10, 2, 3},
      {"the first of equals", {16, 16, 8}, 12, 0, 0},
      {"none holds: the largest is another question", {4, 7, 2}, 8, kNone, 1},
      {"a need of 0 takes the smallest", {5, 3, 9}, 0, 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Not found is the sequence's own size, which differs from row to row; 99 only marks it in the
    // table, so the empty row expects 0.
    const std::size_t none = c.kept.size();
    EXPECT_EQ(c.smallest == kNone ? none : c.smallest, SmallestThatHolds(c.kept, c.need, Capacity));
    EXPECT_EQ(c.largest == kNone ? none : c.largest, Largest(c.kept, Capacity));
  }
}

TEST(BestFit, WorksOnTheOwningSequencesTheKeepersHold) {
  std::vector<std::unique_ptr<std::vector<unsigned char> > > kept;
  for (std::size_t size : {1024u, 256u, 4096u}) {
    kept.emplace_back(new std::vector<unsigned char>);
    kept.back()->reserve(size);
  }
  const auto capacity = [](const std::unique_ptr<std::vector<unsigned char> >& body) {
    return body->capacity();
  };
  // 256 is below 300, so the 1024 at index 0 wins over 4096.
  EXPECT_EQ(0u, SmallestThatHolds(kept, 300, capacity));
  EXPECT_EQ(3u, SmallestThatHolds(kept, 5000, capacity));
  EXPECT_EQ(2u, Largest(kept, capacity));
}

}  // namespace
