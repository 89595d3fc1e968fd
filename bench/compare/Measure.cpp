/*
 * Starts the benchmark's server processes and reads from Linux's /proc what a process has cost in
 * memory, page faults and CPU time. A server is this same program run again in its serve mode, and
 * its constructor returns once a probe connection succeeds, so cases can connect at once. The
 * counters are running totals: a caller reads them before and after a case and subtracts. An
 * unreadable process or a missing field reads as 0.
 */
#include "Measure.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <cstdlib>
#include <stdexcept>
#include <vector>
#include <thread>

#include "RawCases.h"

namespace orvcompare {

Child::Child(const std::string& kind, const std::string& spec) {
  mPid = ::fork();
  if (mPid == 0) {
    ::execl("/proc/self/exe", "orvcompare", "serve", kind.c_str(), spec.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (mPid < 0)
    throw std::runtime_error("cannot start a server process");
  // Ready when it accepts a connection (gRPC and HTTP servers included).
  for (int i = 0; i < 500; ++i) {
    // The probe speaks to the plain socket, so "grpc-unix:/tmp/a.sock" is tried as
    // "unix:/tmp/a.sock"; the prefix is 10 characters long.
    const int fd = ConnectRaw(spec.rfind("grpc-unix:", 0) == 0 ? "unix:" + spec.substr(10) : spec);
    if (fd >= 0) {
      ::close(fd);
      return;
    }
    // 500 tries with this pause give a server at least 5 seconds to come up.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("server " + kind + " did not start on " + spec);
}

// SIGKILL because a server may loop forever; waitpid then reaps it, so no zombie stays behind.
Child::~Child() {
  if (mPid > 0) {
    ::kill(mPid, SIGKILL);
    ::waitpid(mPid, nullptr, 0);
  }
}

namespace {

// A "Key:   N kB" line of /proc/PID/status, in bytes; 0 when absent.
std::size_t StatusBytes(int pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The key includes its colon; stoull skips the padding and stops before " kB".
    if (line.rfind(key, 0) == 0)
      return static_cast<std::size_t>(std::stoull(line.substr(key.size()))) * 1024;
  }
  return 0;
}

}  // namespace

std::size_t ResidentBytes(int pid) {
  return StatusBytes(pid, "VmRSS:");
}

std::size_t PeakResidentBytes(int pid) {
  return StatusBytes(pid, "VmHWM:");
}

void ResetPeakResident(int pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

// The numeric fields of /proc/PID/stat after the command's closing
// parenthesis, from state on (state itself read as 0).
std::vector<std::uint64_t> StatFields(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  std::vector<std::uint64_t> fields;
  // The last parenthesis, since a command name may itself hold spaces or ')'.
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos)
    return fields;
  std::istringstream text(line.substr(close + 2));
  std::string field;
  while (text >> field)
    fields.push_back(std::strtoull(field.c_str(), nullptr, 10));
  return fields;
}

std::uint64_t MinorFaults(int pid) {
  const std::vector<std::uint64_t> fields = StatFields(pid);
  // state, ppid, pgrp, session, tty, tpgid, flags, minflt
  return fields.size() > 7 ? fields[7] : 0;
}

std::uint64_t CpuNanoseconds(int pid) {
  if (pid == static_cast<int>(::getpid())) {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto ns = [](const timeval& t) {
      return static_cast<std::uint64_t>(t.tv_sec) * 1000000000u +
             static_cast<std::uint64_t>(t.tv_usec) * 1000u;
    };
    return ns(usage.ru_utime) + ns(usage.ru_stime);
  }
  const std::vector<std::uint64_t> fields = StatFields(pid);
  // utime and stime sit at 11 and 12, counting state as 0. At 100 ticks a second one tick is
  // 10,000,000 ns, so shorter differences are lost.
  if (fields.size() < 13)
    return 0;
  // utime and stime, in clock ticks.
  return (fields[11] + fields[12]) * (1000000000u / static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK)));
}

std::string UnixSpec(const std::string& name) {
  return "unix:/tmp/orvcompare." + std::to_string(::getpid()) + "." + name + ".sock";
}

std::string TcpSpec(int port) {
  return "tcp:127.0.0.1:" + std::to_string(port);
}

}  // namespace orvcompare
