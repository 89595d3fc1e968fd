// The client over a RecordingSession: the test delivers answers and closes the
// session on its own thread, so every step is deterministic and the exact
// bytes sent can be read back.
#include "orvmarshal/RPCClient.h"

#include <climits>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>

#include "detail/RPCClientGremlin.h"
#include "orvcore/Config.h"
#include "orvcore/DebugDatabase.h"
#include "orvcore/FileSupport.h"
#include "orvcore/Unicode.h"
#include "orvmarshal/ErrorCodes.h"
#include "orvmarshal/MessageRegistrar.h"
#include "support/ClientCallbacks.h"
#include "support/Handlers.h"
#include "support/RecordingSession.h"

namespace {

using orvmarshal::RPCClient;
using orvtest::CallbackLog;
using orvtest::MakeCall;
using orvtest::Outcome;

// The text expected beside code -10001 when a close, a clear or the destructor fails a pending
// "id" request.
const std::u16string kTerminated = u"RPC connection terminated";

// The body is spliced in as raw JSON members without outer braces: Answer(2, "\"result\":1") gives
// {"id":2,"result":1}. No terminating NUL is added here.
std::string Answer(std::int64_t id, const std::string& body) {
  return "{\"id\":" + std::to_string(id) + "," + body + "}";
}
std::string AnswerEx(std::int64_t xid, const std::string& body) {
  return "{\"xid\":" + std::to_string(xid) + "," + body + "}";
}

// "id|xid result ID TEXT" or "id|xid error ID CODE MESSAGE".
std::string Summary(const Outcome& outcome) {
  // The result part is JSON text already; the error message is UTF-16 and is converted so that a
  // whole outcome compares as one narrow string, for example "id error 3 7 text".
  std::string text = std::string(outcome.ex ? "xid" : "id") +
                     (outcome.kind == Outcome::kResult ? " result " : " error ") +
                     std::to_string(outcome.id) + " ";
  if (outcome.kind == Outcome::kResult)
    return text + outcome.result;
  return text + std::to_string(outcome.code) + " " + orvcore::utility::UTF16to8(outcome.message);
}

// A client over a RecordingSession without transporter (so without task queue).
class RecordedClient : public ::testing::Test {
 protected:
  // The ID is read back from the message, not from the return value: a refused send returns 0, yet
  // its entry is pending under the ID that was written into the host's object.
  std::int64_t Send(std::int64_t initial = 0) {
    orvcore::JSONValue message = MakeCall("work");
    mClient->SendRequest(message, mLog.Result(), mLog.Error(), initial);
    return orvtest::AddedID(message, "id");
  }
  std::int64_t SendEx(std::int64_t initial = 0) {
    orvcore::JSONValue message = MakeCall("work");
    mClient->SendRequestEx(message, mLog.ResultEx(), mLog.ErrorEx(), initial);
    return orvtest::AddedID(message, "xid");
  }

  CallbackLog mLog;  // outlives the client, whose destructor still calls back
  boost::shared_ptr<orvtest::RecordingSession> mSession = orvtest::MakeRecordingSession();
  // Declared last, so it is destroyed first: the destructor's callbacks then find mSession and
  // mLog still there.
  std::unique_ptr<RPCClient> mClient{new RPCClient(mSession, u"recorded-client")};
};

// A transporter whose task queue keeps what is posted until the test runs it.
class HeldTaskQueue : public orvtransport::TaskQueue, public orvtransport::Transporter {
 public:
  // Storing without running is what lets a test look at the state between the post and the
  // routine. The flags play no part here.
  void Post(const boost::function<void()>& task, int /*flags*/) override {
    std::lock_guard<std::mutex> lock(mMutex);  // guards mTasks
    mTasks.push_back(task);
  }
  // One object is both transporter and queue, so it hands out a shared pointer to itself. It is
  // null unless the object came from Make().
  orvtransport::TaskQueuePtr GetTaskQueue() override { return mSelf.lock(); }

  std::size_t Count() {
    std::lock_guard<std::mutex> lock(mMutex);  // guards mTasks
    return mTasks.size();
  }
  // Runs the tasks on this thread, then drops them.
  void RunAll() {
    // Swapping the list out means no task runs under mMutex, so a task may post again without
    // deadlock; what it posts waits for the next RunAll. The local vector dies on return and with
    // it whatever the routines hold, which the use_count test below depends on.
    std::vector<boost::function<void()> > tasks;
    {
      std::lock_guard<std::mutex> lock(mMutex);  // guards mTasks
      tasks.swap(mTasks);
    }
    for (const auto& task : tasks)
      task();
  }
  // Two steps, because the self reference can only be set once a shared pointer owns the object.
  // It is weak: a strong one would make the queue own itself and never be freed.
  static boost::shared_ptr<HeldTaskQueue> Make() {
    auto queue = boost::make_shared<HeldTaskQueue>();
    queue->mSelf = queue;
    return queue;
  }

