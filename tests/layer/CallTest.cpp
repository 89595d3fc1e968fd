// Call, CallAsync and Notify end to end over the loopback transport (and once
// over a Unix socket): results, every library error code with its text, a
// handler's own error, deadlines, cancellation through an initial request,
// and every order in which the client, the future and the answer may go.
#include "orvmarshal/Call.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "layer/detail/DeadlineTimer.h"
#include "orvcore/FileSupport.h"
#include "orvmarshal/JSONRead.h"
#include "orvmarshal/RegisterFunction.h"
#include "orvtransport/SocketTransporter.h"
#include "support/Handlers.h"
#include "support/ServedClient.h"

namespace {

using namespace std::chrono_literals;
using orvmarshal::Call;
using orvmarshal::CallAsync;
using orvmarshal::RPCError;

// A handler that keeps every Responder unanswered until the test answers it.
class HeldRequests {
 public:
  // The handler keeps a pointer to this object, so the HeldRequests has to outlive every request
  // that can still reach the handler.
  orvtest::TestHandlerPtr Handler(std::uint32_t parameterCount) {
    orvtest::TestHandlerPtr handler = boost::make_shared<orvtest::TestHandler>(parameterCount);
    handler->OnRequest([this](orvmarshal::Responder& responder, const orvcore::JSONArray&) {
      std::lock_guard<std::mutex> lock(mMutex);  // guards mHeld
      // Stores a copy, since the reference is only the handler's argument; the copy is what lets
      // AnswerAll reply long after the handler has returned, from the test's thread.
      mHeld.push_back(responder);
    });
    return handler;
  }
  // Waits (bounded) until count requests are held; true when they are.
  bool WaitFor(std::size_t count) {
    // Counts only what is held now. AnswerAll empties the list, so after it a wait for 1 means one
    // new request.
    return orvtest::Eventually([&] {
      std::lock_guard<std::mutex> lock(mMutex);  // guards mHeld
      return mHeld.size() >= count;
    });
  }
  // Answers every held request with result.
  void AnswerAll(const orvcore::JSONValue& result) {
    // The list is swapped out under the lock and answered without it, so a request that arrives
    // meanwhile can take mMutex in the handler. The swap also keeps a second call from answering
    // the same request twice.
    std::vector<orvmarshal::Responder> held;
    {
      std::lock_guard<std::mutex> lock(mMutex);  // guards mHeld
      held.swap(mHeld);
    }
    for (orvmarshal::Responder& responder : held)
      responder.SendGeneralResult(result);
  }

 private:
  std::mutex mMutex;  // guards mHeld
  std::vector<orvmarshal::Responder> mHeld;
};

class CallLayer : public orvtest::ServedClient {
 protected:
  // Every test of this fixture has "add" at hand as a method that answers at once, for use beside
  // the held ones.
  CallLayer() {
    orvmarshal::RegisterFunction("add", [](std::int64_t a, std::int64_t b) { return a + b; });
    Forget("add");
  }
  // The request ID written in an error's request text.
  static std::int64_t RequestIDOf(const orvmarshal::CallError& error) {
    // The error carries the request as JSON text, with the ID the client gave it; that is the only
    // way a test learns the ID of a call it made through Call or CallAsync.
    return orvmarshal::GetAs<std::int64_t>(orvmarshal::ParseText(error.Request()), "id");
  }
};

// Runs call and returns the RPCError it raised (code 0 when none was raised).
RPCError ErrorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const RPCError& error) {
    return error;
  }
  return RPCError(0, "nothing raised", "", "");
}

TEST_F(CallLayer, CallReturnsTheResultRawOrConverted) {
  EXPECT_EQ(5, Call<std::int64_t>(mClient, "add", {2, 3}, 5s));
  EXPECT_EQ(5, Call<int>(*mClient, "add", orvmarshal::Array{2, 3}, 5s));
  // Parameters may also be a ready JSON array, and without a type argument the result stays a JSON
  // value, hence the ToText.
  EXPECT_EQ("7", orvmarshal::ToText(Call(mClient, "add", orvmarshal::ParseText("[3,4]"), 5s)));
  // The longest timeout does not overflow the clock.
  EXPECT_EQ(2, Call<int>(mClient, "add", {1, 1}, std::chrono::milliseconds::max()));
  EXPECT_EQ(2, orvmarshal::As<int>(
                   CallAsync(mClient, "add", {1, 1}, std::chrono::milliseconds::max()).get()));
  // A result of another kind names the method.
  try {
    // The server answers 2 and the call itself succeeds. Only turning the integer into a string
    // fails, on the client's side, so this is a ConversionError and not an RPCError.
    Call<std::string>(mClient, "add", {1, 1}, 5s);
    FAIL() << "no ConversionError";
  } catch (const orvmarshal::ConversionError& error) {
    EXPECT_STREQ("add: result: expected a string, got an integer", error.what());
  }
}

