// Round trips of a 100-byte message: echoed by a loopback server-side data
// handler over 1 and 8 sessions, beside a raw Unix-socket ping-pong between
// two threads of this process.
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "support/LoopbackEcho.h"

namespace {

constexpr std::size_t kMessageBytes = 100;

void BM_LoopbackEcho(benchmark::State& state) {
  orvbench::LoopbackEcho echo(static_cast<std::size_t>(state.range(0)), kMessageBytes);
  orvbench::RunRoundTrips(state, echo, "a send was refused");
}
BENCHMARK(BM_LoopbackEcho)->ArgName("sessions")->Arg(1)->Arg(8)->UseRealTime();

// The same bytes over a connected pair of Unix sockets: one thread sends and
// waits for the echo, the other echoes.
void BM_RawSocketPingPong(benchmark::State& state) {
  using Socket = boost::asio::local::stream_protocol::socket;
  boost::asio::io_context context;
  Socket near(context);
  Socket far(context);
  boost::asio::local::connect_pair(near, far);
  std::thread echo([&far] {
    char buffer[kMessageBytes];
    boost::system::error_code error;
    while (boost::asio::read(far, boost::asio::buffer(buffer), error) == kMessageBytes &&
           boost::asio::write(far, boost::asio::buffer(buffer), error) == kMessageBytes) {
    }
  });
  std::vector<char> message(kMessageBytes, 'e');
  boost::system::error_code error;
  for (auto _ : state) {
    if (boost::asio::write(near, boost::asio::buffer(message), error) != kMessageBytes ||
        boost::asio::read(near, boost::asio::buffer(message), error) != kMessageBytes) {
      state.SkipWithError("socket transfer failed");
      break;
    }
  }
  near.shutdown(Socket::shutdown_both, error);
  echo.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawSocketPingPong)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
