// The wire extension between our own peers and against a peer that speaks
// only the base protocol: the hello and what it switches on, cancel reaching
// handlers (also through nested requests in other processes), the end of
// streams, deadlines, and streams ended by the loss of the connection.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "orvmarshal/Call.h"
#include "orvmarshal/ErrorCodes.h"
#include "orvmarshal/JSONRead.h"
#include "orvmarshal/MessageRegistrar.h"
#include "orvmarshal/MethodList.h"
#include "orvmarshal/RegisterFunction.h"
#include "orvmarshal/Stream.h"
#include "detail/PeerLink.h"
#include "support/ExtensionPeers.h"
#include "support/Handlers.h"
#include "support/Registrations.h"

namespace {

using namespace std::chrono_literals;
using orvmarshal::ExtensionSettings;
using orvtest::Eventually;

// Requests the handlers keep to answer later, on the test's thread.
class Parked {
 public:
  orvtest::TestHandlerPtr Handler(std::uint32_t count = 0) {
    auto handler = boost::make_shared<orvtest::TestHandler>(count);
    handler->OnRequest([this](orvmarshal::Responder& responder, const orvcore::JSONArray&) {
      responder.OnCancel([this] { ++mCancelCallbacks; });
      std::lock_guard<std::mutex> lock(mMutex);  // guards mResponders
      mResponders.push_back(responder);
    });
    return handler;
  }
  void Writer(const orvmarshal::StreamWriter& writer) {
    writer.OnCancel([this] { ++mCancelCallbacks; });
    std::lock_guard<std::mutex> lock(mMutex);  // guards mWriters
    mWriters.push_back(writer);
  }
  bool WaitFor(std::size_t count) {
    return Eventually([&] {
      std::lock_guard<std::mutex> lock(mMutex);  // guards mResponders, mWriters
      return mResponders.size() + mWriters.size() >= count;
    });
  }
  orvmarshal::Responder Responder(std::size_t i) {
    std::lock_guard<std::mutex> lock(mMutex);  // guards mResponders
    return mResponders.at(i);
  }
  orvmarshal::StreamWriter Writer(std::size_t i) {
    std::lock_guard<std::mutex> lock(mMutex);  // guards mWriters
    return mWriters.at(i);
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mMutex);  // guards mResponders, mWriters
    mResponders.clear();
    mWriters.clear();
  }
  int CancelCallbacks() const { return mCancelCallbacks.load(); }

 private:
  std::mutex mMutex;  // guards mResponders, mWriters
  std::vector<orvmarshal::Responder> mResponders;
  std::vector<orvmarshal::StreamWriter> mWriters;
  std::atomic<int> mCancelCallbacks{0};
};

class PeerExtension : public ::testing::Test, protected orvtest::Registrations {
 protected:
  void TearDown() override { UnregisterAll(); }
};

