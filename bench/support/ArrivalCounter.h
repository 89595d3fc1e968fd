// ArrivalCounter — counts arrivals on transport threads and lets one driver
// thread wait for a target count. The driver yields for a short while (an
// answer is usually microseconds away), then sleeps until woken.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace orvbench {

class ArrivalCounter {
 public:
  void Arrived() {
    mArrived.fetch_add(1);
    if (mSleeping.load()) {
      std::lock_guard<std::mutex> lock(mMutex);  // pairs the wake with the driver's wait
      mWake.notify_one();
    }
  }

  // False when the target was not reached within ten seconds.
  bool WaitFor(std::uint64_t target) {
    for (int round = 0; round < kSpinRounds; ++round) {
      if (mArrived.load() >= target)
        return true;
      std::this_thread::yield();
    }
    std::unique_lock<std::mutex> lock(mMutex);  // pairs the wait with Arrived's wake
    mSleeping.store(true);
    const bool reached =
        mWake.wait_for(lock, std::chrono::seconds(10), [&] { return mArrived.load() >= target; });
    mSleeping.store(false);
    return reached;
  }

 private:
  static constexpr int kSpinRounds = 2000;
  // mArrived: arrivals so far. mSleeping: the driver waits on mWake.
  std::atomic<std::uint64_t> mArrived{0};
  std::atomic<bool> mSleeping{false};
  std::mutex mMutex;
  std::condition_variable mWake;
};

}  // namespace orvbench
