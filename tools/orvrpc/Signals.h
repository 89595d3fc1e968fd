// SIGINT and SIGTERM as a flag that a command's wait loop polls, so that the
// command ends through its normal teardown (cancel, close, join) instead of
// being cut off.
#pragma once

namespace orvrpc {

void InstallStopSignals();
bool StopRequested();

}  // namespace orvrpc