 private:
  std::mutex mMutex;  // guards mTasks
  std::vector<boost::function<void()> > mTasks;
  boost::weak_ptr<HeldTaskQueue> mSelf;
};

// A client whose session has a transporter with a HeldTaskQueue.
class QueuedClient : public RecordedClient {
 protected:
  // The base has already built a client on the session without a transporter. That one goes first,
  // so that the session serves a single client, and the new one is built only once the transporter
  // is in place. mQueue is ready here, since member initialisers run before this body.
  QueuedClient() {
    mClient.reset();
    mSession->SetTransporter(mQueue);
    mClient.reset(new RPCClient(mSession, u"queued-client"));
  }
  boost::shared_ptr<HeldTaskQueue> mQueue = HeldTaskQueue::Make();
};

// Covers the decision to post: it depends on the request's kind and on the session's state after
// the send, not on the state before it.
TEST_F(QueuedClient, OnlyAnIdRequestThatLeavesTheSessionDisconnectedPostsAClear) {
  const std::int64_t first = Send();
  EXPECT_EQ(0u, mQueue->Count()) << "a connected session posts nothing";

  // The refusal disconnects the session; the state is asked after the send.
  mSession->RefuseSendsFrom(1);
  // Sends are counted from 0, so the one above went through and this is the first to be refused.
  // The message is kept in a variable because the call returns 0 and the ID can only be read from
  // the object.
  orvcore::JSONValue refused = MakeCall("m");
  EXPECT_EQ(0, mClient->SendRequest(refused, mLog.Result(), mLog.Error()));
  EXPECT_EQ(1u, mQueue->Count());
  const std::int64_t xid = SendEx();
  EXPECT_EQ(1u, mQueue->Count()) << "an \"xid\" request never posts";
  EXPECT_EQ(0u, mLog.Count());

  // One posted clear fails everything of the "id" kind that is pending when it runs: the request
  // that had been sent properly as well as the refused one.
  mQueue->RunAll();
  const std::vector<Outcome> outcomes = mLog.Outcomes();
  ASSERT_EQ(2u, outcomes.size());
  EXPECT_EQ(first, outcomes[0].id);
  EXPECT_EQ(orvtest::AddedID(refused, "id"), outcomes[1].id);
  for (const Outcome& outcome : outcomes) {
    EXPECT_EQ(-10001, outcome.code);
    EXPECT_EQ(kTerminated, outcome.message);
  }
  // CompleteRequestEx returns true only for an entry that is still pending, so this shows that the
  // clear passed the "xid" request over.
  EXPECT_TRUE(mClient->CompleteRequestEx(xid));
}

// A posted routine may run after its client is gone. It has to own what it touches, and it must
// not report the same requests a second time.
TEST_F(QueuedClient, APostedClearKeepsTheInnerObjectAliveAfterTheClientIsDestroyed) {
  const std::int64_t pending = Send();
  mClient->ClearRequest();
  EXPECT_EQ(0u, mLog.Count()) << "ClearRequest only posts";

  // The destructor does not wait for the posted routine, which is still held in mQueue, so the
  // request is failed here and now.
  mClient.reset();  // fails the pending request on this thread
  ASSERT_EQ(1u, mLog.Count());
  EXPECT_EQ(pending, mLog.Outcomes()[0].id);
  EXPECT_EQ(std::this_thread::get_id(), mLog.Outcomes()[0].thread);
  // The two owners are the fixture's mSession and the inner object, which the queued routine keeps
  // alive. Any further copy of the session pointer would break this count.
  EXPECT_EQ(2, mSession.use_count()) << "the routine still holds the inner object";

  mQueue->RunAll();  // a dead client's routine calls nothing; the inner object goes
  EXPECT_EQ(1u, mLog.Count());
  EXPECT_EQ(1, mSession.use_count());
}

// The literal IDs hold only while the process-wide counter is at its starting value when the test
// begins; an ID taken earlier in the same process would shift them all.
TEST(ClientRequestIDs, FirstIDIsTwoAndOneCounterServesEveryClientAndKind) {
  auto sessionA = orvtest::MakeRecordingSession(1);
  auto sessionB = orvtest::MakeRecordingSession(2);
  RPCClient a(sessionA, u"a");
  RPCClient b(sessionB, u"b");

  orvcore::JSONValue first = MakeCall("echo");
  orvcore::JSONValue second = MakeCall("count", {orvcore::MakeInt(3)});
  orvcore::JSONValue third = MakeCall("echo");
  orvcore::JSONValue note = MakeCall("note", {orvcore::MakeInt(1)});
  // The two clients draw from one sequence: a takes 2, b takes 3, the notification takes none, and
  // b takes 4.
  EXPECT_EQ(2, a.SendRequest(first, {}, {}));
  EXPECT_EQ(3, b.SendRequestEx(second, {}, {}));
  a.SendNotification(note);
  EXPECT_EQ(4, b.SendRequest(third, {}, {}));

  // The host's own objects hold the added member afterwards.
  EXPECT_EQ(2, orvtest::AddedID(first, "id"));
  // An "xid" request must not carry "id" too, because a message with both keys is classed as the
  // "id" kind. A notification carries neither.
  EXPECT_EQ(3, orvtest::AddedID(second, "xid"));
  EXPECT_FALSE(orvcore::serialization::ObjectHasProperty(second, "id"));
  EXPECT_FALSE(orvcore::serialization::ObjectHasProperty(note, "id"));
  EXPECT_FALSE(orvcore::serialization::ObjectHasProperty(note, "xid"));

  using namespace std::string_literals;
  // Members are written in key order, so "id" comes before "method" and "xid" after "params". The
  // s suffix keeps the explicit \0 in the string: the terminating NUL is part of what is sent.
  EXPECT_EQ((std::vector<std::string>{"{\"id\":2,\"method\":\"echo\",\"params\":[]}\0"s,
                                      "{\"method\":\"note\",\"params\":[1]}\0"s}),
            sessionA->Sent());
  EXPECT_EQ((std::vector<std::string>{"{\"method\":\"count\",\"params\":[3],\"xid\":3}\0"s,
                                      "{\"id\":4,\"method\":\"echo\",\"params\":[]}\0"s}),
            sessionB->Sent());
}

// The counter holds the last ID taken, and the next call returns its successor. From INT32_MAX - 1
// that gives INT32_MAX, then INT32_MIN; from -2 it gives -1, then 1.
TEST(ClientRequestIDs, TheCounterWrapsThroughTheNegativeNumbersAndSkipsZero) {
  orvmarshal::detail::SetRequestIDCounter(INT32_MAX - 1);
  EXPECT_EQ(INT32_MAX, orvmarshal::detail::NextRequestID());
  EXPECT_EQ(INT32_MIN, orvmarshal::detail::NextRequestID());
  orvmarshal::detail::SetRequestIDCounter(-2);
  EXPECT_EQ(-1, orvmarshal::detail::NextRequestID());
  EXPECT_EQ(1, orvmarshal::detail::NextRequestID());  // 0 means "not sent"
}

// Regression: after the counter wrapped onto a still-pending ID, the entry it
// replaced was dropped under the client's lock, so a callback whose release
// called back into the client (an RAII subscription handle, say) deadlocked.
TEST_F(RecordedClient, AnEntryReplacedAfterTheCounterWrappedIsReleasedOutsideTheLock) {
  // The next request takes 41. Setting the counter to 40 again further down reproduces a full wrap
  // without sending billions of requests.
  orvmarshal::detail::SetRequestIDCounter(40);
  std::thread helper;
  // Written by the deleter below, on the thread that drops the last reference, which is the test
  // thread inside the second SendEx.
  bool releasedUnlocked = false;
  {
    // Held only by the pending entry's copy of the callback.
    std::shared_ptr<int> subscription(new int(0), [&](int* value) {
      // This deleter is the probe: it runs at the very moment the replaced entry's callback is
      // destroyed.
      delete value;
      // Another thread calls into the client while this release runs.
      auto entered = std::make_shared<std::promise<void> >();
      // The promise is shared with the helper because the wait below may time out and this scope
      // end while the helper is still blocked; the helper then still has a valid promise to set.
      std::future<void> done = entered->get_future();
      // No request has the ID -1, so the call changes nothing; it merely has to enter the client.
      // It runs on a second thread so that a held lock shows up as a timeout and not as a test
      // that hangs for good.
      helper = std::thread([this, entered] {
        mClient->CancelRequestEx(-1, false);
        entered->set_value();
      });
      // The bounded wait lets the release return even if the client's lock is held. The lock is
      // then freed, the helper finishes, and the join below still works.
      releasedUnlocked = done.wait_for(orvtest::kCallbackWaitLimit) == std::future_status::ready;
    });
    orvcore::JSONValue old = MakeCall("subscribe");
    // The callback's capture is the reference that counts: once the enclosing block ends, the
    // local copy is gone and the pending entry is the last owner.
    mClient->SendRequestEx(old, [subscription](std::int64_t, const orvcore::JSONValue&) {}, {});
    ASSERT_EQ(41, orvtest::AddedID(old, "xid"));
  }
  orvmarshal::detail::SetRequestIDCounter(40);
  EXPECT_EQ(41, SendEx());  // takes 41 again and replaces the old entry
  // A helper that was never started means that the old callback was not released by the
  // replacement, and joining it would raise.
  ASSERT_TRUE(helper.joinable());
  helper.join();
  EXPECT_TRUE(releasedUnlocked);

  // The new entry is the one that answers reach.
  mSession->Deliver(AnswerEx(41, "\"result\":1"));
  ASSERT_EQ(1u, mLog.Count());
  EXPECT_EQ(41, mLog.Outcomes()[0].id);
}

// The check has to come before the ID is taken and before anything is written, so a refused
// message leaves no trace in the sequence or on the wire.
TEST(ClientSending, MessagesThatAreNotObjectsAreRefusedWithoutTakingAnID) {
  auto session = orvtest::MakeRecordingSession();
  RPCClient client(session, u"c");
  // An empty value, an array, a string whose text looks like an object, and a JSON null: it is the
  // value's type that counts, not its text.
  const orvcore::JSONValue notObjects[] = {orvcore::JSONValue(), orvcore::MakeArray(),
                                           orvcore::MakeString("{}"), orvcore::MakeNull()};
  for (const orvcore::JSONValue& message : notObjects) {
    EXPECT_THROW(client.SendRequest(message, {}, {}), std::invalid_argument);
    EXPECT_THROW(client.SendRequestEx(message, {}, {}), std::invalid_argument);
    EXPECT_THROW(client.SendNotification(message), std::invalid_argument);
  }
  EXPECT_TRUE(session->Sent().empty());
  // Twelve refused calls took no ID, so the first good request still gets 2. Like the other
  // literal IDs, this needs a counter at its start.
  EXPECT_EQ(2, client.SendRequest(MakeCall("m"), {}, {}));
}

// When serialising raises, the exception is the host's answer. An entry left behind would report
// the same request again at the next close.
TEST_F(RecordedClient, AMessageTheSerialiserCannotWriteRaisesAndLeavesNothingPending) {
  // The value holds a C++ vector of int, a type that the JSON writer has no form for, although the
  // message itself is a proper object and passes the type check.
  orvcore::JSONValue message = MakeCall("m", {orvcore::MakeValue(std::vector<int>{1})});
  EXPECT_THROW(mClient->SendRequest(message, mLog.Result(), mLog.Error()), std::exception);
  EXPECT_TRUE(mSession->Sent().empty());
  mSession->Close();
  EXPECT_EQ(0u, mLog.Count());  // the host had its exception; no -10001 later
}

// A refused send is not reported by an exception or an immediate callback. The entry stays, and an
// "id" request gets its error from a later close.
TEST_F(RecordedClient, ARefusedSendReturnsZeroAndLeavesItsEntryPending) {
  mSession->RefuseSendsFrom(0);
  orvcore::JSONValue request = MakeCall("m");
  orvcore::JSONValue requestEx = MakeCall("m");
  EXPECT_EQ(0, mClient->SendRequest(request, mLog.Result(), mLog.Error(), 5));
  EXPECT_EQ(0, mClient->SendRequestEx(requestEx, mLog.ResultEx(), mLog.ErrorEx()));
  // Each of the two refused sends disconnects the session, even though the first had already done
  // so.
  EXPECT_EQ(2, mSession->DisconnectCount());
  // The failed nested send registers ID 0 under its initial request.
  EXPECT_EQ(5, orvmarshal::GetInitialRequestID(0));

  // The close reports the ID that was written into the message, not the 0 that the call returned.
  const std::int64_t id = orvtest::AddedID(request, "id");
  mSession->Close();
  std::vector<Outcome> outcomes = mLog.Outcomes();
  ASSERT_EQ(1u, outcomes.size());
  EXPECT_EQ(id, outcomes[0].id);
  EXPECT_EQ(orvmarshal::ErrorCode_kConnectionTerminated, outcomes[0].code);
  EXPECT_TRUE(mClient->CompleteRequestEx(orvtest::AddedID(requestEx, "xid")));
}

// One answer of each kind is delivered, out of the four combinations of "id" or "xid" with result
// or error, and the callbacks are compared in delivery order.
TEST_F(RecordedClient, CallbacksGetTheArgumentsOfTheirKind) {
  const std::int64_t result = Send();
  const std::int64_t error = Send();
  const std::int64_t resultEx = SendEx();
  const std::int64_t errorEx = SendEx();
  EXPECT_EQ(orvtransport::TransportError_kNone,
            mSession->Deliver(Answer(result, "\"result\":{\"x\":[1,\"y\"]}")));
  // The answer carries the letter as a JSON escape. It reaches the callback as UTF-16 and Summary
  // turns it into UTF-8, so the match below covers the whole path.
  mSession->Deliver(Answer(error, "\"error\":{\"code\":7,\"message\":\"b\\u00e4d\"}"));
  mSession->Deliver(AnswerEx(resultEx, "\"result\":true"));
  mSession->Deliver(AnswerEx(errorEx, "\"error\":{\"code\":-3,\"message\":\"no\"}"));

  const std::vector<std::string> expected = {
      "id result " + std::to_string(result) + " {\"x\":[1,\"y\"]}",
      "id error " + std::to_string(error) + " 7 b\u00e4d",
      "xid result " + std::to_string(resultEx) + " true",
      "xid error " + std::to_string(errorEx) + " -3 no",
  };
  std::vector<std::string> seen;
  for (const Outcome& outcome : mLog.Outcomes())
    seen.push_back(Summary(outcome));
  EXPECT_EQ(expected, seen);
}

// The precedence is "id", then "xid", then "push". A message with several of these keys goes to
// the first, and a message with none of them is unrecognised even if it looks like a call.
TEST_F(RecordedClient, MessagesAreClassedByTheirKeysAlone) {
  struct Case {
    const char* name;
    std::string text;  // "ID" and "XID" stand for a pending request of each kind
    orvtransport::TransportError result;
    int idCallbacks;
    int xidCallbacks;
  };
  const Case cases[] = {
      {"id and xid", "{\"id\":ID,\"xid\":XID,\"result\":1}", orvtransport::TransportError_kNone, 1,
       0},
      {"id and push", "{\"id\":ID,\"push\":true,\"method\":\"m\",\"params\":[]}",
       orvtransport::TransportError_kNone, 1, 0},
      {"xid and push", "{\"xid\":XID,\"push\":true,\"result\":1}",
       orvtransport::TransportError_kNone, 0, 1},
      {"method and params only", "{\"method\":\"m\",\"params\":[]}",
       orvtransport::TransportError_kUnrecognizedMessage, 0, 0},
      {"not JSON", "]]", orvtransport::TransportError_kUnrecognizedMessage, 0, 0},
      {"an ID nobody sent", "{\"id\":999999,\"result\":1}", orvtransport::TransportError_kNone, 0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new pair for every case. Both IDs come from one counter, so they differ and the counts
    // below can tell the kinds apart.
    const std::int64_t id = Send();
    const std::int64_t xid = SendEx();
    std::string text = c.text;
    // "XID" has to be replaced first because it contains "ID": in the case with only an "xid", a
    // search for "ID" would otherwise hit inside it and leave a stray X before the number. The
    // search is case-sensitive, so the lower-case keys are not touched.
    std::size_t at = text.find("XID");
    if (at != std::string::npos)
      text.replace(at, 3, std::to_string(xid));
    at = text.find("ID");
    if (at != std::string::npos)
      text.replace(at, 2, std::to_string(id));
    const std::size_t before = mLog.Count();
    EXPECT_EQ(c.result, mSession->Deliver(text));
    int idCallbacks = 0, xidCallbacks = 0;
    for (const Outcome& outcome : mLog.Outcomes()) {
      if (outcome.id == id)
        ++idCallbacks;
      if (outcome.id == xid)
        ++xidCallbacks;
    }
    EXPECT_EQ(c.idCallbacks, idCallbacks);
    EXPECT_EQ(c.xidCallbacks, xidCallbacks);
    // The total catches a callback for any other request, such as an "id" request that an earlier
    // case left pending.
    EXPECT_EQ(before + static_cast<std::size_t>(c.idCallbacks + c.xidCallbacks), mLog.Count());
    // Completing is needed because an answer does not end an "xid" request. Unanswered "id"
    // requests simply stay until the client's destructor fails them into mLog.
    mClient->CompleteRequestEx(xid);
  }
}

// The counter can go negative, and a peer may write such an ID back as an unsigned 64-bit number.
// Matching has to go by the bits and not by the numeric value.
TEST_F(RecordedClient, AnAnswerIDHeldUnsignedMatchesTheRequestOfTheSameBits) {
  orvmarshal::detail::SetRequestIDCounter(-6);
  const std::int64_t id = Send();
  ASSERT_EQ(-5, id);
  // The number is above INT64_MAX, so it cannot be held as a signed value. Its 64 bits are those
  // of -5, the ID that was sent, and the callback is given -5.
  mSession->Deliver("{\"id\":18446744073709551611,\"result\":1}");  // 2^64 - 5
  ASSERT_EQ(1u, mLog.Count());
  EXPECT_EQ(-5, mLog.Outcomes()[0].id);
}

// An "id" entry is removed by its first answer; an "xid" entry stays, whether the answer is a
// result or an error, until the host completes it.
TEST_F(RecordedClient, AnIdRequestIsCalledBackOnceAndAnXidRequestUntilCompleted) {
  const std::int64_t id = Send();
  const std::int64_t xid = SendEx();
  mSession->Deliver(Answer(id, "\"result\":1"));
  mSession->Deliver(Answer(id, "\"result\":2"));
  mSession->Deliver(AnswerEx(xid, "\"result\":1"));
  // An error without a "message" member is still well formed, so it is delivered and counted.
  mSession->Deliver(AnswerEx(xid, "\"error\":{\"code\":5}"));
  // One for the "id" request, whose second answer found no entry, and two for the "xid" request.
  EXPECT_EQ(3u, mLog.Count());

  EXPECT_TRUE(mClient->CompleteRequestEx(xid));
  EXPECT_FALSE(mClient->CompleteRequestEx(xid));
  mSession->Deliver(AnswerEx(xid, "\"result\":3"));
  EXPECT_EQ(3u, mLog.Count());
}

// A missing callback must not change the bookkeeping: the entry goes exactly as if there had been
// something to call.
TEST_F(RecordedClient, AnEmptyCallbackIsPassedOverAndTheAnswerStillConsumed) {
  orvcore::JSONValue message = MakeCall("m");
  const std::int64_t id = mClient->SendRequest(message, {}, {});
  mSession->Deliver(Answer(id, "\"result\":1"));
  // CancelRequest returns false because the answer has already removed the entry.
  EXPECT_FALSE(mClient->CancelRequest(id, false));
  mClient->SendRequest(MakeCall("m"), mLog.Result(), {});
  mSession->Close();  // no error callback to call
  EXPECT_EQ(0u, mLog.Count());
}

// The request outlives its first answer, but its link to the initial request does not. The second
// answer looks the link up again, finds nothing, and must still reach the callback.
TEST_F(RecordedClient, TwoAnswersToANestedXidRequestFindTheRegistryEntryOnce) {
  orvtest::TraceCapture trace("orvmarshal", 10);
  // The initial ID 9 makes this a nested request, so it is entered in the registry under its own
  // ID.
  const std::int64_t xid = SendEx(9);
  EXPECT_EQ(9, orvmarshal::GetInitialRequestID(xid));
  mSession->Deliver(AnswerEx(xid, "\"result\":1"));
  // 0 is what the registry returns for an ID it does not hold.
  EXPECT_EQ(0, orvmarshal::GetInitialRequestID(xid));
  mSession->Deliver(AnswerEx(xid, "\"result\":2"));
  EXPECT_EQ(2u, mLog.Count());

  const std::string nested = "nested=" + std::to_string(xid);
  // The trace shows one successful lookup and one failed lookup for the same ID, in line with the
  // two answers delivered.
  EXPECT_EQ(1u, trace.Matching("FinishNestedRequest: FOUND init=9, " + nested).size());
  EXPECT_EQ(1u, trace.Matching("FinishNestedRequest: NOT Found " + nested).size());
}

// A bad answer must not use up the entry, or the host would hear neither the real answer nor a
// termination error.
TEST_F(RecordedClient, AMalformedAnswerIsDroppedAndItsRequestStaysPending) {
  orvtest::TraceCapture trace("orvmarshal", 5);
  struct Case {
    const char* name;
    std::string body;  // after "{"id":ID,"
  };
  // Each body has a member of the wrong type in its error object. The last one differs in that
  // "originalRequest" matters for a code of the library's own, here -10002.
  const Case malformed[] = {
      {"code is an object", "\"error\":{\"code\":{},\"message\":\"x\"}"},
      {"code is a string", "\"error\":{\"code\":\"7\"}"},
      {"message is a number", "\"error\":{\"code\":7,\"message\":5}"},
      {"originalRequest of a library code is an array",
       "\"error\":{\"code\":-10002,\"message\":\"x\",\"originalRequest\":[1]}"},
  };
  for (const Case& c : malformed) {
    SCOPED_TRACE(c.name);
    // Baselines for this case, since the trace and the log both go on growing through the loop.
    const std::size_t traced = trace.Matching("dropped").size();
    const std::size_t before = mLog.Count();
    const std::int64_t id = Send();
    EXPECT_EQ(orvtransport::TransportError_kUnrecognizedMessage,
              mSession->Deliver(Answer(id, c.body)));
    EXPECT_EQ(before, mLog.Count());
    // Exactly one trace line per dropped answer, so a drop is neither silent nor reported twice.
    EXPECT_EQ(traced + 1, trace.Matching("dropped").size());
    // A later good answer still ends the request, once.
    mSession->Deliver(Answer(id, "\"result\":1"));
    ASSERT_EQ(before + 1, mLog.Count());
    EXPECT_EQ(id, mLog.Outcomes()[before].id);
  }
}

// The fault here lies in the ID or in the push itself, so there is no request to blame. The two
// pending requests and the registered handler must come through unharmed.
TEST_F(RecordedClient, MalformedIDsAndPushesAreDroppedWithoutDisturbingOtherRequests) {
  auto handler = orvtest::MakeNotificationHandler(0);
  orvmarshal::MessageRegistrar::Instance()->Register("tick", handler);
  const std::int64_t id = Send();
  const std::int64_t xid = SendEx();
  // The first two name real pending requests but in the wrong JSON type: a string of the right
  // digits and a one-element array. The last three are pushes with "params" as an object, with
  // none at all, and with a numeric "method".
  const std::string malformed[] = {
      "{\"id\":\"" + std::to_string(id) + "\",\"result\":1}",
      "{\"xid\":[" + std::to_string(xid) + "],\"result\":1}",
      "{\"id\":true}",
      "{\"push\":true,\"method\":\"tick\",\"params\":{}}",
      "{\"push\":true,\"method\":\"tick\"}",
      "{\"push\":true,\"method\":7,\"params\":[]}",
  };
  for (const std::string& text : malformed) {
    SCOPED_TRACE(text);
    EXPECT_EQ(orvtransport::TransportError_kUnrecognizedMessage, mSession->Deliver(text));
  }
  EXPECT_EQ(0, handler->Calls());
  EXPECT_EQ(0u, mLog.Count());
  // The same push in proper form does arrive, which shows that the handler was reachable all along
  // and that the malformed ones were stopped before it.
  mSession->Deliver("{\"push\":true,\"method\":\"tick\",\"params\":[]}");
  EXPECT_EQ(1, handler->Notifications());
  mSession->Deliver(Answer(id, "\"result\":1"));
  mSession->Deliver(AnswerEx(xid, "\"result\":1"));
  EXPECT_EQ(2u, mLog.Count());
  // The registrar is a process-wide singleton, so a handler left in it would be visible to later
  // tests in the same process.
  orvmarshal::MessageRegistrar::Instance()->UnRegister("tick");
}

// Host exceptions are contained one callback at a time: the transport still gets a normal return
// value, and the remaining requests are still ended.
TEST_F(RecordedClient, ACallbackThatRaisesStopsAtTheClientAndOthersStillEndOnce) {
  int failures = 0;
  // Both kinds of throw are needed, one derived from std::exception and one not. The two sends
  // further down take consecutive IDs, so one is even and the other odd, and each kind occurs
  // once.
  auto raising = [&failures](std::int32_t, const std::u16string&, std::int64_t id) {
    ++failures;
    if (id % 2 == 0)
      throw std::runtime_error("host failed");
    throw 42;
  };
  const std::int64_t answered = mClient->SendRequest(
      MakeCall("m"), [](const orvcore::JSONValue&, std::int64_t) { throw std::logic_error("x"); },
      {});
  EXPECT_EQ(orvtransport::TransportError_kNone,
            mSession->Deliver(Answer(answered, "\"result\":1")));
  mClient->SendRequest(MakeCall("m"), {}, raising);
  mClient->SendRequest(MakeCall("m"), {}, raising);
  // Its ID follows those of the two raising requests, so the close reaches it only after both have
  // thrown.
  const std::int64_t last = Send();
  mSession->Close();
  EXPECT_EQ(2, failures);
  ASSERT_EQ(1u, mLog.Count());
  EXPECT_EQ(last, mLog.Outcomes()[0].id);

  // And from the destructor: nothing escapes it.
  mClient->SendRequest(MakeCall("m"), {}, raising);
  // A destructor is noexcept by default, so an exception that escaped from it would end the whole
  // process.
  mClient.reset();
  EXPECT_EQ(3, failures);
}

// The close works through the entries by ID and not by age, and the wrap makes the two orders
// differ.
TEST(ClientLifecycle, ClosingTheSessionFailsPendingIdRequestsInAscendingOrder) {
  CallbackLog log;
  auto session = orvtest::MakeRecordingSession();
  RPCClient client(session, u"c");
  // IDs across the wrap, so that sending order and ascending order differ.
  orvmarshal::detail::SetRequestIDCounter(INT32_MAX - 1);
  std::vector<std::int64_t> sent;
  for (int i = 0; i < 3; ++i)
    sent.push_back(client.SendRequest(MakeCall("m"), log.Result(), log.Error()));
  const std::int64_t xid = client.SendRequestEx(MakeCall("m"), log.ResultEx(), log.ErrorEx());
  // The three sends cross the wrap: the oldest request has the largest ID and so is failed last.
  // The "xid" request took the next number, INT32_MIN + 2.
  ASSERT_EQ((std::vector<std::int64_t>{INT32_MAX, INT32_MIN, INT32_MIN + 1}), sent);

  session->Close();
  std::vector<Outcome> outcomes = log.Outcomes();
  ASSERT_EQ(3u, outcomes.size());
  const std::int64_t ascending[] = {INT32_MIN, INT32_MIN + 1, INT32_MAX};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Outcome::kError, outcomes[i].kind);
    EXPECT_EQ(ascending[i], outcomes[i].id);
    EXPECT_EQ(-10001, outcomes[i].code);
    EXPECT_EQ(kTerminated, outcomes[i].message);
  }

