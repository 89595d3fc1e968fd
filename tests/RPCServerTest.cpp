/*
 * Tests an RPCServer from both of its sides. Cases that need real sessions and transport threads
 * connect raw clients over a loopback transport and compare the exact JSON text they receive,
 * while cases that need the handlers' return codes call the stored handlers directly through a
 * capturing transport. Message handlers live in a registrar outside the server, so each case
 * registers its own before it constructs the server, and they are unregistered after the server
 * has gone. Since a session's messages are handled in order, a trailing ping marks the point where
 * everything before it is finished. The remaining cases read traces or the traffic log, mostly
 * after an inner scope has destroyed the server and so written its stop record.
 */
#include "orvmarshal/RPCServer.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>

#include "detail/RPCLogger.h"
#include "orvcore/Config.h"
#include "orvcore/DebugDatabase.h"
#include "orvcore/FileSupport.h"
#include "orvcore/JSON.h"
#include "orvmarshal/MessageRegistrar.h"
#include "support/ClientCallbacks.h"
#include "support/Handlers.h"
#include "support/LoopbackPair.h"
#include "support/RecordingSession.h"

namespace {

using orvcore::JSONArray;
using orvcore::JSONValue;
using orvmarshal::Pusher;
using orvmarshal::Responder;
using orvmarshal::RPCServer;
using orvtest::Eventually;
using orvtest::kWaitLimit;
using orvtest::LoopbackPair;
using orvtest::RawClient;
using orvtransport::SessionPtr;
using orvtransport::TransportError;

// A request handler that runs onRequest for every "id" request.
orvtest::TestHandlerPtr RequestHandler(std::uint32_t parameterCount,
                                       orvtest::TestHandler::RequestHook onRequest) {
  auto handler = boost::make_shared<orvtest::TestHandler>(parameterCount);
  handler->OnRequest(std::move(onRequest));
  return handler;
}

// Keeps a handler registered under name for the scope's lifetime, so that the
// cases of this program also run correctly one after another in one process.
class ScopedHandler {
 public:
  // Registration goes to the registrar singleton and not to one server. Declare a ScopedHandler
  // after whatever its hooks capture by reference and before the server, so that destruction in
  // reverse order ends the server first, then the registration, then the captured objects.
  ScopedHandler(const char* name, boost::shared_ptr<orvmarshal::MessageHandlerBase> handler)
      : mName(name) {
    orvmarshal::MessageRegistrar::Instance()->Register(name, std::move(handler));
  }
  ~ScopedHandler() { orvmarshal::MessageRegistrar::Instance()->UnRegister(mName.c_str()); }
  // A copy would unregister the same name a second time, possibly while the other object still
  // relies on it.
  ScopedHandler(const ScopedHandler&) = delete;
  ScopedHandler& operator=(const ScopedHandler&) = delete;

 private:
  std::string mName;
};

// "ping": no parameters, answered with an empty object. Sent after the
// messages under test, its answer shows that the server has handled them all
// (one session's messages are handled in order, one at a time).
ScopedHandler RegisterPing() {
  // The class can be neither copied nor moved, so returning it by value relies on the guaranteed
  // elision of C++17: the object is built directly in the caller's variable.
  return ScopedHandler("ping", orvtest::MakeAnsweringHandler(0));
}

std::string Ping(int id) {
  return "{\"id\":" + std::to_string(id) + ",\"method\":\"ping\",\"params\":[]}";
}
// The tests compare whole strings, so this must match the server's output byte for byte, including
// the member order and the absence of spaces.
std::string PingAnswer(int id) {
  return "{\"id\":" + std::to_string(id) + ",\"result\":{}}";
}

// A session start listener that accepts and keeps every session it sees.
class SessionCatcher {
 public:
  // The returned function holds a plain pointer to this catcher, so the catcher must stay alive
  // for as long as a server may call the listener.
  orvmarshal::SessionStartListener Listener() {
    return [this](const SessionPtr& session) {
      std::lock_guard<std::mutex> lock(mMutex);  // guards mSessions
      mSessions.push_back(session);
      return true;
    };
  }
  // Returns its own reference to the newest session, or a null pointer when none has started yet.
  SessionPtr Last() const {
    std::lock_guard<std::mutex> lock(mMutex);  // guards mSessions
    return mSessions.empty() ? SessionPtr() : mSessions.back();
  }

 private:
  mutable std::mutex mMutex;  // guards mSessions
  std::vector<SessionPtr> mSessions;
};

// A loopback transport served by an RPCServer whose listener keeps every
// session, and one raw client connected to it.
struct ServedLoopback {
  // The listener is installed before Connect, so the client's own session is caught too and
  // sessions.Last() returns it once construction is done.
  explicit ServedLoopback(std::u16string name) : server(pair.Server(), std::move(name)) {
    server.SetSessionStartListener(sessions.Listener());
    client = pair.Connect();
  }

  // Must be declared before server, whose initializer calls pair.Server(): members are constructed
  // in order of declaration and destroyed in reverse, so the transport also outlasts the server.
  LoopbackPair pair;
  SessionCatcher sessions;  // outlives the server, whose listener refers to it
  RPCServer server;
  boost::shared_ptr<RawClient> client;
};

// A transport Server that keeps the handlers registered with it, so that a
// test can call them directly and see what they return, also after they were
// unregistered.
class CapturingServer : public orvtransport::Server {
 public:
  // Identifiers are numbered by registration, 1, 2, 3 for the first three calls; emplace_back
  // returns a reference to the new element, which is copied out as the result.
  orvtransport::RegistrationId RegisterSessionStartHandler(
      const orvtransport::SessionHandler& h) override {
    mStart = h;
    return mRegistered.emplace_back(mRegistered.size() + 1);
  }
  orvtransport::RegistrationId RegisterSessionCloseHandler(
      const orvtransport::SessionHandler& h) override {
    mClose = h;
    return mRegistered.emplace_back(mRegistered.size() + 1);
  }
  orvtransport::RegistrationId RegisterRequestHandler(const orvtransport::DataHandler& h) override {
    mRequest = h;
    return mRegistered.emplace_back(mRegistered.size() + 1);
  }
  // Records the identifier before running the hook, and leaves the stored handlers in place so
  // that a test can still call them afterwards.
  void UnregisterHandler(const orvtransport::RegistrationId* id) override {
    mUnregistered.push_back(*id);
    if (mOnUnregister)
      mOnUnregister();
  }
  std::string GetSpec() const override { return "capture:spec"; }

