/*
 * Turns the text of a transport spec into a SocketSpec, turns that into a TCP endpoint, and writes
 * endpoints back as text. ParseSocketSpec picks the form by prefix and checks syntax only: it
 * opens nothing and looks up no host name, which is left to ResolveTcp. Bad input ends in
 * ThrowSetupError, so a caller gets either a complete result or an exception carrying the spec's
 * text. No state is shared between calls, though "fd:" alone reads the process environment.
 */
#include "SocketSpec.h"

#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>

#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>

namespace orvtransport {
namespace sockets {
namespace {

const char kUnixPrefix[] = "unix:";
const char kTcpPrefix[] = "tcp:";
const char kTlsPrefix[] = "tls:";
const char kFdPrefix[] = "fd:";
const char kExpected[] =
    "bad transport spec (expected unix:PATH, tcp:HOST:PORT, tls:HOST:PORT or fd:N)";
// The first descriptor an init system passes (LISTEN_FDS counts from it).
const int kFirstPassedDescriptor = 3;

bool StartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// Accepts 0 to 65535, leading zeros included ("00080" gives 80). With at most five digits the
// value stays under 100000, so the sum cannot overflow before the range check; *port is written
// only on success.
bool ParsePort(const std::string& digits, unsigned short* port) {
  if (digits.empty() || digits.size() > 5)
    return false;
  unsigned long value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9')
      return false;
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  if (value > 65535)
    return false;
  *port = static_cast<unsigned short>(value);
  return true;
}

// The descriptor of "fd:N", or of "fd:" from LISTEN_FDS/LISTEN_PID.
int ParseDescriptor(const std::string& digits, const std::string& text) {
  if (digits.empty()) {
    const char* pid = std::getenv("LISTEN_PID");
    const char* count = std::getenv("LISTEN_FDS");
    // The pid must match because environment variables are inherited: a child process would
    // otherwise claim a socket meant for its parent.
    if (pid == nullptr || count == nullptr || std::to_string(::getpid()) != pid ||
        std::atoi(count) < 1)
      ThrowSetupError("no socket passed by the init system (LISTEN_FDS, LISTEN_PID)", text);
    return kFirstPassedDescriptor;
  }
  // Nine digits at most keep the number within an int, so atoi below cannot overflow.
  if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
    ThrowSetupError(kExpected, text);
  return std::atoi(digits.c_str());
}

}  // namespace

// Must never return: the parsing code carries on after its checks as if the input were good, with
// no return after the call.
void ThrowSetupError(const std::string& what, const std::string& spec) {
  throw TransportSetupError(what + ": " + spec);
}

SocketSpec ParseSocketSpec(const std::string& text) {
  SocketSpec spec;
  spec.mText = text;
  if (StartsWith(text, kUnixPrefix)) {
    spec.mKind = SocketSpec::Kind_kUnix;
    // sizeof counts the terminating NUL, hence the minus one: 6 - 1 skips the five characters of
    // "unix:".
    spec.mPath = text.substr(sizeof kUnixPrefix - 1);
    if (spec.mPath.empty() || spec.mPath.find('\0') != std::string::npos)
      ThrowSetupError(kExpected, text);
    // sun_path needs room for the terminating NUL.
    const std::size_t limit = sizeof(sockaddr_un::sun_path) - 1;
    if (spec.mPath.size() > limit)
      ThrowSetupError("unix socket path too long (at most " + std::to_string(limit) + " bytes)",
                      text);
    return spec;
  }
  if (StartsWith(text, kFdPrefix)) {
    spec.mKind = SocketSpec::Kind_kDescriptor;
    spec.mDescriptor = ParseDescriptor(text.substr(sizeof kFdPrefix - 1), text);
    return spec;
  }
  if (StartsWith(text, kTcpPrefix))
    spec.mKind = SocketSpec::Kind_kTcp;
  else if (StartsWith(text, kTlsPrefix))
    spec.mKind = SocketSpec::Kind_kTls;
  else
    ThrowSetupError(kExpected, text);
  static_assert(sizeof kTcpPrefix == sizeof kTlsPrefix, "one prefix length");
  const std::string rest = text.substr(sizeof kTcpPrefix - 1);
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:80" splits
  // into "[::1]" and "80".
  const std::size_t colon = rest.rfind(':');
  if (colon == std::string::npos || !ParsePort(rest.substr(colon + 1), &spec.mPort))
    ThrowSetupError(kExpected, text);
  spec.mHost = rest.substr(0, colon);
  if (!spec.mHost.empty() && spec.mHost.front() == '[') {
    // Under three characters there is nothing between the brackets, as in "[]".
    if (spec.mHost.size() < 3 || spec.mHost.back() != ']')
      ThrowSetupError(kExpected, text);
    spec.mHost = spec.mHost.substr(1, spec.mHost.size() - 2);
  } else if (spec.mHost.find(':') != std::string::npos) {
    ThrowSetupError(kExpected, text);  // an IPv6 host needs its brackets
  }
  return spec;
}

boost::asio::ip::tcp::endpoint ResolveTcp(const SocketSpec& spec, boost::asio::io_context& io) {
  if (spec.mHost.empty())
    return {boost::asio::ip::address_v4::loopback(), spec.mPort};
  boost::system::error_code ec;
  // A literal address is tried first, so it needs no lookup; the error_code overload reports a
  // host name as an error instead of throwing.
  const boost::asio::ip::address address = boost::asio::ip::make_address(spec.mHost, ec);
  if (!ec)
    return {address, spec.mPort};
  boost::asio::ip::tcp::resolver resolver(io);
  const auto results = resolver.resolve(spec.mHost, std::to_string(spec.mPort), ec);
  if (ec || results.empty())
    ThrowSetupError("cannot resolve host \"" + spec.mHost + "\"", spec.mText);
  // Prefer IPv4, as loopback listeners usually are.
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4())
      return entry.endpoint();
  }
  // Reached only when no entry is IPv4; the check above ensures there is a first one.
  return results.begin()->endpoint();
}

std::string FormatTcpAddress(const boost::asio::ip::tcp::endpoint& endpoint) {
  const boost::asio::ip::address address = endpoint.address();
  // The brackets keep the port's colon apart from the address's, so ParseSocketSpec can read the
  // formatted spec back.
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(endpoint.port());
}

std::string FormatTcpSpec(const boost::asio::ip::tcp::endpoint& endpoint, bool tls) {
  return (tls ? kTlsPrefix : kTcpPrefix) + FormatTcpAddress(endpoint);
}

}  // namespace sockets
}  // namespace orvtransport