  // The "xid" request is still pending, and the client still live: a second
  // close fails only what was sent since.
  session->Deliver(AnswerEx(xid, "\"result\":1"));
  // Sending after a close is allowed, and the new request is the only "id" entry left for the
  // second close to fail.
  const std::int64_t later = client.SendRequest(MakeCall("m"), log.Result(), log.Error());
  session->Close();
  outcomes = log.Outcomes();
  // Three from the first close, one result for the "xid" request and one from the second close.
  // The earlier requests are not reported again.
  ASSERT_EQ(5u, outcomes.size());
  EXPECT_EQ(xid, outcomes[3].id);
  EXPECT_EQ(Outcome::kResult, outcomes[3].kind);
  EXPECT_EQ(later, outcomes[4].id);
  EXPECT_EQ(-10001, outcomes[4].code);
}

// The registry of nested requests is shared by the process, so a closing session has to take its
// own entries out. This includes the link of the "xid" request, although that request itself stays
// pending.
TEST(ClientLifecycle, ClosingTheSessionRemovesTheClientsNestedRequests) {
  auto session = orvtest::MakeRecordingSession();
  RPCClient client(session, u"c");
  orvcore::JSONValue request = MakeCall("m");
  orvcore::JSONValue requestEx = MakeCall("m");
  client.SendRequest(request, {}, {}, 40);
  client.SendRequestEx(requestEx, {}, {}, 41);
  session->Close();
  EXPECT_EQ(0, orvmarshal::GetInitialRequestID(orvtest::AddedID(request, "id")));
  EXPECT_EQ(0, orvmarshal::GetInitialRequestID(orvtest::AddedID(requestEx, "xid")));
}

