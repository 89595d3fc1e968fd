#include "TimerQueue.h"

namespace orvrpc {

TimerQueue::TimerQueue() : mStopping(false), mThread([this] { Run(); }) {}

TimerQueue::~TimerQueue() {
  Stop();
}

void TimerQueue::Schedule(std::chrono::milliseconds delay, std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mMutex);  // guards mTasks, mStopping
    if (mStopping)
      return;
    mTasks.emplace(Clock::now() + delay, std::move(task));
  }
  mChanged.notify_one();
}

void TimerQueue::Stop() {
  std::multimap<Clock::time_point, std::function<void()> > dropped;
  {
    std::lock_guard<std::mutex> lock(mMutex);  // guards mTasks, mStopping
    mStopping = true;
    dropped.swap(mTasks);
  }
  mChanged.notify_one();
  if (mThread.joinable())
    mThread.join();
  // The dropped tasks (and the Responders they hold) die here, outside the lock.
}

void TimerQueue::Run() {
  std::unique_lock<std::mutex> lock(mMutex);  // guards mTasks, mStopping; released around tasks
  while (!mStopping) {
    if (mTasks.empty()) {
      mChanged.wait(lock);
      continue;
    }
    auto first = mTasks.begin();
    if (first->first > Clock::now()) {
      mChanged.wait_until(lock, first->first);
      continue;
    }
    std::function<void()> task = std::move(first->second);
    mTasks.erase(first);
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
}

}  // namespace orvrpc
