// InFlightCounter — the "id" requests a server has received and not yet
// answered: what a draining server waits for.
//
// Owned by the server's inner object and shared with the answer state of
// every Responder it made (which leaves the count once, at the answer or when
// its last copy goes unanswered). Any thread; Enter and Leave are atomic and
// take the lock only to wake a waiter when the count reaches zero.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace orvmarshal {
namespace detail {

class InFlightCounter {
 public:
  void Enter() { mCount.fetch_add(1, std::memory_order_relaxed); }
  void Leave() {
    if (mCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      std::lock_guard<std::mutex> lock(mMutex);  // pairs with the waiter's check
      mIdle.notify_all();
    }
  }
  std::int64_t Count() const { return mCount.load(std::memory_order_acquire); }
  // True once the count is zero; false when deadline passed first.
  bool WaitForZero(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mMutex);  // pairs with Leave's wake-up
    return mIdle.wait_until(lock, deadline, [this] { return Count() == 0; });
  }

 private:
  std::atomic<std::int64_t> mCount{0};
  std::mutex mMutex;  // guards nothing but the wake-up of mIdle
  std::condition_variable mIdle;
};

}  // namespace detail
}  // namespace orvmarshal
