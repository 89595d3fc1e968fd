#include "Signals.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <thread>

namespace orvrpc {
namespace {

// Set once by the handler, read by wait loops. The handler may run on any
// thread of the process (the transport's threads take the signal as often
// as the main one), so the flag is a lock-free atomic, not a volatile
// sig_atomic_t, which is only safe within one thread.
std::atomic<int> gStopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the flag is set in a signal handler");

extern "C" void OnStopSignal(int signal) {
  int none = 0;
  gStopSignal.compare_exchange_strong(none, signal);
}

}  // namespace

void InstallStopSignals() {
  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);
}

bool StopRequested() {
  return gStopSignal.load() != 0;
}

int StopStatus() {
  const int signal = gStopSignal.load();
  return signal == 0 ? 0 : 128 + signal;
}

bool SleepUnlessStopped(std::chrono::duration<double> duration) {
  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration);
  while (!StopRequested()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= end)
      return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        end - now, std::chrono::milliseconds(20)));
  }
  return false;
}

}  // namespace orvrpc
