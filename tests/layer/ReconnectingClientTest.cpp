// The reconnecting client over real Unix and TCP sockets and a server that is
// stopped and started again: state events, fail-fast and wait-for-ready with
// deadlines, a request lost in flight never sent again, waiting requests
// sent once ready, resumable and other streams across a restart, the capped
// backoff, closing, and a randomized run of calls, cancels, restarts and
// client teardown from several threads.
#include "orvmarshal/ReconnectingClient.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "layer/detail/Backoff.h"
#include "orvmarshal/Call.h"
#include "orvmarshal/Stream.h"
#include "orvmarshal/ErrorCodes.h"
#include "orvmarshal/JSONBuild.h"
#include "orvmarshal/MessageRegistrar.h"
#include "orvcore/Unicode.h"
#include "support/Handlers.h"
#include "support/LoopbackPair.h"
#include "support/Registrations.h"
#include "support/RestartableServer.h"
#include "support/SocketPlumbing.h"
#include "transport/TlsTestCertificates.h"

namespace {

using namespace std::chrono_literals;
using orvmarshal::ConnectionEvent;
using orvmarshal::ConnectionState;
using orvmarshal::ReconnectingClient;
using orvmarshal::ReconnectSettings;
using orvmarshal::SendOptions;
typedef std::chrono::steady_clock Clock;

orvcore::JSONValue Request(const char* method, const std::string& token) {
  return orvmarshal::Object{{"method", orvmarshal::Value(std::string(method))},
                            {"params", orvmarshal::Array{orvmarshal::Value(token)}}}
      .Get();
}

std::string Narrow(const std::u16string& text) {
  return std::string(text.begin(), text.end());  // the library's own texts are ASCII
}

// How one request ended: "ok:<result>" or "e<code>:<message>"; each request
// must end once.
class Outcomes {
 public:
  orvmarshal::ResultCallback OnResult(const std::string& key) {
    return [this, key](const orvcore::JSONValue& result, std::int64_t) {
      Add(key, "ok:" + orvmarshal::As<std::string>(result));
    };
  }
  orvmarshal::ErrorCallback OnError(const std::string& key) {
    return [this, key](std::int32_t code, const std::u16string& text, std::int64_t) {
      Add(key, "e" + std::to_string(code) + ":" + Narrow(text));
    };
  }
  std::string WaitFor(const std::string& key) {
    std::unique_lock<std::mutex> lock(mMutex);  // guards mEnded
    mChanged.wait_for(lock, sockettest::kPatience, [&] { return mEnded.count(key) != 0; });
    auto found = mEnded.find(key);
    return found == mEnded.end() ? std::string("(no end)") : found->second.front();
  }
  std::string Get(const std::string& key) {
    std::lock_guard<std::mutex> lock(mMutex);  // guards mEnded
    auto found = mEnded.find(key);
    return found == mEnded.end() ? std::string() : found->second.front();
  }
  bool WaitForCount(std::size_t count) {
    std::unique_lock<std::mutex> lock(mMutex);  // guards mEnded
    return mChanged.wait_for(lock, sockettest::kPatience, [&] { return mEnded.size() >= count; });
  }
  // Keys that ended more than once.
  int EndedTwice() {
    std::lock_guard<std::mutex> lock(mMutex);  // guards mEnded
    int twice = 0;
    for (const auto& entry : mEnded)
      twice += entry.second.size() > 1 ? 1 : 0;
    return twice;
  }
  std::map<std::string, std::vector<std::string> > All() {
    std::lock_guard<std::mutex> lock(mMutex);  // guards mEnded
    return mEnded;
  }

 private:
  void Add(const std::string& key, const std::string& outcome) {
    std::lock_guard<std::mutex> lock(mMutex);  // guards mEnded
    mEnded[key].push_back(outcome);
    mChanged.notify_all();
  }
  std::mutex mMutex;  // guards mEnded
  std::condition_variable mChanged;
  std::map<std::string, std::vector<std::string> > mEnded;
};

// The state events, as "state" or "lost(reason)".
class EventLog {
 public:
  orvmarshal::ConnectionListener Listener() {
    return [this](const ConnectionEvent& event) {
      std::lock_guard<std::mutex> lock(mMutex);  // guards mEvents
      mEvents.push_back(event);
      mChanged.notify_all();
    };
  }
  std::vector<ConnectionEvent> Get() {
    std::lock_guard<std::mutex> lock(mMutex);  // guards mEvents
    return mEvents;
  }
  int Count(ConnectionState state) {
    std::lock_guard<std::mutex> lock(mMutex);  // guards mEvents
    int seen = 0;
    for (const ConnectionEvent& event : mEvents)
      seen += event.mState == state ? 1 : 0;
    return seen;
  }
  // Waits for the count-th event of state.
  bool WaitFor(ConnectionState state, int count = 1) {
    std::unique_lock<std::mutex> lock(mMutex);  // guards mEvents
    return mChanged.wait_for(lock, sockettest::kPatience, [&] {
      int seen = 0;
      for (const ConnectionEvent& event : mEvents)
        seen += event.mState == state ? 1 : 0;
      return seen >= count;
    });
  }

