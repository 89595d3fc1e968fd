// SocketSpec — the parsed form of the specs "unix:PATH", "tcp:HOST:PORT",
// "tls:HOST:PORT" and "fd:N" (a listening socket the parent process handed over), and the setup
// errors a user can act on.
//
// Plain values; parsing and resolving raise TransportSetupError naming the
// spec. An empty TCP host means loopback (127.0.0.1); an IPv6 host is written
// in brackets ("tcp:[::1]:0"). A tls: spec is a TCP one in every other way.
#pragma once

#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "orvtransport/Transport.h"

namespace orvtransport {
namespace sockets {

struct SocketSpec {
  enum Kind { Kind_kUnix, Kind_kTcp, Kind_kTls, Kind_kDescriptor };
  Kind mKind = Kind_kUnix;
  std::string mText;         // the spec as given
  std::string mPath;         // unix: the socket file
  std::string mHost;         // tcp, tls: without brackets; empty for loopback
  unsigned short mPort = 0;  // tcp, tls
  int mDescriptor = -1;      // fd
  bool IsTcp() const { return mKind == Kind_kTcp || mKind == Kind_kTls; }
};

// Raises TransportSetupError for a spec of none of the forms, a Unix path that
// is empty, holds a NUL or does not fit a socket address, a bad port, or a
// descriptor number that is not one. "fd:" alone names the first socket the
// init system passed (LISTEN_FDS, for this process by LISTEN_PID).
SocketSpec ParseSocketSpec(const std::string& text);

// The TCP address of spec; a host name is resolved (blocking).
boost::asio::ip::tcp::endpoint ResolveTcp(const SocketSpec& spec, boost::asio::io_context& io);

// "127.0.0.1:40123", "[::1]:40123".
std::string FormatTcpAddress(const boost::asio::ip::tcp::endpoint& endpoint);
// "tcp:127.0.0.1:40123", "tcp:[::1]:40123"; "tls:..." when tls.
std::string FormatTcpSpec(const boost::asio::ip::tcp::endpoint& endpoint, bool tls = false);

// TransportSetupError with the text "<what>: <spec>".
[[noreturn]] void ThrowSetupError(const std::string& what, const std::string& spec);

}  // namespace sockets
}  // namespace orvtransport
