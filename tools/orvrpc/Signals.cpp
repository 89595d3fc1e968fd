#include "Signals.h"

#include <algorithm>
#include <csignal>
#include <thread>

namespace orvrpc {
namespace {

volatile std::sig_atomic_t gStopSignal = 0;  // set once by the handler, read by wait loops

extern "C" void OnStopSignal(int signal) {
  if (gStopSignal == 0)
    gStopSignal = signal;
}

}  // namespace

void InstallStopSignals() {
  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);
}

bool StopRequested() {
  return gStopSignal != 0;
}

int StopStatus() {
  return gStopSignal == 0 ? 0 : 128 + gStopSignal;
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