 private:
  std::mutex mMutex;  // guards mEvents
  std::condition_variable mChanged;
  std::vector<ConnectionEvent> mEvents;
};

// A server of "echo" (answers its token, journals it), "note" (a
// notification, journaled), "hold" (journals and never answers) and "ticks" (an "xid" request answered once with its token
// on arrival), stopped and started by the tests.
class ReconnectingClientTest : public ::testing::TestWithParam<std::string>,
                               protected orvtest::Registrations {
 protected:
  ReconnectingClientTest() {
    auto echo = boost::make_shared<orvtest::TestHandler>(1);
    echo->OnRequest([this](orvmarshal::Responder& responder, const orvcore::JSONArray& params) {
      const std::string token = orvmarshal::As<std::string>(params[0]);
      mReceived.Add(token);
      responder.SendGeneralResult(orvcore::MakeString(token));
    });
    auto hold = boost::make_shared<orvtest::TestHandler>(1);
    hold->OnRequest([this](orvmarshal::Responder&, const orvcore::JSONArray& params) {
      mReceived.Add(orvmarshal::As<std::string>(params[0]));
    });
    auto ticks = boost::make_shared<orvtest::TestHandler>(1);
    ticks->OnRequestEx([this](const boost::shared_ptr<orvmarshal::Pusher>& pusher,
                              std::int64_t xid, const orvcore::JSONArray& params) {
      const std::string token = orvmarshal::As<std::string>(params[0]);
      mReceived.Add(token);
      pusher->SendResponseExGeneral(xid, orvcore::MakeString(token));
    });
    auto note = boost::make_shared<orvtest::TestHandler>(1, true);
    note->OnNotification([this](const orvtransport::SessionPtr&, const orvcore::JSONArray& params) {
      mReceived.Add(orvmarshal::As<std::string>(params[0]));
    });
    Register("note", note);
    Register("echo", echo);
    Register("hold", hold);
    Register("ticks", ticks);
  }
  ~ReconnectingClientTest() override {
    mServer.Stop();
    UnregisterAll();
  }

  // The spec to listen on (and, once started, to connect to).
  std::string ListenSpec() const {
    if (GetParam() == "unix")
      return "unix:" + mScratch.Path() + "/server.sock";
    return GetParam() == "tls" ? "tls:127.0.0.1:0" : "tcp:127.0.0.1:0";
  }
  // Over TLS both ends get certificates made for the test.
  static const TlsTestCertificates* Certificates() {
    if (GetParam() != "tls")
      return nullptr;
    static TlsTestCertificates certificates;  // made once per test program
    return &certificates;
  }
  static orvtransport::SocketSettings ServerSettings() {
    orvtransport::SocketSettings settings;
    if (const TlsTestCertificates* certificates = Certificates())
      settings.tls = certificates->Server();
    return settings;
  }
  void StartServer() { mServer.Start(ListenSpec()); }
  // Starts the server once to learn its spec (a TCP port), then stops it.
  std::string ReserveSpec() {
    StartServer();
    const std::string spec = mServer.Spec();
    mServer.Stop();
    return spec;
  }
  ReconnectSettings Settings() {
    ReconnectSettings settings;
    settings.initialBackoff = 5ms;
    settings.maxBackoff = 50ms;
    settings.listener = mEvents.Listener();
    if (const TlsTestCertificates* certificates = Certificates())
      settings.socketSettings.tls = certificates->Client();
    return settings;
  }
  // Down for a second after each failed attempt: a request made while an
  // attempt is under way would wait for its outcome instead of failing.
  ReconnectSettings DownSettings() {
    ReconnectSettings settings = Settings();
    settings.initialBackoff = settings.maxBackoff = std::chrono::seconds(1);
    settings.jitter = 0;
    return settings;
  }

  sockettest::ScratchDir mScratch;
  orvtest::RestartableServer mServer{ServerSettings()};
  orvtest::TokenJournal mReceived;
  Outcomes mOutcomes;
  EventLog mEvents;
};

INSTANTIATE_TEST_SUITE_P(Sockets, ReconnectingClientTest,
                         ::testing::Values("unix", "tcp", "tls"));

TEST_P(ReconnectingClientTest, ConnectsAtFirstUseAndReportsEachTransitionOnceInOrder) {
  StartServer();
  const std::string spec = mServer.Spec();
  {
    ReconnectingClient client(spec, Settings());
    EXPECT_EQ(orvmarshal::ConnectionState_kIdle, client.GetState());
    EXPECT_TRUE(mEvents.Get().empty());  // lazy: nothing tried before the first use

    ASSERT_NE(0, client.SendRequest(Request("echo", "a"), mOutcomes.OnResult("a"),
                                    mOutcomes.OnError("a")));
    EXPECT_EQ("ok:a", mOutcomes.WaitFor("a"));

    mServer.Stop();
    ASSERT_TRUE(mEvents.WaitFor(orvmarshal::ConnectionState_kLost));
    StartServer();
    ASSERT_TRUE(client.WaitUntilReady(Clock::now() + sockettest::kPatience));
    ASSERT_NE(0, client.SendRequest(Request("echo", "b"), mOutcomes.OnResult("b"),
                                    mOutcomes.OnError("b")));
    EXPECT_EQ("ok:b", mOutcomes.WaitFor("b"));
  }
  // Destroyed: "closed" was delivered before the destructor returned, last.
  const std::vector<ConnectionEvent> events = mEvents.Get();
  ASSERT_GE(events.size(), 6u);
  EXPECT_EQ(orvmarshal::ConnectionState_kConnecting, events[0].mState);
  EXPECT_EQ(1u, events[0].mAttempt);
  EXPECT_EQ(orvmarshal::ConnectionState_kReady, events[1].mState);
  EXPECT_EQ(orvmarshal::ConnectionState_kLost, events[2].mState);
  EXPECT_EQ("connection closed", events[2].mReason);
  EXPECT_EQ(orvmarshal::ConnectionState_kClosed, events.back().mState);
  // Between: connecting/lost pairs of the failed attempts, then one ready.
  int readies = 0;
  for (std::size_t i = 3; i + 1 < events.size(); ++i) {
    const ConnectionEvent& event = events[i];
    const ConnectionState expected = (i - 3) % 2 == 0 ? orvmarshal::ConnectionState_kConnecting
                                                      : orvmarshal::ConnectionState_kLost;
    if (event.mState == orvmarshal::ConnectionState_kReady) {
      ++readies;
      EXPECT_EQ(orvmarshal::ConnectionState_kConnecting, events[i - 1].mState);
      EXPECT_EQ(events.size() - 2, i) << "ready is the last but one";
      continue;
    }
    EXPECT_EQ(expected, event.mState) << "event " << i;
    if (event.mState == orvmarshal::ConnectionState_kLost)
      EXPECT_FALSE(event.mReason.empty());
    else
      EXPECT_EQ((i - 3) / 2 + 1, event.mAttempt);
  }
  EXPECT_EQ(1, readies);
}

TEST_P(ReconnectingClientTest, WhileDownRequestsFailAtOnceOrWaitUntilTheirDeadline) {
  const std::string spec = ReserveSpec();  // nothing listens there now
  ReconnectingClient client(spec, DownSettings());
  client.Connect();
  ASSERT_TRUE(mEvents.WaitFor(orvmarshal::ConnectionState_kLost));

  // Not waiting: failed on this thread before the send returns, with why.
  EXPECT_EQ(0, client.SendRequest(Request("echo", "fast"), mOutcomes.OnResult("fast"),
                                  mOutcomes.OnError("fast")));
  const std::string fast = mOutcomes.Get("fast");
  EXPECT_EQ(0u, fast.find("e-10001:not connected: ")) << fast;

  // Waiting with a deadline that passes: fails then, and is never sent.
  SendOptions wait;
  wait.waitUntil = Clock::now() + 100ms;
  EXPECT_NE(0, client.SendRequest(Request("echo", "late"), mOutcomes.OnResult("late"),
                                  mOutcomes.OnError("late"), 0, wait));
  const std::string late = mOutcomes.WaitFor("late");
  EXPECT_EQ(0u, late.find("e-10001:not ready within the wait: ")) << late;
  EXPECT_GE(Clock::now(), wait.waitUntil);

  // A notification that does not wait is dropped, and says so.
  EXPECT_FALSE(client.SendNotification(Request("note", "note")));

  StartServer();
  ASSERT_TRUE(client.WaitUntilReady(Clock::now() + sockettest::kPatience));
  ASSERT_NE(0, client.SendRequest(Request("echo", "after"), mOutcomes.OnResult("after"),
                                  mOutcomes.OnError("after")));
  EXPECT_EQ("ok:after", mOutcomes.WaitFor("after"));
  EXPECT_EQ(0, mReceived.Count("fast"));
  EXPECT_EQ(0, mReceived.Count("late"));
  EXPECT_EQ(0, mReceived.Count("note"));
  EXPECT_EQ(0, mOutcomes.EndedTwice());
}

TEST_P(ReconnectingClientTest, WaitingRequestsGoOutOnceTheServerIsReadyEachOnce) {
  const std::string spec = ReserveSpec();
  ReconnectingClient client(spec, Settings());
  SendOptions wait;
  wait.waitUntil = Clock::now() + sockettest::kPatience;
  const int kCount = 20;
  for (int i = 0; i < kCount; ++i) {
    const std::string key = "w" + std::to_string(i);
    EXPECT_NE(0, client.SendRequest(Request("echo", key), mOutcomes.OnResult(key),
                                    mOutcomes.OnError(key), 0, wait));
  }
  ASSERT_TRUE(mEvents.WaitFor(orvmarshal::ConnectionState_kLost));
  StartServer();
  ASSERT_TRUE(mOutcomes.WaitForCount(kCount));
  for (int i = 0; i < kCount; ++i) {
    const std::string key = "w" + std::to_string(i);
    EXPECT_EQ("ok:" + key, mOutcomes.Get(key));
    EXPECT_EQ(1, mReceived.Count(key));
  }
}

TEST_P(ReconnectingClientTest, ARequestLostInFlightFailsAndIsNeverSentAgain) {
  StartServer();
  ReconnectingClient client(mServer.Spec(), Settings());
  SendOptions wait;
  wait.waitUntil = Clock::now() + sockettest::kPatience;
  // Sent, received, never answered: the server goes with it.
  ASSERT_NE(0, client.SendRequest(Request("hold", "held"), mOutcomes.OnResult("held"),
                                  mOutcomes.OnError("held"), 0, wait));
  ASSERT_TRUE(mReceived.WaitForTotal(1));
  mServer.Stop();
  EXPECT_EQ("e-10001:RPC connection terminated", mOutcomes.WaitFor("held"));
  ASSERT_TRUE(mEvents.WaitFor(orvmarshal::ConnectionState_kLost));

  StartServer();
  // "next" goes out on the new connection after anything resent would have.
  ASSERT_NE(0, client.SendRequest(Request("echo", "next"), mOutcomes.OnResult("next"),
                                  mOutcomes.OnError("next"), 0, wait));
  EXPECT_EQ("ok:next", mOutcomes.WaitFor("next"));
  EXPECT_EQ(1, mReceived.Count("held"));
  EXPECT_EQ(0, mOutcomes.EndedTwice());
}

TEST_P(ReconnectingClientTest, AResumableStreamIsSentAgainAfterARestartAndOthersFail) {
  StartServer();
  ReconnectingClient client(mServer.Spec(), Settings());
  std::mutex mutex;  // guards answers, resumed, failures
  std::vector<std::string> answers;
  std::vector<std::int64_t> resumed;
  std::vector<std::string> failures;
  auto onAnswer = [&](std::int64_t, const orvcore::JSONValue& answer) {
    std::lock_guard<std::mutex> lock(mutex);
    answers.push_back(orvmarshal::As<std::string>(answer));
  };
  auto onError = [&](std::int64_t, std::int32_t code, const std::u16string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    failures.push_back(std::to_string(code) + ":" + Narrow(text));
  };
  SendOptions resumable;
  resumable.resumable = true;
  resumable.waitUntil = Clock::now() + sockettest::kPatience;
  resumable.onResumed = [&](std::int64_t id) {
    std::lock_guard<std::mutex> lock(mutex);
    resumed.push_back(id);
  };
  const std::int64_t kept =
      client.SendRequestEx(Request("ticks", "kept"), onAnswer, onError, 0, resumable);
  ASSERT_NE(0, kept);
  SendOptions plain;
  plain.waitUntil = resumable.waitUntil;
  ASSERT_NE(0, client.SendRequestEx(Request("ticks", "plain"), onAnswer, onError, 0, plain));
  ASSERT_TRUE(mReceived.WaitForTotal(2));

  mServer.Stop();
  StartServer();
  ASSERT_TRUE(mReceived.WaitForTotal(3));
  ASSERT_TRUE(orvtest::Eventually([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return answers.size() == 3 && resumed.size() == 1 && failures.size() == 1;
  }));
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(2, std::count(answers.begin(), answers.end(), "kept"));
    EXPECT_EQ(kept, resumed[0]);
    EXPECT_EQ("-10001:RPC connection terminated", failures[0]);
  }
  EXPECT_EQ(2, mReceived.Count("kept"));
  EXPECT_EQ(1, mReceived.Count("plain"));
  // Completed, it is not resumed again.
  EXPECT_TRUE(client.CompleteRequestEx(kept));
  const int lost = mEvents.Count(orvmarshal::ConnectionState_kLost);
  mServer.Stop();
  ASSERT_TRUE(mEvents.WaitFor(orvmarshal::ConnectionState_kLost, lost + 1));
  StartServer();
  ASSERT_TRUE(client.WaitUntilReady(Clock::now() + sockettest::kPatience));
  ASSERT_NE(0, client.SendRequest(Request("echo", "probe"), mOutcomes.OnResult("probe"),
                                  mOutcomes.OnError("probe"), 0, plain));
  EXPECT_EQ("ok:probe", mOutcomes.WaitFor("probe"));
  EXPECT_EQ(2, mReceived.Count("kept"));
}

