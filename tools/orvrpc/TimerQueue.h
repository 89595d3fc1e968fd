// TimerQueue — one thread of the tool that runs tasks when they fall due, so
// that late answers and pushes never hold a transport thread.
//
// Tasks run one at a time, in order of due time (equal times in order of
// scheduling), with no lock held; a task may schedule more. Stop() drops what
// is still waiting and joins the thread; it is also the destructor's first
// step. Schedule after Stop() drops the task.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace orvrpc {

class TimerQueue {
 public:
  typedef std::chrono::steady_clock Clock;

  TimerQueue();
  ~TimerQueue();

  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  void Schedule(std::chrono::milliseconds delay, std::function<void()> task);
  // Not from a task.
  void Stop();

 private:
  void Run();

  std::mutex mMutex;  // guards mTasks and mStopping
  std::condition_variable mChanged;
  std::multimap<Clock::time_point, std::function<void()> > mTasks;
  bool mStopping;  // set once by Stop, never cleared
  std::thread mThread;
};

}  // namespace orvrpc
