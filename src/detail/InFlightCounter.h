// InFlightCounter — the "id" requests a server has received and not yet
// answered: what a draining server waits for.
//
// Owned by the server's inner object and shared with the answer state of
// every Responder it made (which leaves the count once, at the answer or when
// its last copy goes unanswered). Any thread; Enter and Leave are atomic and
// take the lock only to wake a waiter when the count reaches zero.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace orvmarshal {
namespace detail {

class InFlightCounter {
 public:
  void Enter() {
    mEntered.fetch_add(1, std::memory_order_relaxed);
    mCount.fetch_add(1, std::memory_order_relaxed);
  }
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
  // True once the count is zero and no request has entered for settle;
  // false when deadline passed first. Frames a session had read before a
  // drain but not yet handed over (behind a handler that held the session)
  // arrive one after another, each answered before the next: the count
  // touches zero between them.
  bool WaitForQuiet(std::chrono::steady_clock::time_point deadline,
                    std::chrono::milliseconds settle) {
    for (;;) {
      if (!WaitForZero(deadline))
        return false;
      const std::uint64_t entered = mEntered.load(std::memory_order_acquire);
      const auto now = std::chrono::steady_clock::now();
      std::this_thread::sleep_until(std::min(deadline, now + settle));
      if (mEntered.load(std::memory_order_acquire) == entered && Count() == 0)
        return true;
      if (std::chrono::steady_clock::now() >= deadline)
        return false;
    }
  }

 private:
  std::atomic<std::int64_t> mCount{0};
  std::atomic<std::uint64_t> mEntered{0};  // every Enter so far
  std::mutex mMutex;  // guards nothing but the wake-up of mIdle
  std::condition_variable mIdle;
};

}  // namespace detail
}  // namespace orvmarshal