TEST_P(ReconnectingClientTest, RetriesBackOffUpToTheCap) {
  const std::string spec = ReserveSpec();
  ReconnectSettings settings = Settings();
  settings.initialBackoff = 1ms;
  settings.maxBackoff = 16ms;
  settings.jitter = 0.5;
  ReconnectingClient client(spec, settings);
  client.Connect();
  const int kAttempts = 12;
  ASSERT_TRUE(mEvents.WaitFor(orvmarshal::ConnectionState_kLost, kAttempts));
  client.Close();
  std::vector<std::chrono::milliseconds> delays;
  for (const ConnectionEvent& event : mEvents.Get())
    if (event.mState == orvmarshal::ConnectionState_kLost)
      delays.push_back(event.mRetryIn);
  ASSERT_GE(delays.size(), static_cast<std::size_t>(kAttempts));
  for (std::size_t i = 0; i < delays.size(); ++i) {
    EXPECT_LE(delays[i], settings.maxBackoff) << "attempt " << i + 1;
    // From the 5th failure on, the doubled delay is at the cap: jitter takes
    // off at most half of it.
    if (i >= 4) {
      EXPECT_GE(delays[i], settings.maxBackoff / 2) << "attempt " << i + 1;
    }
  }
}

// A server that drains tells the client (the negotiated notice): what went
// out on it is answered there, new requests go to the next server.
TEST_P(ReconnectingClientTest, AServerThatDrainsAnswersWhatItHasAndNewRequestsGoToTheNext) {
  StartServer();
  ReconnectingClient client(mServer.Spec(), Settings());
  std::mutex mutex;  // guards held
  std::vector<orvmarshal::Responder> held;
  auto slow = boost::make_shared<orvtest::TestHandler>(1);
  slow->OnRequest([&](orvmarshal::Responder& responder, const orvcore::JSONArray& params) {
    mReceived.Add(orvmarshal::As<std::string>(params[0]));
    std::lock_guard<std::mutex> lock(mutex);
    held.push_back(responder);
  });
  Register("slow", slow);
  SendOptions wait;
  wait.waitUntil = Clock::now() + sockettest::kPatience;
  ASSERT_NE(0, client.SendRequest(Request("slow", "old"), mOutcomes.OnResult("old"),
                                  mOutcomes.OnError("old"), 0, wait));
  ASSERT_TRUE(mReceived.WaitForTotal(1));

  // The old server drains: it stops listening, and the client hears of it.
  orvtest::RestartableServer next(ServerSettings());
  mServer.RPC()->BeginDrain();
  ASSERT_TRUE(mEvents.WaitFor(orvmarshal::ConnectionState_kLost));
  EXPECT_EQ("server draining", mEvents.Get()[2].mReason);
  next.Start(mServer.Spec());  // the next server, under the same spec
  ASSERT_NE(0, client.SendRequest(Request("echo", "new"), mOutcomes.OnResult("new"),
                                  mOutcomes.OnError("new"), 0, wait));
  EXPECT_EQ("ok:new", mOutcomes.WaitFor("new"));
  {
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(1u, held.size());
    held[0].SendGeneralResult(orvcore::MakeString("old"));  // on the old connection
    held.clear();
  }
  EXPECT_EQ("ok:old", mOutcomes.WaitFor("old"));
  const int lost = mEvents.Count(orvmarshal::ConnectionState_kLost);
  mServer.Stop();  // the old one closes its session: the client stays ready
  ASSERT_NE(0, client.SendRequest(Request("echo", "after"), mOutcomes.OnResult("after"),
                                  mOutcomes.OnError("after"), 0, wait));
  EXPECT_EQ("ok:after", mOutcomes.WaitFor("after"));
  EXPECT_EQ(lost, mEvents.Count(orvmarshal::ConnectionState_kLost));
  EXPECT_EQ(orvmarshal::ConnectionState_kReady, client.GetState());
  client.Close();
  next.Stop();
}