TEST_F(CallLayer, ErrorAnswersRaiseRPCErrorWithCodeTextAndRequest) {
  // The explicit return type is needed because the body only throws; it would otherwise be deduced
  // as void.
  orvmarshal::RegisterFunction("fail", [](std::int64_t) -> std::int64_t {
    throw std::runtime_error("boom");
  });
  // A HandlerError chooses its own code and text, and both arrive unchanged. Any other
  // std::exception, as in "fail", is reported as -10000 with its text wrapped.
  orvmarshal::RegisterFunction("refuse", [](std::int64_t code) -> std::int64_t {
    throw orvmarshal::HandlerError(static_cast<std::int32_t>(code), "refused \xC3\xA9");
  });
  // A notification handler cannot answer, so a Call to it ends with -10002, the code of an unknown
  // method, but with a text of its own.
  orvmarshal::RegisterNotification("note", [](std::int64_t) {});
  // Functions whose parameters do not convert are never called.
  std::atomic<int> ran{0};
  // Two narrow types, one of them inside a vector, to show that values are checked against the
  // range and not cut down to fit.
  orvmarshal::RegisterFunction("small", [&ran](std::int8_t n, const std::vector<std::uint8_t>&) {
    ++ran;
    return n;
  });
  // The peer is not counted: in the message for a bad flag it is "parameter 0".
  orvmarshal::RegisterFunction("peerFirst", [&ran](const orvtransport::PeerInfo&, bool flag) {
    ++ran;
    return flag;
  });
  orvmarshal::RegisterFunction("parses", [&ran](const std::string& text) {
    ++ran;
    return orvmarshal::As<std::int64_t>(orvmarshal::ParseText(text));  // its own failure
  });
  for (const char* name : {"fail", "refuse", "note", "small", "peerFirst", "parses"})
    Forget(name);
  struct Case {
    const char* method;
    orvmarshal::Params params;
    std::int32_t code;
    const char* message;
  };
  // The number of parameters is checked before their kinds, so {1} for "add" gives -10003, not
  // -32602. 1.5 is refused rather than rounded, 300 exceeds the 127 of std::int8_t, and in [1,
  // 256] the element at index 1 exceeds 255. The text sent to "parses" is a valid JSON string, so
  // parsing works and the conversion inside the function fails; hence -10000 and no "parameter 0"
  // in the message.
  const Case cases[] = {
      {"missing", {}, -10002, "Unknown request"},
      {"note", {1}, -10002, "Handler exists but does not provide a response."},
      {"add", {1}, -10003, "Expected 2 parameters, got 1 , for: add"},
      {"fail", {1}, -10000, "Got std::exception 'boom'"},
      {"add", {1, "2"}, -32602, "add: parameter 1: expected an integer, got a string"},
      {"add", {1, 1.5}, -32602, "add: parameter 1: expected an integer, got a number"},
      {"add", {nullptr, 1}, -32602, "add: parameter 0: expected an integer, got null"},
      {"small", {300, orvmarshal::Array{}}, -32602,
       "small: parameter 0: expected an integer from -128 to 127, got 300"},
      {"small", {1, orvmarshal::Array{1, 256}}, -32602,
       "small: parameter 1: element 1: expected an integer from 0 to 255, got 256"},
      {"peerFirst", {1}, -32602, "peerFirst: parameter 0: expected a bool, got an integer"},
      // The function's own conversion failing is the function failing.
      {"parses", {"\"x\""}, -10000, "Got std::exception 'expected an integer, got a string'"},
      {"refuse", {42}, 42, "refused \xC3\xA9"},
  };
  for (const Case& c : cases) {
    const RPCError error = ErrorOf([&] { Call(mClient, c.method, c.params, 5s); });
    EXPECT_EQ(c.code, error.Code()) << c.method;
    EXPECT_EQ(c.message, error.Message()) << c.method;
    EXPECT_EQ(c.method, error.Method());
    // what() is put together from the method, the message and the code, so callers that need one
    // of them should use the accessors.
    EXPECT_EQ(std::string(c.method) + ": " + c.message + " (error " + std::to_string(c.code) + ")",
              error.what());
    EXPECT_EQ(c.method, orvmarshal::GetAs<std::string>(orvmarshal::ParseText(error.Request()),
                                                       "method"));
  }
  EXPECT_EQ(1, ran.load());  // "parses" only
}

