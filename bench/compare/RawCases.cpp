#include "RawCases.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace orvcompare {
namespace {

std::uint32_t LengthOf(const unsigned char* header) {
  return static_cast<std::uint32_t>(header[0]) | static_cast<std::uint32_t>(header[1]) << 8 |
         static_cast<std::uint32_t>(header[2]) << 16 | static_cast<std::uint32_t>(header[3]) << 24;
}

const std::size_t kFrameHeader = 4;

std::string Frame(std::size_t bytes) {
  std::string frame(4 + bytes, 'r');
  for (int i = 0; i < 4; ++i)
    frame[static_cast<std::size_t>(i)] = static_cast<char>((bytes >> (8 * i)) & 0xff);
  return frame;
}

bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0)
      return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::recv(fd, data, size, 0);
    if (n <= 0)
      return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The address of "unix:PATH" or "tcp:127.0.0.1:PORT", and a socket for it.
struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  bool unix = false;
};

Address AddressOf(const std::string& spec) {
  Address result;
  if (spec.rfind("unix:", 0) == 0) {
    sockaddr_un* address = reinterpret_cast<sockaddr_un*>(&result.storage);
    address->sun_family = AF_UNIX;
    std::strncpy(address->sun_path, spec.c_str() + 5, sizeof address->sun_path - 1);
    result.length = sizeof(sockaddr_un);
    result.unix = true;
    return result;
  }
  sockaddr_in* address = reinterpret_cast<sockaddr_in*>(&result.storage);
  address->sin_family = AF_INET;
  address->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address->sin_port =
      htons(static_cast<std::uint16_t>(std::stoi(spec.substr(spec.rfind(':') + 1))));
  result.length = sizeof(sockaddr_in);
  return result;
}

int ListenOn(const std::string& spec) {
  const Address address = AddressOf(spec);
  if (address.unix)
    ::unlink(spec.c_str() + 5);
  const int fd = ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  if (!address.unix)
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0 ||
      ::listen(fd, SOMAXCONN) != 0)
    return -1;
  return fd;
}

void EchoConnection(int fd) {
  std::vector<char> buffer(1u << 20);
  std::size_t held = 0;
  for (;;) {
    if (held == buffer.size())
      buffer.resize(buffer.size() * 2);
    const ssize_t n = ::recv(fd, buffer.data() + held, buffer.size() - held, 0);
    if (n <= 0)
      break;
    held += static_cast<std::size_t>(n);
    // Every whole frame goes back in one write; a partial one waits.
    std::size_t whole = 0;
    while (held - whole >= 4) {
      const std::size_t length =
          LengthOf(reinterpret_cast<const unsigned char*>(buffer.data() + whole));
      if (held - whole < 4 + length) {
        if (4 + length > buffer.size())
          buffer.resize(4 + length + whole);
        break;
      }
      whole += 4 + length;
    }
    if (whole > 0 && !WriteAll(fd, buffer.data(), whole))
      break;
    std::memmove(buffer.data(), buffer.data() + whole, held - whole);
    held -= whole;
  }
  ::close(fd);
}

// inFlight frames back to back, as one write sends them.
std::string Burst(int inFlight) {
  std::string burst;
  for (int i = 0; i < inFlight; ++i)
    burst += Frame(kPayloadBytes);
  return burst;
}

// The result of done round trips since start on fd, which it closes.
Result Finish(int fd, std::uint64_t done, Clock::time_point start, bool ok) {
  Result result;
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  result.rate = static_cast<double>(done) / elapsed;
  result.trips = done;
  result.ok = ok;
  return result;
}

// The library asks for a 1 MiB send buffer on each Unix stream socket (the
// kernel doubles it); the raw pair asks for the same, or its large cases would
// wait on the peer's reads in steps of the default 208 KiB and read as a
// weaker baseline than a plain client can honestly be.
void WidenUnixSendBuffer(int fd) {
  const int bytes = 1 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

}  // namespace

int ConnectRaw(const std::string& spec) {
  const Address address = AddressOf(spec);
  const int fd = ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
    ::close(fd);
    return -1;
  }
  const int on = 1;
  if (address.unix)
    WidenUnixSendBuffer(fd);
  else
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// Accepts on spec for good, each connection served by serve(fd) on a thread
// of its own; 1 when spec cannot be listened on.
int AcceptForever(const std::string& spec, void (*serve)(int)) {
  const int listener = ListenOn(spec);
  if (listener < 0)
    return 1;
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0)
      continue;
    if (spec.rfind("tcp:", 0) == 0) {
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    } else {
      WidenUnixSendBuffer(fd);
    }
    std::thread(serve, fd).detach();
  }
}

void DropEverything(int fd) {
  std::vector<char> buffer(1u << 16);
  while (::recv(fd, buffer.data(), buffer.size(), 0) > 0) {
  }
  ::close(fd);
}

int ServeRaw(const std::string& spec) {
  return AcceptForever(spec, EchoConnection);
}

int ServeSink(const std::string& spec) {
  return AcceptForever(spec, DropEverything);
}