TEST(Backoff, DoublesFromTheInitialDelayUpToTheCapLessTheJitter) {
  struct Case {
    std::uint32_t failed;
    int initial, cap;
    double jitter, random;
    int expected;
  } cases[] = {
      {1, 25, 2000, 0.5, 0.0, 25},         {2, 25, 2000, 0.5, 0.0, 50},
      {7, 25, 2000, 0.5, 0.0, 1600},       {8, 25, 2000, 0.5, 0.0, 2000},
      {4000000000u, 25, 2000, 0.5, 0.0, 2000},  // no overflow however long
      {8, 25, 2000, 0.5, 0.999, 1001},     {8, 25, 2000, 1.0, 0.5, 1000},
      {3, 25, 2000, 0.0, 0.9, 100},        {1, 500, 100, 0.5, 0.0, 100},  // cap below initial
      {3, 0, 100, 0.0, 0.0, 4},            // a zero initial delay still grows
      {2, 25, 2000, 7.0, 2.0, 0},          // out-of-range jitter and random are clamped
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, orvmarshal::detail::BackoffDelay(c.failed,
                                                           std::chrono::milliseconds(c.initial),
                                                           std::chrono::milliseconds(c.cap),
                                                           c.jitter, c.random)
                              .count())
        << "failed=" << c.failed << " initial=" << c.initial << " cap=" << c.cap
        << " jitter=" << c.jitter << " random=" << c.random;
  }
}

