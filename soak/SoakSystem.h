// The soak's operating-system calls: waiting for a termination signal, the
// resident size of a process, and a raw peer that writes requests and never
// reads (to fill the server's send queue).
#pragma once

#include <cstdint>
#include <string>

namespace orvsoak {

// Blocks SIGTERM and SIGINT in the calling thread and every thread it starts
// later; call before starting any.
void BlockTerminationSignals();
// Waits for SIGTERM or SIGINT (blocked by BlockTerminationSignals); returns
// which came.
int WaitForTermination();

// VmRSS of the process in KiB; -1 when it cannot be read.
long ResidentKiB(long pid);

struct StalledPeerResult {
  std::int64_t requests = 0;  // frames written
  std::int64_t bytes = 0;
  bool closedByServer = false;  // the server ended the session before the limit
  double seconds = 0;
  long serverKiB = -1;  // the server's resident size just before the peer closed
};

// Connects to spec ("unix:PATH" or "tcp:HOST:PORT"), writes "echo" requests
// of requestBytes each without ever reading, until the server closes the
// session, the server takes nothing for stuckSeconds, or limitSeconds have
// passed; then reads the resident size of serverPid and closes.
StalledPeerResult RunStalledPeer(const std::string& spec, std::size_t requestBytes,
                                 double stuckSeconds, double limitSeconds, long serverPid);

}  // namespace orvsoak
