// What one measurement of the comparison gives, and the helpers its cases
// share: the payload, latency percentiles, a deadline clock, child servers.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace orvcompare {

typedef std::chrono::steady_clock Clock;

// The bytes of one ~100-byte request of this library, which every case sends
// (the raw cases as the frame body, the peers as their call's argument).
const std::size_t kPayloadBytes = 100;
std::string EchoArgument();  // the string parameter the echo requests carry

struct Result {
  double rate = 0;      // round trips per second (or bytes per second for "MB/s" cases)
  double p50Us = 0;     // latency percentiles of single round trips, microseconds
  double p99Us = 0;
  bool ok = true;
};

// Latencies collected by one thread, merged after the run.
class Latencies {
 public:
  void Reserve(std::size_t n) { mUs.reserve(n); }
  void Add(Clock::duration d) {
    mUs.push_back(std::chrono::duration<double, std::micro>(d).count());
  }
  void Merge(const Latencies& other) { mUs.insert(mUs.end(), other.mUs.begin(), other.mUs.end()); }
  void Fill(Result* result) {
    if (mUs.empty())
      return;
    std::sort(mUs.begin(), mUs.end());
    result->p50Us = mUs[mUs.size() / 2];
    result->p99Us = mUs[std::min(mUs.size() - 1, mUs.size() * 99 / 100)];
  }

 private:
  std::vector<double> mUs;
};

// A server child process (this program in a serve mode), ended by its PID.
class Child {
 public:
  // Starts "argv0 serve KIND SPEC" and waits until SPEC accepts connections.
  Child(const std::string& kind, const std::string& spec);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  int Pid() const { return mPid; }

 private:
  int mPid = -1;
};

// Resident memory of a process in bytes (from /proc/PID/status).
std::size_t ResidentBytes(int pid);

// "unix:PATH" or "tcp:127.0.0.1:PORT" for this run.
std::string UnixSpec(const std::string& name);
std::string TcpSpec(int port);

}  // namespace orvcompare
