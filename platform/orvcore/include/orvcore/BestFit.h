// BestFit — which of the large buffers a process keeps for reuse (parsers,
// message bodies) a request for `need` bytes takes: the smallest that holds
// it, so that the larger ones stay for larger requests.
//
// Plain functions over any indexable sequence (a vector of unique_ptrs, say);
// capacityOf(item) tells an item's capacity. No state and no lock: the
// caller holds whatever guards its sequence. Of items of equal capacity the
// first is taken.
#pragma once

#include <cstddef>

namespace orvcore {
namespace utility {

// The index of the smallest item whose capacity is need or more;
// items.size() when none is.
template <class Items, class CapacityOf>
std::size_t SmallestThatHolds(const Items& items, std::size_t need, CapacityOf capacityOf) {
  std::size_t best = items.size();
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::size_t have = capacityOf(items[i]);
    if (have >= need && (best == items.size() || have < capacityOf(items[best])))
      best = i;
  }
  return best;
}

// The index of the item of the largest capacity; items.size() when there is
// none.
template <class Items, class CapacityOf>
std::size_t Largest(const Items& items, CapacityOf capacityOf) {
  std::size_t best = items.size();
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (best == items.size() || capacityOf(items[i]) > capacityOf(items[best]))
      best = i;
  }
  return best;
}

}  // namespace utility
}  // namespace orvcore