TEST_F(CallLayer, ALostConnectionFailsPendingCallsWithMinus10001) {
  HeldRequests held;
  Register("hold", held.Handler(0));
  // The blocking call needs a thread of its own, as the connection has to be cut while it waits.
  std::future<RPCError> sync = std::async(std::launch::async, [&] {
    return ErrorOf([&] { Call(mClient, "hold", {}, 10s); });
  });
  std::future<orvcore::JSONValue> async = CallAsync(mClient, "hold", {}, 10s);
  // Both requests must be at the server before the cut, or this would test calls that were never
  // delivered. The 10 s deadlines are there so that the cut, not a timeout, ends them.
  ASSERT_TRUE(held.WaitFor(2));
  ServerSession()->Disconnect();
  EXPECT_EQ(-10001, sync.get().Code());
  const RPCError error = ErrorOf([&] { async.get(); });
  EXPECT_EQ(-10001, error.Code());
  EXPECT_EQ("RPC connection terminated", error.Message());
}

TEST_F(CallLayer, ATimeoutCancelsTheRequestAndItsLateAnswerIsIgnored) {
  HeldRequests held;
  Register("hold", held.Handler(0));
  const auto start = std::chrono::steady_clock::now();
  std::int64_t id = 0;
  try {
    Call(mClient, "hold", {}, 50ms);
    FAIL() << "no TimeoutError";
  } catch (const orvmarshal::TimeoutError& error) {
    EXPECT_STREQ("hold: no answer within 50 ms; the request was cancelled", error.what());
    id = RequestIDOf(error);
  }
  // Only the lower bound is checked; a loaded machine may take any time longer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  // False means that no request with this ID was pending: the timeout had already removed it.
  EXPECT_FALSE(mClient->CancelRequest(id, false));  // no longer pending
  ASSERT_TRUE(held.WaitFor(1));
  held.AnswerAll(orvcore::MakeInt(1));  // the late answer matches nothing
  // The session has to remain usable after an answer that belongs to no request.
  EXPECT_EQ(3, Call<int>(mClient, "add", {1, 2}, 5s));
}

TEST_F(CallLayer, CallAsyncKeepsItsDeadlineAndCancels) {
  HeldRequests held;
  Register("hold", held.Handler(0));
  // Two calls are open on one client with deadlines of their own: the answer to the second must
  // neither complete nor prolong the first.
  std::future<orvcore::JSONValue> late = CallAsync(mClient, "hold", {}, 50ms);
  std::future<orvcore::JSONValue> answered = CallAsync(mClient, "add", {2, 2}, 10s);
  EXPECT_EQ("4", orvmarshal::ToText(answered.get()));
  std::int64_t id = 0;
  try {
    late.get();
    FAIL() << "no TimeoutError";
  } catch (const orvmarshal::TimeoutError& error) {
    id = RequestIDOf(error);
  }
  EXPECT_FALSE(mClient->CancelRequest(id, false));
  // Nothing is checked after this; the late answer just must not disturb a future that has already
  // ended.
  held.AnswerAll(orvcore::MakeInt(1));
}

TEST_F(CallLayer, DestroyingTheClientFailsPendingFuturesAndTheirDeadlinesTouchNothing) {
  HeldRequests held;
  Register("hold", held.Handler(0));
  std::vector<std::future<orvcore::JSONValue> > futures;
  // Deadlines of 0, 30 and 60 ms, so some may pass before the client goes and others after it. The
  // fourth call, with 10 s, can only be ended by the destruction.
  for (int i = 0; i < 3; ++i)
    futures.push_back(CallAsync(mClient, "hold", {}, std::chrono::milliseconds(30 * i)));
  futures.push_back(CallAsync(mClient, "hold", {}, 10s));
  // Even the call with a deadline of 0 ms is sent and reaches the handler, so four are expected.
  ASSERT_TRUE(held.WaitFor(4));
  mClient.reset();
  for (auto& future : futures) {
    // Each ends once: -10001 at the destruction, or its deadline just before.
    try {
      future.get();
      // ADD_FAILURE does not leave the function as FAIL would, so the remaining futures are still
      // looked at.
      ADD_FAILURE() << "a future got a result";
    } catch (const RPCError& error) {
      EXPECT_EQ(-10001, error.Code());
    } catch (const orvmarshal::TimeoutError&) {
      // A timeout is accepted for the first three only; the last one has 10 s and must end with
      // -10001.
      EXPECT_NE(&future, &futures.back());
    }
  }
  // Longer than the largest short deadline, 60 ms, so a deadline task that still used the client
  // would run within this test.
  std::this_thread::sleep_for(100ms);  // deadlines pass with the client gone
  held.AnswerAll(orvcore::MakeInt(1));
}

