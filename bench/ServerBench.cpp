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

namespace {

const std::string kRequest = "{\"id\":1,\"method\":\"ok\",\"params\":[]}";

class OKHandler : public orvmarshal::MessageHandlerBase {
 public:
  bool HandleRequest(orvmarshal::Responder& responder, const orvcore::JSONArray&) const override {
    responder.SendSimpleOK();
    return true;
  }
  std::uint32_t GetParameterCount() const override { return 0; }
  bool IsNotification() const override { return false; }
};

// Raw client sessions of an RPCServer. RoundTrip() writes the request text
// (with its NUL) on every session and returns once every answer has arrived;
// the answers are counted on the transport threads.
class ServedSessions {
 public:
  explicit ServedSessions(std::size_t sessions)
      : mTransporter(orvtransport::LoopbackTransporter::Create()),
        mServer(new orvmarshal::RPCServer(mTransporter->Listen("bench-server"), u"bench")) {
    for (std::size_t i = 0; i < sessions; ++i) {
      orvtransport::SessionPtr client = mTransporter->Connect("bench-server");
      client->RegisterDataHandler(
          [this](const orvtransport::SessionPtr&, const orvtransport::BytesPtr&) {
            Answered();
            return orvtransport::TransportError_kNone;
          });
      mClients.push_back(client);
    }
  }
  ~ServedSessions() {
    mServer.reset();
    mTransporter->Shutdown();
  }
  ServedSessions(const ServedSessions&) = delete;
  ServedSessions& operator=(const ServedSessions&) = delete;

  // False when a send was refused (the answers would never all come).
  bool RoundTrip() {
    for (const orvtransport::SessionPtr& client : mClients) {
      if (client->Send(kRequest.c_str(), kRequest.size() + 1, orvtransport::SendCompletion()) !=
          orvtransport::TransportError_kNone)
        return false;
    }
    mExpected += mClients.size();
    WaitForAnswers();
    return true;
  }
  std::size_t Sessions() const { return mClients.size(); }

 private:
  void Answered() {
    mAnswered.fetch_add(1);
    if (mWaiting.load()) {
      std::lock_guard<std::mutex> lock(mMutex);  // pairs the wake with the driver's wait
      mWake.notify_one();
    }
  }
  // Yields for a short while (an answer is usually microseconds away), then
  // sleeps until woken.
  void WaitForAnswers() {
    for (int round = 0; round < 2000; ++round) {
      if (mAnswered.load() >= mExpected)
        return;
      std::this_thread::yield();
    }
    std::unique_lock<std::mutex> lock(mMutex);  // pairs the wait with Answered's wake
    mWaiting.store(true);
    mWake.wait(lock, [&] { return mAnswered.load() >= mExpected; });
    mWaiting.store(false);
  }

  boost::shared_ptr<orvtransport::LoopbackTransporter> mTransporter;
  std::unique_ptr<orvmarshal::RPCServer> mServer;
  std::vector<orvtransport::SessionPtr> mClients;
  // mExpected: driver thread only. mAnswered: answers so far, counted by the
  // transport threads. mWaiting: the driver sleeps on mWake.
  std::uint64_t mExpected = 0;
  std::atomic<std::uint64_t> mAnswered{0};
  std::atomic<bool> mWaiting{false};
  std::mutex mMutex;
  std::condition_variable mWake;
};

template <class Driver>
void Run(benchmark::State& state, Driver& driver) {
  for (auto _ : state) {
    if (!driver.RoundTrip()) {
      state.SkipWithError("a send was refused");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(driver.Sessions()));
}

void BM_RawLoopbackEcho(benchmark::State& state) {
  orvbench::LoopbackEcho echo(static_cast<std::size_t>(state.range(0)), kRequest.size() + 1);
  Run(state, echo);
}

void BM_ServerRoundTrip(benchmark::State& state) {
  orvmarshal::MessageRegistrar::Instance()->Register("ok", boost::make_shared<OKHandler>());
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