TEST_P(ReconnectingClientTest, ClosingFailsWaitingRequestsAndRefusesNewOnes) {
  const std::string spec = ReserveSpec();
  ReconnectingClient client(spec, Settings());
  SendOptions wait;
  wait.waitUntil = Clock::now() + sockettest::kPatience;
  ASSERT_NE(0, client.SendRequest(Request("echo", "w"), mOutcomes.OnResult("w"),
                                  mOutcomes.OnError("w"), 0, wait));
  client.Close();
  EXPECT_EQ("e-10001:the client is closed", mOutcomes.Get("w"));
  EXPECT_EQ(0, client.SendRequest(Request("echo", "x"), mOutcomes.OnResult("x"),
                                  mOutcomes.OnError("x"), 0, wait));
  EXPECT_EQ("e-10001:the client is closed", mOutcomes.Get("x"));
  EXPECT_EQ(orvmarshal::ConnectionState_kClosed, client.GetState());
  EXPECT_FALSE(client.WaitUntilReady(Clock::now() + 1s));
  const std::vector<ConnectionEvent> events = mEvents.Get();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(orvmarshal::ConnectionState_kClosed, events.back().mState);
}

// A connect the server never takes (a Unix listener whose queue stays
// full) is a failed attempt once connectTimeout has passed: a call made
// meanwhile fails with that reason rather than at its own deadline, and
// Close does not wait on the attempt (before, both waited on a connect()
// that never returned).
TEST(ReconnectingClientConnect, AnAttemptTheServerNeverTakesFailsAndCloseDoesNotWaitForIt) {
  sockettest::ScratchDir scratch;
  sockettest::FullListener listener(AF_UNIX, scratch.Path());
  ASSERT_TRUE(listener.Made());
  ReconnectSettings settings;
  settings.socketSettings.connectTimeout = 200ms;
  ReconnectingClient client(listener.Spec(), settings);
  std::future<std::string> calling = std::async(std::launch::async, [&]() -> std::string {
    try {
      orvmarshal::Call(client, "echo", {"c"}, 5s);
      return "answered";
    } catch (const orvmarshal::RPCError& error) {
      return error.what();
    } catch (const orvmarshal::TimeoutError&) {
      return "timed out";
    }
  });
  bool ended = calling.wait_for(sockettest::kPatience) == std::future_status::ready;
  EXPECT_TRUE(ended);
  if (!ended)
    listener.Close();  // refuses the connect that still waits
  const std::string outcome = calling.get();
  EXPECT_NE(std::string::npos, outcome.find("no connection within 200 ms")) << outcome;
  std::future<void> closing = std::async(std::launch::async, [&] { client.Close(); });
  ended = closing.wait_for(sockettest::kPatience) == std::future_status::ready;
  EXPECT_TRUE(ended) << "Close waited on the attempt";
  if (!ended)
    listener.Close();
  closing.get();
}

