#include "Signals.h"

#include <csignal>

namespace orvrpc {
namespace {

volatile std::sig_atomic_t gStopRequested = 0;  // set by the handler, read by wait loops

extern "C" void OnStopSignal(int) {
  gStopRequested = 1;
}

}  // namespace

void InstallStopSignals() {
  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);
}

bool StopRequested() {
  return gStopRequested != 0;
}

}  // namespace orvrpc