bool Holds(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A base server sees the hello once and then exactly what a base client
// sends: no "deadline", no cancel; the first call goes out before the
// hello's answer (this server answers the hello only after it).
TEST_F(PeerExtension, ABaseServerSeesTheHelloOnceAndThenOnlyTheBaseProtocol) {
  orvtest::BaseProtocolServer base(/*holdFirstAnswer=*/true);
  auto transporter = orvtransport::SocketTransporter::Create(sockettest::Settings(2));
  auto client = boost::make_shared<orvmarshal::RPCClient>(transporter->Connect(base.Spec()),
                                                          u"client");
  EXPECT_EQ(orvmarshal::Call<std::int64_t>(client, "add", {2, 3}, 5s), 5);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(orvmarshal::Call<std::int64_t>(client, "add", {i, 1}, 5s), i + 1);
  std::int64_t pending = client->SendRequest(orvcore::serialization::JSONParse(R"({"method":"nope","params":[]})"),
                                             {}, {});
  client->CancelRequest(pending, false);
  {
    orvmarshal::StreamHandle dropped =
        orvmarshal::Stream(client, "ticks", {}, orvmarshal::AnswerFunction());
  }
  ASSERT_TRUE(base.WaitForMessages(7));
  std::this_thread::sleep_for(50ms);  // a cancel, were one sent, would be here by now

  const std::vector<std::string> received = base.Received();
  ASSERT_EQ(received.size(), 7u);
  EXPECT_TRUE(Holds(received[0], "\"method\":\"orvmarshal.hello\"")) << received[0];
  EXPECT_TRUE(Holds(received[0], "\"id\":0")) << received[0];
  for (std::size_t i = 1; i < received.size(); ++i) {
    SCOPED_TRACE(received[i]);
    EXPECT_FALSE(Holds(received[i], "orvmarshal.")) << "an extension message";
    EXPECT_FALSE(Holds(received[i], "\"deadline\"")) << "a new member";
  }
  for (const char* feature : {orvmarshal::kFeatureCancel, orvmarshal::kFeatureDeadline,
                              orvmarshal::kFeatureEnd, orvmarshal::kFeatureHeartbeat})
    EXPECT_FALSE(client->PeerHasFeature(feature)) << feature;
  client.reset();
  transporter->Shutdown();
}

// Each side's settings decide what it announces; a feature is in use when
// both announced it.
TEST_F(PeerExtension, TwoPeersUseTheFeaturesBothAnnounced) {
  ExtensionSettings off;
  off.mode = ExtensionSettings::Mode_kOff;
  ExtensionSettings quiet;
  quiet.heartbeat = false;
  struct Case {
    const char* label;
    ExtensionSettings server;
    ExtensionSettings client;
    bool cancel;
    bool heartbeat;
  };
  const std::vector<Case> cases = {
      {"both by default", {}, {}, true, true},
      {"a client without heartbeats", {}, quiet, true, false},
      {"a server without heartbeats", quiet, {}, true, false},
      {"a server with the extension off", off, {}, false, false},
      {"a client with the extension off", {}, off, false, false},
  };
  RegisterFunction("add", [](std::int64_t a, std::int64_t b) { return a + b; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    orvtest::SocketService service(c.server);
    auto client = service.Connect(c.client);
    // A round trip after the hello: its answer (or refusal) came before.
    EXPECT_EQ(orvmarshal::Call<std::int64_t>(client, "add", {2, 3}, 5s), 5);
    EXPECT_EQ(client->PeerHasFeature(orvmarshal::kFeatureCancel), c.cancel);
    EXPECT_EQ(client->PeerHasFeature(orvmarshal::kFeatureDeadline), c.cancel);
    EXPECT_EQ(client->PeerHasFeature(orvmarshal::kFeatureEnd), c.cancel);
    EXPECT_EQ(client->PeerHasFeature(orvmarshal::kFeatureHeartbeat), c.heartbeat);
  }
}

// Every way a client gives a request up reaches the handler that serves it:
// IsCancelled, the OnCancel callback once, and a stream's writes refused.
TEST_F(PeerExtension, EveryWayOfGivingARequestUpReachesItsHandler) {
  Parked parked;
  Register("park", parked.Handler());
  RegisterFunction("ticks", [&parked](orvmarshal::StreamWriter out) { parked.Writer(out); });
  orvtest::SocketService service;
  auto client = service.Connect();
  ASSERT_TRUE(orvtest::SocketService::Agreed(client));

  struct Case {
    const char* label;
    bool stream;
    std::function<void()> giveUp;  // after the handler parked the request
    std::function<void()> start;
  };
  std::future<orvcore::JSONValue> future;
  std::int64_t id = 0;
  orvmarshal::StreamHandle handle;
  const std::vector<Case> cases = {
      {"CancelRequest", false, [&] { EXPECT_TRUE(client->CancelRequest(id, false)); },
       [&] {
         id = client->SendRequest(orvcore::serialization::JSONParse(R"({"method":"park","params":[]})"),
                                  {}, {});
       }},
      {"a Call that timed out", false, [] {},
       [&] {
         EXPECT_THROW(orvmarshal::Call(client, "park", {}, 100ms), orvmarshal::TimeoutError);
       }},
      {"CallAsync's deadline", false, [&] {
         EXPECT_THROW(future.get(), orvmarshal::TimeoutError);
       },
       [&] { future = orvmarshal::CallAsync(client, "park", {}, 100ms); }},
      {"a dropped StreamHandle", true, [&] { handle = orvmarshal::StreamHandle(); },
       [&] { handle = orvmarshal::Stream(client, "ticks", {}, orvmarshal::AnswerFunction()); }},
      {"CompleteRequestEx before the server ended", true, [&] { handle.Complete(); },
       [&] { handle = orvmarshal::Stream(client, "ticks", {}, orvmarshal::AnswerFunction()); }},
  };
  int callbacks = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    parked.Clear();
    c.start();
    ASSERT_TRUE(parked.WaitFor(1));
    c.giveUp();
    if (c.stream) {
      orvmarshal::StreamWriter writer = parked.Writer(0);
      EXPECT_TRUE(Eventually([&] { return writer.IsCancelled(); }));
      EXPECT_FALSE(writer.Write(1)) << "a write after the cancel";
    } else {
      orvmarshal::Responder responder = parked.Responder(0);
      EXPECT_TRUE(Eventually([&] { return responder.IsCancelled(); }));
    }
    ++callbacks;
    EXPECT_TRUE(Eventually([&] { return parked.CancelCallbacks() == callbacks; }));
  }
  // A callback added after the cancel runs at once.
  bool late = false;
  parked.Writer(0).OnCancel([&late] { late = true; });
  EXPECT_TRUE(late);
}

// An "id" request's state is listed at its session (for a cancel) only
// once its handler has returned unanswered. Requests answered within the
// handler, answered by another thread just as the handler returns (racing
// the listing), parked after asking for a cancel's callback, or parked
// without asking anything (their state is made only as the handler
// returns): none of the answered ones stays listed, and a cancel still
// reaches every parked one.
TEST_F(PeerExtension, OnlyRequestsLeftUnansweredByTheirHandlerStayListedForACancel) {
  const unsigned seed = std::random_device()();
  std::printf("seed %u\n", seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  constexpr int kRequests = 2000;
  std::mutex mutex;  // guards answering, parked, serverSession, random
  std::condition_variable wake;
  std::vector<orvmarshal::Responder> answering;
  std::vector<orvmarshal::Responder> parked;
  std::vector<orvmarshal::Responder> parkedSilently;
  orvtransport::SessionPtr serverSession;
  std::mt19937 random(seed);
  std::atomic<int> cancelled{0};
  bool stop = false;
  auto handler = boost::make_shared<orvtest::TestHandler>(1);
  handler->OnRequest([&](orvmarshal::Responder& responder, const orvcore::JSONArray&) {
    std::lock_guard<std::mutex> lock(mutex);  // guards answering, parked, serverSession, random
    serverSession = responder.GetSession();
    switch (random() % 4) {
      case 0:
        responder.SendGeneralResult(orvcore::MakeInt(0));
        break;
      case 1:
        answering.push_back(responder);
        wake.notify_one();
        break;
      case 2:
        parkedSilently.push_back(responder);
        break;
      default:
        responder.OnCancel([&cancelled] { ++cancelled; });
        parked.push_back(responder);
        break;
    }
  });
  Register("mixed", handler);
  // Answers what it is handed at once, while the dispatcher lists it.
  std::thread answerer([&] {
    std::unique_lock<std::mutex> lock(mutex);  // guards answering, stop
    for (;;) {
      wake.wait(lock, [&] { return stop || !answering.empty(); });
      if (answering.empty())
        return;
      std::vector<orvmarshal::Responder> now;
      now.swap(answering);
      lock.unlock();
      for (orvmarshal::Responder& responder : now)
        responder.SendGeneralResult(orvcore::MakeInt(1));
      lock.lock();
    }
  });

  orvtest::SocketService service;
  auto client = service.Connect();
  ASSERT_TRUE(orvtest::SocketService::Agreed(client));
  std::atomic<int> answered{0};
  std::vector<std::int64_t> ids;
  for (int i = 0; i < kRequests; ++i) {
    orvcore::JSONValue request =
        orvcore::serialization::JSONParse(R"({"method":"mixed","params":[0]})");
    ids.push_back(client->SendRequest(
        request, [&answered](const orvcore::JSONValue&, std::int64_t) { ++answered; },
        [](std::int32_t, const std::u16string&, std::int64_t) {}));
  }
  std::size_t parkedCount = 0;
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(mutex);  // guards parked, parkedSilently
    parkedCount = parked.size();
    return answered.load() + static_cast<int>(parkedCount + parkedSilently.size()) == kRequests;
  }));
  {
    std::lock_guard<std::mutex> lock(mutex);  // guards stop
    stop = true;
    wake.notify_one();
  }
  answerer.join();
  for (std::int64_t id : ids)
    client->CancelRequest(id, false);  // answered ones are no longer pending: nothing is sent
  EXPECT_TRUE(Eventually([&] { return cancelled.load() == static_cast<int>(parkedCount); }))
      << cancelled.load() << " of " << parkedCount << " parked requests heard of their cancel";
  const orvmarshal::detail::PeerLinkPtr link = orvmarshal::detail::FindPeerLink(serverSession.get());
  ASSERT_TRUE(link);
  // The cancelled ones go at their cancel: those parked without a callback
  // are dropped as their cancels arrive, which may be after the last callback.
  EXPECT_TRUE(Eventually([&] { return link->TrackedCount() == 0u; }))
      << link->TrackedCount() << " requests still listed";
  // A cancel takes its request off the list before it marks it cancelled,
  // so the last ones may still be marked after the list is found empty.
  std::size_t uncancelled = 0;
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(mutex);  // guards parked, parkedSilently
    uncancelled = 0;
    for (const std::vector<orvmarshal::Responder>* each : {&parked, &parkedSilently}) {
      for (const orvmarshal::Responder& responder : *each)
        uncancelled += responder.IsCancelled() ? 0 : 1;
    }
    return uncancelled == 0;
  })) << uncancelled << " parked requests never marked cancelled";
  // A callback asked for after the cancel runs at once (on this thread).
  std::lock_guard<std::mutex> lock(mutex);  // guards parkedSilently
  int late = 0;
  for (const orvmarshal::Responder& responder : parkedSilently)
    responder.OnCancel([&late] { ++late; });
  EXPECT_EQ(static_cast<int>(parkedSilently.size()), late);
}