// The callbacks run inside the destructor, on the destroying thread, so a host that returns from
// it knows that nothing more will come for those requests.
TEST(ClientLifecycle, DestroyingTheClientFailsPendingIdRequestsBeforeTheDestructorReturns) {
  CallbackLog log;
  auto session = orvtest::MakeRecordingSession();
  std::vector<std::int64_t> ids;
  {
    RPCClient client(session, u"c");
    // The client attaches two handlers to the session. They are expected to be gone again once it
    // is destroyed.
    EXPECT_EQ(2u, session->HandlerCount());
    ids.push_back(client.SendRequest(MakeCall("m"), log.Result(), log.Error()));
    ids.push_back(client.SendRequest(MakeCall("m"), log.Result(), log.Error()));
    client.SendRequestEx(MakeCall("m"), log.ResultEx(), log.ErrorEx());
  }
  std::vector<Outcome> outcomes = log.Outcomes();
  // Two and not three: the "xid" request is dropped without a callback.
  ASSERT_EQ(2u, outcomes.size());
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(ids[i], outcomes[i].id);
    EXPECT_EQ(-10001, outcomes[i].code);
    EXPECT_EQ(kTerminated, outcomes[i].message);
    EXPECT_EQ(std::this_thread::get_id(), outcomes[i].thread);
  }
  EXPECT_EQ(0u, session->HandlerCount());
  // With no handler left, the session reports that nobody received the message, and no callback
  // runs.
  EXPECT_EQ(orvtransport::TransportError_kNoReceiver, session->Deliver("{\"id\":2}"));
}

