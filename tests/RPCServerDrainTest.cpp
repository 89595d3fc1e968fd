// Draining servers over real Unix sockets: requests already received are
// answered within the grace period (a slow handler included), new sessions
// are refused, the health method answers across the drain, what a drain
// cannot wait for fails with -10001 at the client, the in-flight count of
// Responders answered, kept or dropped, and a handed-over (fd:) socket that
// keeps the connections of a restart for the next server.
#include "orvmarshal/RPCServer.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "detail/InFlightCounter.h"
#include "orvcore/Trace.h"
#include "orvmarshal/Call.h"
#include "orvmarshal/Health.h"
#include "orvmarshal/MessageRegistrar.h"
#include "orvmarshal/RPCClient.h"
#include "support/FakeServer.h"
#include "support/Handlers.h"
#include "support/LoopbackPair.h"
#include "support/Registrations.h"
#include "support/RestartableServer.h"
#include "support/SocketPlumbing.h"

namespace {

using namespace std::chrono_literals;

// Holds the Responders of "slow" until Release answers them all, on the
// releasing thread.
class Gate {
 public:
  void Hold(const orvmarshal::Responder& responder) {
    std::lock_guard<std::mutex> lock(mMutex);  // guards mHeld
    mHeld.push_back(responder);
    mChanged.notify_all();
  }
  bool WaitForHeld(std::size_t count) {
    std::unique_lock<std::mutex> lock(mMutex);  // guards mHeld
    return mChanged.wait_for(lock, sockettest::kPatience, [&] { return mHeld.size() >= count; });
  }
  // Answers the first count held (all by default).
  void Release(std::size_t count = SIZE_MAX) {
    std::vector<orvmarshal::Responder> held;
    {
      std::lock_guard<std::mutex> lock(mMutex);  // guards mHeld
      count = std::min(count, mHeld.size());
      held.assign(mHeld.begin(), mHeld.begin() + static_cast<std::ptrdiff_t>(count));
      mHeld.erase(mHeld.begin(), mHeld.begin() + static_cast<std::ptrdiff_t>(count));
    }
    for (orvmarshal::Responder& responder : held)
      responder.SendGeneralResult(orvcore::MakeString("done"));
  }
  void Drop() {
    std::vector<orvmarshal::Responder> held;
    std::lock_guard<std::mutex> lock(mMutex);  // guards mHeld
    held.swap(mHeld);
  }