TEST_P(ReconnectingClientTest, AClientDestroyedFromItsOwnListenerEndsCleanly) {
  StartServer();
  std::promise<void> destroyed;
  auto holder = std::make_shared<std::unique_ptr<ReconnectingClient> >();
  std::mutex mutex;  // guards *holder against the listener
  // Held by the listener alone: it expires once the detached worker has let
  // the client's inner state (its transport among it) go.
  auto sentinel = std::make_shared<int>(0);
  const std::weak_ptr<int> workerDone = sentinel;
  ReconnectSettings settings = Settings();
  settings.listener = [&, holder, sentinel](const ConnectionEvent& event) {
    if (event.mState != orvmarshal::ConnectionState_kReady)
      return;
    std::unique_ptr<ReconnectingClient> client;
    {
      std::lock_guard<std::mutex> lock(mutex);
      client.swap(*holder);
    }
    client.reset();  // on the worker: it is detached and ends by itself
    destroyed.set_value();
  };
  sentinel.reset();
  {
    std::lock_guard<std::mutex> lock(mutex);
    holder->reset(new ReconnectingClient(mServer.Spec(), std::move(settings)));
    (*holder)->Connect();
  }
  settings = ReconnectSettings();  // the listener's copies are the client's alone
  EXPECT_EQ(std::future_status::ready, destroyed.get_future().wait_for(sockettest::kPatience));
  // The process must not end while the worker is still taking the client
  // apart (its TLS state would be reported as leaked).
  EXPECT_TRUE(orvtest::Eventually([&] { return workerDone.expired(); }));
}