// An empty session takes the same path as a refused send: an ID is assigned and an entry is made,
// but the call returns 0 and the error comes later.
TEST(ClientLifecycle, AClientOnAnEmptySessionSendsNothingAndFailsItsRequestsLater) {
  CallbackLog log;
  std::int64_t third = 0;
  {
    RPCClient client(orvtransport::SessionPtr(), u"empty");
    EXPECT_FALSE(client.GetSession());
    EXPECT_FALSE(client.GetTransporter());
    orvcore::JSONValue first = MakeCall("m");
    EXPECT_EQ(0, client.SendRequest(first, log.Result(), log.Error()));
    const std::int64_t firstID = orvtest::AddedID(first, "id");
    EXPECT_NE(0, firstID);
    EXPECT_EQ(0, client.SendRequestEx(MakeCall("m"), log.ResultEx(), log.ErrorEx()));
    client.SendNotification(MakeCall("m"));
    // No callback may run inside the send itself, since a host might hold its own locks there or
    // not yet know the ID.
    EXPECT_EQ(0u, log.Count());

    // Without a task queue, ClearRequest fails the pending requests at once.
    client.ClearRequest();
    // The "id" request is failed before ClearRequest returns; the "xid" request is again left
    // alone.
    ASSERT_EQ(1u, log.Count());
    EXPECT_EQ(firstID, log.Outcomes()[0].id);

    orvcore::JSONValue message = MakeCall("m");
    // Left pending on purpose, so that the destructor has something to fail on an empty session
    // too.
    client.SendRequest(message, log.Result(), log.Error());
    third = orvtest::AddedID(message, "id");
  }
  std::vector<Outcome> outcomes = log.Outcomes();
  ASSERT_EQ(2u, outcomes.size());
  EXPECT_EQ(third, outcomes[1].id);
  EXPECT_EQ(-10001, outcomes[1].code);
}

