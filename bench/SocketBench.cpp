// Round trips of a 100-byte echo through SocketTransporter over Unix and TCP
// sockets, for 1 and 8 sessions, beside a raw blocking ping-pong of the same
// frames over the same kind of socket in the same run.
//
// Both are driven alike: one thread writes one message on every session and
// waits until every echo has come back. The raw side is a blocking socket per
// session with one echo thread each: the floor the transport is measured
// against (its extra cost is the hops between threads).
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "orvtransport/SocketTransporter.h"
#include "support/RoundTrips.h"

namespace {

using namespace orvtransport;

const std::size_t kPayload = 100;
enum Family { Family_kUnix = 0, Family_kTcp = 1 };

// A socket path of this process, so parallel runs do not meet.
std::string UnixPath() {
  return "/tmp/orvsocketbench." + std::to_string(reinterpret_cast<std::uintptr_t>(&kPayload)) +
         "." + std::to_string(std::hash<std::thread::id>()(std::this_thread::get_id())) + ".sock";
}

// The raw ping-pong: Protocol is boost::asio::local::stream_protocol or
// boost::asio::ip::tcp. Every session has a blocking client socket and an
// echo thread on the accepted one; frames are the transport's (4-byte length,
// then the bytes).
template <class Protocol>
class RawPingPong {
 public:
  RawPingPong(std::size_t sessions, const typename Protocol::endpoint& where)
      : mAcceptor(mIo, where), mFrame(4 + kPayload, 'r') {
    mFrame[0] = static_cast<char>(kPayload);
    mFrame[1] = mFrame[2] = mFrame[3] = 0;
    for (std::size_t i = 0; i < sessions; ++i) {
      mClients.emplace_back(new typename Protocol::socket(mIo));
      mClients.back()->connect(mAcceptor.local_endpoint());
      auto served = std::make_shared<typename Protocol::socket>(mIo);
      mAcceptor.accept(*served);
      mEchoes.emplace_back([served] {
        std::vector<char> frame(4 + kPayload);
        boost::system::error_code ec;
        while (boost::asio::read(*served, boost::asio::buffer(frame), ec) == frame.size())
          boost::asio::write(*served, boost::asio::buffer(frame), ec);
      });
      mServed.push_back(served);
    }
  }
  ~RawPingPong() {
    for (auto& client : mClients)
      client->close();  // each echo thread sees the end and stops
    for (std::thread& echo : mEchoes)
      echo.join();
  }
  RawPingPong(const RawPingPong&) = delete;
  RawPingPong& operator=(const RawPingPong&) = delete;

  bool RoundTrip() {
    boost::system::error_code ec;
    for (auto& client : mClients)
      boost::asio::write(*client, boost::asio::buffer(mFrame), ec);
    std::vector<char> echo(mFrame.size());
    for (auto& client : mClients) {
      if (boost::asio::read(*client, boost::asio::buffer(echo), ec) != echo.size())
        return false;
    }
    return true;
  }
  std::size_t Sessions() const { return mClients.size(); }

 private:
  boost::asio::io_context mIo;
  typename Protocol::acceptor mAcceptor;
  std::string mFrame;
  std::vector<std::unique_ptr<typename Protocol::socket> > mClients;
  std::vector<std::shared_ptr<typename Protocol::socket> > mServed;
  std::vector<std::thread> mEchoes;
};

SocketSettings Threads(unsigned threads) {
  SocketSettings settings;
  settings.threads = threads;
  return settings;
}

// The same through SocketTransporter: a server that echoes every request,
// and client sessions whose echoes are counted on the transport threads.
// Each side's transporter runs threads threads (0: its default).
class TransporterEcho {
 public:
  TransporterEcho(std::size_t sessions, const std::string& spec, unsigned threads)
      : mServerSide(SocketTransporter::Create(Threads(threads))),
        mClientSide(SocketTransporter::Create(Threads(threads))),
        mServer(mServerSide->Listen(spec)),
        mPayload(kPayload, 't') {
    mServer->RegisterRequestHandler([](const SessionPtr& session, const BytesPtr& bytes) {
      return session->Send(bytes->data(), bytes->size(), SendCompletion());
    });
    for (std::size_t i = 0; i < sessions; ++i)
      mClients.Add(mClientSide->Connect(mServer->GetSpec()));
  }
  ~TransporterEcho() {
    mClientSide->Shutdown();
    mServerSide->Shutdown();
  }
  TransporterEcho(const TransporterEcho&) = delete;
  TransporterEcho& operator=(const TransporterEcho&) = delete;

