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
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "detail/InFlightCounter.h"
#include "orvmarshal/Call.h"
#include "orvmarshal/Health.h"
#include "orvmarshal/MessageRegistrar.h"
#include "orvmarshal/RPCClient.h"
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
  // Sends "slow" through the callback API; the error code it ended with
  // lands in *code (0 for a result). (A future's exception released on
  // another thread is beyond what TSan sees of libstdc++.)
  static void SendSlow(orvmarshal::RPCClient& client, std::atomic<int>* code) {
    client.SendRequest(
        orvcore::serialization::JSONParse("{\"method\":\"slow\",\"params\":[]}"),
        [code](const orvcore::JSONValue&, std::int64_t) { code->store(0); },
        [code](std::int32_t error, const std::u16string&, std::int64_t) { code->store(error); });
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

TEST_F(RPCServerDrainTest, AnswersWhatItReceivedThenClosesAndTakesNoNewSession) {
  auto client = NewClient();
  EXPECT_EQ("serving", Health(client));
  std::vector<std::future<orvcore::JSONValue> > calls;
  for (int i = 0; i < 3; ++i)
    calls.push_back(orvmarshal::CallAsync(client, "slow", {}, 10s));
  ASSERT_TRUE(mGate.WaitForHeld(3));
  EXPECT_EQ(3, mServer.RPC()->GetRequestsInFlight());

  orvmarshal::RPCServer* server = mServer.RPC();
  std::future<bool> drained = std::async(std::launch::async, [server] {
    return server->Drain(std::chrono::seconds(10));
  });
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
  orvmarshal::RPCServer* server = mServer.RPC();
  std::atomic<bool> blocking{false};
  auto block = boost::make_shared<orvtest::TestHandler>(0);
  block->OnRequest([&](orvmarshal::Responder& responder, const orvcore::JSONArray&) {
    blocking = true;
    orvtest::Eventually([&] { return server->IsDraining(); });
    responder.SendGeneralResult(orvcore::MakeString("done"));
  });
  Register("block", block);
  auto fast = boost::make_shared<orvtest::TestHandler>(0);
  fast->OnRequest([](orvmarshal::Responder& responder, const orvcore::JSONArray&) {
    responder.SendGeneralResult(orvcore::MakeString("done"));
  });
  Register("fast", fast);

  const int kRequests = 300;
  std::string pipelined = sockettest::Frame(R"({"method":"block","params":[],"id":1})");
  for (int id = 2; id <= kRequests; ++id)
    pipelined += sockettest::Frame(R"({"method":"fast","params":[],"id":)" + std::to_string(id) + "}");
  sockettest::RawPeer peer(mServer.Spec());
  ASSERT_TRUE(peer.Connected());
  ASSERT_TRUE(peer.Write(pipelined));  // one write: the server reads it in one go
  ASSERT_TRUE(orvtest::Eventually([&] { return blocking.load(); }));
  std::future<bool> drained =
      std::async(std::launch::async, [server] { return server->Drain(std::chrono::seconds(10)); });
  int answers = 0;
  std::string body;
  while (peer.ReadFrame(&body))
    answers += body.find("\"done\"") != std::string::npos ? 1 : 0;
  EXPECT_TRUE(drained.get());
  EXPECT_EQ(kRequests, answers) << "requests the server had read went unanswered";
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

  orvmarshal::RPCServer* server = mServer.RPC();
  std::future<bool> drained = std::async(std::launch::async, [server] {
    return server->Drain(std::chrono::seconds(10));
  });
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