// The inner object is used directly, because it can outlive its client, for example while a posted
// routine or a running delivery still holds it. Once dead it may still be asked to handle traffic.
TEST(ClientLifecycle, AnswersAfterMarkDeadCallNothingWhilePushesAreStillDispatched) {
  auto handler = orvtest::MakeNotificationHandler(0);
  orvmarshal::MessageRegistrar::Instance()->Register("tick", handler);
  CallbackLog log;
  auto session = orvtest::MakeRecordingSession();
  auto gremlin = boost::make_shared<orvmarshal::RPCClientGremlin>(session, u"inner");
  // The handlers take a weak pointer, so a late message does not keep the inner object alive and
  // can tell when it is gone.
  boost::weak_ptr<orvmarshal::RPCClientGremlin> weak(gremlin);
  // Calls the data handler directly, without going through the session. The session's part is
  // imitated by appending the terminating NUL to the bytes.
  auto deliver = [&](const std::string& text) {
    auto bytes = boost::make_shared<std::vector<unsigned char> >(text.begin(), text.end());
    bytes->push_back(0);
    return orvmarshal::RPCClientGremlin::StaticOnDataReceived(weak, session, bytes);
  };

  const std::int64_t before = gremlin->SendRequest(MakeCall("m"), log.Result(), log.Error(), 0);
  // Marking dead fails the first request with a callback. From here on the log must stay at one
  // entry.
  gremlin->MarkDead();  // fails what is pending now
  ASSERT_EQ(1u, log.Count());
  EXPECT_EQ(before, log.Outcomes()[0].id);

  // A dead client still hands out IDs and makes entries, so the answers below do have something to
  // match; it is the callback that is left out.
  const std::int64_t after = gremlin->SendRequest(MakeCall("m"), log.Result(), log.Error(), 0);
  const std::int64_t afterEx =
      gremlin->SendRequestEx(MakeCall("m"), log.ResultEx(), log.ErrorEx(), 0);
  EXPECT_EQ(orvtransport::TransportError_kNone, deliver(Answer(after, "\"result\":1")));
  EXPECT_EQ(orvtransport::TransportError_kNone, deliver(AnswerEx(afterEx, "\"result\":1")));
  EXPECT_EQ(orvtransport::TransportError_kNone,
            deliver("{\"push\":true,\"method\":\"tick\",\"params\":[]}"));
  // Pushes go to the process-wide registrar and not to the client's own callbacks, so being dead
  // does not stop them.
  EXPECT_EQ(1, handler->Notifications());
  gremlin->OnSessionClose(session);  // a dead client drops its entries silently
  EXPECT_EQ(1u, log.Count());

  // This was the last strong reference, so both static handlers now fail to lock the weak pointer
  // and report that there is no receiver.
  gremlin.reset();
  EXPECT_EQ(orvtransport::TransportError_kNoReceiver, deliver(Answer(after, "\"result\":1")));
  EXPECT_EQ(orvtransport::TransportError_kNoReceiver,
            orvmarshal::RPCClientGremlin::StaticOnSessionClose(weak, session));
  EXPECT_EQ(1u, log.Count());
  orvmarshal::MessageRegistrar::Instance()->UnRegister("tick");
}

