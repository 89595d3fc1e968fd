#include "common/HandlerList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace orvtransport {
namespace {

typedef std::function<void(RegistrationId&)> IdHandler;
typedef HandlerList<IdHandler> IdList;

std::vector<RegistrationId> CalledIds(const IdList& list, const IdList::Snapshot& snapshot) {
  std::vector<RegistrationId> ids;
  list.CallEach(snapshot, [&](const IdHandler& h) {
    RegistrationId id = 0;
    h(id);
    ids.push_back(id);
  });
  return ids;
}

IdHandler ReportingId(RegistrationId id) {
  return [id](RegistrationId& out) { out = id; };
}

// A snapshot held from an earlier look, as a session's delivery keeps the
// server's list from batch to batch: each step changes the list, and the
// next delivery through the held snapshot (refreshed or not) must call
// exactly the handlers registered now.
TEST(HandlerList, AHeldSnapshotCallsOnlyWhatIsRegisteredAfterEachChange) {
  struct Step {
    std::string what;
    std::function<void(IdList&)> change;
    std::vector<RegistrationId> registered;
  };
  const std::vector<Step> steps = {
      {"first add", [](IdList& l) { l.Add(1, ReportingId(1)); }, {1}},
      {"second add", [](IdList& l) { l.Add(2, ReportingId(2)); }, {1, 2}},
      {"remove the first", [](IdList& l) { l.Remove(1); }, {2}},
      {"remove an unknown id", [](IdList& l) { l.Remove(7); }, {2}},
      {"remove the last", [](IdList& l) { l.Remove(2); }, {}},
      {"add after empty", [](IdList& l) { l.Add(3, ReportingId(3)); }, {3}},
  };
  IdList list;
  EXPECT_TRUE(list.Empty());
  IdList::Snapshot held;
  list.Refresh(&held);
  for (const Step& step : steps) {
    const IdList::Snapshot before = held;  // not refreshed: may be stale
    step.change(list);
    std::vector<RegistrationId> expected = step.registered;
    // A stale snapshot skips what went, and cannot know what came.
    std::vector<RegistrationId> stale;
    for (RegistrationId id : CalledIds(list, before))
      stale.push_back(id);
    for (RegistrationId id : stale)
      EXPECT_NE(std::find(expected.begin(), expected.end(), id), expected.end())
          << step.what << ": a removed handler was called through a stale snapshot";
    list.Refresh(&held);
    EXPECT_EQ(CalledIds(list, held), expected) << step.what;
    EXPECT_EQ(list.Empty(), expected.empty()) << step.what;
  }
}

// Deliveries on several threads, each keeping its snapshot and refreshing
// it before some of its calls (at random), while another thread adds
// handlers and removes them in a random order. Checked at every delivery: no
// handler removed before it began is called, even through a stale snapshot;
// and after a refresh, every handler registered before it began and still
// registered after it ended is called.
TEST(HandlerList, ConcurrentDeliveriesNeverCallARemovedHandlerAndMissNoRegisteredOne) {
  IdList list;
  const int kHandlers = 5000;
  // added[id] / removed[id]: set (release) right after Add / Remove
  // returned; removing[id]: set just before Remove is called.
  std::vector<std::atomic<bool> > added(kHandlers + 1), removing(kHandlers + 1),
      removed(kHandlers + 1);
  for (int i = 0; i <= kHandlers; ++i) {
    added[static_cast<std::size_t>(i)] = false;
    removing[static_cast<std::size_t>(i)] = false;
    removed[static_cast<std::size_t>(i)] = false;
  }
  std::atomic<bool> done{false};
  std::atomic<int> violations{0};
  std::mutex reportMutex;
  std::string firstReport;  // under reportMutex
  const auto report = [&](const std::string& text) {
    ++violations;
    std::lock_guard<std::mutex> lock(reportMutex);  // guards firstReport
    if (firstReport.empty())
      firstReport = text;
  };

  std::vector<std::thread> deliverers;
  for (int t = 0; t < 4; ++t) {
    deliverers.emplace_back([&, t] {
      std::mt19937 coin(static_cast<unsigned>(t) * 7919u + std::random_device{}());
      IdList::Snapshot held;
      std::vector<char> before(kHandlers + 1);
      while (!done.load()) {
        for (int id = 1; id <= kHandlers; ++id) {
          const bool in = added[static_cast<std::size_t>(id)].load(std::memory_order_acquire);
          const bool out = removed[static_cast<std::size_t>(id)].load(std::memory_order_acquire);
          before[static_cast<std::size_t>(id)] = out ? 'r' : in ? 'a' : '-';
        }
        const bool refreshed = coin() % 2 == 0;
        if (refreshed)
          list.Refresh(&held);
        std::set<RegistrationId> called;
        for (RegistrationId id : CalledIds(list, held)) {
          called.insert(id);
          if (before[id] == 'r')
            report("handler " + std::to_string(id) + " called after its Remove returned");
        }
        for (int id = 1; id <= kHandlers; ++id) {
          const bool goneNow =
              removing[static_cast<std::size_t>(id)].load(std::memory_order_acquire);
          if (refreshed && before[static_cast<std::size_t>(id)] == 'a' && !goneNow &&
              called.count(static_cast<RegistrationId>(id)) == 0)
            report("handler " + std::to_string(id) + " registered throughout but not called");
        }
      }
    });
  }

  std::mt19937 random(std::random_device{}());
  std::vector<RegistrationId> live;
  for (RegistrationId next = 1; next <= static_cast<RegistrationId>(kHandlers);) {
    const bool add = live.size() < 3 || (live.size() < 40 && random() % 2 == 0);
    if (add) {
      list.Add(next, ReportingId(next));
      added[next].store(true, std::memory_order_release);
      live.push_back(next);
      ++next;
    } else {
      const std::size_t pick = random() % live.size();
      const RegistrationId id = live[pick];
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(pick));
      removing[id].store(true, std::memory_order_release);
      ASSERT_TRUE(list.Remove(id));
      removed[id].store(true, std::memory_order_release);
    }
  }
  done = true;
  for (std::thread& thread : deliverers)
    thread.join();
  EXPECT_EQ(violations.load(), 0) << firstReport;
}

}  // namespace
}  // namespace orvtransport