// A cancel callback that holds a copy of its own Responder (to answer the
// cancel with an error, say) is let go once the request is answered: it
// would never be called after that, and kept it would hold the request's
// state, its Responder and its session for good. Answered in the handler,
// and answered later from another thread; a callback asked for after the
// answer is not kept either.
TEST_F(PeerExtension, ACancelCallbackIsLetGoOnceItsRequestIsAnswered) {
  enum class When { kInTheHandler, kLater, kAskedAfterTheAnswer };
  std::mutex mutex;  // guards held
  std::vector<orvmarshal::Responder> held;
  std::atomic<When> when{When::kInTheHandler};
  auto token = std::make_shared<int>(0);  // each callback holds a copy
  auto handler = boost::make_shared<orvtest::TestHandler>(0);
  handler->OnRequest([&, token](orvmarshal::Responder& responder, const orvcore::JSONArray&) {
    orvmarshal::Responder copy = responder;
    const auto callback = [copy, token]() mutable {
      copy.SendError(-1, u"cancelled");
    };
    if (when.load() == When::kAskedAfterTheAnswer) {
      responder.SendGeneralResult(orvcore::MakeInt(1));
      responder.OnCancel(callback);
      return;
    }
    responder.OnCancel(callback);
    if (when.load() == When::kInTheHandler) {
      responder.SendGeneralResult(orvcore::MakeInt(1));
      return;
    }
    std::lock_guard<std::mutex> lock(mutex);  // guards held
    held.push_back(responder);
  });
  Register("answered", handler);
  orvtest::SocketService service;
  auto client = service.Connect();
  ASSERT_TRUE(orvtest::SocketService::Agreed(client));
  const long baseline = token.use_count();  // the handler's own copy and this one

  for (When w : {When::kInTheHandler, When::kLater, When::kAskedAfterTheAnswer}) {
    SCOPED_TRACE(static_cast<int>(w));
    when = w;
    std::future<orvcore::JSONValue> call = orvmarshal::CallAsync(client, "answered", {}, 10s);
    if (w == When::kLater) {
      ASSERT_TRUE(Eventually([&] {
        std::lock_guard<std::mutex> lock(mutex);  // guards held
        return !held.empty();
      }));
      std::vector<orvmarshal::Responder> answering;
      {
        std::lock_guard<std::mutex> lock(mutex);  // guards held
        answering.swap(held);
      }
      std::thread([&answering] {
        for (orvmarshal::Responder& responder : answering)
          responder.SendGeneralResult(orvcore::MakeInt(1));
        answering.clear();
      }).join();
    }
    EXPECT_EQ(1, orvmarshal::As<std::int64_t>(call.get()));
    EXPECT_TRUE(Eventually([&] { return token.use_count() == baseline; }))
        << token.use_count() - baseline << " callbacks still held after their answers";
  }
}

