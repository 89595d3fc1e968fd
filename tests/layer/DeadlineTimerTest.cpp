// The deadline thread behind CallAsync: order, cancellation while it waits,
// a failing task, and tasks that schedule.
#include "layer/detail/DeadlineTimer.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/LoopbackPair.h"

namespace {

using namespace std::chrono_literals;
using orvmarshal::detail::DeadlineTimer;

class Ran {
 public:
  std::function<void()> Task(int n) {
    return [this, n] {
      std::lock_guard<std::mutex> lock(mMutex);  // guards mOrder
      mOrder.push_back(n);
    };
  }
  std::vector<int> Order() {
    std::lock_guard<std::mutex> lock(mMutex);  // guards mOrder
    return mOrder;
  }

 private:
  std::mutex mMutex;  // guards mOrder
  std::vector<int> mOrder;
};

TEST(DeadlineTimer, TasksRunInDeadlineOrderAndCancelledOnesNever) {
  Ran ran;
  DeadlineTimer timer;
  const auto now = DeadlineTimer::Clock::now();
  timer.Schedule(now + 30ms, ran.Task(3));
  timer.Schedule(now + 10ms, ran.Task(1));
  // Far off, so that however late this thread gets to cancel it, it was not
  // due yet.
  const DeadlineTimer::Key dropped = timer.Schedule(now + 60s, ran.Task(2));
  timer.Schedule(now + 10ms, ran.Task(11));  // same deadline: in the order scheduled
  EXPECT_TRUE(timer.Cancel(dropped));
  EXPECT_FALSE(timer.Cancel(dropped));
  ASSERT_TRUE(orvtest::Eventually([&] { return ran.Order().size() == 3; }));
  EXPECT_EQ((std::vector<int>{1, 11, 3}), ran.Order());
  EXPECT_EQ(0u, timer.Pending());
}

// Whatever the thread sleeps for, a task runs at its own deadline: one due
// long before the far task it sleeps for (else it would wait an hour), and
// one due after a cancelled task it may still sleep for.
TEST(DeadlineTimer, ATaskRunsAtItsDeadlineWhateverTheThreadSleptFor) {
  Ran ran;
  DeadlineTimer timer;
  const DeadlineTimer::Key far = timer.Schedule(DeadlineTimer::Clock::now() + 1h, ran.Task(0));
  std::this_thread::sleep_for(5ms);  // the thread sleeps for the far task, most likely
  timer.Schedule(DeadlineTimer::Clock::now() + 1ms, ran.Task(1));
  ASSERT_TRUE(orvtest::Eventually([&] { return ran.Order().size() == 1; }));

  // Far enough off that this thread cancels it before it is due, however
  // slowly it runs; the next task is due just after it.
  const auto soonAt = DeadlineTimer::Clock::now() + 1s;
  const DeadlineTimer::Key soon = timer.Schedule(soonAt, ran.Task(2));
  std::this_thread::sleep_for(5ms);  // the thread sleeps for that task, most likely
  EXPECT_TRUE(timer.Cancel(soon));
  timer.Schedule(soonAt + 30ms, ran.Task(3));
  ASSERT_TRUE(orvtest::Eventually([&] { return ran.Order().size() == 2; }));
  EXPECT_EQ((std::vector<int>{1, 3}), ran.Order());
  EXPECT_TRUE(timer.Cancel(far));
  EXPECT_EQ(0u, timer.Pending());
}

// Regression: the thread waited on a reference to the earliest task's key,
// which a Cancel erased under it (use after free under ASan).
TEST(DeadlineTimer, CancellingTheTaskItWaitsForIsSafe) {
  Ran ran;
  DeadlineTimer timer;
  for (int i = 0; i < 50; ++i) {
    const DeadlineTimer::Key key = timer.Schedule(DeadlineTimer::Clock::now() + 5ms, ran.Task(i));
    std::this_thread::sleep_for(1ms);  // the thread is now waiting for it
    timer.Cancel(key);
  }
  timer.Schedule(DeadlineTimer::Clock::now(), ran.Task(-1));
  ASSERT_TRUE(orvtest::Eventually([&] { return !ran.Order().empty(); }));
  std::this_thread::sleep_for(10ms);
  // Every task cancelled before it was due stayed cancelled; the last ran.
  EXPECT_EQ(-1, ran.Order().back());
}

TEST(DeadlineTimer, AFailingTaskLeavesTheTimerRunningAndTasksMaySchedule) {
  Ran ran;
  DeadlineTimer timer;
  timer.Schedule(DeadlineTimer::Clock::now(), [] { throw std::runtime_error("task failed"); });
  timer.Schedule(DeadlineTimer::Clock::now() + 1ms, [&] {
    timer.Schedule(DeadlineTimer::Clock::now(), ran.Task(2));
  });
  ASSERT_TRUE(orvtest::Eventually([&] { return ran.Order().size() == 1; }));
  EXPECT_EQ(std::vector<int>{2}, ran.Order());
}

TEST(DeadlineTimer, TasksNotDueWhenItGoesAreDroppedUnrun) {
  Ran ran;
  {
    DeadlineTimer timer;
    timer.Schedule(DeadlineTimer::Clock::now() + 1h, ran.Task(1));
  }
  EXPECT_TRUE(ran.Order().empty());
}

}  // namespace
