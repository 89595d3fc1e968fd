/*
 * Takes termination signals synchronously, reads a process's memory from /proc, and plays a peer
 * on a bare socket that sends framed JSON requests. The signals blocked and the signals waited for
 * come from one helper, so the two sets cannot differ; blocking has to come first. The stalled
 * peer connects through ConnectRaw, writes until it is closed, stuck or out of time, and samples
 * the server's memory while its own socket is still open.
 */
#include "SoakSystem.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

namespace orvsoak {
namespace {

sigset_t TerminationSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

// A connected, non-blocking stream socket to spec; -1 when it cannot connect.
int ConnectRaw(const std::string& spec) {
  if (spec.compare(0, 5, "unix:") == 0) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zeroed struct and the size less one keep sun_path NUL-terminated.
    std::strncpy(address.sun_path, spec.c_str() + 5, sizeof address.sun_path - 1);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
      return fd;
    if (fd >= 0)
      ::close(fd);
    return -1;
  }
  const std::size_t colon = spec.rfind(':');
  if (spec.compare(0, 4, "tcp:") != 0 || colon == std::string::npos || colon < 4)
    return -1;
  const std::string host = spec.substr(4, colon - 4);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(spec.c_str() + colon + 1)));
  // Takes numeric IPv4 addresses only; a host name ends in -1.
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1)
    return -1;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
    return fd;
  if (fd >= 0)
    ::close(fd);
  return -1;
}

}  // namespace

void BlockTerminationSignals() {
  const sigset_t set = TerminationSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int WaitForTermination() {
  const sigset_t set = TerminationSignals();
  int signal = 0;
  // sigwait returns an error number rather than a signal on failure, so it is repeated until it
  // returns 0.
  while (::sigwait(&set, &signal) != 0) {
  }
  return signal;
}

long ResidentKiB(long pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // atol skips the blanks and stops at the unit: "VmRSS:   5120 kB" gives 5120.
    if (line.compare(0, 6, "VmRSS:") == 0)
      return std::atol(line.c_str() + 6);
  }
  return -1;
}

StalledPeerResult RunStalledPeer(const std::string& spec, std::size_t requestBytes,
                                 double stuckSeconds, double limitSeconds, long serverPid) {
  StalledPeerResult result;
  const int fd = ConnectRaw(spec);
  // Without a connection the defaults are returned: no requests, and serverKiB stays -1.
  if (fd < 0)
    return result;
  std::string text = "{\"id\":1,\"method\":\"echo\",\"params\":[\"";
  text.append(requestBytes, 's');
  text += "\"]}";
  text.push_back('\0');
  std::vector<unsigned char> frame(4 + text.size());
  // The length goes out low byte first and counts the closing NUL. For 1000 request bytes the text
  // is 1039 long (0x40F), so the prefix is 0F 04 00 00.
  for (int i = 0; i < 4; ++i)
    frame[static_cast<std::size_t>(i)] = static_cast<unsigned char>(text.size() >> (8 * i));
  std::memcpy(frame.data() + 4, text.data(), text.size());

  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::milliseconds(static_cast<long>(limitSeconds * 1000));
  const auto stuckFor = std::chrono::milliseconds(static_cast<long>(stuckSeconds * 1000));
  auto lastProgress = start;
  std::size_t offset = 0;
  while (std::chrono::steady_clock::now() < deadline &&
         std::chrono::steady_clock::now() - lastProgress < stuckFor) {
    pollfd wait{fd, POLLOUT, 0};
    // The 100 ms cap lets both time limits be checked again while the server takes nothing.
    if (::poll(&wait, 1, 100) <= 0)
      continue;
    if ((wait.revents & (POLLERR | POLLHUP)) != 0) {
      result.closedByServer = true;
      break;
    }
    // MSG_DONTWAIT keeps a full socket buffer from blocking past the limits; MSG_NOSIGNAL turns a
    // SIGPIPE into the EPIPE handled below.
    const ssize_t written =
        ::send(fd, frame.data() + offset, frame.size() - offset, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (written < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        continue;
      result.closedByServer = true;  // EPIPE or ECONNRESET: the server closed the session
      break;
    }
    result.bytes += written;
    lastProgress = std::chrono::steady_clock::now();
    // A send may take part of the frame; the next one resumes there. A frame cut off at the end
    // counts in bytes but not in requests.
    offset += static_cast<std::size_t>(written);
    if (offset == frame.size()) {
      offset = 0;
      ++result.requests;
    }
  }
  result.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  result.serverKiB = ResidentKiB(serverPid);
  ::close(fd);
  return result;
}

}  // namespace orvsoak