// The end of a stream is sent once when the last holder of what ends it
// (a writer the stream function got, say) is a cancel callback let go at
// the end: what its destruction does finds the request ended already.
TEST_F(PeerExtension, AnEndSentWhileACancelCallbackIsLetGoIsSentOnce) {
  std::atomic<int> outer{-1};
  std::atomic<int> inner{-1};
  auto handler = boost::make_shared<orvtest::TestHandler>(0);
  handler->OnRequestEx([&](const boost::shared_ptr<orvmarshal::Pusher>& pusher, std::int64_t xid,
                           const orvcore::JSONArray&) {
    {
      // Ends the stream when it goes, as the last copy of such a writer.
      std::shared_ptr<void> ender(nullptr, [pusher, xid, &inner](void*) {
        inner = pusher->EndResponseEx(xid) ? 1 : 0;
      });
      orvmarshal::StreamWriter(pusher, xid).OnCancel([ender] {});
    }
    outer = pusher->EndResponseEx(xid) ? 1 : 0;
  });
  Register("ending", handler);
  orvtest::SocketService service;
  auto client = service.Connect();
  ASSERT_TRUE(orvtest::SocketService::Agreed(client, orvmarshal::kFeatureEnd));
  std::atomic<int> ends{0};
  orvmarshal::StreamEvents onEvents{[](const orvcore::JSONValue&) {},
                                    [](const orvmarshal::RPCError&) {}, [&ends] { ++ends; }};
  orvmarshal::StreamHandle stream = orvmarshal::Stream(client, "ending", {}, onEvents);
  ASSERT_TRUE(Eventually([&] { return outer.load() != -1 && inner.load() != -1; }));
  EXPECT_EQ(1, outer.load() + inner.load()) << "the end sent " << outer.load() + inner.load()
                                            << " times";
  EXPECT_TRUE(Eventually([&] { return ends.load() == 1; }));
}