  bool RoundTrip() { return mClients.RoundTrip(mPayload.data(), mPayload.size()); }
  std::size_t Sessions() const { return mClients.Sessions(); }

 private:
  boost::shared_ptr<SocketTransporter> mServerSide;
  boost::shared_ptr<SocketTransporter> mClientSide;
  ServerPtr mServer;
  orvbench::CountedSessions mClients;  // the echoes, counted on the transport threads
  const std::string mPayload;
};

template <class Driver>
void Run(benchmark::State& state, Driver& driver) {
  orvbench::RunRoundTrips(state, driver, "a send was refused or an echo did not come");
}

void BM_RawPingPong(benchmark::State& state) {
  const std::size_t sessions = static_cast<std::size_t>(state.range(1));
  if (state.range(0) == Family_kUnix) {
    const std::string path = UnixPath();
    std::error_code ec;
    std::filesystem::remove(path, ec);
    {
      RawPingPong<boost::asio::local::stream_protocol> raw(
          sessions, boost::asio::local::stream_protocol::endpoint(path));
      Run(state, raw);
    }
    std::filesystem::remove(path, ec);
  } else {
    RawPingPong<boost::asio::ip::tcp> raw(sessions, {boost::asio::ip::address_v4::loopback(), 0});
    Run(state, raw);
  }
}

void RunTransporterEcho(benchmark::State& state, unsigned threads) {
  const std::size_t sessions = static_cast<std::size_t>(state.range(1));
  TransporterEcho echo(
      sessions, state.range(0) == Family_kUnix ? "unix:" + UnixPath() : "tcp:127.0.0.1:0", threads);
  Run(state, echo);
}

void BM_TransporterEcho(benchmark::State& state) {
  RunTransporterEcho(state, 0);
}

// range(2): threads of each transporter.
void BM_TransporterEcho_Reactors(benchmark::State& state) {
  RunTransporterEcho(state, static_cast<unsigned>(state.range(2)));
}

// Raw and transporter side by side for each family and session count.
void SideBySide(benchmark::internal::Benchmark* bench) {
  bench->ArgNames({"tcp", "sessions"})->UseRealTime();
}
BENCHMARK(BM_RawPingPong)->Apply(SideBySide)->Args({Family_kUnix, 1});
BENCHMARK(BM_TransporterEcho)->Apply(SideBySide)->Args({Family_kUnix, 1});
BENCHMARK(BM_RawPingPong)->Apply(SideBySide)->Args({Family_kUnix, 8});
BENCHMARK(BM_TransporterEcho)->Apply(SideBySide)->Args({Family_kUnix, 8});
BENCHMARK(BM_RawPingPong)->Apply(SideBySide)->Args({Family_kTcp, 1});
BENCHMARK(BM_TransporterEcho)->Apply(SideBySide)->Args({Family_kTcp, 1});
BENCHMARK(BM_RawPingPong)->Apply(SideBySide)->Args({Family_kTcp, 8});
BENCHMARK(BM_TransporterEcho)->Apply(SideBySide)->Args({Family_kTcp, 8});

// Reactor counts side by side: 2, 4 and one per core on each side.
void ReactorCounts(benchmark::internal::Benchmark* bench) {
  const std::int64_t hardware = std::max(1u, std::thread::hardware_concurrency());
  bench->ArgNames({"tcp", "sessions", "threads"})->UseRealTime();
  for (std::int64_t family : {Family_kUnix, Family_kTcp}) {
    for (std::int64_t sessions : {1, 8}) {
      for (std::int64_t threads : {std::int64_t{2}, std::int64_t{4}, hardware})
        bench->Args({family, sessions, threads});
    }
  }
}
BENCHMARK(BM_TransporterEcho_Reactors)->Apply(ReactorCounts);

}  // namespace

BENCHMARK_MAIN();
