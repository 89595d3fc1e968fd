// InFlightCounter — the "id" requests a server has received and not yet
// answered: what a draining server waits for.
//
// Owned by the server's inner object and shared with the answer state of
// every Responder it made (which leaves the count once, at the answer or when
// its last copy goes unanswered). Any thread; Enter and Leave are atomic and
// take the lock only to wake a waiter when the count reaches zero while one
// waits (a server answering each request at once touches zero at each).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include <boost/enable_shared_from_this.hpp>

namespace orvmarshal {
namespace detail {

// Made with make_shared: the server reads its current counter by address
// and takes a reference from it.
class InFlightCounter : public boost::enable_shared_from_this<InFlightCounter> {
 public:
  void Enter() { mCount.fetch_add(1, std::memory_order_relaxed); }
  // The count's change and the look at mWaiters are both seq_cst, as are
  // a waiter's mark and its look at the count: either Leave sees the waiter
  // and wakes it under the lock, or the waiter sees the count at zero.
  void Leave() {
    if (mCount.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
        mWaiters.load(std::memory_order_seq_cst) != 0) {
      std::lock_guard<std::mutex> lock(mMutex);  // pairs with the waiter's check
      mIdle.notify_all();
    }
  }
  std::int64_t Count() const { return mCount.load(std::memory_order_seq_cst); }
  // True once the count is zero; false when deadline passed first.
  bool WaitForZero(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(mMutex);  // pairs with Leave's wake-up
    mWaiters.fetch_add(1, std::memory_order_seq_cst);
    const bool zero = mIdle.wait_until(lock, deadline, [this] { return Count() == 0; });
    mWaiters.fetch_sub(1, std::memory_order_relaxed);
    return zero;
  }

 private:
  std::atomic<std::int64_t> mCount{0};
  std::atomic<int> mWaiters{0};  // threads in WaitForZero
  std::mutex mMutex;  // guards nothing but the wake-up of mIdle
  std::condition_variable mIdle;
};

}  // namespace detail
}  // namespace orvmarshal