 private:
  std::mutex mMutex;  // guards mHeld
  std::condition_variable mChanged;
  std::vector<orvmarshal::Responder> mHeld;
};

class RPCServerDrainTest : public ::testing::Test, protected orvtest::Registrations {
 protected:
  RPCServerDrainTest() {
    auto slow = boost::make_shared<orvtest::TestHandler>(0);
    slow->OnRequest([this](orvmarshal::Responder& responder, const orvcore::JSONArray&) {
      mGate.Hold(responder);
    });
    Register("slow", slow);
    mServer.Start("unix:" + mScratch.Path() + "/drain.sock");
    Register(orvmarshal::kHealthName,
             boost::make_shared<orvmarshal::HealthHandler>(mServer.RPC()->GetHealthProbe()));
    mTransporter = orvtransport::SocketTransporter::Create(orvtransport::SocketSettings());
  }
  ~RPCServerDrainTest() override {
    mGate.Drop();
    mServer.Stop();
    mTransporter->Shutdown();
    UnregisterAll();
  }
  boost::shared_ptr<orvmarshal::RPCClient> NewClient() {
    return boost::make_shared<orvmarshal::RPCClient>(mTransporter->Connect(mServer.Spec()),
                                                     u"client");
  }
  // "block" holds its session until the server drains (*blocking tells it
  // began), then answers; "fast" answers at once.
  void RegisterBlockAndFast(std::atomic<bool>* blocking) {
    auto block = boost::make_shared<orvtest::TestHandler>(0);
    block->OnRequest([this, blocking](orvmarshal::Responder& responder, const orvcore::JSONArray&) {
      *blocking = true;
      orvtest::Eventually([this] { return mServer.RPC()->IsDraining(); });
      responder.SendGeneralResult(orvcore::MakeString("done"));
    });
    Register("block", block);
    auto fast = boost::make_shared<orvtest::TestHandler>(0);
    fast->OnRequest([](orvmarshal::Responder& responder, const orvcore::JSONArray&) {
      responder.SendGeneralResult(orvcore::MakeString("done"));
    });
    Register("fast", fast);
  }
  // Sends "slow" through the callback API; the error code it ended with
  // lands in *code (0 for a result). (A future's exception released on
  // another thread is beyond what TSan sees of libstdc++.)
  static void SendSlow(orvmarshal::RPCClient& client, std::atomic<int>* code) {
    client.SendRequest(
        orvcore::serialization::JSONParse("{\"method\":\"slow\",\"params\":[]}"),
        [code](const orvcore::JSONValue&, std::int64_t) { code->store(0); },
        [code](std::int32_t error, const std::u16string&, std::int64_t) { code->store(error); });
  }
  // Drains the server on a thread of its own, within a grace of 10 s.
  std::future<bool> DrainInBackground() {
    orvmarshal::RPCServer* server = mServer.RPC();
    return std::async(std::launch::async,
                      [server] { return server->Drain(std::chrono::seconds(10)); });
  }
  // A base-protocol peer writes pipelined (frames carrying requests requests
  // and whatever else) in one write, so the server reads it in one go; once
  // *holding tells that a handler holds the session, the server drains. The
  // drain must succeed and every request must have been answered "done"
  // before the session closed.
  void ExpectDrainAnswersEveryPipelinedRequest(const std::string& pipelined, int requests,
                                               const std::atomic<bool>& holding) {
    sockettest::RawPeer peer(mServer.Spec());
    ASSERT_TRUE(peer.Connected());
    ASSERT_TRUE(peer.Write(pipelined));
    ASSERT_TRUE(orvtest::Eventually([&] { return holding.load(); }));
    std::future<bool> drained = DrainInBackground();
    int answers = 0;
    std::string body;
    while (peer.ReadFrame(&body))
      answers += body.find("\"done\"") != std::string::npos ? 1 : 0;
    EXPECT_TRUE(drained.get());
    EXPECT_EQ(requests, answers) << "requests the server had read went unanswered";
  }
  static std::string Health(const boost::shared_ptr<orvmarshal::RPCClient>& client) {
    orvcore::JSONValue answer = orvmarshal::Call(client, orvmarshal::kHealthName, {}, 10s);
    return orvmarshal::As<std::string>(orvcore::serialization::GetVariantInObject(answer, "status"));
  }