  // Runs the stored handler on the calling thread and hands back its result. An RPCServer must
  // have been constructed on this transport first, since nothing else sets the handler.
  TransportError Start(const SessionPtr& session) const { return mStart(session); }
  TransportError Close(const SessionPtr& session) const { return mClose(session); }
  // Sends text as a peer would, with one terminating NUL byte added. Empty text therefore arrives
  // as a buffer of one zero byte, not as an empty buffer.
  TransportError Deliver(const SessionPtr& session, const std::string& text) const {
    auto bytes = boost::make_shared<std::vector<unsigned char> >(text.begin(), text.end());
    bytes->push_back(0);
    return mRequest(session, bytes);
  }
  // Passes the bytes on unchanged, so the caller supplies any terminator. UTF-16 input needs this,
  // because its terminator is two bytes and Deliver would add only one.
  TransportError DeliverBytes(const SessionPtr& session,
                              const std::vector<unsigned char>& bytes) const {
    return mRequest(session, boost::make_shared<std::vector<unsigned char> >(bytes));
  }

  std::vector<orvtransport::RegistrationId> mRegistered;    // start, close, request
  std::vector<orvtransport::RegistrationId> mUnregistered;  // in call order
  std::function<void()> mOnUnregister;                      // run inside each UnregisterHandler

 private:
  orvtransport::SessionHandler mStart;
  orvtransport::SessionHandler mClose;
  orvtransport::DataHandler mRequest;
};

// The endpoint ID a "server-start" or "server-stop" trace shows for name.
std::string TracedServerID(const orvtest::TraceCapture& trace, const std::string& label,
                           const std::string& name) {
  const std::string head = label + ": ";
  const std::string tail = " entity: " + name + " ";
  for (const std::string& line : trace.Lines()) {
    std::size_t begin = line.find(head);
    std::size_t end = line.find(tail);
    if (begin != std::string::npos && end != std::string::npos && end > begin)
      return line.substr(begin + head.size(), end - begin - head.size());
  }
  return std::string();
}

// ---------------------------------------------------------------------------

TEST(ServerEndToEnd, AnIdRequestIsAnsweredExactlyOnceWithItsId) {
  ScopedHandler ping = RegisterPing();
  ScopedHandler echo("echo", RequestHandler(1, [](Responder& responder, const JSONArray& params) {
                       responder.SendGeneralResult(params[0]);
                     }));
  ServedLoopback served(u"end-to-end");
  auto& client = served.client;

  ASSERT_TRUE(client->Send("{\"id\":7,\"method\":\"echo\",\"params\":[\"hi\"]}"));
  ASSERT_TRUE(client->Send(Ping(8)));

  // The ping's answer in second place is what proves "exactly once": a second echo answer would
  // have been sent before it and would show up here.
  EXPECT_EQ(client->WaitForMessages(2),
            (std::vector<std::string>{"{\"id\":7,\"result\":\"hi\"}", PingAnswer(8)}));
}

TEST(ServerEndToEnd,
     AnXidRequestIsAnsweredThreeTimesThroughTheSessionsPusherAfterItsHandlerReturned) {
  ScopedHandler ping = RegisterPing();
  // Carries the Pusher and xid from the handler's thread to the test. The handler may run only
  // once, since a second set_value on the same promise throws.
  std::promise<std::pair<boost::shared_ptr<Pusher>, std::int64_t> > handed;
  auto count = boost::make_shared<orvtest::TestHandler>(1);
  count->OnRequestEx([&](const boost::shared_ptr<Pusher>& pusher, std::int64_t xid,
                         const JSONArray&) { handed.set_value(std::make_pair(pusher, xid)); });
  ScopedHandler registered("count", count);
  ServedLoopback served(u"end-to-end");
  auto& client = served.client;

  ASSERT_TRUE(client->Send("{\"method\":\"count\",\"params\":[3],\"xid\":9}"));
  // The ping's answer shows that the "xid" handler has returned.
  ASSERT_EQ(client->RoundTrip(Ping(10)), PingAnswer(10));
  auto future = handed.get_future();
  ASSERT_EQ(future.wait_for(kWaitLimit), std::future_status::ready);
  auto pusherAndXid = future.get();
  EXPECT_EQ(pusherAndXid.second, 9);
  // The handler gets the very Pusher the server keeps for the session, not a separate one for the
  // request.
  EXPECT_EQ(pusherAndXid.first, served.server.GetPusher(served.sessions.Last()));

  // Another thread plays the host and answers late, which shows that the Pusher stays usable
  // outside the handler call. One xid takes several answers, unlike an "id" request.
  std::thread host([&] {
    for (int i = 1; i <= 3; ++i)
      EXPECT_TRUE(pusherAndXid.first->SendResponseExGeneral(9, orvcore::MakeInt(i)));
  });
  // Joining first means that all three sends have been made, in order, before the received
  // messages are compared.
  host.join();

  // The ping's answer comes first because the "xid" handler itself sent nothing; the three results
  // follow only from the host thread.
  EXPECT_EQ(client->WaitForMessages(4),
            (std::vector<std::string>{PingAnswer(10), "{\"result\":1,\"xid\":9}",
                                      "{\"result\":2,\"xid\":9}", "{\"result\":3,\"xid\":9}"}));
}

TEST(ServerEndToEnd, ANotificationReachesItsHandlerWithItsSessionAndIsNotAnswered) {
  ScopedHandler ping = RegisterPing();
  std::mutex mutex;  // guards seen
  std::vector<std::pair<SessionPtr, std::string> > seen;
  auto note = boost::make_shared<orvtest::TestHandler>(1, true);
  note->OnNotification([&](const SessionPtr& session, const JSONArray& params) {
    std::lock_guard<std::mutex> lock(mutex);
    seen.emplace_back(session, boost::any_cast<std::string>(*params[0]));
  });
  ScopedHandler registered("note", note);
  ServedLoopback served(u"end-to-end");
  auto& client = served.client;

  ASSERT_TRUE(client->Send("{\"method\":\"note\",\"params\":[\"hello\"]}"));
  // Once the ping is answered the notification has been handled as well, so the absence of any
  // other message below is final and not just a matter of timing.
  ASSERT_EQ(client->RoundTrip(Ping(1)), PingAnswer(1));

  EXPECT_EQ(client->Received(), std::vector<std::string>{PingAnswer(1)});
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, served.sessions.Last());
  EXPECT_EQ(seen[0].second, "hello");
}