// Callbacks run without the client's lock, and each entry is taken out before its callback is
// called. Both are needed for a callback to call back into its own client.
TEST_F(RecordedClient, CallbacksMaySendAndCancelOnTheirOwnClient) {
  const std::int64_t victim = Send();
  std::int64_t sentInside = 0;
  const std::int64_t first = mClient->SendRequest(
      MakeCall("m"),
      [&](const orvcore::JSONValue&, std::int64_t) {
        // Had the lock been held during the callback, this cancel and the send after it would
        // deadlock on the same thread.
        EXPECT_TRUE(mClient->CancelRequest(victim, false));
        sentInside = Send();
      },
      mLog.Error());
  mSession->Deliver(Answer(first, "\"result\":1"));
  ASSERT_NE(0, sentInside);
  // The cancelled request no longer has an entry, so its late answer is ignored.
  mSession->Deliver(Answer(victim, "\"result\":1"));
  EXPECT_EQ(0u, mLog.Count());

  // An error callback run by the close may send again: the new request is not
  // failed by the same close.
  std::int64_t sentWhileClosing = 0;
  mClient->SendRequest(MakeCall("m"), {}, [&](std::int32_t, const std::u16string&, std::int64_t) {
    sentWhileClosing = Send();
  });
  // Two requests are pending here. The one sent inside the first callback has the lower ID and
  // fails first; then the callback above sends a third. The close had already settled which
  // requests to fail, so the third survives it.
  mSession->Close();
  ASSERT_EQ(1u, mLog.Count());
  EXPECT_EQ(sentInside, mLog.Outcomes()[0].id);
  // A result, not -10001, for the request sent during the close proves that it was still pending.
  mSession->Deliver(Answer(sentWhileClosing, "\"result\":1"));
  ASSERT_EQ(2u, mLog.Count());
  EXPECT_EQ(Outcome::kResult, mLog.Outcomes()[1].kind);
}