  sockettest::ScratchDir mScratch;
  orvtest::RestartableServer mServer;
  boost::shared_ptr<orvtransport::SocketTransporter> mTransporter;
  Gate mGate;
};

// A server that says it drains has closed its listener: whoever sees
// IsDraining (or "draining" from the health method) and then connects is
// refused. The transport server here notes what the RPC server said of
// itself when it was told to stop accepting.
TEST(RPCServerDrainOrder, TheListenerIsClosedBeforeTheServerSaysItDrains) {
  class NotingServer : public orvtest::FakeServer {
   public:
    void StopAccepting() override {
      if (mStops++ == 0)
        mDrainingAtFirstStop = mRPC != nullptr && mRPC->IsDraining();
    }
    orvmarshal::RPCServer* mRPC = nullptr;
    int mStops = 0;
    bool mDrainingAtFirstStop = false;
  };
  auto transport = boost::make_shared<NotingServer>();
  orvmarshal::RPCServer server(transport, u"order");
  transport->mRPC = &server;
  server.BeginDrain();
  EXPECT_TRUE(server.IsDraining());
  EXPECT_EQ(1, transport->mStops);
  EXPECT_FALSE(transport->mDrainingAtFirstStop)
      << "the server said it drained while it still accepted";
  server.BeginDrain();  // a second caller closes nothing new and is told of nothing
  EXPECT_TRUE(server.IsDraining());
  transport->mRPC = nullptr;
}

TEST_F(RPCServerDrainTest, AnswersWhatItReceivedThenClosesAndTakesNoNewSession) {
  auto client = NewClient();
  EXPECT_EQ("serving", Health(client));
  std::vector<std::future<orvcore::JSONValue> > calls;
  for (int i = 0; i < 3; ++i)
    calls.push_back(orvmarshal::CallAsync(client, "slow", {}, 10s));
  ASSERT_TRUE(mGate.WaitForHeld(3));
  EXPECT_EQ(3, mServer.RPC()->GetRequestsInFlight());

  orvmarshal::RPCServer* server = mServer.RPC();
  std::future<bool> drained = DrainInBackground();
  ASSERT_TRUE(orvtest::Eventually([&] { return server->IsDraining(); }));
  // The open session is still served, and says it drains.
  EXPECT_EQ("draining", Health(client));
  // No new session: the listening socket is closed.
  EXPECT_THROW(mTransporter->Connect(mServer.Spec()), orvtransport::TransportSetupError);
  EXPECT_EQ(std::future_status::timeout, drained.wait_for(0ms));
  // One received during the drain is served, and waited for too.
  std::atomic<int> late{1};
  SendSlow(*client, &late);
  ASSERT_TRUE(mGate.WaitForHeld(4));
  EXPECT_EQ(4, server->GetRequestsInFlight());

  mGate.Release(3);  // the slow handler answers the three received before
  for (auto& call : calls)
    EXPECT_EQ("done", orvmarshal::As<std::string>(call.get()));
  EXPECT_EQ(std::future_status::timeout, drained.wait_for(0ms));  // the late one holds it
  mGate.Release();
  EXPECT_TRUE(drained.get());
  EXPECT_TRUE(orvtest::Eventually([&] { return late.load() == 0; })) << late.load();
  // Then the session was closed.
  EXPECT_TRUE(orvtest::Eventually([&] { return client->GetSession()->IsDisconnected(); }));
}

// A peer that pipelines: every request of one read was received before the
// drain began, the ones still behind a blocked handler included, and each
// gets its answer before the session closes.
TEST_F(RPCServerDrainTest, PipelinedRequestsReceivedBeforeTheDrainAreAllAnswered) {
  std::atomic<bool> blocking{false};
  RegisterBlockAndFast(&blocking);

  const int kRequests = 300;
  std::string pipelined = sockettest::Frame(R"({"method":"block","params":[],"id":1})");
  for (int id = 2; id <= kRequests; ++id)
    pipelined += sockettest::Frame(R"({"method":"fast","params":[],"id":)" + std::to_string(id) + "}");
  ExpectDrainAnswersEveryPipelinedRequest(pipelined, kRequests, blocking);
}

// Requests read behind a handler that holds its session are received before
// the drain, whatever kind of message that handler serves: behind a long
// notification (which no count of answers knows of) they wait longer than
// any quiet period, and are still answered before the session closes.
TEST_F(RPCServerDrainTest, RequestsReadBehindALongNotificationAreAnsweredBeforeTheClose) {
  orvmarshal::RPCServer* server = mServer.RPC();
  std::atomic<bool> holding{false};
  auto hold = boost::make_shared<orvtest::TestHandler>(0, true);
  hold->OnNotification([&](const orvtransport::SessionPtr&, const orvcore::JSONArray&) {
    holding = true;
    orvtest::Eventually([&] { return server->IsDraining(); });
    std::this_thread::sleep_for(300ms);  // a notification's work, going on well into the drain
  });
  Register("hold", hold);
  auto fast = boost::make_shared<orvtest::TestHandler>(0);
  fast->OnRequest([](orvmarshal::Responder& responder, const orvcore::JSONArray&) {
    responder.SendGeneralResult(orvcore::MakeString("done"));
  });
  Register("fast", fast);

  const int kRequests = 50;
  std::string pipelined = sockettest::Frame(R"({"method":"hold","params":[]})");
  for (int id = 1; id <= kRequests; ++id)
    pipelined += sockettest::Frame(R"({"method":"fast","params":[],"id":)" + std::to_string(id) + "}");
  ExpectDrainAnswersEveryPipelinedRequest(pipelined, kRequests, holding);
}

// Behind a handler that holds its session, requests a pipelining peer sent
// before the drain wait however long the handlers between them take: a
// handler that works on after its answer, or a notification's slow handler,
// leaves no request in flight for longer than any settle period, and still
// every request that was read is answered before the close.
TEST_F(RPCServerDrainTest, RequestsReadBehindSlowHandlersAreAnsweredHoweverLongTheyTake) {
  std::atomic<bool> blocking{false};
  RegisterBlockAndFast(&blocking);
  auto linger = boost::make_shared<orvtest::TestHandler>(0);
  linger->OnRequest([](orvmarshal::Responder& responder, const orvcore::JSONArray&) {
    responder.SendGeneralResult(orvcore::MakeString("done"));
    std::this_thread::sleep_for(40ms);  // cleaning up after the answer
  });
  Register("linger", linger);
  auto slowNote = boost::make_shared<orvtest::TestHandler>(0, true);
  slowNote->OnNotification([](const orvtransport::SessionPtr&, const orvcore::JSONArray&) {
    std::this_thread::sleep_for(40ms);
  });
  Register("slow.note", slowNote);

  const auto request = [](const char* method, int id) {
    return sockettest::Frame(std::string(R"({"method":")") + method + R"(","params":[],"id":)" +
                             std::to_string(id) + "}");
  };
  const struct {
    const char* name;
    std::function<std::string(int id)> between;  // the frames that carry request id
  } cases[] = {
      {"a handler that works on after its answer", [&](int id) { return request("linger", id); }},
      {"slow notifications between the requests",
       [&](int id) {
         return sockettest::Frame(R"({"method":"slow.note","params":[]})") + request("fast", id);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mServer.Stop();
    mServer.Start("unix:" + mScratch.Path() + "/drain.sock");
    blocking = false;
    const int kRequests = 6;
    std::string pipelined = request("block", 1);
    for (int id = 2; id <= kRequests; ++id)
      pipelined += c.between(id);
    ExpectDrainAnswersEveryPipelinedRequest(pipelined, kRequests, blocking);
  }
}

// A request on its way to its handler as the drain begins (the server had
// read it, and had not yet counted it) is waited for like the others, however
// long its handler holds it: the request log, which comes in between, is made
// to wait until the drain has begun and looked at what was counted then.
TEST_F(RPCServerDrainTest, ARequestCountedJustAfterTheDrainBeganIsAnsweredBeforeTheClose) {
  orvmarshal::RPCServer* const server = mServer.RPC();
  std::atomic<bool> held{false};
  orvcore::debug::SetTraceSink([server, &held](const unsigned char* text) {
    const std::string line(reinterpret_cast<const char*>(text));
    if (line.find("request") == std::string::npos || line.find("\"slow\"") == std::string::npos)
      return;
    held = true;
    orvtest::Eventually([server] { return server->IsDraining(); });
    std::this_thread::sleep_for(50ms);  // the drain sees nothing in flight
  });
  orvcore::debug::SetTraceLevel("RPCLogger", 20);
  struct Restore {
    ~Restore() {
      orvcore::debug::SetTraceLevel("RPCLogger", 0);
      orvcore::debug::SetTraceSink(boost::function<void(const unsigned char*)>());
    }
  } restore;

  sockettest::RawPeer peer(mServer.Spec());
  ASSERT_TRUE(peer.Connected());
  ASSERT_TRUE(peer.Write(sockettest::Frame(R"({"method":"slow","params":[],"id":1})")));
  ASSERT_TRUE(orvtest::Eventually([&] { return held.load(); }));
  std::future<bool> drained = DrainInBackground();
  ASSERT_TRUE(mGate.WaitForHeld(1));
  // Given time to close the session too early, the drain is then let go.
  drained.wait_for(300ms);
  mGate.Release();
  std::string body;
  int answers = 0;
  while (peer.ReadFrame(&body))
    answers += body.find("\"done\"") != std::string::npos ? 1 : 0;
  EXPECT_TRUE(drained.get());
  EXPECT_EQ(1, answers) << "the request read as the drain began went unanswered";
}

TEST_F(RPCServerDrainTest, WhatTheGracePeriodCannotWaitForFailsAtTheClientWithTheConnection) {
  auto client = NewClient();
  std::atomic<int> code{1};
  SendSlow(*client, &code);
  ASSERT_TRUE(mGate.WaitForHeld(1));
  EXPECT_FALSE(mServer.RPC()->Drain(20ms));
  EXPECT_TRUE(orvtest::Eventually([&] { return code.load() == -10001; })) << code.load();
}

// The notice goes only to peers that negotiated it: a base-protocol peer
// gets its answer and the close, nothing else; a client that said hello is
// told once.
TEST_F(RPCServerDrainTest, OnlyAPeerThatNegotiatedItIsToldOfTheDrain) {
  sockettest::RawPeer raw(mServer.Spec());
  ASSERT_TRUE(raw.Connected());
  ASSERT_TRUE(raw.Write(sockettest::Frame(std::string("{\"id\":7,\"method\":\"slow\",\"params\":[]}") +
                                          '\0')));
  auto client = NewClient();  // says hello over the socket transport
  std::atomic<int> told{0};
  client->SetDrainingListener([&] { ++told; });
  EXPECT_EQ("serving", Health(client));  // the hello was answered before this
  ASSERT_TRUE(mGate.WaitForHeld(1));

  std::future<bool> drained = DrainInBackground();
  ASSERT_TRUE(orvtest::Eventually([&] { return told.load() == 1; }));
  mGate.Release();
  EXPECT_TRUE(drained.get());
  std::string body;
  ASSERT_TRUE(raw.ReadFrame(&body));
  EXPECT_EQ(std::string("{\"id\":7,\"result\":\"done\"}") + '\0', body);
  EXPECT_TRUE(raw.SeesClose());  // and nothing before the close
  EXPECT_EQ(1, told.load());
}

TEST_F(RPCServerDrainTest, HealthIsServingThenDrainingThenStopped) {
  const orvmarshal::HealthHandler health(mServer.RPC()->GetHealthProbe());
  EXPECT_EQ(orvmarshal::HealthStatus_kServing, health.GetStatus());
  mServer.RPC()->BeginDrain();
  EXPECT_EQ(orvmarshal::HealthStatus_kDraining, health.GetStatus());
  mServer.Stop();
  EXPECT_EQ(orvmarshal::HealthStatus_kStopped, health.GetStatus());
  EXPECT_EQ(orvmarshal::HealthStatus_kServing,
            orvmarshal::HealthHandler(orvmarshal::HealthProbe()).GetStatus());
}

// Each way a request ends leaves the count once.
TEST(InFlightCount, ARequestLeavesOnceAtItsAnswerOrWithItsLastResponder) {
  struct Case {
    const char* name;
    std::function<void(orvmarshal::Responder&)> end;
    int afterEnd;  // in flight after end(), with the Responder still held
  } cases[] = {
      {"result", [](orvmarshal::Responder& r) { r.SendGeneralResult(orvcore::MakeInt(1)); }, 0},
      {"error", [](orvmarshal::Responder& r) { r.SendError(7, u"no"); }, 0},
      {"ok", [](orvmarshal::Responder& r) { r.SendSimpleOK(); }, 0},
      {"unanswered", [](orvmarshal::Responder&) {}, 1},
  };
  for (const Case& c : cases) {
    auto counter = boost::make_shared<orvmarshal::detail::InFlightCounter>();
    {
      orvmarshal::Responder responder(orvtransport::SessionPtr(), 5, u"s", 1, "{}", counter);
      orvmarshal::Responder copy(responder);
      EXPECT_EQ(1, counter->Count()) << c.name;
      c.end(copy);
      EXPECT_EQ(c.afterEnd, counter->Count()) << c.name;
    }
    EXPECT_EQ(0, counter->Count()) << c.name;
    EXPECT_TRUE(counter->WaitForZero(std::chrono::steady_clock::now())) << c.name;
  }
}

// A restart over a handed-over listening socket refuses nothing: what
// connects while the old server drains waits in the backlog for the next.
TEST(HandedOverSocket, ConnectionsMadeWhileDrainingWaitForTheNextServer) {
  sockettest::ScratchDir scratch;
  const std::string path = scratch.Path() + "/activated.sock";
  const int listening = sockettest::ListenUnixSocket(path, SOCK_CLOEXEC);
  ASSERT_GE(listening, 0);

  auto transporter = orvtransport::SocketTransporter::Create(orvtransport::SocketSettings());
  sockettest::Journal journal;
  // Which server took the peer is told by its request handler.
  const auto noting = [&journal](const char* server) {
    return [&journal, server](const orvtransport::SessionPtr&, const orvtransport::BytesPtr&) {
      journal.Add(server);
      return orvtransport::TransportError_kNone;
    };
  };
  orvtransport::ServerPtr first = transporter->Listen("fd:" + std::to_string(::dup(listening)));
  first->RegisterRequestHandler(noting("first"));
  first->StopAccepting();

  sockettest::RawPeer peer("unix:" + path);  // the kernel takes it into the backlog
  ASSERT_TRUE(peer.Connected());
  ASSERT_TRUE(peer.Write(sockettest::Frame("hello")));
  orvtransport::ServerPtr second = transporter->Listen("fd:" + std::to_string(::dup(listening)));
  second->RegisterRequestHandler(noting("second"));
  ASSERT_TRUE(journal.WaitFor(1));
  EXPECT_EQ(std::vector<std::string>{"second"}, journal.Entries());
  first.reset();
  second.reset();
  transporter->Shutdown();
  ::close(listening);
}

// Randomized interleaving: base-protocol peers pipeline batches and wait for
// their answers, some close their end at random, new ones keep connecting,
// a client that negotiated the notice sends too, and the drain begins at a
// random moment; a handler answers at once, late, or works on after its
// answer. Every request a handler was given must have been answered to its
// peer before the close (unless the peer closed first), the drain ends and
// reports the requests before it answered, and every request of the client
// ends once. The seed is printed; ORV_INTERLEAVING_SEED repeats a run.
TEST(DrainInterleaving, EveryRequestTheServerReadIsAnsweredBeforeItsSessionCloses) {
  const char* given = std::getenv("ORV_INTERLEAVING_SEED");
  const std::uint64_t seed =
      given != nullptr && *given != '\0'
          ? std::strtoull(given, nullptr, 10)
          : static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  std::printf("DrainInterleaving seed %llu\n", static_cast<unsigned long long>(seed));
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round));
    sockettest::StuckGuard guard("DrainInterleaving");
    struct Shared {
      std::mutex mutex;                // guards received, answered, selfClosed
      std::set<std::string> received;  // "peer/id" given to the handler
      std::set<std::string> answered;  // "peer/id" read by its peer
      std::set<int> selfClosed;        // peers that closed their end first
    };
    auto shared = std::make_shared<Shared>();
    auto work = boost::make_shared<orvtest::TestHandler>(3);  // peer, how, the request's id
    work->OnRequest([shared](orvmarshal::Responder& responder, const orvcore::JSONArray& params) {
      const std::int64_t peer = orvmarshal::As<std::int64_t>(params[0]);
      const std::int64_t how = orvmarshal::As<std::int64_t>(params[1]);
      {
        std::lock_guard<std::mutex> lock(shared->mutex);  // guards received
        shared->received.insert(std::to_string(peer) + "/" +
                                std::to_string(orvmarshal::As<std::int64_t>(params[2])));
      }
      if (how == 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
      responder.SendGeneralResult(orvcore::MakeString("done"));
      if (how == 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));  // works on after its answer
    });
    orvmarshal::MessageRegistrar::Instance()->Register("work", work);

    sockettest::ScratchDir scratch;
    orvtest::RestartableServer server;
    server.Start("unix:" + scratch.Path() + "/mixed.sock");
    const std::string spec = server.Spec();
    auto clients = orvtransport::SocketTransporter::Create(orvtransport::SocketSettings());
    std::atomic<int> nextPeer{0};
    std::atomic<bool> draining{false};

    const auto rawPeers = [&](std::uint64_t threadSeed) {
      std::mt19937_64 random(threadSeed);
      for (int n = 0; n < 40; ++n) {
        const int id = nextPeer++;
        sockettest::RawPeer peer(spec);
        if (!peer.Connected())
          return;  // the server stopped accepting
        const int batches = 1 + static_cast<int>(random() % 4);
        bool open = true;
        for (int b = 0; b < batches && open; ++b) {
          const int count = 1 + static_cast<int>(random() % 12);
          std::string frames;
          for (int k = 0; k < count; ++k) {
            const std::string request = std::to_string(b * 100 + k + 1);
            frames += sockettest::Frame(R"({"method":"work","params":[)" + std::to_string(id) + "," +
                                        std::to_string(random() % 3) + "," + request +
                                        R"(],"id":)" + request + "}");
          }
          if (!peer.Write(frames))
            break;
          if (random() % 6 == 0) {
            std::lock_guard<std::mutex> lock(shared->mutex);  // guards selfClosed
            shared->selfClosed.insert(id);
            peer.Reset();  // closes its end without waiting for the answers
            open = false;
            break;
          }
          for (int k = 0; k < count && open; ++k) {
            std::string body;
            if (!peer.ReadFrame(&body)) {
              open = false;  // closed by the drain
              break;
            }
            const orvcore::JSONValue answer = orvcore::serialization::JSONParse(body);
            std::lock_guard<std::mutex> lock(shared->mutex);  // guards answered
            shared->answered.insert(
                std::to_string(id) + "/" +
                std::to_string(orvmarshal::As<std::int64_t>(
                    orvcore::serialization::GetVariantInObject(answer, "id"))));
          }
        }
        if (open && draining && peer.Connected()) {
          std::string body;
          while (peer.ReadFrame(&body)) {  // the answers still due, then the close
          }
        }
      }
    };
    std::atomic<int> ended{0};
    std::atomic<int> sent{0};
    const auto helloClient = [&] {
      boost::shared_ptr<orvmarshal::RPCClient> client;
      try {
        client = boost::make_shared<orvmarshal::RPCClient>(clients->Connect(spec), u"mixed");
      } catch (const orvtransport::TransportSetupError&) {
        return;
      }
      for (int n = 0; n < 200 && !client->GetSession()->IsDisconnected(); ++n) {
        ++sent;
        const int id = 1000 + n;
        client->SendRequest(
            orvcore::serialization::JSONParse(R"({"method":"work","params":[)" +
                                              std::to_string(id) + ",0,0]}"),
            [&ended](const orvcore::JSONValue&, std::int64_t) { ++ended; },
            [&ended](std::int32_t, const std::u16string&, std::int64_t) { ++ended; });
        std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
      // Fails what is still pending before it returns; what a close being
      // reported meanwhile had taken fails on that transport thread, which
      // may be just after.
      client.reset();
    };

    std::mt19937_64 random(seed + static_cast<std::uint64_t>(round));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back(rawPeers, random());
    threads.emplace_back(helloClient);
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + random() % 40));
    draining = true;
    const bool drained = server.RPC()->Drain(std::chrono::seconds(10));
    for (std::thread& thread : threads)
      thread.join();
    guard.Disarm();
    EXPECT_TRUE(drained);
    EXPECT_TRUE(orvtest::Eventually([&] { return ended.load() >= sent.load(); }));
    EXPECT_EQ(sent.load(), ended.load()) << "a request of the client did not end once";
    std::lock_guard<std::mutex> lock(shared->mutex);  // guards the sets
    for (const std::string& key : shared->received) {
      const int peer = std::stoi(key.substr(0, key.find('/')));
      if (peer >= 1000 || shared->selfClosed.count(peer) != 0)
        continue;  // the client's requests are counted apart; a peer that closed reads nothing
      EXPECT_EQ(1u, shared->answered.count(key)) << key << " was read but not answered";
    }
    server.Stop();
    clients->Shutdown();
    orvmarshal::MessageRegistrar::Instance()->UnRegister("work");
  }
}