TEST_P(ReconnectingClientTest, TheCallLayerFailsFastOrWaitsForReadyWithinItsTimeout) {
  const std::string spec = ReserveSpec();
  auto client = boost::make_shared<ReconnectingClient>(spec, DownSettings());
  client->Connect();
  ASSERT_TRUE(mEvents.WaitFor(orvmarshal::ConnectionState_kLost));
  try {
    orvmarshal::Call(*client, "echo", {"fast"}, 10s);
    FAIL() << "answered while down";
  } catch (const orvmarshal::RPCError& error) {
    EXPECT_EQ(-10001, error.Code());
    EXPECT_EQ(0u, error.Message().find("not connected: ")) << error.Message();
  }
  EXPECT_THROW(orvmarshal::Call(*client, "echo", {"late"}, 50ms,
                                orvmarshal::Readiness::Readiness_kWaitForReady),
               orvmarshal::TimeoutError);
  EXPECT_FALSE(orvmarshal::Notify(*client, "note", {"note"}));

  // Waiting, they go out once the server is there.
  std::future<orvcore::JSONValue> async = orvmarshal::CallAsync(
      client, "echo", {"async"}, 10s, orvmarshal::Readiness::Readiness_kWaitForReady);
  EXPECT_TRUE(orvmarshal::Notify(*client, "note", {"waited-note"},
                                 orvmarshal::Readiness::Readiness_kWaitForReady));
  std::thread starter([this] { StartServer(); });
  EXPECT_EQ("sync", orvmarshal::Call<std::string>(*client, "echo", {"sync"}, 10s,
                                                  orvmarshal::Readiness::Readiness_kWaitForReady));
  EXPECT_EQ("async", orvmarshal::As<std::string>(async.get()));
  starter.join();
  EXPECT_EQ("ready", orvmarshal::Call<std::string>(*client, "echo", {"ready"}, 10s));
  ASSERT_TRUE(mReceived.WaitForTotal(4));
  EXPECT_EQ(1, mReceived.Count("waited-note"));
  EXPECT_EQ(0, mReceived.Count("fast") + mReceived.Count("late") + mReceived.Count("note"));
}

TEST_P(ReconnectingClientTest, AResumableLayerStreamGoesOnAcrossARestart) {
  StartServer();
  auto client = boost::make_shared<ReconnectingClient>(mServer.Spec(), Settings());
  std::atomic<int> answers{0};
  std::atomic<int> resumed{0};
  std::atomic<int> errors{0};
  orvmarshal::StreamOptions options;
  options.resumable = true;
  options.readiness = orvmarshal::Readiness::Readiness_kWaitForReady;
  options.onResumed = [&] { ++resumed; };
  orvmarshal::StreamHandle kept = orvmarshal::Stream(
      client, "ticks", {"kept"}, [&](const orvcore::JSONValue&) { ++answers; },
      [&](const orvmarshal::RPCError&) { ++errors; }, options);
  orvmarshal::StreamHandle plain = orvmarshal::Stream(
      client, "ticks", {"plain"}, [&](const orvcore::JSONValue&) { ++answers; },
      [&](const orvmarshal::RPCError& error) { errors += error.Code() == -10001 ? 1 : 100; });
  ASSERT_TRUE(orvtest::Eventually([&] { return answers == 2; }));
  mServer.Stop();
  StartServer();
  ASSERT_TRUE(orvtest::Eventually([&] { return answers == 3 && resumed == 1 && errors == 1; }));
  EXPECT_TRUE(kept.Complete());
  EXPECT_FALSE(plain.Cancel());  // it ended with its connection
  client->Close();
  // Down for good: a stream fails at once, raised.
  EXPECT_THROW(orvmarshal::Stream(client, "ticks", {"x"}, [](const orvcore::JSONValue&) {}),
               orvmarshal::RPCError);
}

