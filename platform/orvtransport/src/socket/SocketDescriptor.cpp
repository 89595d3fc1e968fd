#include "SocketDescriptor.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "SocketSpec.h"

namespace orvtransport {
namespace sockets {
namespace {

std::string Reason(const char* what, int error) {
  return std::string(what) + " (" + std::strerror(error) + ")";
}

// A TCP connect() that a signal interrupted goes on in the kernel; calling
// it again would fail with EALREADY (a bogus "cannot connect"). Waits for it to end and tells its result
// (0 or an errno).
int FinishInterruptedConnect(int descriptor) {
  for (;;) {
    pollfd entry{descriptor, POLLOUT, 0};
    const int ready = ::poll(&entry, 1, -1);
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready < 0)
      return errno;
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
      return errno;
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

int ConnectStream(const SocketAddress& address, const std::string& spec) {
  const int descriptor = ::socket(address.Family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (descriptor < 0)
    ThrowSetupError(Reason("cannot connect", errno), spec);
  int error = ::connect(descriptor, address.Get(), address.mLength) == 0 ? 0 : errno;
  // A Unix socket's connect starts over when called again; a TCP one goes
  // on in the kernel and is waited for.
  while (error == EINTR && address.Family() == AF_UNIX)
    error = ::connect(descriptor, address.Get(), address.mLength) == 0 ? 0 : errno;
  if (error == EINTR)
    error = FinishInterruptedConnect(descriptor);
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
