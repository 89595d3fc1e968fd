// Mailbox — hands items from transport threads to the one thread that prints,
// so output keeps the order of arrival and no callback blocks on stdout.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace orvrpc {

template <class T>
class Mailbox {
 public:
  void Post(T item) {
    {
      std::lock_guard<std::mutex> lock(mMutex);  // guards mItems
      mItems.push_back(std::move(item));
    }
    mArrived.notify_one();
  }

  // The oldest item, waiting at most `wait` for one; false when none came.
  bool Take(std::chrono::milliseconds wait, T& item) {
    std::unique_lock<std::mutex> lock(mMutex);  // guards mItems
    if (!mArrived.wait_for(lock, wait, [this] { return !mItems.empty(); }))
      return false;
    item = std::move(mItems.front());
    mItems.pop_front();
    return true;
  }

 private:
  std::mutex mMutex;  // guards mItems
  std::condition_variable mArrived;
  std::deque<T> mItems;
};

}  // namespace orvrpc
