// The process-wide deadline thread of the call layer.
#include "layer/detail/DeadlineTimer.h"

namespace orvmarshal {
namespace detail {

DeadlineTimer& DeadlineTimer::Instance() {
  static DeadlineTimer timer;
  return timer;
}

DeadlineTimer::DeadlineTimer() = default;

DeadlineTimer::~DeadlineTimer() {
  {
    std::lock_guard<std::mutex> lock(mMutex);  // guards mStopping
    mStopping = true;
  }
  mChanged.notify_all();
  if (mThread.joinable())
    mThread.join();
}

DeadlineTimer::Key DeadlineTimer::Schedule(Clock::time_point deadline,
                                           std::function<void()> task) {
  Key key = 0;
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(mMutex);  // guards the tables and the thread's start
    key = mNextKey++;
    first = mTasks.empty() || deadline < mTasks.begin()->first.first;
    mTasks.emplace(std::make_pair(deadline, key), std::move(task));
    mDeadlines.emplace(key, deadline);
    if (!mThread.joinable() && !mStopping)
      mThread = std::thread(&DeadlineTimer::Run, this);
  }
  if (first)
    mChanged.notify_all();
  return key;
}

bool DeadlineTimer::Cancel(Key key) {
  std::function<void()> dropped;  // destroyed after the lock
  {
    std::lock_guard<std::mutex> lock(mMutex);  // guards the tables
    auto found = mDeadlines.find(key);
    if (found == mDeadlines.end())
      return false;
    auto task = mTasks.find(std::make_pair(found->second, key));
    dropped = std::move(task->second);
    mTasks.erase(task);
    mDeadlines.erase(found);
  }
  return true;
}

std::size_t DeadlineTimer::Pending() const {
  std::lock_guard<std::mutex> lock(mMutex);  // guards mTasks
  return mTasks.size();
}

void DeadlineTimer::Run() {
  std::unique_lock<std::mutex> lock(mMutex);  // guards the tables; released while a task runs
  while (!mStopping) {
    if (mTasks.empty()) {
      mChanged.wait(lock);
      continue;
    }
    auto next = mTasks.begin();
    // A copy: Cancel may erase the task (and its key) while this waits.
    const Clock::time_point due = next->first.first;
    if (Clock::now() < due) {
      mChanged.wait_until(lock, due);
      continue;
    }
    std::function<void()> task = std::move(next->second);
    mDeadlines.erase(next->first.second);
    mTasks.erase(next);
    lock.unlock();
    try {
      task();
    } catch (...) {
      // A task's failure is its own; the timer goes on.
    }
    task = nullptr;  // what it held is released without the lock
    lock.lock();
  }
  // Tasks not yet due are dropped on this thread, without the lock.
  Tasks rest;
  rest.swap(mTasks);
  mDeadlines.clear();
  lock.unlock();
  rest.clear();
}

}  // namespace detail
}  // namespace orvmarshal
