// HandlerList: a reader that keeps a view of the table from message to
// message still calls exactly the handlers registered at each call.
#include "common/HandlerList.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace orvtransport {
namespace {

typedef std::function<void()> Handler;
typedef HandlerList<Handler> List;

void CallAll(const List& list, List::View& view) {
  list.CallEach(view, [](const Handler& handler) { handler(); });
}

TEST(HandlerList, AKeptViewSeesHandlersAddedAndRemovedBetweenCalls) {
  List list;
  List::View view;
  int first = 0, second = 0;
  CallAll(list, view);  // nothing registered yet
  list.Add(1, [&] { ++first; });
  CallAll(list, view);
  list.Add(2, [&] { ++second; });
  CallAll(list, view);
  list.Remove(1);
  CallAll(list, view);
  EXPECT_EQ(2, first);
  EXPECT_EQ(2, second);
  list.Remove(2);
  EXPECT_EQ(0u, list.CallEach(view, [](const Handler& handler) { handler(); }));
}

// A handler that removes a later one (and itself) in the middle of a call:
// the later one is not called from the view that still holds it.
TEST(HandlerList, AHandlerRemovedDuringACallIsNotCalledFromTheViewThatHoldsIt) {
  List list;
  List::View view;
  int later = 0;
  list.Add(1, [&] {
    list.Remove(1);
    list.Remove(2);
  });
  list.Add(2, [&] { ++later; });
  EXPECT_EQ(1u, list.CallEach(view, [](const Handler& handler) { handler(); }));
  EXPECT_EQ(0, later);
  EXPECT_EQ(0u, list.CallEach(view, [](const Handler& handler) { handler(); }));
}

// Readers that keep their views call handlers while writers add and remove
// them in random order. No call may start once Remove has returned: a
// reader's pass that began after the writer saw Remove return must not call
// that handler. Once the writers are done, one more round calls every
// handler still registered exactly once.
TEST(HandlerList, NoCallStartsAfterRemoveReturnsWhileReadersKeepTheirViews) {
  const unsigned seed = std::random_device()();
  std::printf("seed %u\n", seed);
  SCOPED_TRACE("seed " + std::to_string(seed));

  constexpr int kReaders = 4, kWriters = 2, kSlots = 8, kChanges = 3000;
  constexpr std::uint64_t kNever = ~std::uint64_t(0);
  // One registration of a handler.
  struct Registration {
    RegistrationId id = 0;
    // Per reader: the first of its passes that began after Remove returned.
    std::atomic<std::uint64_t> firstPassAfter[kReaders];
    std::atomic<int> lateCalls{0};
    std::atomic<int> finalCalls{0};
    bool removed = false;  // the writer's own record
    Registration() {
      for (auto& pass : firstPassAfter)
        pass.store(kNever);
    }
  };
  std::atomic<std::uint64_t> passes[kReaders];
  for (auto& pass : passes)
    pass.store(0);
  static thread_local int tReader = -1;
  static thread_local std::uint64_t tPass = 0;

  List list;
  std::atomic<bool> writing{true};
  std::atomic<bool> finalRound{false};
  std::atomic<RegistrationId> nextID{1};
  std::vector<std::vector<std::shared_ptr<Registration> > > made(kWriters);

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      std::mt19937 random(seed + static_cast<unsigned>(w));
      std::vector<std::shared_ptr<Registration> > slots(kSlots);
      for (int change = 0; change < kChanges; ++change) {
        std::shared_ptr<Registration>& slot = slots[random() % kSlots];
        if (!slot || slot->removed) {
          slot = std::make_shared<Registration>();
          made[static_cast<std::size_t>(w)].push_back(slot);
          slot->id = nextID.fetch_add(1);
          Registration* registration = slot.get();
          list.Add(slot->id, [registration, &finalRound] {
            if (tReader >= 0 && tPass >= registration->firstPassAfter[tReader].load())
              registration->lateCalls.fetch_add(1);
            if (finalRound.load())
              registration->finalCalls.fetch_add(1);
          });
        } else {
          list.Remove(slot->id);
          slot->removed = true;
          for (int r = 0; r < kReaders; ++r)
            slot->firstPassAfter[r].store(passes[r].load() + 1);
        }
        if (random() % 4 == 0)
          std::this_thread::yield();
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      tReader = r;
      List::View view;
      while (writing.load()) {
        tPass = passes[r].fetch_add(1) + 1;
        CallAll(list, view);
      }
      tReader = -1;
    });
  }
  for (int w = 0; w < kWriters; ++w)
    threads[static_cast<std::size_t>(w)].join();
  writing.store(false);
  for (std::size_t t = kWriters; t < threads.size(); ++t)
    threads[t].join();

  // A view kept from before the last change is taken again.
  List::View stale = list.Take();
  list.Add(nextID.fetch_add(1), [] {});
  finalRound.store(true);
  CallAll(list, stale);

  for (const auto& registrations : made) {
    for (const auto& registration : registrations) {
      EXPECT_EQ(0, registration->lateCalls.load()) << "handler " << registration->id;
      EXPECT_EQ(registration->removed ? 0 : 1, registration->finalCalls.load())
          << "handler " << registration->id;
    }
  }
}

}  // namespace
}  // namespace orvtransport