TEST_F(CallLayer, AnAbandonedFutureIsFineInEveryOrder) {
  HeldRequests held;
  Register("hold", held.Handler(0));
  // Dropped, then answered.
  CallAsync(mClient, "hold", {}, 10s);
  // The returned future was a temporary and is already destroyed here; the request has to reach
  // the server all the same.
  ASSERT_TRUE(held.WaitFor(1));
  held.AnswerAll(orvcore::MakeInt(1));
  // Dropped, then its deadline passes, then answered.
  CallAsync(mClient, "hold", {}, 10ms);
  ASSERT_TRUE(held.WaitFor(1));
  // Passes the 10 ms deadline, so the answer below meets a request that has timed out and has no
  // future either.
  std::this_thread::sleep_for(50ms);
  held.AnswerAll(orvcore::MakeInt(1));
  // Dropped, then the client goes.
  CallAsync(mClient, "hold", {}, 10s);
  ASSERT_TRUE(held.WaitFor(1));
  mClient.reset();
  held.AnswerAll(orvcore::MakeInt(1));
}

TEST_F(CallLayer, ACallThatCannotBeSentFailsAtOnceWithMinus10001) {
  // An empty session pointer: the client exists and hands out request IDs, but has nothing to send
  // through.
  auto unconnected = boost::make_shared<orvmarshal::RPCClient>(orvtransport::SessionPtr(), u"none");
  const auto start = std::chrono::steady_clock::now();
  const RPCError error = ErrorOf([&] { Call(unconnected, "add", {1, 2}, 10s); });
  EXPECT_EQ(-10001, error.Code());
  EXPECT_EQ(-10001, ErrorOf([&] { CallAsync(unconnected, "add", {1, 2}, 10s).get(); }).Code());
  // Half of the 10 s timeout for both calls together, which shows that neither waited for its
  // deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Nothing was left pending under the ID the client gave it.
  EXPECT_FALSE(unconnected->CancelRequest(RequestIDOf(error), false));
}

TEST_F(CallLayer, ANestedCallCancelledThroughItsInitialRequestRaisesCancelledError) {
  HeldRequests held;
  Register("hold", held.Handler(0));
  // The number only links the calls: it is passed as the initial request of the nested call and is
  // not that call's own ID.
  const std::int64_t initial = 77;
  std::future<orvcore::JSONValue> nested = CallAsync(mClient, "hold", {}, 10s, initial);
  ASSERT_TRUE(held.WaitFor(1));
  // With true the ID is looked up as an initial request; the false used elsewhere in these tests
  // looks for the request's own ID.
  EXPECT_TRUE(mClient->CancelRequest(initial, true));
  // The handler has not answered yet, so the cancellation alone must have completed the future.
  EXPECT_THROW(nested.get(), orvmarshal::CancelledError);
  held.AnswerAll(orvcore::MakeInt(1));
}

TEST_F(CallLayer, BadArgumentsRaiseBeforeAnythingIsSent) {
  try {
    Call(mClient, "add", orvcore::MakeInt(1), 1s);
    FAIL() << "no invalid_argument";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ("Call add: params must be a JSON array, got an integer", error.what());
  }
  // The exception leaves CallAsync itself: there is no get() here, so an error stored in the
  // future would fail this check.
  EXPECT_THROW(CallAsync(boost::shared_ptr<orvmarshal::RPCClient>(), "add", {}, 1s),
               std::invalid_argument);
  EXPECT_THROW(orvmarshal::Notify(mClient, "n", orvcore::MakeObject()), std::invalid_argument);
}

TEST_F(CallLayer, NotifyDeliversConvertedParameters) {
  std::mutex mutex;  // guards seen
  std::vector<std::string> seen;
  orvmarshal::RegisterNotification("note", [&](const std::string& text, std::int64_t n) {
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back(text + std::to_string(n));
  });
  Forget("note");
  orvmarshal::Notify(mClient, "note", {1, 2});   // wrong kind: dropped at the server
  orvmarshal::Notify(*mClient, "note", {"a", 1});
  // The bad notification went first on the same session, so once "a1" has arrived the other has
  // been dealt with. One entry in seen then proves that it was dropped and not merely late.
  ASSERT_TRUE(orvtest::Eventually([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return !seen.empty();
  }));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(std::vector<std::string>{"a1"}, seen);
}