// Requests a handler makes while it serves one are cancelled with it, in
// the process they went to: A calls B's relay, which calls C; A gives up.
TEST_F(PeerExtension, ACancelReachesTheRequestsAHandlerMadeInOtherProcesses) {
  Parked parkedC;
  Register("park", parkedC.Handler());
  orvtest::SocketService serviceC;
  auto toC = serviceC.Connect();
  ASSERT_TRUE(orvtest::SocketService::Agreed(toC));

  // B's relay: one request to C, made while it serves A's, answered later.
  std::mutex relayMutex;
  std::vector<std::future<orvcore::JSONValue> > relayed;
  auto relay = boost::make_shared<orvtest::TestHandler>(0);
  relay->OnRequest([&](orvmarshal::Responder&, const orvcore::JSONArray&) {
    std::lock_guard<std::mutex> lock(relayMutex);  // guards relayed
    relayed.push_back(orvmarshal::CallAsync(toC, "park", {}, 30s));
  });
  Register("relay", relay);
  orvtest::SocketService serviceB;
  auto toB = serviceB.Connect();
  ASSERT_TRUE(orvtest::SocketService::Agreed(toB));

  struct Case {
    const char* label;
    std::function<void(std::int64_t)> giveUp;
  };
  const std::vector<Case> cases = {
      {"cancelled", [&](std::int64_t id) { toB->CancelRequest(id, false); }},
      {"the top's connection lost", [&](std::int64_t) { toB->GetSession()->Disconnect(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    parkedC.Clear();
    if (!toB->GetSession() || toB->GetSession()->IsDisconnected()) {
      toB = serviceB.Connect();
      ASSERT_TRUE(orvtest::SocketService::Agreed(toB));
    }
    const std::int64_t id = toB->SendRequest(
        orvcore::serialization::JSONParse(R"({"method":"relay","params":[]})"), {}, {});
    ASSERT_TRUE(parkedC.WaitFor(1));
    orvmarshal::Responder atC = parkedC.Responder(0);
    EXPECT_FALSE(atC.IsCancelled());
    c.giveUp(id);
    EXPECT_TRUE(Eventually([&] { return atC.IsCancelled(); }));
  }
  std::lock_guard<std::mutex> lock(relayMutex);  // guards relayed
  for (auto& future : relayed)
    EXPECT_THROW(future.get(), orvmarshal::CancelledError);
}

// A stream function that returns ends its stream: the client's Stream
// completes after the last answer, and so does the base API's opt-in.
TEST_F(PeerExtension, AStreamEndsWhenItsFunctionHasReturnedAndNoWriterIsLeft) {
  std::vector<orvmarshal::StreamWriter> kept;
  std::mutex keptMutex;
  RegisterFunction("count", [](orvmarshal::StreamWriter out, std::int64_t n) {
    for (std::int64_t i = 1; i <= n; ++i)
      out.Write(i);
  });
  RegisterFunction("later", [&](orvmarshal::StreamWriter out) {
    std::lock_guard<std::mutex> lock(keptMutex);  // guards kept
    kept.push_back(out);
  });
  orvtest::SocketService service;
  auto client = service.Connect();
  ASSERT_TRUE(orvtest::SocketService::Agreed(client, orvmarshal::kFeatureEnd));

  std::mutex mutex;
  std::vector<std::string> events;
  auto note = [&](const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex);  // guards events
    events.push_back(event);
  };
  auto seen = [&] {
    std::lock_guard<std::mutex> lock(mutex);  // guards events
    return events;
  };
  orvmarshal::StreamEvents onEvents{
      [&](const orvcore::JSONValue& answer) { note(orvmarshal::ToText(answer)); },
      [&](const orvmarshal::RPCError& error) { note(error.what()); }, [&] { note("end"); }};
  orvmarshal::StreamHandle counted = orvmarshal::Stream(client, "count", {3}, onEvents);
  ASSERT_TRUE(Eventually([&] { return seen().size() == 4; }));
  EXPECT_EQ(seen(), (std::vector<std::string>{"1", "2", "3", "end"}));
  EXPECT_FALSE(counted.Complete()) << "the client still held the ended request";

  // A copy kept by the function ends the stream when it goes.
  events.clear();
  orvmarshal::StreamHandle held = orvmarshal::Stream(client, "later", {}, onEvents);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(keptMutex);  // guards kept
    return kept.size() == 1;
  }));
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(seen().empty()) << "ended while a writer was kept";
  {
    std::lock_guard<std::mutex> lock(keptMutex);  // guards kept
    kept[0].Write(7);
    kept.clear();
  }
  ASSERT_TRUE(Eventually([&] { return seen().size() == 2; }));
  EXPECT_EQ(seen(), (std::vector<std::string>{"7", "end"}));

  // The base API's opt-in.
  std::atomic<std::int64_t> ended{0};
  orvmarshal::RequestOptions options;
  options.onEnd = [&ended](std::int64_t xid) { ended = xid; };
  const std::int64_t xid = client->SendRequestEx(
      orvcore::serialization::JSONParse(R"({"method":"count","params":[1]})"), {}, {}, 0, options);
  EXPECT_TRUE(Eventually([&] { return ended.load() == xid; }));
  EXPECT_FALSE(client->CompleteRequestEx(xid));
}