// The delivery in progress needs the inner object after the callback has returned, so it must hold
// its own reference and not rely on the client's.
TEST_F(RecordedClient, ACallbackMayDestroyItsClient) {
  const std::int64_t other = Send();
  const std::int64_t first = mClient->SendRequest(
      MakeCall("m"), [&](const orvcore::JSONValue&, std::int64_t) { mClient.reset(); },
      mLog.Error());
  EXPECT_EQ(orvtransport::TransportError_kNone, mSession->Deliver(Answer(first, "\"result\":1")));
  EXPECT_FALSE(mClient);
  ASSERT_EQ(1u, mLog.Count());
  // The destructor, running inside the callback, fails the other pending request before Deliver
  // returns.
  EXPECT_EQ(other, mLog.Outcomes()[0].id);
  EXPECT_EQ(-10001, mLog.Outcomes()[0].code);
  EXPECT_EQ(orvtransport::TransportError_kNoReceiver,
            mSession->Deliver(Answer(other, "\"result\":1")));
}

// Reads the traffic log back as a file and checks its records in order. The expected msgid=2 needs
// the ID counter at its starting value.
TEST(ClientTrafficLog, RecordsCarryTheInnerObjectsIDBetweenStartAndStop) {
  std::random_device random;
  // The name becomes part of the log's file name, so a random number keeps runs that share a
  // temporary directory apart. The digits are ASCII, so each can be widened to char16_t by itself.
  const std::u16string name = u"client-log-" + [&] {
    std::u16string digits;
    for (char c : std::to_string(random()))
      digits.push_back(static_cast<char16_t>(c));
    return digits;
  }();
  // The application name and the logging switch are set before the client is built, since its
  // start record is the first one expected.
  orvcore::config::SetApplicationName(u"RPCClientTest");
  orvcore::debug::DebugDatabase::Instance().SetEntry("OrvMarshalRPCLogging", "true");
  const std::string path =
      orvcore::filesupport::File(orvcore::filesupport::Dir::TempDir(),
                                 u"brennic.rpc.RPCClientTest." + name + u".log")
          .FullPathMultiByte();

  auto session = orvtest::MakeRecordingSession(77, "recording:peer");
  std::int64_t outerID = 0;
  // Opens the file anew on each call, so it can also be used from inside a callback while the
  // client is still writing to the log.
  auto readLog = [&path] {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  };
  bool answerRecordedFirst = false;
  {
    RPCClient client(session, name);
    outerID = client.GetID();
    client.SendRequest(MakeCall("m"),
                       [&](const orvcore::JSONValue&, std::int64_t) {
                         // Evaluated while the result callback runs: the record of the very answer
                         // being delivered must already be readable in the file by then.
                         answerRecordedFirst =
                             readLog().find("msgid=2\n{\"id\":2,\"result\"") != std::string::npos;
                       },
                       {});
    client.SendNotification(MakeCall("n"));
    session->Deliver(Answer(2, "\"result\":1"));
    session->Deliver(Answer(999, "\"result\":1"));  // matches nothing, recorded all the same
    session->Deliver("{\"push\":true,\"method\":\"nobody\",\"params\":[]}");
    // Has none of the keys that class a message, so it is not dispatched; it still leaves a
    // record, with msgid=-1.
    session->Deliver("{\"odd\":1}");
  }
  EXPECT_TRUE(answerRecordedFirst) << "the answer is recorded before its callback runs";
  // Read after the block has ended, so that the destructor's stop record is included.
  std::stringstream content(readLog());
  ASSERT_FALSE(content.str().empty()) << path;
  // The text is in memory by now, so the file can go before the checks below, any of which may end
  // the test early.
  std::remove(path.c_str());

  // Record header lines: "[pid:tid] date time label: ..."; texts and blank
  // lines are skipped.
  std::vector<std::string> headers;
  std::string line;
  while (std::getline(content, line)) {
    if (line.empty() || line[0] != '[')
      continue;
    // Steps over the bracketed prefix, the date and the time. The first pass starts at the date
    // and stops at the space after it, the second stops at the space after the time, and the label
    // begins one further on.
    std::size_t at = line.find("] ");
    for (int field = 0; field < 2 && at != std::string::npos; ++field)
      at = line.find(' ', at + 2);
    ASSERT_NE(std::string::npos, at) << line;
    headers.push_back(line.substr(at + 1));
  }
  // Start, request, notification, two answers, the push, the unrecognised message and stop: one
  // record for each event above.
  ASSERT_EQ(8u, headers.size()) << content.str();
  // The inner object's ID is not known to the test, so it is cut out of the first record, between
  // ": " and the next space, and then expected in all the others.
  const std::size_t idStart = headers[0].find(": ") + 2;
  const std::string inner = headers[0].substr(idStart, headers[0].find(' ', idStart) - idStart);
  // The outer ID is written in hexadecimal to be comparable with the log's text. 32 bytes are
  // ample for the 16 digits of a 64-bit value and the NUL.
  char outerHex[32];
  std::snprintf(outerHex, sizeof outerHex, "%llx", static_cast<unsigned long long>(outerID));
  EXPECT_NE(outerHex, inner);
  EXPECT_EQ("client-sess-start: " + inner + " sessid=77, spec=\"recording:peer\"", headers[0]);
  EXPECT_EQ("request: " + inner + " sessid=77 msgid=2", headers[1]);
  EXPECT_EQ("notification: " + inner + " sessid=77 msgid=0", headers[2]);
  EXPECT_EQ("response: " + inner + " sessid=77 msgid=2", headers[3]);
  EXPECT_EQ("response: " + inner + " sessid=77 msgid=999", headers[4]);
  // A push is dispatched, and recorded, as a notification of this client.
  EXPECT_EQ("notification: " + inner + " sessid=77 msgid=0", headers[5]);
  // An unrecognised message is recorded as a response, with -1 in place of an ID.
  EXPECT_EQ("response: " + inner + " sessid=77 msgid=-1", headers[6]);
  EXPECT_EQ("client-sess-stop: " + inner + " sessid=77, spec=\"recording:peer\"", headers[7]);
}

}  // namespace
