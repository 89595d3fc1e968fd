// Round trips of a 100-byte message: echoed by a loopback server-side data
// handler over 1 and 8 sessions, beside a raw Unix-socket ping-pong between
// two threads of this process.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/LoopbackEcho.h"

namespace {

constexpr std::size_t kMessageBytes = 100;

void BM_LoopbackEcho(benchmark::State& state) {
  orvbench::LoopbackEcho echo(static_cast<std::size_t>(state.range(0)), kMessageBytes);
  for (auto _ : state) {
    if (!echo.RoundTrip()) {
      state.SkipWithError("a send was refused");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(echo.Sessions()));
}
BENCHMARK(BM_LoopbackEcho)->ArgName("sessions")->Arg(1)->Arg(8)->UseRealTime();

bool Transfer(int fd, char* buffer, bool write) {
  std::size_t done = 0;
  while (done < kMessageBytes) {
    ssize_t n = write ? ::write(fd, buffer + done, kMessageBytes - done)
                      : ::read(fd, buffer + done, kMessageBytes - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The same bytes over a socketpair: one thread sends and waits for the echo,
// the other echoes.
void BM_RawSocketPingPong(benchmark::State& state) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
    state.SkipWithError(std::strerror(errno));
    return;
  }
  std::thread echo([fd = fds[1]] {
    char buffer[kMessageBytes];
    while (Transfer(fd, buffer, false) && Transfer(fd, buffer, true)) {
    }
  });
  std::vector<char> message(kMessageBytes, 'e');
  for (auto _ : state) {
    if (!Transfer(fds[0], message.data(), true) || !Transfer(fds[0], message.data(), false)) {
      state.SkipWithError("socket transfer failed");
      break;
    }
  }
  ::shutdown(fds[0], SHUT_RDWR);
  echo.join();
  ::close(fds[0]);
  ::close(fds[1]);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawSocketPingPong)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