// Little-endian code units, as a UTF-16 peer writes them.
std::vector<unsigned char> Utf16Bytes(const std::u16string& text) {
  std::vector<unsigned char> bytes;
  for (char16_t unit : text) {
    bytes.push_back(static_cast<unsigned char>(unit & 0xFF));
    bytes.push_back(static_cast<unsigned char>(unit >> 8));
  }
  return bytes;
}

TEST(ServerEndToEnd, AUtf16RequestIsDecodedAndAnsweredInUtf8) {
  ScopedHandler echo("echo", RequestHandler(1, [](Responder& responder, const JSONArray& params) {
                       responder.SendGeneralResult(params[0]);
                     }));
  // The capturing transport takes raw bytes and runs the server's handler inside DeliverBytes, so
  // the answers are already recorded when that call returns.
  auto transport = boost::make_shared<CapturingServer>();
  auto session = orvtest::MakeRecordingSession(5);
  RPCServer server(transport, u"utf-16");

  // The sender's terminating NUL is a whole code unit.
  const std::u16string nul(1, u'\0');
  EXPECT_EQ(
      transport->DeliverBytes(
          session, Utf16Bytes(u"{\"id\":1,\"method\":\"echo\",\"params\":[\"\u00e9\"]}" + nul)),
      orvtransport::TransportError_kNone);
  EXPECT_EQ(transport->DeliverBytes(
                session, Utf16Bytes(u"{\"id\":2,\"method\":\"nobody\",\"params\":[]}" + nul)),
            orvtransport::TransportError_kNone);

  const std::vector<std::string> answers = session->SentTexts();
  ASSERT_EQ(answers.size(), 2u);
  // U+00E9 came in as the two bytes E9 00 and leaves as C3 A9, its UTF-8 form, so the text was
  // really converted and not passed through.
  EXPECT_EQ(answers[0], "{\"id\":1,\"result\":\"\xC3\xA9\"}");
  // The error answer carries the request as the server decoded it: UTF-8,
  // ending in the NUL.
  const JSONValue error = orvcore::serialization::GetVariantInObject(
      orvcore::serialization::JSONParse(answers[1]), "error");
  const JSONValue original = orvcore::serialization::GetVariantInObject(error, "originalRequest");
  // A missing member yields a null value, so this check has to come before the dereference below.
  ASSERT_TRUE(original) << answers[1];
  // The NUL is added as a separate character because a std::string built from a literal stops at
  // the first NUL.
  EXPECT_EQ(boost::any_cast<std::string>(*original),
            std::string("{\"id\":2,\"method\":\"nobody\",\"params\":[]}") + '\0');
}

TEST(ServerEndToEnd, TheHostPushesToASessionThroughItsPusher) {
  ServedLoopback served(u"end-to-end");
  auto& client = served.client;

  JSONValue push = orvcore::MakeObject();
  orvcore::serialization::AddToObject(*push, "method", orvcore::MakeString("tick"));
  orvcore::serialization::AddToObject(*push, "params", orvcore::MakeArray());
  // The object built above has no "push" member; the "push":true in the expected text is added on
  // the way out by SendPushNotification.
  EXPECT_TRUE(served.server.GetPusher(served.sessions.Last())->SendPushNotification(push));

  EXPECT_EQ(client->WaitForMessages(1),
            std::vector<std::string>{"{\"method\":\"tick\",\"params\":[],\"push\":true}"});
}

// ---------------------------------------------------------------------------