// Calls (waiting or not), cancels and notifications from several threads,
// while one thread restarts the server and another replaces the client.
// Every request that was not cancelled ends exactly once; nothing reaches
// the server twice; nothing hangs.
TEST_P(ReconnectingClientTest, RandomInterleavingOfCallsCancelsRestartsAndTeardown) {
  StartServer();
  const std::string spec = mServer.Spec();
  std::mutex clientMutex;  // guards client
  boost::shared_ptr<ReconnectingClient> client =
      boost::make_shared<ReconnectingClient>(spec, Settings());
  std::atomic<bool> stop{false};
  std::atomic<int> cancelled{0};
  std::atomic<int> sent{0};
  std::mutex cancelledMutex;  // guards cancelledKeys
  std::vector<std::string> cancelledKeys;

  auto caller = [&](int thread) {
    std::mt19937 random(static_cast<unsigned>(thread * 7919 + 1));
    // Until the restarts are over, and a few hundred at least.
    for (int i = 0; i < 20000 && (i < 300 || !stop); ++i) {
      boost::shared_ptr<ReconnectingClient> held;
      {
        std::lock_guard<std::mutex> lock(clientMutex);
        held = client;
      }
      const std::string key = "t" + std::to_string(thread) + "." + std::to_string(i);
      SendOptions options;
      if (random() % 2 == 0)
        options.waitUntil = Clock::now() + std::chrono::milliseconds(random() % 200);
      const char* method = random() % 5 == 0 ? "hold" : "echo";
      ++sent;
      const std::int64_t id = held->SendRequest(Request(method, key), mOutcomes.OnResult(key),
                                                mOutcomes.OnError(key), 0, options);
      if (id != 0 && (random() % 4 == 0 || std::string(method) == "hold")) {
        if (held->CancelRequest(id, false)) {
          ++cancelled;
          std::lock_guard<std::mutex> lock(cancelledMutex);
          cancelledKeys.push_back(key);
        }
      }
      if (random() % 8 == 0)
        held->SendNotification(Request("note", "n" + key));
      if (random() % 16 == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 3));
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back(caller, t);
  std::thread restarter([&] {
    std::mt19937 random(99);
    for (int i = 0; i < 8; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 20));
      mServer.Stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 10));
      mServer.Start(spec);
    }
  });
  std::thread replacer([&] {
    std::mt19937 random(7);
    for (int i = 0; i < 4; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 40));
      boost::shared_ptr<ReconnectingClient> fresh =
          boost::make_shared<ReconnectingClient>(spec, Settings());
      boost::shared_ptr<ReconnectingClient> old;
      {
        std::lock_guard<std::mutex> lock(clientMutex);
        old = client;
        client = fresh;
      }
      old.reset();  // the last reference may be a caller's: destroyed there
    }
  });
  restarter.join();
  replacer.join();
  stop = true;
  for (std::thread& thread : threads)
    thread.join();
  {
    std::lock_guard<std::mutex> lock(clientMutex);
    client.reset();  // closes: what is still pending fails now
  }
  // Every request not cancelled has ended once; cancelled ones never. The
  // last of them may end just after the close, on the thread that let its
  // client's last reference go.
  EXPECT_TRUE(mOutcomes.WaitForCount(static_cast<std::size_t>(sent - cancelled)));
  const auto all = mOutcomes.All();
  EXPECT_EQ(0, mOutcomes.EndedTwice());
  EXPECT_EQ(static_cast<std::size_t>(sent - cancelled), all.size());
  for (const std::string& key : cancelledKeys)
    EXPECT_EQ(0u, all.count(key)) << key;
  for (const auto& entry : all) {
    const std::string& outcome = entry.second.front();
    EXPECT_TRUE(outcome == "ok:" + entry.first || outcome.rfind("e-10001:", 0) == 0)
        << entry.first << " " << outcome;
  }
  EXPECT_EQ(0, mReceived.Repeated());
}

}  // namespace
