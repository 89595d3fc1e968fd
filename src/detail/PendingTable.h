// PendingTable — one client's pending requests of one kind ("id" or "xid"),
// by request ID: a hashed table whose nodes come from the small-block
// allocator's pools.
//
// Owned by the RPCClientGremlin. Not locked itself: every call is made under
// the gremlin's mMutex, and a table taken out whole (MoveOut) is then private
// to its taker. Entries leave the table by move into the caller's hands, so
// that their callbacks (which may hold host objects whose release runs host
// code) are released after the lock. Nothing here raises but the allocator
// (std::bad_alloc from Put, which leaves the table as it was).
//
// A hashed table rather than an ordered one: an answer's look-up and removal
// and a send's insertion are constant work, and a node is 88 bytes from a
// pool instead of a tree node of 112 from malloc. The one ordered walk, the
// ascending order in which a lost connection fails its requests, sorts the
// private table taken out by MoveOut, off the lock.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orvcore/SmallBlockAllocator.h"

namespace orvmarshal {
namespace detail {

template <class Entry>
class PendingTable {
  // Request IDs come from one counter: consecutive, so the identity is a
  // fine hash.
  struct IdHash {
    std::size_t operator()(std::int64_t id) const noexcept { return static_cast<std::size_t>(id); }
  };
  typedef std::unordered_map<
      std::int64_t, Entry, IdHash, std::equal_to<std::int64_t>,
      orvcore::utility::SmallBlockAllocator::STLAllocator<std::pair<const std::int64_t, Entry> > >
      Entries;

 public:
  PendingTable() = default;
  PendingTable(const PendingTable&) = delete;
  PendingTable& operator=(const PendingTable&) = delete;

  // One entry out of the table, handed to the caller: a removed one (the
  // table's own node, so its callbacks are not moved again) or a copy.
  // Released by its holder, after the lock.
  class Taken {
   public:
    Taken() = default;
    Taken(Taken&&) = default;
    Taken& operator=(Taken&&) = default;
    Entry& operator*() { return mCopy ? *mCopy : mNode.mapped(); }
    Entry* operator->() { return &**this; }

   private:
    friend class PendingTable;
    typename Entries::node_type mNode;
    std::optional<Entry> mCopy;
  };

  // Stores entry under id (moved from). An entry already there (the counter
  // wrapped onto a request still pending) is replaced and handed back in
  // entry.
  void Put(std::int64_t id, Entry& entry) {
    auto found = mEntries.find(id);
    if (found == mEntries.end())
      mEntries.emplace(id, std::move(entry));
    else
      std::swap(found->second, entry);
  }

  // Removes the entry under id into taken; false when none.
  bool Take(std::int64_t id, Taken& taken) {
    auto found = mEntries.find(id);
    if (found == mEntries.end())
      return false;
    taken.mNode = mEntries.extract(found);
    // A burst of pending requests grew the buckets; once all are gone they
    // are given back instead of kept for the client's life.
    if (mEntries.empty() && mEntries.bucket_count() > kKeptBuckets)
      Clear();
    return true;
  }

  // Copies the entry under id into taken; the entry stays. False when none.
  bool Copy(std::int64_t id, Taken& taken) const {
    auto found = mEntries.find(id);
    if (found == mEntries.end())
      return false;
    taken.mCopy.emplace(found->second);
    return true;
  }

  bool Contains(std::int64_t id) const { return mEntries.count(id) != 0; }
  std::size_t Size() const { return mEntries.size(); }
  bool Empty() const { return mEntries.empty(); }

  // Moves every entry into taker (which must be empty); this table is left
  // empty. Constant work, so it can be done under the lock.
  void MoveOut(PendingTable& taker) { mEntries.swap(taker.mEntries); }

  // Moves each entry for which pick(entry) is true into taker.
  template <class Pick>
  void MoveOutIf(PendingTable& taker, Pick pick) {
    for (auto it = mEntries.begin(); it != mEntries.end();) {
      if (pick(it->second)) {
        taker.mEntries.emplace(it->first, std::move(it->second));
        it = mEntries.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Calls visit(id, entry) for every entry in ascending order of ID. visit
  // may not change the table; for a private table taken out by MoveOut.
  template <class Visit>
  void ForEachAscending(Visit visit) {
    std::vector<typename Entries::value_type*> order;
    order.reserve(mEntries.size());
    for (auto& entry : mEntries)
      order.push_back(&entry);
    std::sort(order.begin(), order.end(),
              [](const auto* a, const auto* b) { return a->first < b->first; });
    for (auto* entry : order)
      visit(entry->first, entry->second);
  }

  // Drops every entry (and the buckets); for a private table.
  void Clear() {
    Entries empty;
    mEntries.swap(empty);
  }

 private:
  // Buckets kept by an emptied table (8 bytes each).
  static constexpr std::size_t kKeptBuckets = 1024;

  Entries mEntries;
};

}  // namespace detail
}  // namespace orvmarshal