Result RawPingPong(const std::string& spec, int connections, double seconds, std::size_t bytes) {
  std::vector<int> fds;
  for (int i = 0; i < connections; ++i)
    fds.push_back(ConnectRaw(spec));
  const std::string frame = Frame(bytes);
  const Result result = RunCallers(connections, seconds, [&](int i) -> std::function<bool()> {
    const int fd = fds[static_cast<std::size_t>(i)];
    auto reply = std::make_shared<std::string>(frame.size(), '\0');
    return [&frame, fd, reply] {
      return fd >= 0 && WriteAll(fd, frame.data(), frame.size()) &&
             ReadAll(fd, &(*reply)[0], reply->size());
    };
  });
  for (int fd : fds) {
    if (fd >= 0)
      ::close(fd);
  }
  return result;
}

Result RawCalls(const std::string& spec, int connections, double seconds, const std::string& body) {
  std::vector<int> fds;
  for (int i = 0; i < connections; ++i)
    fds.push_back(ConnectRaw(spec));
  std::string frame = Frame(body.size());
  frame.replace(kFrameHeader, body.size(), body);
  const Result result = RunCallers(connections, seconds, [&](int i) -> std::function<bool()> {
    const int fd = fds[static_cast<std::size_t>(i)];
    auto answer = std::make_shared<std::string>(1u << 16, '\0');
    return [&frame, fd, answer] {
      if (fd < 0 || !WriteAll(fd, frame.data(), frame.size()))
        return false;
      // As few reads as the answer takes (one, mostly): what is there, then
      // the rest once the header tells the length.
      std::size_t held = 0, whole = kFrameHeader;
      while (held < whole) {
        const ssize_t n = ::recv(fd, &(*answer)[held], answer->size() - held, 0);
        if (n <= 0)
          return false;
        held += static_cast<std::size_t>(n);
        if (held >= kFrameHeader) {
          whole = kFrameHeader + LengthOf(reinterpret_cast<const unsigned char*>(answer->data()));
          if (answer->size() < whole)
            answer->resize(whole);
        }
      }
      return true;
    };
  });
  for (int fd : fds) {
    if (fd >= 0)
      ::close(fd);
  }
  return result;
}

Result RawPipelined(const std::string& spec, int inFlight, double seconds) {
  const int fd = ConnectRaw(spec);
  if (fd < 0)
    return Result{0, 0, 0, false};
  // A blocking client at its plainest: the window goes out in one write and
  // its answers come back in as few reads as they take. (Sending each read's
  // whole frames again at once, as RawPipelinedOnRead does, ran at ~0.75x of
  // this.)
  const std::string burst = Burst(inFlight);
  std::string replies(burst.size(), '\0');
  std::uint64_t done = 0;
  const Clock::time_point start = Clock::now();
  const Clock::time_point end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  bool ok = true;
  while (ok && Clock::now() < end) {
    ok = WriteAll(fd, burst.data(), burst.size()) && ReadAll(fd, &replies[0], replies.size());
    if (ok)
      done += static_cast<std::uint64_t>(inFlight);
  }
  return Finish(fd, done, start, ok);
}

Result RawPipelinedOnRead(const std::string& spec, int inFlight, double seconds) {
  const int fd = ConnectRaw(spec);
  if (fd < 0)
    return Result{0, 0, 0, false};
  const std::size_t frameSize = kFrameHeader + kPayloadBytes;
  const std::string burst = Burst(inFlight);
  std::vector<char> buffer(1u << 16);
  std::size_t held = 0;
  std::uint64_t done = 0;
  const Clock::time_point start = Clock::now();
  const Clock::time_point end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  bool ok = WriteAll(fd, burst.data(), burst.size());
  std::uint64_t outstanding = static_cast<std::uint64_t>(inFlight);
  while (ok && outstanding > 0) {
    const ssize_t n = ::recv(fd, buffer.data() + held, buffer.size() - held, 0);
    if (n <= 0) {
      ok = false;
      break;
    }
    held += static_cast<std::size_t>(n);
    const std::size_t whole = held / frameSize;
    held -= whole * frameSize;
    std::memmove(buffer.data(), buffer.data() + whole * frameSize, held);
    done += whole;
    outstanding -= whole;
    if (Clock::now() < end && whole > 0) {
      ok = WriteAll(fd, burst.data(), whole * frameSize);
      outstanding += whole;
    }
  }
  return Finish(fd, done, start, ok);
}

Result RawLarge(const std::string& spec, std::size_t bytes, double seconds) {
  Result result;
  const int fd = ConnectRaw(spec);
  const std::string frame = Frame(bytes);
  std::string reply(frame.size(), '\0');
  Latencies latencies;
  std::uint64_t done = 0;
  const Clock::time_point start = Clock::now();
  const Clock::time_point end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  bool ok = fd >= 0;
  while (ok && Clock::now() < end) {
    const Clock::time_point sent = Clock::now();
    // The server takes the whole frame before it answers, so writing it all
    // and then reading cannot stall.
    ok = WriteAll(fd, frame.data(), frame.size()) && ReadAll(fd, &reply[0], reply.size());
    latencies.Add(Clock::now() - sent);
    ++done;
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  if (fd >= 0)
    ::close(fd);
  latencies.Fill(&result);
  result.rate = static_cast<double>(done * bytes) / elapsed;
  result.trips = done;
  result.ok = ok;
  return result;
}

}  // namespace orvcompare