// The client's time reaches the handler; a request whose time is up is not
// started; a handler's own calls get at most what is left.
TEST_F(PeerExtension, DeadlinesReachTheHandlerAndBoundItsOwnCalls) {
  auto left = boost::make_shared<orvtest::TestHandler>(0);
  left->OnRequest([](orvmarshal::Responder& responder, const orvcore::JSONArray&) {
    std::chrono::steady_clock::time_point deadline;
    if (!responder.GetDeadline(deadline)) {
      responder.SendGeneralResult(orvcore::MakeInt(-1));
      return;
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    responder.SendGeneralResult(orvcore::MakeInt(ms.count()));
  });
  Register("left", left);
  std::atomic<int> started{0};
  RegisterFunction("started", [&started] { return ++started; });
  orvtest::SocketService serviceC;
  auto toC = serviceC.Connect();
  ASSERT_TRUE(orvtest::SocketService::Agreed(toC, orvmarshal::kFeatureDeadline));
  RegisterFunction("relayLeft", [toC] {
    return orvmarshal::Call<std::int64_t>(toC, "left", {}, 60s);  // bounded by the caller's time
  });
  orvtest::SocketService serviceB;
  auto toB = serviceB.Connect();
  ASSERT_TRUE(orvtest::SocketService::Agreed(toB, orvmarshal::kFeatureDeadline));

  const std::int64_t direct = orvmarshal::Call<std::int64_t>(toB, "left", {}, 5s);
  EXPECT_GT(direct, 0);
  EXPECT_LE(direct, 5000);
  const std::int64_t nested = orvmarshal::Call<std::int64_t>(toB, "relayLeft", {}, 2s);
  EXPECT_GT(nested, 0);
  EXPECT_LE(nested, 2000);

  // "deadline": 0 (the caller's time was up when it sent): not started.
  std::promise<std::int32_t> code;
  toB->SendRequest(
      orvcore::serialization::JSONParse(R"({"method":"started","params":[],"deadline":0})"), {},
      [&code](std::int32_t c, const std::u16string&, std::int64_t) { code.set_value(c); });
  EXPECT_EQ(code.get_future().get(), orvmarshal::ErrorCode_kDeadlineExceeded);
  EXPECT_EQ(started.load(), 0);
  // A request with time left is started.
  EXPECT_EQ(orvmarshal::Call<std::int64_t>(toB, "started", {}, 5s), 1);
}

// The loss of the connection ends a Stream with -10001; the base API does
// so only when asked, and leaves its other "xid" requests pending.
TEST_F(PeerExtension, TheLossOfTheConnectionEndsStreams) {
  Parked parked;
  RegisterFunction("ticks", [&parked](orvmarshal::StreamWriter out) { parked.Writer(out); });
  orvtest::SocketService service;
  auto client = service.Connect();
  ASSERT_TRUE(orvtest::SocketService::Agreed(client));
  std::promise<std::int32_t> layerCode;
  orvmarshal::StreamHandle handle = orvmarshal::Stream(
      client, "ticks", {}, orvmarshal::AnswerFunction(),
      [&layerCode](const orvmarshal::RPCError& error) { layerCode.set_value(error.Code()); });
  std::promise<std::int32_t> optedCode;
  orvmarshal::RequestOptions options;
  options.failOnClose = true;
  client->SendRequestEx(
      orvcore::serialization::JSONParse(R"({"method":"ticks","params":[]})"), {},
      [&optedCode](std::int64_t, std::int32_t c, const std::u16string&) { optedCode.set_value(c); },
      0, options);
  const std::int64_t plain = client->SendRequestEx(
      orvcore::serialization::JSONParse(R"({"method":"ticks","params":[]})"), {}, {});
  ASSERT_TRUE(parked.WaitFor(3));
  service.Stop();
  EXPECT_EQ(layerCode.get_future().get(), orvmarshal::ErrorCode_kConnectionTerminated);
  EXPECT_EQ(optedCode.get_future().get(), orvmarshal::ErrorCode_kConnectionTerminated);
  EXPECT_TRUE(client->CompleteRequestEx(plain)) << "the base API's default changed";
}

}  // namespace