TEST(ServerRouting, MessagesAreRoutedByThePresenceOfIdAndXidAlone) {
  ScopedHandler ping = RegisterPing();
  std::mutex mutex;  // guards calls
  std::vector<std::string> calls;
  // Handlers run on transport threads while the test thread clears and reads the list, so every
  // access takes the mutex.
  auto record = [&](const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(call);
  };
  // One handler has hooks for both request kinds, so the recorded call tells which route the
  // server chose for the same method name.
  auto request = boost::make_shared<orvtest::TestHandler>(0);
  request->OnRequest([&](Responder& responder, const JSONArray&) {
    record("HandleRequest");
    responder.SendSimpleOK();
  });
  request->OnRequestEx([&](const boost::shared_ptr<Pusher>&, std::int64_t xid, const JSONArray&) {
    record("HandleRequestEx " + std::to_string(xid));
  });
  auto note = boost::make_shared<orvtest::TestHandler>(0, true);
  note->OnNotification([&](const SessionPtr&, const JSONArray&) { record("HandleNotification"); });
  ScopedHandler registeredRequest("req", request);
  ScopedHandler registeredNote("note", note);
  ServedLoopback served(u"routing");
  auto& client = served.client;

  struct Case {
    const char* name;
    const char* message;
    const char* call;
    std::vector<std::string> answers;
  };
  // With both members present "id" wins: the handler is called as a plain request and the answer
  // carries no xid. An id of 0 counts as present, so testing its value instead of its presence
  // would turn that request into a notification. In the last case push, result and error do not
  // affect the routing.
  const Case cases[] = {
      {"id and xid",
       "{\"id\":1,\"method\":\"req\",\"params\":[],\"xid\":2}",
       "HandleRequest",
       {"{\"id\":1,\"result\":{}}"}},
      {"id 0 is present",
       "{\"id\":0,\"method\":\"req\",\"params\":[]}",
       "HandleRequest",
       {"{\"id\":0,\"result\":{}}"}},
      {"xid alone", "{\"method\":\"req\",\"params\":[],\"xid\":2}", "HandleRequestEx 2", {}},
      {"push, result and error",
       "{\"error\":{},\"method\":\"note\",\"params\":[],\"push\":true,\"result\":1}",
       "HandleNotification",
       {}},
  };
  // Each case pings with a new number, so a ping answer from an earlier case cannot pass for this
  // one's.
  int nextPing = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // The lock is held only for this block. Were it still held after sending, the handler would
      // block in record and the ping would stay unanswered.
      std::lock_guard<std::mutex> lock(mutex);
      calls.clear();
    }
    // Received messages pile up over the cases, so each case looks only at what came after this
    // count. The first case brings an answer and a ping answer, so the second starts at 2 and
    // waits for 4; the third then starts at 4 and, with no answer of its own, waits for 5.
    std::size_t before = client->Received().size();
    ASSERT_TRUE(client->Send(c.message));
    ASSERT_TRUE(client->Send(Ping(nextPing)));
    std::vector<std::string> expected = c.answers;
    expected.push_back(PingAnswer(nextPing++));
    std::vector<std::string> received = client->WaitForMessages(before + expected.size());
    EXPECT_EQ(
        std::vector<std::string>(received.begin() + static_cast<long>(before), received.end()),
        expected);
    std::lock_guard<std::mutex> lock(mutex);
    // Comparing the whole list also shows that no second hook ran for the same message.
    EXPECT_EQ(calls, std::vector<std::string>{c.call});
  }
}

// ---------------------------------------------------------------------------

