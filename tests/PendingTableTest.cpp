// The client's table of pending requests: what an entry does on the way in
// and out, the order in which a lost connection sees them, IDs across the
// counter's wrap, and entries whose release runs code.
#include "detail/PendingTable.h"

#include <climits>
#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace {

using orvmarshal::detail::PendingTable;

// An entry that says when it is released (its callbacks hold host objects).
struct Entry {
  std::int64_t tag = 0;
  std::shared_ptr<int> held;
};

std::vector<std::int64_t> AscendingIDs(PendingTable<Entry>& table) {
  std::vector<std::int64_t> ids;
  table.ForEachAscending([&](std::int64_t id, Entry&) { ids.push_back(id); });
  return ids;
}

TEST(PendingTable, AnEntryIsTakenOnceAndCopiedAnyNumberOfTimes) {
  PendingTable<Entry> table;
  Entry in{7, std::make_shared<int>(1)};
  table.Put(41, in);
  EXPECT_EQ(nullptr, in.held) << "moved into the table; nothing was there to hand back";

  {
    PendingTable<Entry>::Taken first, second;
    ASSERT_TRUE(table.Copy(41, first));
    ASSERT_TRUE(table.Copy(41, second));
    EXPECT_EQ(7, first->tag);
    EXPECT_EQ(3, second->held.use_count()) << "the table's entry and two copies";
  }
  EXPECT_EQ(1u, table.Size());

  PendingTable<Entry>::Taken taken;
  ASSERT_TRUE(table.Take(41, taken));
  EXPECT_EQ(7, taken->tag);
  PendingTable<Entry>::Taken again;
  EXPECT_FALSE(table.Take(41, again)) << "a second answer finds nothing";
  EXPECT_FALSE(table.Copy(41, again));
  EXPECT_TRUE(table.Empty());
  // The table let go of its entry: the taker holds the only one.
  EXPECT_EQ(1, taken->held.use_count());
}

TEST(PendingTable, AnIDPendingAgainAfterTheWrapReplacesTheEntryAndHandsTheOldOneBack) {
  PendingTable<Entry> table;
  auto oldHeld = std::make_shared<int>(0);
  Entry first{1, oldHeld};
  table.Put(5, first);
  Entry second{2, nullptr};
  table.Put(5, second);
  EXPECT_EQ(1, second.tag) << "the replaced entry comes back to be released by the caller";
  EXPECT_EQ(2, oldHeld.use_count()) << "and only the caller holds it now";
  PendingTable<Entry>::Taken taken;
  ASSERT_TRUE(table.Take(5, taken));
  EXPECT_EQ(2, taken->tag);
}

TEST(PendingTable, EntriesTakenOutWholeAreVisitedInAscendingOrderAcrossTheWrap) {
  PendingTable<Entry> table;
  // Sending order across the counter's wrap differs from ascending order.
  const std::int64_t sent[] = {INT32_MAX - 1, INT32_MAX, INT32_MIN, INT32_MIN + 1, -1, 1, 2};
  for (std::int64_t id : sent) {
    Entry entry{id, nullptr};
    table.Put(id, entry);
  }
  PendingTable<Entry> failing;
  table.MoveOut(failing);
  EXPECT_TRUE(table.Empty());
  EXPECT_EQ((std::vector<std::int64_t>{INT32_MIN, INT32_MIN + 1, -1, 1, 2, INT32_MAX - 1,
                                       INT32_MAX}),
            AscendingIDs(failing));
  failing.ForEachAscending([](std::int64_t id, Entry& entry) { EXPECT_EQ(id, entry.tag); });

  // The emptied table takes new entries as before.
  Entry again{9, nullptr};
  table.Put(3, again);
  EXPECT_TRUE(table.Contains(3));
}

TEST(PendingTable, OnlyThePickedEntriesMoveOut) {
  PendingTable<Entry> table;
  for (std::int64_t id = 1; id <= 10; ++id) {
    Entry entry{id, nullptr};
    table.Put(id, entry);
  }
  PendingTable<Entry> picked;
  table.MoveOutIf(picked, [](const Entry& entry) { return entry.tag % 3 == 0; });
  EXPECT_EQ((std::vector<std::int64_t>{3, 6, 9}), AscendingIDs(picked));
  EXPECT_EQ((std::vector<std::int64_t>{1, 2, 4, 5, 7, 8, 10}), AscendingIDs(table));
}

TEST(PendingTable, ABurstOfPendingRequestsLeavesNothingBehindOnceAnswered) {
  PendingTable<Entry> table;
  auto held = std::make_shared<int>(0);
  const std::int64_t kBurst = 20000;
  for (std::int64_t id = 1; id <= kBurst; ++id) {
    Entry entry{id, held};
    table.Put(id, entry);
  }
  EXPECT_EQ(static_cast<long>(kBurst) + 1, held.use_count());
  // Answered out of order: odd IDs first, then even ones from the top.
  for (std::int64_t id = 1; id <= kBurst; id += 2) {
    PendingTable<Entry>::Taken taken;
    ASSERT_TRUE(table.Take(id, taken));
  }
  for (std::int64_t id = kBurst; id >= 2; id -= 2) {
    PendingTable<Entry>::Taken taken;
    ASSERT_TRUE(table.Take(id, taken));
  }
  EXPECT_TRUE(table.Empty());
  EXPECT_EQ(1, held.use_count()) << "every entry was let go";
  // Works on after its buckets were given back.
  Entry entry{1, nullptr};
  table.Put(kBurst + 1, entry);
  PendingTable<Entry>::Taken taken;
  EXPECT_TRUE(table.Take(kBurst + 1, taken));
  EXPECT_EQ(1, taken->tag);
}

}  // namespace