TEST_F(CallLayer, EightThreadsCallingAtOnceEachGetTheirOwnAnswers) {
  orvmarshal::RegisterFunction("echo", [](const orvcore::JSONValue& v) { return v; });
  Forget("echo");
  // Two clients for eight threads, four threads on each, so calls compete both within one client
  // and between the two.
  std::vector<boost::shared_ptr<orvmarshal::RPCClient> > clients{mClient, NewClient()};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const auto& client = clients[static_cast<std::size_t>(t % 2)];
      for (int i = 0; i < 200; ++i) {
        // Unique among all 1600 calls, "3:17" for example, so an answer handed to the wrong caller
        // is noticed.
        const std::string mine = std::to_string(t) + ":" + std::to_string(i);
        std::string got;
        if (i % 2 == 0)
          got = Call<std::string>(client, "echo", {mine}, 10s);
        else
          got = orvmarshal::As<std::string>(CallAsync(client, "echo", {mine}, 10s).get());
        // Only counted here; the check is made once, after all threads are joined.
        if (got != mine)
          ++wrong;
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(0, wrong.load());
}

// A waiting caller yields or sleeps by how fast its recent answers came;
// answers that come now at once and now late make it cross between the two
// both ways, and each call is still woken by its own answer (a lost wake-up
// would show as a TimeoutError after 10 s).
TEST_F(CallLayer, CallsAnsweredAtEveryPaceAreEachWokenByTheirAnswer) {
  // Returns the index it was given, so an answer left over from an earlier call would not pass for
  // the current one.
  orvmarshal::RegisterFunction("slow", [](std::int64_t i, std::int64_t microseconds) {
    std::this_thread::sleep_for(std::chrono::microseconds(microseconds));
    return i;
  });
  Forget("slow");
  // Microseconds the handler sleeps. Runs of zeros are broken by single long waits such as 5000,
  // and the four rounds make the slow end of one run into the fast start of the next.
  const std::int64_t paces[] = {0, 0, 0, 300, 2000, 2000, 0, 20, 5000, 0, 0, 0, 0, 0, 1000};
  for (int round = 0; round < 4; ++round) {
    for (std::size_t i = 0; i < sizeof(paces) / sizeof(paces[0]); ++i) {
      const auto id = static_cast<std::int64_t>(i);
      EXPECT_EQ(id, Call<std::int64_t>(mClient, "slow", {id, paces[i]}, 10s)) << "pace " << paces[i];
    }
  }
}

TEST_F(CallLayer, AnsweredAsyncCallsLeaveNoDeadlineTaskBehind) {
  // The timer is one shared instance that may hold tasks of other calls, so the count is compared
  // with its earlier value and not with zero.
  const std::size_t before = orvmarshal::detail::DeadlineTimer::Instance().Pending();
  // With a deadline of 1 h no task can expire during the test; each one has to be removed by its
  // answer. The count is read right after the last get().
  for (int i = 0; i < 50; ++i)
    EXPECT_EQ(i + 1, orvmarshal::As<int>(CallAsync(mClient, "add", {i, 1}, 1h).get()));
  EXPECT_EQ(before, orvmarshal::detail::DeadlineTimer::Instance().Pending());
}

// Does not use the fixture, so it registers "add" itself and has to take it out again at the end.
TEST(CallOverSocket, CallsAndErrorsOverAUnixSocket) {
  orvmarshal::RegisterFunction("add", [](std::int64_t a, std::int64_t b) { return a + b; });
  // The clock value gives every run its own socket path, so a file left by an earlier run is not
  // in the way.
  const std::string spec =
      "unix:" + orvcore::filesupport::Dir::TempDir().Path() + "/orvmarshal-call-" +
      std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + ".sock";
  auto transporter = orvtransport::SocketTransporter::Create();
  {
    orvmarshal::RPCServer server(transporter->Listen(spec), u"server");
    auto client = boost::make_shared<orvmarshal::RPCClient>(transporter->Connect(spec), u"client");
    EXPECT_EQ(5, Call<int>(client, "add", {2, 3}, 5s));
    EXPECT_EQ(9, orvmarshal::As<int>(CallAsync(client, "add", {4, 5}, 5s).get()));
    EXPECT_EQ(-10003, ErrorOf([&] { Call(client, "add", {1}, 5s); }).Code());
    // The client goes first, the server at the end of the block, and the transporter is shut down
    // only when nothing uses it any more.
    client.reset();
  }
  transporter->Shutdown();
  orvmarshal::MessageRegistrar::Instance()->UnRegister("add");
}

}  // namespace
