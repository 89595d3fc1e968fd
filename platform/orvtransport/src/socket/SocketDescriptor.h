// Stream socket descriptors of the socket transport: addresses, connecting
// and listening, with the setup errors a user can act on.
//
// Every descriptor made here is close-on-exec, and the ones handed to a
// reactor are non-blocking. Plain functions; errors raise
// TransportSetupError naming the spec.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <string>

#include <boost/asio/ip/tcp.hpp>

namespace orvtransport {
namespace sockets {

struct SocketAddress {
  sockaddr_storage mStorage{};
  socklen_t mLength = 0;
  int Family() const { return mStorage.ss_family; }
  const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&mStorage); }
};

SocketAddress UnixAddress(const std::string& path);  // the length is checked by the parser
SocketAddress TcpAddress(const boost::asio::ip::tcp::endpoint& endpoint);
boost::asio::ip::tcp::endpoint ToTcpEndpoint(const sockaddr_storage& address, socklen_t length);

// Connects (blocking, for at most timeout; zero: as long as the system
// lets it) and returns the descriptor, non-blocking from then on; a TCP one
// sends without delay (TCP_NODELAY), a Unix one has its send buffer widened
// (WidenUnixSendBuffer). A server that has not taken the connection by then
// (a Unix listener whose queue stays full, a TCP peer that does not answer)
// raises "no connection within N ms".
int ConnectStream(const SocketAddress& address, const std::string& spec,
                  std::chrono::milliseconds timeout);
// A TCP socket bound to address and listening, non-blocking.
int ListenTcp(const SocketAddress& address, const std::string& spec);
// Sets O_NONBLOCK and FD_CLOEXEC; false when the descriptor refuses.
bool MakeNonBlocking(int descriptor);
void SetNoDelay(int descriptor);
// Asks for a send buffer of kUnixSendBuffer bytes on a Unix stream socket,
// so that a large frame goes out in one or two writes (TCP sizes its own
// buffers as it goes, and is left to do so). Best effort: a refusal leaves
// the default.
const std::size_t kUnixSendBuffer = 1u << 20;
void WidenUnixSendBuffer(int descriptor);

}  // namespace sockets
}  // namespace orvtransport
