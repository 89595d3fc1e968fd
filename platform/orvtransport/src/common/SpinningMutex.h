// SpinningMutex — a mutex for critical sections of a few instructions that
// many threads enter at once: lock() retries for a short while before it
// blocks, since parking a thread and waking it again costs far more than the
// section itself.
#pragma once

#include <atomic>
#include <mutex>

namespace orvtransport {

class SpinningMutex {
 public:
  void lock() {
    for (int round = 0; round < kSpinRounds; ++round) {
      if (mMutex.try_lock())
        return;
      for (int i = 0; i < kPauses; ++i)
        std::atomic_signal_fence(std::memory_order_seq_cst);  // a short pause the compiler keeps
    }
    mMutex.lock();
  }
  bool try_lock() { return mMutex.try_lock(); }
  void unlock() { mMutex.unlock(); }

 private:
  static constexpr int kSpinRounds = 64;
  static constexpr int kPauses = 16;
  std::mutex mMutex;
};

}  // namespace orvtransport
