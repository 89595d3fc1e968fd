// SIGINT and SIGTERM as a flag that a command's wait loop polls, so that the
// command ends through its normal teardown (cancel, close, join) instead of
// being cut off, and then exits with 128 + the signal as shells expect (130
// for Ctrl-C).
#pragma once

#include <chrono>

namespace orvrpc {

void InstallStopSignals();
bool StopRequested();
// 128 + the first stop signal that came; 0 when none came.
int StopStatus();
// Sleeps for duration in short slices; false as soon as a stop signal came.
bool SleepUnlessStopped(std::chrono::duration<double> duration);

}  // namespace orvrpc
