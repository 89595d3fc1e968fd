// The real socket transport fed from a raw socket: a SocketTransporter and an
// RPCServer listen on a Unix socket; each input connects, writes its bytes in
// pieces (the first byte seeds their sizes), shuts its write side and waits
// for the server to close the session. A close later than the bound
// (ORVFUZZ_CLOSE_LIMIT_MS, default 5000) is a fault, as is anything a
// sanitizer sees. What the server answers is read and dropped.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "orvmarshal/RPCServer.h"
#include "orvtransport/SocketTransporter.h"
#include "support/DemoHandlers.h"
#include "support/FuzzCheck.h"
#include "support/Pieces.h"

namespace {

using Clock = std::chrono::steady_clock;

// The listening side, made at the first input and torn down at exit.
struct Served {
  std::string dir;
  std::string path;
  boost::shared_ptr<orvtransport::SocketTransporter> transporter;
  std::unique_ptr<orvmarshal::RPCServer> server;
};

Served* gServed = nullptr;

void TearDown() {
  if (gServed == nullptr)
    return;
  gServed->server.reset();
  gServed->transporter->Shutdown();
  gServed->transporter.reset();
  std::error_code ignored;
  std::filesystem::remove_all(gServed->dir, ignored);
  delete gServed;
  gServed = nullptr;
}

Served& Serve() {
  if (gServed != nullptr)
    return *gServed;
  orvfuzz::RegisterDemoHandlers();
  char dir[] = "/tmp/orvfuzz.XXXXXX";
  FUZZ_CHECK(::mkdtemp(dir) != nullptr, "no temporary directory");
  gServed = new Served;
  gServed->dir = dir;
  gServed->path = gServed->dir + "/s";
  gServed->transporter = orvtransport::SocketTransporter::Create();
  gServed->server.reset(new orvmarshal::RPCServer(
      gServed->transporter->Listen("unix:" + gServed->path), u"fuzz-socket"));
  std::atexit(TearDown);
  return *gServed;
}

long CloseLimitMs() {
  static const long limit = [] {
    const char* text = std::getenv("ORVFUZZ_CLOSE_LIMIT_MS");
    return text != nullptr && *text != '\0' ? std::atol(text) : 5000L;
  }();
  return limit;
}

// Reads and drops what is waiting; false once the server has closed.
bool Drain(int fd) {
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got > 0)
      continue;
    if (got == 0)
      return false;
    if (errno == EINTR)
      continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? true : false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Served& served = Serve();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  FUZZ_CHECK(fd >= 0, "no socket");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, served.path.c_str(), sizeof address.sun_path - 1);
  FUZZ_CHECK(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0,
             "cannot connect to the server");

  const orvfuzz::SeededStream stream = orvfuzz::SplitSeed(data, size);
  orvfuzz::Pieces pieces(stream.seed, 1 + stream.seed * 8);
  std::size_t pos = 0;
  bool open = true;
  while (pos < stream.size && open) {
    const std::size_t piece = pieces.Next(stream.size - pos);
    const ssize_t written = ::send(fd, stream.data + pos, piece, MSG_NOSIGNAL);
    if (written > 0) {
      pos += static_cast<std::size_t>(written);
    } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd wait{fd, POLLIN | POLLOUT, 0};
      ::poll(&wait, 1, 100);
    } else if (written < 0 && errno != EINTR) {
      break;  // the server closed the session already (a frame above the limit)
    }
    open = Drain(fd);
  }
  ::shutdown(fd, SHUT_WR);

  const Clock::time_point shutAt = Clock::now();
  const Clock::time_point deadline = shutAt + std::chrono::milliseconds(CloseLimitMs());
  while (open) {
    const long left = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    if (left <= 0) {
      std::fprintf(stderr, "the server had not closed the session %ld ms after the peer's shutdown"
                           " (%zu bytes written of %zu)\n",
                   CloseLimitMs(), pos, stream.size);
      std::abort();
    }
    pollfd wait{fd, POLLIN, 0};
    ::poll(&wait, 1, static_cast<int>(left));
    open = Drain(fd);
  }
  ::close(fd);
  return 0;
}