// A peer that waited in a handed-over socket's backlog (a restart's client)
// is decided on by the start listener like any other, however long the host
// takes between Listen and its server: refused, it is answered nothing; let
// in, it is one of the server's sessions, which a drain closes.
TEST(StartListener, APeerWaitingInTheBacklogIsDecidedOnByTheStartListener) {
  for (const bool admit : {false, true}) {
    SCOPED_TRACE(admit ? "admitted" : "refused");
    sockettest::ScratchDir scratch;
    const std::string path = scratch.Path() + "/guarded.sock";
    const int listening = sockettest::ListenUnixSocket(path, SOCK_CLOEXEC);
    ASSERT_GE(listening, 0);
    sockettest::RawPeer peer("unix:" + path);  // in the backlog before the server listens
    ASSERT_TRUE(peer.Connected());
    auto transporter = orvtransport::SocketTransporter::Create(orvtransport::SocketSettings());
    orvtransport::ServerPtr server = transporter->Listen("fd:" + std::to_string(::dup(listening)));
    std::this_thread::sleep_for(50ms);  // as a loaded host would take its time
    {
      std::atomic<int> decided{0};
      orvmarshal::RPCServer rpc(server, u"guarded", [&](const orvtransport::SessionPtr&) {
        ++decided;
        return admit;
      });
      ASSERT_TRUE(peer.Write(sockettest::Frame(R"({"method":"no.such","params":[],"id":1})")));
      std::string body;
      if (!admit) {
        EXPECT_FALSE(peer.ReadFrame(&body)) << "a refused peer was answered: " << body;
      } else {
        ASSERT_TRUE(peer.ReadFrame(&body));
        EXPECT_NE(std::string::npos, body.find("-10002")) << body;
        EXPECT_TRUE(rpc.Drain(std::chrono::seconds(10)));
        EXPECT_TRUE(peer.SeesClose()) << "the drain left the session open";
      }
      EXPECT_EQ(1, decided.load());
    }
    server.reset();
    transporter->Shutdown();
    ::close(listening);
  }
}

}  // namespace