TEST(SessionStartListener, TheListenersAnswerDecidesAndAThrowingListenerRefuses) {
  ScopedHandler ping = RegisterPing();
  LoopbackPair pair;
  RPCServer server(pair.Server(), u"listener");
  // The same listeners behind a transport that shows the start handler's result.
  auto transport = boost::make_shared<CapturingServer>();
  // The two servers get the same listener in turn: this one shows the code returned to the
  // transport, the other what a connected client experiences.
  RPCServer captured(transport, u"listener-results");
  auto session = orvtest::MakeRecordingSession(1);

  struct Case {
    const char* name;
    orvmarshal::SessionStartListener listener;
    bool accepted;
  };
  // A server without a listener accepts. The last case throws an int, which a handler for
  // std::exception alone would let through into the transport.
  const Case cases[] = {
      {"no listener", orvmarshal::SessionStartListener(), true},
      {"accepts", [](const SessionPtr&) { return true; }, true},
      {"refuses", [](const SessionPtr&) { return false; }, false},
      {"throws a std::exception",
       [](const SessionPtr&) -> bool { throw std::runtime_error("listener failed"); }, false},
      {"throws something else", [](const SessionPtr&) -> bool { throw 42; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    captured.SetSessionStartListener(c.listener);
    EXPECT_EQ(transport->Start(session), c.accepted ? orvtransport::TransportError_kNone
                                                    : orvtransport::TransportError_kSessionRefused);
    server.SetSessionStartListener(c.listener);
    // Connect returns a client even when the session is refused; the refusal shows in the session
    // being disconnected already.
    auto client = pair.Connect();
    if (c.accepted) {
      EXPECT_FALSE(client->Session()->IsDisconnected());
      // An accepted session must also be served, not merely stay open.
      EXPECT_EQ(client->RoundTrip(Ping(1)), PingAnswer(1));
    } else {
      EXPECT_TRUE(client->Session()->IsDisconnected());
      EXPECT_TRUE(client->WaitForClose());
    }
  }

  // An empty function removes the listener: sessions are accepted again.
  server.SetSessionStartListener([](const SessionPtr&) { return false; });
  server.SetSessionStartListener(orvmarshal::SessionStartListener());
  EXPECT_FALSE(pair.Connect()->Session()->IsDisconnected());
}

TEST(SessionStartListener, ReplacingTheListenerDoesNotDisturbACallInProgress) {
  LoopbackPair pair;
  RPCServer server(pair.Server(), u"listener");
  // Two signals fix the order: the listener reports that it has been entered, then waits until the
  // test reports that the replacement was made.
  std::promise<void> entered;
  std::promise<void> replaced;
  std::shared_future<void> replacedFuture = replaced.get_future().share();
  std::atomic<bool> sawReplacement{false};
  server.SetSessionStartListener([&](const SessionPtr&) {
    entered.set_value();
    // If SetSessionStartListener waited for the running listener, the signal could not come before
    // the time limit and this would store false. The limit also lets the test end in that case
    // instead of hanging.
    sawReplacement = replacedFuture.wait_for(kWaitLimit) == std::future_status::ready;
    return true;
  });

  boost::shared_ptr<RawClient> first;
  // Connecting happens on a second thread so that this one is free to replace the listener while
  // the first call is still waiting.
  std::thread connecting([&] { first = pair.Connect(); });
  ASSERT_EQ(entered.get_future().wait_for(kWaitLimit), std::future_status::ready);
  // The first listener is running on a transport thread; replacing it must
  // neither wait for it nor change its answer.
  server.SetSessionStartListener([](const SessionPtr&) { return false; });
  replaced.set_value();
  // The join also makes it valid to read first here, which the other thread assigned.
  connecting.join();

  EXPECT_TRUE(sawReplacement);
  // The session that was starting keeps the old listener's yes, while the next one below gets the
  // replacement's no.
  EXPECT_FALSE(first->Session()->IsDisconnected());
  EXPECT_TRUE(pair.Connect()->Session()->IsDisconnected());
}

// Runs a function when destroyed: stands for a host object a listener owns.
struct RunOnDestroy {
  std::function<void()> mRun;
  ~RunOnDestroy() {
    if (mRun)
      mRun();
  }
};

// The replaced listener is destroyed after the server's state lock is
// released, so what it owned may call the server from its destructor.
TEST(SessionStartListener, AReplacedListenerIsDestroyedWithNoLockOfTheServerHeld) {
  std::atomic<bool> reachedServer{false};
  RPCServer server(boost::make_shared<CapturingServer>(), u"listener");
  // Kept outside the lambda because the destructor of a std::async future waits for its task. As a
  // local of mRun it would wait without limit while the listener is being destroyed, and a lock
  // still held there would become a deadlock. Declared after server, it is destroyed before it.
  std::future<void> call;  // waited for before the server goes
  auto owned = std::make_shared<RunOnDestroy>();
  owned->mRun = [&] {
    // From another thread, so that a lock still held shows as a wait, not a deadlock.
    call = std::async(std::launch::async,
                      [&] { server.SetSessionStartListener(orvmarshal::SessionStartListener()); });
    reachedServer = call.wait_for(kWaitLimit) == std::future_status::ready;
  };
  server.SetSessionStartListener([owned](const SessionPtr&) { return true; });
  owned.reset();  // the listener holds the last reference
  // Replacing the listener drops the last reference to the RunOnDestroy object, so mRun runs
  // during this call and reachedServer is set by the time it returns.
  server.SetSessionStartListener([](const SessionPtr&) { return false; });
  EXPECT_TRUE(reachedServer);
}

TEST(SessionStartListener, RefusedSessionsCountInTheStopRecord) {
  orvtest::TraceCapture trace("RPCLogger", 20);
  std::int64_t outerID = 0;
  {
    // The inner scope ends the server before the trace is examined, since the stop record is
    // written only on destruction.
    LoopbackPair pair;
    RPCServer server(pair.Server(), u"counted");
    outerID = server.GetID();
    // Atomic because the listener reads it on a transport thread. Changing it between the two
    // connections gives one refused and one accepted session from the same listener, hence the
    // sesscount=2 expected below.
    std::atomic<bool> accept{false};
    server.SetSessionStartListener([&](const SessionPtr&) { return accept.load(); });
    auto refused = pair.Connect();
    accept = true;
    auto accepted = pair.Connect();
    EXPECT_TRUE(refused->Session()->IsDisconnected());
    EXPECT_FALSE(accepted->Session()->IsDisconnected());
  }

  EXPECT_EQ(trace.Matching("server-stop: ").size(), 1u);
  EXPECT_EQ(trace.Matching(" entity: counted sesscount=2\r\n").size(), 1u);
  // The records carry the inner object's address, not GetID's.
  std::string startID = TracedServerID(trace, "server-start", "counted");
  EXPECT_FALSE(startID.empty());
  EXPECT_EQ(startID, TracedServerID(trace, "server-stop", "counted"));
  EXPECT_NE(startID, std::to_string(outerID));
}

// ---------------------------------------------------------------------------

TEST(ServerPushers, AnOpenSessionKeepsOnePusherAndItsCloseDropsIt) {
  ServedLoopback served(u"pushers");
  RPCServer& server = served.server;
  SessionPtr session = served.sessions.Last();
  ASSERT_TRUE(session);

  boost::shared_ptr<Pusher> first = server.GetPusher(session);
  ASSERT_TRUE(first);
  EXPECT_EQ(first, server.GetPusher(session));
  EXPECT_EQ(first->GetSession(), session);

  served.client->Disconnect();
  // The client's disconnect reaches the server at some later moment, so the comparison is
  // repeated. Holding on to first matters: its memory cannot be reused for the new Pusher, so
  // different pointers do mean different objects.
  EXPECT_TRUE(Eventually([&] { return server.GetPusher(session) != first; }));
  // A Pusher made after the close is cached like any other.
  EXPECT_EQ(server.GetPusher(session), server.GetPusher(session));
  // A null session gives a null Pusher.
  EXPECT_FALSE(server.GetPusher(SessionPtr()));
}

TEST(ServerPushers, AServerWithoutTransportServerStillKeepsPushersAndRecordsAnEmptySpec) {
  orvtest::TraceCapture trace("RPCLogger", 20);
  {
    // With no transport there is nothing to register with and no session start is ever reported.
    // The session used here is known to the server only through GetPusher, so the stop record
    // still counts 0.
    RPCServer server(orvtransport::ServerPtr(), u"bare");
    auto session = orvtest::MakeRecordingSession(3);
    EXPECT_EQ(server.GetPusher(session), server.GetPusher(session));
  }
  EXPECT_EQ(trace.Matching(" entity: bare spec=\r\n").size(), 1u);
  EXPECT_EQ(trace.Matching(" entity: bare sesscount=0\r\n").size(), 1u);
}

// ---------------------------------------------------------------------------

TEST(ServerStates, TheHandlersServeWhileLiveDropWhileDeadAndAnswerOneWhenGone) {
  ScopedHandler ping = RegisterPing();
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> releaseFuture = release.get_future().share();
  ScopedHandler block("block", RequestHandler(0, [&](Responder& responder, const JSONArray&) {
                        entered.set_value();
                        // The wait is bounded, so the handler thread finishes even if the release
                        // never comes.
                        releaseFuture.wait_for(kWaitLimit);
                        responder.SendSimpleOK();
                      }));
  auto transport = boost::make_shared<CapturingServer>();
  auto session = orvtest::MakeRecordingSession(5);
  auto server = std::make_unique<RPCServer>(transport, u"states");
  std::atomic<int> listenerCalls{0};
  server->SetSessionStartListener([&](const SessionPtr&) {
    ++listenerCalls;
    return true;
  });

  // Live.
  EXPECT_EQ(transport->Start(session), orvtransport::TransportError_kNone);
  EXPECT_EQ(transport->Deliver(session, Ping(1)), orvtransport::TransportError_kNone);
  EXPECT_EQ(listenerCalls, 1);

  // A request in flight keeps the inner object alive through ~RPCServer.
  TransportError blockResult = orvtransport::TransportError_kSendFailed;
  std::thread inFlight([&] {
    blockResult = transport->Deliver(session, "{\"id\":2,\"method\":\"block\",\"params\":[]}");
  });
  // Waiting until the handler has been entered makes sure the request is in flight when the server
  // is destroyed; otherwise the dead state might never occur.
  ASSERT_EQ(entered.get_future().wait_for(kWaitLimit), std::future_status::ready);
  // The destructor returns although the "block" handler is still waiting, so it does not wait for
  // requests in progress.
  server.reset();
  // All three handlers are unregistered once each, in the order they were registered.
  EXPECT_EQ(transport->mUnregistered, transport->mRegistered);

  // Dead: messages are dropped, sessions refused without asking the listener.
  EXPECT_EQ(transport->Deliver(session, Ping(3)), orvtransport::TransportError_kNone);
  EXPECT_EQ(transport->Start(session), orvtransport::TransportError_kSessionRefused);
  EXPECT_EQ(transport->Close(session), orvtransport::TransportError_kNone);
  EXPECT_EQ(listenerCalls, 1);

  release.set_value();
  // When the blocked call returns, the last hold on the inner object is released, so from here on
  // the handlers find no receiver.
  inFlight.join();
  EXPECT_EQ(blockResult, orvtransport::TransportError_kNone);

  // Gone.
  EXPECT_EQ(transport->Deliver(session, Ping(4)), orvtransport::TransportError_kNoReceiver);
  EXPECT_EQ(transport->Start(session), orvtransport::TransportError_kNoReceiver);
  EXPECT_EQ(transport->Close(session), orvtransport::TransportError_kNoReceiver);

  // Request 2 is answered although the server was destroyed while it ran. Pings 3 and 4 are
  // missing: the first was dropped in the dead state, the second found no receiver.
  EXPECT_EQ(session->SentTexts(),
            (std::vector<std::string>{PingAnswer(1), "{\"id\":2,\"result\":{}}"}));
}

// ~RPCServer marks the server dead only after unregistering its handlers: a
// session or message the transport reports meanwhile is served as usual.
TEST(ServerStates, WhatArrivesWhileTheDestructorUnregistersIsStillServed) {
  ScopedHandler ping = RegisterPing();
  auto transport = boost::make_shared<CapturingServer>();
  auto session = orvtest::MakeRecordingSession(5);
  auto server = std::make_unique<RPCServer>(transport, u"unregistering");
  int nextPing = 1;
  std::vector<TransportError> results;
  // Runs inside each UnregisterHandler call, so a session start and a ping arrive at three points
  // within the destructor.
  transport->mOnUnregister = [&] {
    results.push_back(transport->Start(session));
    results.push_back(transport->Deliver(session, Ping(nextPing++)));
  };
  server.reset();
  // The hook must not stay set: it refers to locals of this test, and the transport may outlive
  // them.
  transport->mOnUnregister = nullptr;

  // Three unregistrations with a start and a message each give six results, all of them successes.
  EXPECT_EQ(results, std::vector<TransportError>(6, orvtransport::TransportError_kNone));
  EXPECT_EQ(session->SentTexts(),
            (std::vector<std::string>{PingAnswer(1), PingAnswer(2), PingAnswer(3)}));
  // No request was in flight this time, so the inner object went with the server and the dead
  // state is skipped.
  EXPECT_EQ(transport->Deliver(session, Ping(4)), orvtransport::TransportError_kNoReceiver);
}

// ---------------------------------------------------------------------------

std::string NestedArrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

TEST(ServerMalformedInput, AMalformedMessageIsDroppedTracedAndAnsweredUnrecognized) {
  orvtest::TraceCapture trace("orvmarshal", 5);
  ScopedHandler echo("echo", RequestHandler(1, [](Responder& responder, const JSONArray& params) {
                       responder.SendGeneralResult(params[0]);
                     }));
  auto transport = boost::make_shared<CapturingServer>();
  auto session = orvtest::MakeRecordingSession(5);
  RPCServer server(transport, u"malformed");
  const std::string dropped = "<orvmarshal> <5> OnRequestReceived: dropped malformed message: ";

  struct Case {
    const char* name;
    std::string message;
    TransportError result;
  };
  // Where the text is JSON with a wrong member, the rest is in order: "id a string" names a
  // registered method with the right number of parameters, so only the id can be the reason. The
  // last case is the contrast: a method nobody handles is not malformed, and without an id nobody
  // is told.
  const Case cases[] = {
      {"not JSON", "garbage", orvtransport::TransportError_kUnrecognizedMessage},
      {"empty text", "", orvtransport::TransportError_kUnrecognizedMessage},
      {"params an object", "{\"id\":2,\"method\":\"echo\",\"params\":{}}",
       orvtransport::TransportError_kUnrecognizedMessage},
      {"id a string", "{\"id\":\"x\",\"method\":\"echo\",\"params\":[1]}",
       orvtransport::TransportError_kUnrecognizedMessage},
      {"method a number", "{\"method\":5,\"params\":[]}",
       orvtransport::TransportError_kUnrecognizedMessage},
      {"100000 nested arrays", NestedArrays(100000),
       orvtransport::TransportError_kUnrecognizedMessage},
      {"well-formed notification nobody handles", "{\"method\":\"nobody\",\"params\":[]}",
       orvtransport::TransportError_kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture keeps lines from earlier cases, so the check is on growth: one line more for a
    // malformed message, none for a well-formed one.
    std::size_t tracedBefore = trace.Matching(dropped).size();
    EXPECT_EQ(transport->Deliver(session, c.message), c.result);
    bool malformed = c.result == orvtransport::TransportError_kUnrecognizedMessage;
    EXPECT_EQ(trace.Matching(dropped).size(), tracedBefore + (malformed ? 1 : 0));
  }
  EXPECT_TRUE(session->Sent().empty());
  // The same session is served normally afterwards, so bad messages leave no state behind that
  // affects later ones.
  EXPECT_EQ(transport->Deliver(session, "{\"id\":9,\"method\":\"echo\",\"params\":[true]}"),
            orvtransport::TransportError_kNone);
  EXPECT_EQ(session->SentTexts(), std::vector<std::string>{"{\"id\":9,\"result\":true}"});
}

TEST(ServerMalformedInput, MalformedMessagesChangeNothingForTheRequestsAroundThem) {
  ScopedHandler ping = RegisterPing();
  ServedLoopback served(u"malformed");
  auto& client = served.client;
  // A second session shows that the malformed messages of one client do not disturb another.
  auto other = served.pair.Connect();

  ASSERT_TRUE(client->Send(Ping(1)));
  // Each of the four malformed messages is followed by a ping from the other client, which is why
  // that client expects four equal answers below.
  for (const std::string& message :
       {std::string("garbage"), std::string("{\"id\":2,\"method\":\"ping\",\"params\":{}}"),
        std::string("{\"id\":\"3\",\"method\":\"ping\",\"params\":[]}"), NestedArrays(100000)}) {
    ASSERT_TRUE(client->Send(message));
    ASSERT_TRUE(other->Send(Ping(50)));
  }
  ASSERT_TRUE(client->Send(Ping(4)));

  // Ping 4 was sent last, so its answer coming directly after that of ping 1 shows that none of
  // the messages between them was answered.
  EXPECT_EQ(client->WaitForMessages(2), (std::vector<std::string>{PingAnswer(1), PingAnswer(4)}));
  EXPECT_EQ(other->WaitForMessages(4), std::vector<std::string>(4, PingAnswer(50)));
  EXPECT_FALSE(client->Session()->IsDisconnected());
}

// ---------------------------------------------------------------------------

TEST(ServerTeardown, DestroyingTheServerWhileEightSessionsSendIsSafe) {
  constexpr int kSessions = 8;
  // Bounds each sender, so the threads end even if stop is never set.
  constexpr int kMaxPerSession = 20000;
  std::atomic<bool> destroyed{false};
  std::atomic<bool> shutDown{false};
  std::atomic<int> calls{0};
  std::atomic<int> callsAfterDestructor{0};
  std::atomic<int> callsAfterShutdown{0};
  ScopedHandler work("work", RequestHandler(0, [&](Responder& responder, const JSONArray&) {
                       // Counted before the answer is sent, so the number of answers can never run
                       // ahead of calls; the last check of this test depends on that.
                       ++calls;
                       if (destroyed)
                         ++callsAfterDestructor;
                       if (shutDown)
                         ++callsAfterShutdown;
                       responder.SendSimpleOK();
                     }));
  LoopbackPair pair;
  auto server = std::make_unique<RPCServer>(pair.Server(), u"teardown");
  std::vector<boost::shared_ptr<RawClient> > clients;
  for (int i = 0; i < kSessions; ++i)
    clients.push_back(pair.Connect());

  std::atomic<bool> stop{false};
  // Each sender writes only its own element, and the test reads them after joining, so no lock is
  // needed.
  std::vector<int> sent(kSessions, 0);
  std::vector<std::thread> senders;
  for (int i = 0; i < kSessions; ++i) {
    // i is captured by value because the loop variable changes, and then goes away, while the
    // thread is running.
    senders.emplace_back([&, i] {
      for (int id = 1; id <= kMaxPerSession && !stop; ++id) {
        if (!clients[i]->Send("{\"id\":" + std::to_string(id) +
                              ",\"method\":\"work\",\"params\":[]}"))
          break;
        sent[i] = id;
      }
    });
  }
  // Waits for real traffic, so that the destructor runs in the middle of it and not before the
  // first message.
  EXPECT_TRUE(Eventually([&] { return calls >= 200; }));
  server.reset();
  // Set only once the destructor has returned, so a call counted under this flag began after that
  // point. The senders are stopped later still, to keep messages arriving during the destruction.
  destroyed = true;
  stop = true;
  for (std::thread& sender : senders)
    sender.join();
  pair.Shutdown();
  // Set after Shutdown has returned, so the zero expected below means that no handler call starts
  // once the transport is shut down.
  shutDown = true;

  // Each session has at most one message in a handler at a time, so at most
  // one call per session can begin after the destructor has returned.
  EXPECT_LE(callsAfterDestructor, kSessions);
  EXPECT_EQ(callsAfterShutdown, 0);
  // Every answer belongs to a request that was sent, and none came twice.
  std::size_t answers = 0;
  for (int i = 0; i < kSessions; ++i) {
    std::set<std::int64_t> answered;
    for (const std::string& text : clients[i]->Received()) {
      JSONValue answer = orvcore::serialization::JSONParse(text);
      JSONValue id = orvcore::serialization::GetVariantInObject(answer, "id");
      ASSERT_TRUE(id) << text;
      std::int64_t value = boost::any_cast<std::int64_t>(*id);
      EXPECT_TRUE(answered.insert(value).second) << "answered twice: " << value;
      EXPECT_GE(value, 1);
      // Identifiers run upwards from 1 and sent holds the last one this client sent, so an answer
      // that strayed in from a busier session could exceed it.
      EXPECT_LE(value, sent[i]);
    }
    answers += answered.size();
  }
  // An upper bound and not an equality: a call made during the teardown may have its answer lost.
  EXPECT_LE(answers, static_cast<std::size_t>(calls.load()));
}

// ---------------------------------------------------------------------------

// The header lines of the records in a traffic-log file, each without its
// "[pid:tid] date time " prefix; message texts and blank lines are skipped.
std::vector<std::string> RecordHeaders(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::vector<std::string> headers;
  std::string line;
  while (std::getline(file, line)) {
    if (line.empty() || line[0] != '[')
      continue;
    // Three spaces end the prefix: after "]", the date and the time.
    std::size_t at = line.find("] ");
    // Starting two characters on skips the space just found, or the "] " in the first round. The
    // npos test has to stay, because at + 2 would wrap around and search from the start again.
    for (int field = 0; field < 2 && at != std::string::npos; ++field)
      at = line.find(' ', at + 2);
    headers.push_back(at == std::string::npos ? line : line.substr(at + 1));
  }
  return headers;
}

TEST(ServerTrafficLog, RecordsEverySessionEventAndMessageUnderTheInnerObjectsID) {
  // The entry has to be set before LoadSettings reads it. If the settings were read earlier in
  // this process the new value has no effect, and the test is skipped.
  orvcore::debug::DebugDatabase::Instance().SetEntry("OrvMarshalRPCLogging", "true");
  orvmarshal::detail::LoadSettings();
  if (!orvmarshal::detail::LoggingEnabled())
    GTEST_SKIP() << "the log settings were read earlier in this process";
  // Random digits in the server's name give the log file a name of its own, so records left by
  // another run are not read as this one's.
  const std::string digits = std::to_string(std::random_device()());
  const std::u16string name = u"server-log-" + std::u16string(digits.begin(), digits.end());
  orvcore::config::SetApplicationName(u"RPCServerTest");
  const std::string path =
      orvcore::filesupport::File(orvcore::filesupport::Dir::TempDir(),
                                 u"brennic.rpc.RPCServerTest." + name + u".log")
          .FullPathMultiByte();

  ScopedHandler ping = RegisterPing();  // answers "id" and "xid" requests
  auto transport = boost::make_shared<CapturingServer>();
  auto refused = orvtest::MakeRecordingSession(41, "peer:41");
  auto session = orvtest::MakeRecordingSession(42, "peer:42");
  std::int64_t outerID = 0;
  {
    RPCServer server(transport, name);
    outerID = server.GetID();
    // The listener turns away one session by identity, which gives one refused and one accepted
    // start in the same log.
    server.SetSessionStartListener([&](const SessionPtr& starting) { return starting != refused; });
    EXPECT_EQ(transport->Start(refused), orvtransport::TransportError_kSessionRefused);
    EXPECT_EQ(transport->Start(session), orvtransport::TransportError_kNone);
    transport->Deliver(session, Ping(5));
    transport->Deliver(session, "{\"method\":\"ping\",\"params\":[],\"xid\":6}");
    transport->Deliver(session, "{\"method\":\"nobody\",\"params\":[]}");
    server.GetPusher(session)->SendPushNotification(orvcore::MakeObject());
    transport->Close(session);
  }
  // Read only after the scope above has destroyed the server, because the "server-stop" record
  // comes from its destructor.
  const std::vector<std::string> headers = RecordHeaders(path);
  // Removed before the assertions, so that a failed one leaves no file behind.
  std::remove(path.c_str());

  ASSERT_FALSE(headers.empty()) << path;
  const std::string head = "server-start: ";
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  ASSERT_EQ(headers[0].rfind(head, 0), 0u) << headers[0];
  // Takes the identifier between the label and the next space; every record expected below must
  // carry the same one.
  const std::string inner =
      headers[0].substr(head.size(), headers[0].find(' ', head.size()) - head.size());
  char outerHex[32];
  // Put into hexadecimal so that the two identifiers are compared in the same notation.
  std::snprintf(outerHex, sizeof outerHex, "%llx", static_cast<unsigned long long>(outerID));
  EXPECT_NE(inner, outerHex);
  // An "id" and an "xid" both appear as msgid, while notifications and pushes show 0. The refused
  // session has a start record but no stop record, and still counts in sesscount=2.
  EXPECT_EQ(headers, (std::vector<std::string>{
                         "server-start: " + inner + " spec=\"capture:spec\"",
                         "server-sess-start: " + inner + " sessid=41, spec=\"peer:41\"",
                         "server-sess-start: " + inner + " sessid=42, spec=\"peer:42\"",
                         "request: " + inner + " sessid=42 msgid=5",
                         "response: " + inner + " sessid=42 msgid=5",
                         "request: " + inner + " sessid=42 msgid=6",
                         "response: " + inner + " sessid=42 msgid=6",
                         "notification: " + inner + " sessid=42 msgid=0",
                         "push: " + inner + " sessid=42 msgid=0",
                         "server-sess-stop: " + inner + " sessid=42, spec=\"peer:42\"",
                         "server-stop: " + inner + " sesscount=2",
                     }));
}

}  // namespace
