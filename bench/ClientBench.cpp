// Round trips of an "id" request from RPCClient::SendRequest to its result
// callback, answered by an RPCServer over the loopback transport, beside the
// raw loopback echo of the same number of bytes in the same run.
//
// Client rows: each benchmark thread sends one request at a time and waits
// for its result callback; "OwnClients" gives every thread its own client and
// session, "SharedClient" runs 8 threads on one client. Echo rows:
// "RawLoopbackEcho/sessions" has one driver write one message on each of 1 or
// 8 raw sessions and wait for the echoes; "RawLoopbackEcho_Threads" drives
// one raw session per thread exactly as the client rows drive a client.
// "LayerCallOverRaw" sets orvmarshal::Call beside the raw SendRequest on one
// client: alternating rounds of each, medians of the rounds' times.
// "FunctionOverRaw" sets, the same way, a RegisterFunction function beside
// the raw handler, and one that takes the caller's PeerInfo under an access
// rule.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/make_shared.hpp>

#include "orvcore/JSON.h"
#include "orvmarshal/Call.h"
#include "orvmarshal/MessageRegistrar.h"
#include "orvmarshal/RPCClient.h"
#include "orvmarshal/RegisterFunction.h"
#include "orvmarshal/RPCServer.h"
#include "orvtransport/LoopbackTransporter.h"
#include "support/ArrivalCounter.h"
#include "support/LoopbackEcho.h"
#include "support/OkHandler.h"

namespace {

// The text a client sends for the request below, for the echo's message size.
const std::size_t kRequestBytes =
    std::string("{\"id\":2,\"method\":\"ok\",\"params\":[]}").size() + 1;

orvcore::JSONValue MakeRequest(const char* method = "ok") {
  orvcore::JSONValue message = orvcore::MakeObject();
  orvcore::serialization::AddToObject(*message, "method", orvcore::MakeString(method));
  orvcore::serialization::AddToObject(*message, "params", orvcore::MakeArray());
  return message;
}

// A server answering "ok", and client sessions connected to it.
class ClientBed {
 public:
  explicit ClientBed(std::size_t clients)
      : mTransporter(orvtransport::LoopbackTransporter::Create()),
        mServer(new orvmarshal::RPCServer(mTransporter->Listen("bench-client"), u"server")) {
    orvmarshal::MessageRegistrar::Instance()->Register("ok",
                                                       boost::make_shared<orvbench::OkHandler>());
    for (std::size_t i = 0; i < clients; ++i)
      mClients.emplace_back(
          new orvmarshal::RPCClient(mTransporter->Connect("bench-client"), u"client"));
  }
  ~ClientBed() {
    mClients.clear();
    mServer.reset();
    mTransporter->Shutdown();
  }
  ClientBed(const ClientBed&) = delete;
  ClientBed& operator=(const ClientBed&) = delete;

  orvmarshal::RPCClient& Client(std::size_t index) { return *mClients[index % mClients.size()]; }

