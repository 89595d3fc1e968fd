// DeadlineTimer — runs tasks at their deadlines on one thread of its own:
// what keeps CallAsync's deadlines, since the library otherwise has no thread.
//
// One per process (Instance), made at first use; its thread starts with the
// first Schedule and is stopped and joined when the process exits (tasks not
// yet due are dropped then). Schedule and Cancel may be called from any
// thread, a task included. Tasks run one at a time, in deadline order, with
// no lock held; a task that throws is dropped and the timer goes on.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace orvmarshal {
namespace detail {

class DeadlineTimer {
 public:
  typedef std::chrono::steady_clock Clock;
  typedef std::uint64_t Key;  // never 0

  static DeadlineTimer& Instance();

  DeadlineTimer();
  ~DeadlineTimer();
  DeadlineTimer(const DeadlineTimer&) = delete;
  DeadlineTimer& operator=(const DeadlineTimer&) = delete;

  Key Schedule(Clock::time_point deadline, std::function<void()> task);
  // Drops a task that has not started; false when it ran, runs or is unknown.
  bool Cancel(Key key);
  // Tasks waiting (for tests).
  std::size_t Pending() const;

 private:
  void Run();

  // Ordered by deadline, then by key (the order of scheduling).
  typedef std::map<std::pair<Clock::time_point, Key>, std::function<void()> > Tasks;

  mutable std::mutex mMutex;  // guards mTasks, mDeadlines, mNextKey, mStopping, mThread's start
  std::condition_variable mChanged;
  Tasks mTasks;
  std::map<Key, Clock::time_point> mDeadlines;  // key -> its place in mTasks
  Key mNextKey = 1;
  bool mStopping = false;  // set once by the destructor
  std::thread mThread;     // started by the first Schedule, joined by the destructor
};

}  // namespace detail
}  // namespace orvmarshal
