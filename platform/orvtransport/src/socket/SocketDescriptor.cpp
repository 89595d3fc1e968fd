#include "SocketDescriptor.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/time.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "SocketSpec.h"

namespace orvtransport {
namespace sockets {
namespace {

std::string Reason(const char* what, int error) {
  return std::string(what) + " (" + std::strerror(error) + ")";
}

typedef std::chrono::steady_clock Clock;

// What the connect helpers return when the deadline of ours passed first
// (never an errno: the system's own ETIMEDOUT is another failure).
const int kTimeUp = -1;

// What is left of the connect's time; zero once it is up. Without a
// deadline (none was set), a day, the longest the kernel is asked to wait
// in one go.
std::chrono::milliseconds Left(const Clock::time_point* deadline) {
  if (deadline == nullptr)
    return std::chrono::hours(24);
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

// A blocking connect() waits at most the socket's send timeout (Unix: for
// room in the listener's queue; TCP: for the handshake), then fails with
// EAGAIN (Unix) or EINPROGRESS (TCP). Zero would mean no bound.
bool BoundConnect(int descriptor, std::chrono::milliseconds left) {
  const auto bound = std::max(left, std::chrono::milliseconds(1));
  timeval value{};
  value.tv_sec = static_cast<time_t>(bound.count() / 1000);
  value.tv_usec = static_cast<suseconds_t>((bound.count() % 1000) * 1000);
  return ::setsockopt(descriptor, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value) == 0;
}

void Unbound(int descriptor) {
  const timeval none{};
  ::setsockopt(descriptor, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
}

// A TCP connect() that a signal interrupted, or whose time ran out, goes on
// in the kernel; calling it again would fail with EALREADY (a bogus "cannot
// connect"). Waits for it to end, until the deadline, and tells its result
// (0, an errno, or kTimeUp).
int FinishPendingConnect(int descriptor, const Clock::time_point* deadline) {
  for (;;) {
    const std::chrono::milliseconds left = Left(deadline);
    if (left.count() == 0)
      return kTimeUp;
    pollfd entry{descriptor, POLLOUT, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready < 0)
      return errno;
    if (ready == 0)
      continue;  // the deadline is looked at again
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
      return errno;
    return error;
  }
}

// Connects descriptor to address by the deadline (none: no bound of ours);
// 0, an errno, or kTimeUp.
int ConnectBy(int descriptor, const SocketAddress& address, const Clock::time_point* deadline) {
  for (;;) {
    if (deadline != nullptr && !BoundConnect(descriptor, Left(deadline)))
      return errno;
    const int error = ::connect(descriptor, address.Get(), address.mLength) == 0 ? 0 : errno;
    const bool timeUp = deadline != nullptr && Left(deadline).count() == 0;
    if (address.Family() == AF_UNIX) {
      // A Unix socket's connect starts over when called again.
      if (error == EINTR && !timeUp)
        continue;
      if (error == EAGAIN || error == EINTR)
        return deadline != nullptr ? kTimeUp : error;
      return error;
    }
    // A TCP one goes on in the kernel and is waited for.
    if (error == EINTR || error == EINPROGRESS)
      return FinishPendingConnect(descriptor, deadline);
    return error;
  }
}

}  // namespace

SocketAddress UnixAddress(const std::string& path) {
  SocketAddress address;
  sockaddr_un* unix = reinterpret_cast<sockaddr_un*>(&address.mStorage);
  unix->sun_family = AF_UNIX;
  std::memcpy(unix->sun_path, path.data(), std::min(path.size(), sizeof unix->sun_path - 1));
  address.mLength = sizeof(sockaddr_un);
  return address;
}

SocketAddress TcpAddress(const boost::asio::ip::tcp::endpoint& endpoint) {
  SocketAddress address;
  std::memcpy(&address.mStorage, endpoint.data(), endpoint.size());
  address.mLength = static_cast<socklen_t>(endpoint.size());
  return address;
}

boost::asio::ip::tcp::endpoint ToTcpEndpoint(const sockaddr_storage& address, socklen_t length) {
  boost::asio::ip::tcp::endpoint endpoint;
  if (static_cast<std::size_t>(length) <= endpoint.capacity()) {
    std::memcpy(endpoint.data(), &address, length);
    endpoint.resize(length);
  }
  return endpoint;
}

bool MakeNonBlocking(int descriptor) {
  const int flags = ::fcntl(descriptor, F_GETFL);
  return flags >= 0 && ::fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) == 0 &&
         ::fcntl(descriptor, F_SETFD, FD_CLOEXEC) == 0;
}

void WidenUnixSendBuffer(int descriptor) {
  // A Unix stream socket holds at most its send buffer's worth in flight
  // (the receiving side has no buffer of its own): at the default 208 KiB a
  // 1 MiB frame took 5-6 writes, each waiting for the peer's read and its
  // wake-up, and as many reads. The kernel doubles what is asked and caps it
  // at net.core.wmem_max; the memory is the kernel's, and only taken while
  // bytes are in flight.
  const int bytes = static_cast<int>(kUnixSendBuffer);
  ::setsockopt(descriptor, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

void SetNoDelay(int descriptor) {
  const int on = 1;
  ::setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

int ConnectStream(const SocketAddress& address, const std::string& spec,
                  std::chrono::milliseconds timeout) {
  const int descriptor = ::socket(address.Family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (descriptor < 0)
    ThrowSetupError(Reason("cannot connect", errno), spec);
  const Clock::time_point deadline = Clock::now() + timeout;
  int error = ConnectBy(descriptor, address, timeout.count() > 0 ? &deadline : nullptr);
  if (error == 0)
    Unbound(descriptor);
  if (error != 0) {
    ::close(descriptor);
    switch (error) {
      case ECONNREFUSED:
        ThrowSetupError("connection refused", spec);
      case ENOENT:
        ThrowSetupError("no such socket", spec);
      case EACCES:
      case EPERM:
        ThrowSetupError("permission denied", spec);
      case kTimeUp:
        ThrowSetupError("no connection within " + std::to_string(timeout.count()) +
                            " ms (the server takes none)",
                        spec);
      default:
        ThrowSetupError(Reason("cannot connect", error), spec);
    }
  }
  if (address.Family() == AF_UNIX)
    WidenUnixSendBuffer(descriptor);
  else
    SetNoDelay(descriptor);
  if (!MakeNonBlocking(descriptor)) {
    error = errno;
    ::close(descriptor);
    ThrowSetupError(Reason("cannot connect", error), spec);
  }
  return descriptor;
}

int ListenTcp(const SocketAddress& address, const std::string& spec) {
  const int descriptor = ::socket(address.Family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (descriptor < 0)
    ThrowSetupError(Reason("cannot listen", errno), spec);
  const int on = 1;
  ::setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(descriptor, address.Get(), address.mLength) != 0 ||
      ::listen(descriptor, SOMAXCONN) != 0) {
    const int error = errno;
    ::close(descriptor);
    if (error == EADDRINUSE)
      ThrowSetupError("address in use", spec);
    if (error == EACCES || error == EPERM)
      ThrowSetupError("permission denied", spec);
    ThrowSetupError(Reason("cannot listen", error), spec);
  }
  return descriptor;
}

}  // namespace sockets
}  // namespace orvtransport