namespace {

// The method list names the server's features to a client that said hello,
// and shows a base client the list it always saw.
TEST_F(PeerExtension, TheMethodListShowsTheServersFeaturesToAClientThatSaidHello) {
  Register(orvmarshal::kMethodListName, boost::make_shared<orvmarshal::MethodListHandler>());
  ExtensionSettings off;
  off.mode = ExtensionSettings::Mode_kOff;
  struct Case {
    const char* label;
    ExtensionSettings client;
    bool listed;
  };
  for (const Case& c : {Case{"a client that said hello", {}, true},
                        Case{"a client without the extension", off, false}}) {
    SCOPED_TRACE(c.label);
    orvtest::SocketService service;
    auto client = service.Connect(c.client);
    const std::string list =
        orvmarshal::ToText(orvmarshal::Call(client, orvmarshal::kMethodListName, {}, 5s));
    // Features added later come after these.
    EXPECT_EQ(Holds(list, "{\"features\":[\"cancel\",\"deadline\",\"end\",\"heartbeat\""), c.listed)
        << list;
    EXPECT_EQ(Holds(list, "\"kind\":\"request\",\"name\":\"orvmarshal.hello\",\"params\":1}"),
              c.listed)
        << list;
  }
}

}  // namespace

namespace {

// Threads call, stream, cancel, drop handles, disconnect and destroy
// clients at random while server threads answer, write and end late: every
// call ends once (a result, an error or a timeout), nothing is answered
// after its end, and the process stays whole.
TEST_F(PeerExtension, RandomInterleavingsOfCancelsAnswersClosesAndDestructionEndEveryCall) {
  std::mutex mutex;
  std::vector<orvmarshal::Responder> held;
  std::vector<orvmarshal::StreamWriter> writers;
  auto hold = boost::make_shared<orvtest::TestHandler>(0);
  hold->OnRequest([&](orvmarshal::Responder& responder, const orvcore::JSONArray&) {
    std::lock_guard<std::mutex> lock(mutex);  // guards held
    held.push_back(responder);
  });
  Register("hold", hold);
  RegisterFunction("flow", [&](orvmarshal::StreamWriter out) {
    out.Write(0);
    std::lock_guard<std::mutex> lock(mutex);  // guards writers
    writers.push_back(out);
  });
  orvtest::SocketService service;
  std::atomic<bool> stop{false};
  // The server side: answers and writes at random, then lets go.
  std::thread answering([&] {
    std::mt19937 random(7);
    while (!stop) {
      std::vector<orvmarshal::Responder> answer;
      std::vector<orvmarshal::StreamWriter> write;
      {
        std::lock_guard<std::mutex> lock(mutex);  // guards held, writers
        answer.swap(held);
        write.swap(writers);
      }
      for (orvmarshal::Responder& responder : answer) {
        if (random() % 3 != 0)
          responder.SendGeneralResult(orvcore::MakeInt(1));
      }
      for (orvmarshal::StreamWriter& writer : write) {
        writer.Write(1);
        if (random() % 2 == 0)
          writer.Complete();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 3));
    }
  });

