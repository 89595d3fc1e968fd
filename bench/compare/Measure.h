// What one measurement of the comparison gives, and the helpers its cases
// share: the payload, latency percentiles, a deadline clock, child servers.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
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
  std::uint64_t trips = 0;  // round trips made (where the case counts them)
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

// Runs one caller per thread, each making round trips one at a time until
// seconds have passed: makeCall(i) sets up thread i's caller (a connection,
// a channel) on that thread and returns the call, which makes one round trip
// and is false when it failed (the thread then stops).
inline Result RunCallers(int threads, double seconds,
                         const std::function<std::function<bool()>(int)>& makeCall) {
  std::vector<Latencies> latencies(static_cast<std::size_t>(threads));
  std::vector<std::uint64_t> counts(static_cast<std::size_t>(threads), 0);
  std::atomic<bool> failed{false};
  const Clock::time_point start = Clock::now();
  const Clock::time_point end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> running;
  for (int i = 0; i < threads; ++i) {
    running.emplace_back([&, i] {
      const std::function<bool()> call = makeCall(i);
      Latencies& mine = latencies[static_cast<std::size_t>(i)];
      mine.Reserve(1u << 20);
      while (Clock::now() < end) {
        const Clock::time_point sent = Clock::now();
        if (!call()) {
          failed = true;
          return;
        }
        mine.Add(Clock::now() - sent);
        ++counts[static_cast<std::size_t>(i)];
      }
    });
  }
  for (std::thread& thread : running)
    thread.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  Result result;
  Latencies all;
  std::uint64_t total = 0;
  for (int i = 0; i < threads; ++i) {
    all.Merge(latencies[static_cast<std::size_t>(i)]);
    total += counts[static_cast<std::size_t>(i)];
  }
  all.Fill(&result);
  result.rate = static_cast<double>(total) / elapsed;
  result.trips = total;
  result.ok = !failed;
  return result;
}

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
// The high-water mark of a process's resident memory in bytes (VmHWM), and
// its reset to what is resident now (/proc/PID/clear_refs), so that the
// mark then tells the peak of what follows.
std::size_t PeakResidentBytes(int pid);
void ResetPeakResident(int pid);
// The minor page faults a process has taken so far (from /proc/PID/stat).
std::uint64_t MinorFaults(int pid);
// The CPU time a process's threads (ended ones included) have used so far,
// in nanoseconds: getrusage for this process, /proc/PID/stat (clock ticks)
// for another.
std::uint64_t CpuNanoseconds(int pid);

// "unix:PATH" or "tcp:127.0.0.1:PORT" for this run.
std::string UnixSpec(const std::string& name);
std::string TcpSpec(int port);

}  // namespace orvcompare