 private:
  boost::shared_ptr<orvtransport::LoopbackTransporter> mTransporter;
  std::unique_ptr<orvmarshal::RPCServer> mServer;
  std::vector<std::unique_ptr<orvmarshal::RPCClient> > mClients;
};

// Made by thread 0 before the timed loop, whose start all threads wait for;
// destroyed by thread 0 after the loop's end, which all threads reach first.
std::unique_ptr<ClientBed> gBed;

void RunClientThread(benchmark::State& state, std::size_t clients) {
  if (state.thread_index() == 0)
    gBed.reset(new ClientBed(clients));
  // Shared with the callbacks: the last one may still be returning on a
  // transport thread after this thread has seen its answer and left.
  auto completion = std::make_shared<orvbench::ArrivalCounter>();
  const orvmarshal::ResultCallback onResult = [completion](const orvcore::JSONValue&,
                                                           std::int64_t) { completion->Arrived(); };
  const orvmarshal::ErrorCallback onError = [completion](std::int32_t, const std::u16string&,
                                                         std::int64_t) { completion->Arrived(); };
  std::uint64_t sent = 0;
  for (auto _ : state) {
    orvmarshal::RPCClient& client = gBed->Client(static_cast<std::size_t>(state.thread_index()));
    if (client.SendRequest(MakeRequest(), onResult, onError) == 0 || !completion->WaitFor(++sent)) {
      state.SkipWithError("a request was not answered");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0)
    gBed.reset();
}

void BM_ClientRoundTrip_OwnClients(benchmark::State& state) {
  RunClientThread(state, static_cast<std::size_t>(state.threads()));
}

void BM_ClientRoundTrip_SharedClient(benchmark::State& state) {
  RunClientThread(state, 1);
}

// A raw echo server, and for each benchmark thread one session driven like
// a client: one message at a time, waiting for its echo.
class EchoBed {
 public:
  explicit EchoBed(std::size_t sessions)
      : mTransporter(orvtransport::LoopbackTransporter::Create()),
        mServer(mTransporter->Listen("bench-echo-threads")) {
    mServer->RegisterRequestHandler(
        [](const orvtransport::SessionPtr& session, const orvtransport::BytesPtr& message) {
          return session->Send(message->data(), message->size(), orvtransport::SendCompletion());
        });
    for (std::size_t i = 0; i < sessions; ++i) {
      auto completion = std::make_shared<orvbench::ArrivalCounter>();
      orvtransport::SessionPtr session = mTransporter->Connect("bench-echo-threads");
      session->RegisterDataHandler(
          [completion](const orvtransport::SessionPtr&, const orvtransport::BytesPtr&) {
            completion->Arrived();
            return orvtransport::TransportError_kNone;
          });
      mSessions.emplace_back(session, completion);
    }
  }
  ~EchoBed() { mTransporter->Shutdown(); }
  EchoBed(const EchoBed&) = delete;
  EchoBed& operator=(const EchoBed&) = delete;

  const orvtransport::SessionPtr& Session(std::size_t index) const {
    return mSessions[index].first;
  }
  orvbench::ArrivalCounter& Echoes(std::size_t index) const { return *mSessions[index].second; }

 private:
  boost::shared_ptr<orvtransport::LoopbackTransporter> mTransporter;
  orvtransport::ServerPtr mServer;
  std::vector<std::pair<orvtransport::SessionPtr, std::shared_ptr<orvbench::ArrivalCounter> > >
      mSessions;
};

std::unique_ptr<EchoBed> gEchoBed;  // made and destroyed as gBed

void BM_RawLoopbackEcho_Threads(benchmark::State& state) {
  if (state.thread_index() == 0)
    gEchoBed.reset(new EchoBed(static_cast<std::size_t>(state.threads())));
  const std::string message(kRequestBytes, 'e');
  std::uint64_t sent = 0;
  for (auto _ : state) {
    const std::size_t index = static_cast<std::size_t>(state.thread_index());
    if (gEchoBed->Session(index)->Send(message.data(), message.size(),
                                       orvtransport::SendCompletion()) !=
            orvtransport::TransportError_kNone ||
        !gEchoBed->Echoes(index).WaitFor(++sent)) {
      state.SkipWithError("a send was refused");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0)
    gEchoBed.reset();
}

void BM_RawLoopbackEcho(benchmark::State& state) {
  orvbench::LoopbackEcho echo(static_cast<std::size_t>(state.range(0)), kRequestBytes);
  orvbench::RunRoundTrips(state, echo, "a send was refused");
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// One state iteration is one round of each kind, the order turning by one
// each iteration, so that drift of the machine falls on all alike. Counters:
// "<name>_ns", the medians of the rounds' nanoseconds per round trip, and
// "<name>_over_<first name>" for the others. A round returns false when a
// request went unanswered.
struct Round {
  const char* name;
  std::function<bool()> run;
};
void CompareRounds(benchmark::State& state, const std::vector<Round>& rounds,
                   int callsPerRound) {
  std::vector<std::vector<double> > nanoseconds(rounds.size());
  std::size_t first = 0;
  for (auto _ : state) {
    for (std::size_t n = 0; n < rounds.size(); ++n) {
      const std::size_t which = (first + n) % rounds.size();
      const auto start = std::chrono::steady_clock::now();
      if (!rounds[which].run()) {
        state.SkipWithError("a request was not answered");
        return;
      }
      nanoseconds[which].push_back(
          std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start)
              .count() /
          callsPerRound);
    }
    first = (first + 1) % rounds.size();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(rounds.size()) *
                          callsPerRound);
  const double base = Median(nanoseconds[0]);
  for (std::size_t n = 0; n < rounds.size(); ++n) {
    const double median = Median(nanoseconds[n]);
    state.counters[std::string(rounds[n].name) + "_ns"] = median;
    if (n != 0)
      state.counters[std::string(rounds[n].name) + "_over_" + rounds[0].name] = median / base;
  }
}

// Rounds of raw SendRequest calls of method on client, each waiting for its
// answer.
std::function<bool()> RawRound(orvmarshal::RPCClient& client, const char* method, int calls) {
  auto completion = std::make_shared<orvbench::ArrivalCounter>();
  const orvmarshal::ResultCallback onResult = [completion](const orvcore::JSONValue&,
                                                           std::int64_t) { completion->Arrived(); };
  const orvmarshal::ErrorCallback onError = [completion](std::int32_t, const std::u16string&,
                                                         std::int64_t) { completion->Arrived(); };
  auto sent = std::make_shared<std::uint64_t>(0);
  return [&client, method, calls, completion, onResult, onError, sent] {
    for (int i = 0; i < calls; ++i) {
      if (client.SendRequest(MakeRequest(method), onResult, onError) == 0 ||
          !completion->WaitFor(++*sent))
        return false;
    }
    return true;
  };
}

// orvmarshal::Call beside the raw SendRequest, both to the raw "ok" handler.
void BM_LayerCallOverRaw(benchmark::State& state) {
  constexpr int kCallsPerRound = 200;
  ClientBed bed(1);
  orvmarshal::RPCClient& client = bed.Client(0);
  CompareRounds(state,
                {{"raw", RawRound(client, "ok", kCallsPerRound)},
                 {"layer",
                  [&] {
                    for (int i = 0; i < kCallsPerRound; ++i)
                      orvmarshal::Call(client, "ok", {}, std::chrono::seconds(10));
                    return true;
                  }}},
                kCallsPerRound);
}

// The server side: the raw "ok" handler beside a RegisterFunction function
// answering the same, and one that takes the caller's PeerInfo under an
// access rule (SameUser), all called raw.
void BM_FunctionOverRaw(benchmark::State& state) {
  constexpr int kCallsPerRound = 200;
  ClientBed bed(1);
  orvmarshal::RegisterFunction("okFunction", [] {});
  orvmarshal::RegisterFunction(
      "okRuled", [](const orvtransport::PeerInfo& peer) { benchmark::DoNotOptimize(peer.uid); },
      orvmarshal::access::SameUser());
  orvmarshal::RPCClient& client = bed.Client(0);
  CompareRounds(state,
                {{"raw", RawRound(client, "ok", kCallsPerRound)},
                 {"function", RawRound(client, "okFunction", kCallsPerRound)},
                 {"ruled", RawRound(client, "okRuled", kCallsPerRound)}},
                kCallsPerRound);
  orvmarshal::MessageRegistrar::Instance()->UnRegister("okFunction");
  orvmarshal::MessageRegistrar::Instance()->UnRegister("okRuled");
}

// Side by side: the raw echo and the client, for one, then for eight.
BENCHMARK(BM_RawLoopbackEcho)->ArgName("sessions")->Arg(1)->UseRealTime();
BENCHMARK(BM_RawLoopbackEcho_Threads)->Threads(1)->UseRealTime();
BENCHMARK(BM_ClientRoundTrip_OwnClients)->Threads(1)->UseRealTime();
BENCHMARK(BM_RawLoopbackEcho)->ArgName("sessions")->Arg(8)->UseRealTime();
BENCHMARK(BM_RawLoopbackEcho_Threads)->Threads(8)->UseRealTime();
BENCHMARK(BM_ClientRoundTrip_OwnClients)->Threads(8)->UseRealTime();
BENCHMARK(BM_ClientRoundTrip_SharedClient)->Threads(8)->UseRealTime();
BENCHMARK(BM_LayerCallOverRaw)->UseRealTime()->Iterations(301);
BENCHMARK(BM_FunctionOverRaw)->UseRealTime()->Iterations(201);

}  // namespace

BENCHMARK_MAIN();