  std::atomic<int> ended{0};
  std::atomic<int> started{0};
  std::vector<std::thread> callers;
  for (unsigned seed = 1; seed <= 4; ++seed) {
    callers.emplace_back([&, seed] {
      std::mt19937 random(seed);
      boost::shared_ptr<orvmarshal::RPCClient> client = service.Connect();
      for (int round = 0; round < 40; ++round) {
        switch (random() % 6) {
          case 0:
          case 1: {
            ++started;
            try {
              orvmarshal::Call(client, "hold", {}, std::chrono::milliseconds(1 + random() % 20));
            } catch (const orvmarshal::CallError&) {
              // timed out, cancelled or the connection ended: ended all the same
            }
            ++ended;
            break;
          }
          case 2: {
            auto future = orvmarshal::CallAsync(client, "hold", {},
                                                std::chrono::milliseconds(1 + random() % 20));
            ++started;
            try {
              future.get();
            } catch (const std::exception&) {
            }
            ++ended;
            break;
          }
          case 3: {
            try {
              orvmarshal::StreamHandle stream =
                  orvmarshal::Stream(client, "flow", {}, orvmarshal::AnswerFunction());
              std::this_thread::sleep_for(std::chrono::milliseconds(random() % 3));
            } catch (const orvmarshal::RPCError&) {
              // the connection was closed by another round
            }
            break;
          }
          case 4:
            if (random() % 4 == 0)
              client->GetSession()->Disconnect();
            break;
          default:
            client = service.Connect();  // the old one is destroyed with what it holds
            break;
        }
        if (client->GetSession()->IsDisconnected())
          client = service.Connect();
      }
    });
  }
  for (std::thread& caller : callers)
    caller.join();
  stop = true;
  answering.join();
  EXPECT_EQ(ended.load(), started.load());
}

}  // namespace
