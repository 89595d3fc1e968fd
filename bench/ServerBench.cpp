// Round trips of an "id" request answered by SendSimpleOK through an
// RPCServer over the loopback transport, for 1 and 8 client sessions, beside
// the raw loopback echo of the same number of bytes in the same run.
//
// Both sides are driven alike: one thread writes one message on every
// session and waits until every answer has arrived.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/make_shared.hpp>

#include "orvmarshal/MessageRegistrar.h"
#include "orvmarshal/RPCServer.h"
#include "orvtransport/LoopbackTransporter.h"
#include "support/LoopbackEcho.h"
#include "support/OkHandler.h"
#include "support/RoundTrips.h"

namespace {

const std::string kRequest = "{\"id\":1,\"method\":\"ok\",\"params\":[]}";

// Raw client sessions of an RPCServer. RoundTrip() writes the request text
// (with its NUL) on every session and returns once every answer has arrived;
// the answers are counted on the transport threads.
class ServedSessions {
 public:
  explicit ServedSessions(std::size_t sessions)
      : mTransporter(orvtransport::LoopbackTransporter::Create()),
        mServer(new orvmarshal::RPCServer(mTransporter->Listen("bench-server"), u"bench")) {
    for (std::size_t i = 0; i < sessions; ++i)
      mClients.Add(mTransporter->Connect("bench-server"));
  }
  ~ServedSessions() {
    mServer.reset();
    mTransporter->Shutdown();
  }
  ServedSessions(const ServedSessions&) = delete;
  ServedSessions& operator=(const ServedSessions&) = delete;

  // False when a send was refused or the answers did not all come.
  bool RoundTrip() { return mClients.RoundTrip(kRequest.c_str(), kRequest.size() + 1); }
  std::size_t Sessions() const { return mClients.Sessions(); }

 private:
  boost::shared_ptr<orvtransport::LoopbackTransporter> mTransporter;
  std::unique_ptr<orvmarshal::RPCServer> mServer;
  orvbench::CountedSessions mClients;  // the answers, counted on the transport threads
};

template <class Driver>
void Run(benchmark::State& state, Driver& driver) {
  orvbench::RunRoundTrips(state, driver, "a send was refused or an answer did not come");
}

void BM_RawLoopbackEcho(benchmark::State& state) {
  orvbench::LoopbackEcho echo(static_cast<std::size_t>(state.range(0)), kRequest.size() + 1);
  Run(state, echo);
}

void BM_ServerRoundTrip(benchmark::State& state) {
  orvmarshal::MessageRegistrar::Instance()->Register("ok",
                                                     boost::make_shared<orvbench::OkHandler>());
  ServedSessions served(static_cast<std::size_t>(state.range(0)));
  Run(state, served);
}

// Echo and server side by side for each session count.
void SideBySide(benchmark::internal::Benchmark* bench) {
  bench->ArgName("sessions")->UseRealTime();
}
BENCHMARK(BM_RawLoopbackEcho)->Apply(SideBySide)->Arg(1);
BENCHMARK(BM_ServerRoundTrip)->Apply(SideBySide)->Arg(1);
BENCHMARK(BM_RawLoopbackEcho)->Apply(SideBySide)->Arg(8);
BENCHMARK(BM_ServerRoundTrip)->Apply(SideBySide)->Arg(8);

}  // namespace

BENCHMARK_MAIN();
