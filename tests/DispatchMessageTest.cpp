/*
 * Feeds JSON messages to the three dispatch entry points and checks the result, the answers sent,
 * the handler calls and the trace records. The fixture's Request, RequestEx and Notify append the
 * NUL, parse the text and hand both to the library, which finds the handler by name in the
 * MessageRegistrar. What is sent back lands in a recording session, whose texts Answers() gives.
 * The registrar is one instance for the whole process, so a registered name has to be removed
 * again, by TearDown or by the test itself. Loops that count answers per case put in a fresh
 * session first.
 */
#include "detail/DispatchMessage.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>

#include "orvcore/JSON.h"
#include "orvcore/Trace.h"
#include "orvmarshal/MessageRegistrar.h"
#include "orvmarshal/MethodList.h"
#include "support/ClientCallbacks.h"
#include "support/Handlers.h"
#include "support/RecordingSession.h"
#include "support/Registrations.h"

namespace {

using orvmarshal::MessageRegistrar;
using orvmarshal::Pusher;
using orvmarshal::Responder;
using orvtest::Raise;
using orvtest::TestHandler;
using orvtest::TestHandlerPtr;

// The trace records write it in decimal, so 0x77 is the 119 in expected texts such as "request:
// 119 sessid=5".
const std::int64_t kEndpointID = 0x77;

// The parts of an error answer that the tests compare.
struct ErrorAnswer {
  std::int64_t id;
  std::int64_t code;
  std::string message;
  std::string originalRequest;
};

// An absent member reads as an empty string, while one of another kind raises bad_any_cast and so
// fails the test.
std::string StringMember(const orvcore::JSONValue& object, const char* key) {
  const orvcore::JSONValue member = orvcore::serialization::GetVariantInObject(object, key);
  return member ? boost::any_cast<std::string>(*member) : std::string();
}

// The member has to be there: unlike StringMember, this has no default for an absent one.
std::int64_t IntMember(const orvcore::JSONValue& object, const char* key) {
  const orvcore::JSONValue member = orvcore::serialization::GetVariantInObject(object, key);
  return boost::any_cast<std::int64_t>(*member);
}

ErrorAnswer ParseErrorAnswer(const std::string& text) {
  const orvcore::JSONValue answer = orvcore::serialization::JSONParse(text);
  const orvcore::JSONValue error = orvcore::serialization::GetVariantInObject(answer, "error");
  return {IntMember(answer, "id"), IntMember(error, "code"), StringMember(error, "message"),
          StringMember(error, "originalRequest")};
}

// Collects the "RPCLogger" trace, the mirror of the traffic-log records.
class RecordCapture : public orvtest::TraceCapture {
 public:
  RecordCapture() : orvtest::TraceCapture("RPCLogger", 20) {}
};

// A message that is never answered: what the dispatch gives and how often
// the handler ran.
struct SilentCase {
  const char* label;
  std::function<TestHandlerPtr()> handler;  // registered under "m"; null: none
  const char* message;
  bool handled;  // the dispatch result
  // Compared only where a handler is given; in a row with a null handler the 0 is not looked at.
  int calls;     // handler operations run
};

// Registers handlers for one test and removes them afterwards, so that the
// tests also pass when the whole program runs in one process.
class Dispatch : public ::testing::Test, protected orvtest::Registrations {
 protected:
  // Runs also when a fatal assertion has left the test body early, so names registered through
  // Register do not reach the next test. Names given straight to MessageRegistrar::Instance() are
  // removed by the tests that register them.
  void TearDown() override { UnregisterAll(); }

  // Each entry point, given the text as the receive path decodes it: with the
  // sender's terminating NUL.
  bool Request(const std::string& json) {
    // The NUL is added as a string of one character, since appending the literal "\0" would add
    // nothing. This entry point takes the text through a shared pointer, where the other two take
    // a plain string.
    const auto text = boost::make_shared<const std::string>(json + std::string(1, '\0'));
    return orvmarshal::detail::DispatchRequest(mSession, u"server", kEndpointID, text,
                                               orvcore::serialization::JSONParse(*text));
  }
  bool RequestEx(const std::string& json) {
    const std::string text = json + std::string(1, '\0');
    return orvmarshal::detail::DispatchRequestEx(mSession, mPusher, u"server", kEndpointID, text,
                                                 orvcore::serialization::JSONParse(text));
  }
  bool Notify(const std::string& json) {
    const std::string text = json + std::string(1, '\0');
    return orvmarshal::detail::DispatchNotification(mSession, u"server", kEndpointID, text,
                                                    orvcore::serialization::JSONParse(text));
  }

  std::vector<std::string> Answers() const { return mSession->SentTexts(); }

  // Runs the cases one after the other on a single session, so one look at the answers after the
  // loop is enough: an answer sent in any case would still be there.
  void RunSilentCases(const std::vector<SilentCase>& cases,
                      const std::function<bool(const std::string&)>& dispatch) {
    for (const SilentCase& c : cases) {
      SCOPED_TRACE(c.label);
      TestHandlerPtr handler = c.handler ? c.handler() : TestHandlerPtr();
      if (handler)
        MessageRegistrar::Instance()->Register("m", handler);
      EXPECT_EQ(dispatch(c.message), c.handled);
      MessageRegistrar::Instance()->UnRegister("m");
      if (handler) {
        EXPECT_EQ(handler->Calls(), c.calls);
      }
    }
    EXPECT_TRUE(Answers().empty());
  }

  // The 5 is the session ID that the trace records show as sessid=5. mSession is declared before
  // mPusher because members are initialised in that order and the pusher is built from the
  // session.
  boost::shared_ptr<orvtest::RecordingSession> mSession = orvtest::MakeRecordingSession(5);
  boost::shared_ptr<Pusher> mPusher = boost::make_shared<Pusher>(mSession, u"server", kEndpointID);
};

struct ErrorCase {
  const char* label;
  std::function<TestHandlerPtr()> handler;  // registered under "add"; null: none
  const char* request;
  std::int64_t code;
  std::string message;
};

// Requests under "id":1 that no handler can serve, with the answer each gets.
std::vector<ErrorCase> UnservableRequests() {
  // The what() text of bad_any_cast is the library's own, so it is asked for here instead of being
  // written out.
  const std::string badAnyCastText =
      "Got boost::bad_any_cast exception '" + std::string(boost::bad_any_cast().what()) + "'";
  // The codes fall in three groups: -10002 when no handler can take the request, -10003 when the
  // number of parameters differs from the handler's, -10000 when the handler raised. In the second
  // row a handler does stand under "add", but a request without "method" is looked up under the
  // empty name and finds nothing. The count has to match exactly: 3 given for 2 and 0 given for 1
  // are both refused.
  return {
      {"no handler", nullptr, R"({"id":1,"method":"add","params":[]})", -10002, "Unknown request"},
      {"no method and nothing under the empty name", [] { return orvtest::MakeCountingHandler(0); },
       R"({"id":1,"params":[]})", -10002, "Unknown request"},
      {"a notification handler", [] { return orvtest::MakeNotificationHandler(0); },
       R"({"id":1,"method":"add","params":[]})", -10002,
       "Handler exists but does not provide a response."},
      {"too many parameters", [] { return orvtest::MakeCountingHandler(2); },
       R"({"id":1,"method":"add","params":[1,2,3]})", -10003,
       "Expected 2 parameters, got 3 , for: add"},
      {"too few parameters", [] { return orvtest::MakeCountingHandler(1); },
       R"({"id":1,"method":"add","params":[]})", -10003, "Expected 1 parameters, got 0 , for: add"},
      {"bad_any_cast gets its own text although it is a std::exception",
       [] { return orvtest::MakeRaisingHandler(0, Raise::kBadAnyCast); },
       R"({"id":1,"method":"add","params":[]})", -10000, badAnyCastText},
      {"another std::exception",
       [] { return orvtest::MakeRaisingHandler(0, Raise::kStdException); },
       R"({"id":1,"method":"add","params":[]})", -10000, "Got std::exception 'handler failed'"},
      {"something that is no std::exception",
       [] { return orvtest::MakeRaisingHandler(0, Raise::kInteger); },
       R"({"id":1,"method":"add","params":[]})", -10000, "Got unknown exception"},
  };
}

// The dispatch result tells whether a handler served the request, not whether something was sent:
// each case here gives false and still sends one answer.
TEST_F(Dispatch, RequestsThatCannotBeServedGetTheLibrarysErrorAnswer) {
  for (const ErrorCase& c : UnservableRequests()) {
    SCOPED_TRACE(c.label);
    mSession = orvtest::MakeRecordingSession(5);
    TestHandlerPtr handler = c.handler ? c.handler() : TestHandlerPtr();
    if (handler)
      MessageRegistrar::Instance()->Register("add", handler);

    EXPECT_FALSE(Request(c.request));
    // Done before the first ASSERT, which on failure would leave the test with "add" still
    // registered, as the name did not go through Register.
    MessageRegistrar::Instance()->UnRegister("add");

    ASSERT_EQ(Answers().size(), 1u);
    const ErrorAnswer answer = ParseErrorAnswer(Answers()[0]);
    EXPECT_EQ(answer.id, 1);
    EXPECT_EQ(answer.code, c.code);
    EXPECT_EQ(answer.message, c.message);
    // The whole text as received, its terminating NUL included.
    EXPECT_EQ(answer.originalRequest, c.request + std::string(1, '\0'));
  }
}

TEST_F(Dispatch, AnErrorAnswerIsNeverMuchLargerThanItsRequestWhateverTheRequestHolds) {
  // "originalRequest" repeats the request in a JSON string, where a NUL takes
  // six bytes and a quote two: without a cut a peer gets back six times what
  // it sent.
  const std::size_t kBound = 256;
  // Left open after the bracket so that the cases can add parameters and the closing "]}". Its 33
  // bytes are also what a cut request has to exceed, which means the ID and the method name are
  // still in it.
  const std::string call = R"({"id":1,"method":"add","params":[)";
  std::string accents;
  // Each round adds 14 bytes as sent, two escapes of six and one of two, so 5000 rounds make
  // 70000. Quoted again, a round takes 18, since its three backslashes and its quote gain a byte
  // each.
  for (int i = 0; i < 5000; ++i)
    accents += R"(\u00e9\"\u00e9)";  // escapes the parser turns into text
  struct Case {
    const char* label;
    std::string request;  // the NUL the sender ends it with is added
    bool whole;           // short enough to come back whole
  };
  // The plain request grows by 13 bytes when quoted: its 8 quotes gain a backslash each and the
  // NUL turns from one byte into six. The megabyte of NULs would come back as six megabytes if it
  // were not cut. The number of backslashes is even, since an odd one would escape the closing
  // quote and the request would no longer parse. The characters of two, three and four bytes give
  // a cut the chance to fall inside one.
  const std::vector<Case> cases = {
      {"a plain request", call + "1]}", true},
      {"a few quotes", call + R"("a\"b\"c"]})", true},
      {"a megabyte of NULs after the request", call + "1]}" + std::string(1u << 20, '\0'), false},
      {"newlines and tabs after the request", call + "1]}" + std::string(100000, '\n') +
                                                  std::string(100000, '\t'), false},
      {"quotes and backslashes", call + "\"" + std::string(60000, '\\') + "\"]}", false},
      {"multi-byte characters around the cut", call + "\"" + std::string(3000, 'a') +
                                                   "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80" +
                                                   accents + "\"]}" + std::string(5000, '\0'),
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    mSession = orvtest::MakeRecordingSession(5);
    EXPECT_FALSE(Request(c.request));
    ASSERT_EQ(Answers().size(), 1u);
    const std::string received = c.request + std::string(1, '\0');
    EXPECT_LE(Answers()[0].size(), received.size() + kBound);
    const ErrorAnswer answer = ParseErrorAnswer(Answers()[0]);
    EXPECT_EQ(answer.code, -10002);
    // Cut at the end, on a character's boundary: what is there is the
    // request's own start.
    EXPECT_EQ(0u, received.compare(0, answer.originalRequest.size(), answer.originalRequest));
    if (c.whole)
      EXPECT_EQ(answer.originalRequest, received);
    else
      EXPECT_GT(answer.originalRequest.size(), call.size());
  }
}

TEST_F(Dispatch, AHandlerCalledForARequestGetsItsParamsAndAnswersThroughTheResponder) {
  TestHandlerPtr handler = boost::make_shared<TestHandler>(2);
  // The lambda reads both params without checking their number, as the dispatch has compared it
  // with the handler's count of 2 already. The sum 2 + 3 goes out under the request's ID 12, which
  // the responder supplies.
  handler->OnRequest([](Responder& responder, const orvcore::JSONArray& params) {
    const std::int64_t sum =
        boost::any_cast<std::int64_t>(*params[0]) + boost::any_cast<std::int64_t>(*params[1]);
    responder.SendGeneralResult(orvcore::MakeInt(sum));
  });
  Register("add", handler);

  EXPECT_TRUE(Request(R"({"id":12,"method":"add","params":[2,3]})"));
  EXPECT_EQ(Answers(), std::vector<std::string>{R"({"id":12,"result":5})"});
}

TEST_F(Dispatch, AHandlerThatAnswersAndThenRaisesSendsOnlyItsAnswer) {
  // The request is already answered when the handler raises, so an error answer would be a second
  // one under ID 3. The result is still false, as the handler did not finish.
  for (Raise kind : {Raise::kBadAnyCast, Raise::kStdException, Raise::kInteger}) {
    mSession = orvtest::MakeRecordingSession(5);
    MessageRegistrar::Instance()->Register("m", orvtest::MakeRaisingHandler(0, kind, true));
    EXPECT_FALSE(Request(R"({"id":3,"method":"m","params":[]})"));
    MessageRegistrar::Instance()->UnRegister("m");
    EXPECT_EQ(Answers(), std::vector<std::string>{R"({"id":3,"result":{}})"});
  }
}

TEST_F(Dispatch, ARequestLeftUnansweredSendsNothingAndStillSucceeds) {
  // A counting handler returns without using the responder. The library makes up no answer for it,
  // which leaves room for one sent later through a copy, as in the next test.
  TestHandlerPtr handler = orvtest::MakeCountingHandler(0);
  Register("m", handler);
  EXPECT_TRUE(Request(R"({"id":3,"method":"m","params":[]})"));
  EXPECT_EQ(handler->Requests(), 1);
  EXPECT_TRUE(Answers().empty());
}

TEST_F(Dispatch, ACopyOfTheResponderAnswersAfterTheDispatchReturned) {
  // Outlives the dispatch: the handler puts a copy of its responder here, and the copy still
  // answers on the same session under ID 8 after Request has returned.
  std::vector<Responder> kept;
  TestHandlerPtr handler = boost::make_shared<TestHandler>(0);
  handler->OnRequest(
      [&kept](Responder& responder, const orvcore::JSONArray&) { kept.push_back(responder); });
  Register("later", handler);

  EXPECT_TRUE(Request(R"({"id":8,"method":"later","params":[]})"));
  EXPECT_TRUE(Answers().empty());
  ASSERT_EQ(kept.size(), 1u);
  kept[0].SendGeneralResult(orvcore::MakeString("now"));
  EXPECT_EQ(Answers(), std::vector<std::string>{R"({"id":8,"result":"now"})"});
}

TEST_F(Dispatch, TheRequestIdIsAnsweredWithTheSame64Bits) {
  struct IdCase {
    const char* written;
    std::int64_t answered;
  };
  // IDs from 2^63 upwards keep their bits and are read as signed: 9223372036854775808 becomes
  // INT64_MIN, and 18446744073709551615, with all bits set, becomes -1. The answer is written in
  // the signed form.
  const std::vector<IdCase> cases = {
      {"0", 0},
      {"-5", -5},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", INT64_MIN},
      {"18446744073709551615", -1},
  };
  Register("m", orvtest::MakeAnsweringHandler(0));
  for (const IdCase& c : cases) {
    SCOPED_TRACE(c.written);
    mSession = orvtest::MakeRecordingSession(5);
    EXPECT_TRUE(Request(std::string(R"({"method":"m","params":[],"id":)") + c.written + "}"));
    ASSERT_EQ(Answers().size(), 1u);
    EXPECT_EQ(Answers()[0], R"({"id":)" + std::to_string(c.answered) + R"(,"result":{}})");
  }
}

// Malformed routing members raise before any record, handler call or answer.
TEST_F(Dispatch, MalformedMembersLeaveEveryEntryPointBeforeAnythingHappens) {
  struct MalformedCase {
    const char* label;
    std::function<bool(const std::string&)> dispatch;
    const char* message;
    bool badAnyCast;  // else some other std::exception
  };
  auto request = [this](const std::string& m) { return Request(m); };
  auto requestEx = [this](const std::string& m) { return RequestEx(m); };
  auto notify = [this](const std::string& m) { return Notify(m); };
  // A member that is there with the wrong kind raises bad_any_cast, null or an object as "params"
  // included. Absent "params" raise another exception. There is no row for an absent ID or
  // "method", since those read as 0 and the empty name.
  const std::vector<MalformedCase> cases = {
      {"string id", request, R"({"id":"1","method":"m","params":[]})", true},
      {"fractional id", request, R"({"id":1.5,"method":"m","params":[]})", true},
      {"string xid", requestEx, R"({"xid":"1","method":"m","params":[]})", true},
      {"numeric method", request, R"({"id":1,"method":5,"params":[]})", true},
      {"numeric method, xid", requestEx, R"({"xid":1,"method":5,"params":[]})", true},
      {"numeric method, notification", notify, R"({"method":5,"params":[]})", true},
      {"params missing", request, R"({"id":1,"method":"m"})", false},
      {"params missing, xid", requestEx, R"({"xid":1,"method":"m"})", false},
      {"params missing, notification", notify, R"({"method":"m"})", false},
      {"params an object", request, R"({"id":1,"method":"m","params":{}})", true},
      {"params an object, notification", notify, R"({"method":"m","params":{"a":1}})", true},
      {"params null, xid", requestEx, R"({"xid":1,"method":"m","params":null})", true},
  };
  TestHandlerPtr handler = orvtest::MakeAnsweringHandler(0);
  Register("m", handler);
  RecordCapture records;
  for (const MalformedCase& c : cases) {
    SCOPED_TRACE(c.label);
    // bad_any_cast is a std::exception too, so the second branch accepts either;
    // ParamsMustBePresentAsAnArray in EnvelopeTest.cpp tells the two apart.
    if (c.badAnyCast)
      EXPECT_THROW(c.dispatch(c.message), boost::bad_any_cast);
    else
      EXPECT_THROW(c.dispatch(c.message), std::exception);
  }
  EXPECT_EQ(handler->Calls(), 0);
  EXPECT_TRUE(Answers().empty());
  EXPECT_TRUE(records.Lines().empty());
}

TEST_F(Dispatch, EveryDispatchedMessageIsRecordedBeforeItsHandlerRuns) {
  RecordCapture records;
  // Holds the number of records at the time of each handler call. Request 5 makes the first
  // record, so the handler sees 1, and request 0 makes the second, so it sees 2; records written
  // after the call would give 0 and 1.
  std::vector<std::size_t> recordsSeenByHandler;
  TestHandlerPtr handler = boost::make_shared<TestHandler>(0);
  handler->OnRequest([&](Responder&, const orvcore::JSONArray&) {
    recordsSeenByHandler.push_back(records.Lines().size());
  });
  Register("m", handler);

  Request(R"({"id":5,"method":"m","params":[]})");
  // An ID of 0 is dispatched as a request and reaches the request handler, yet its record reads
  // "notification" with msgid=0.
  Request(R"({"id":0,"method":"m","params":[]})");
  RequestEx(R"({"xid":6,"method":"nobody","params":[]})");
  Notify(R"({"method":"nobody","params":[]})");

  // The "xid" request nobody serves is answered: its answer's record comes
  // after its own and is passed over here.
  std::vector<std::string> texts = records.Lines();
  // Four messages give five records: one each, plus the answer to the "xid" request at index 3,
  // between that request's record and the notification's.
  ASSERT_EQ(texts.size(), 5u);
  EXPECT_NE(texts[3].find("response: "), std::string::npos) << texts[3];
  texts.erase(texts.begin() + 3);
  const char* expected[] = {"request: 119 sessid=5 msgid=5 entity: server ",
                            "notification: 119 sessid=5 msgid=0 entity: server ",
                            "request: 119 sessid=5 msgid=6 entity: server ",
                            "notification: 119 sessid=5 msgid=0 entity: server "};
  for (std::size_t i = 0; i < texts.size(); ++i)
    EXPECT_NE(texts[i].find(expected[i]), std::string::npos) << texts[i];
  EXPECT_NE(texts[2].find(R"({"xid":6,"method":"nobody","params":[]})"), std::string::npos);
  EXPECT_EQ(recordsSeenByHandler, (std::vector<std::size_t>{1, 2}));
  // The "xid" request for a method nobody serves is answered -10002.
  ASSERT_EQ(Answers().size(), 1u);
  EXPECT_NE(Answers()[0].find("-10002"), std::string::npos) << Answers()[0];
}

// An "xid" requester would otherwise wait for ever: each request no handler
// can serve gets one error answer under its "xid", with the texts an "id"
// request gets and no "originalRequest".
TEST_F(Dispatch, XidRequestsThatCannotBeServedGetOneErrorAnswerUnderTheirXid) {
  for (const ErrorCase& c : UnservableRequests()) {
    SCOPED_TRACE(c.label);
    mSession = orvtest::MakeRecordingSession(5);
    // The old pusher was built from the previous case's session, so it is made anew, and only
    // after mSession has been replaced.
    mPusher = boost::make_shared<Pusher>(mSession, u"server", kEndpointID);
    TestHandlerPtr handler = c.handler ? c.handler() : TestHandlerPtr();
    if (handler)
      MessageRegistrar::Instance()->Register("add", handler);
    std::string request = c.request;
    request.replace(request.find("\"id\""), 4, "\"xid\"");

    EXPECT_FALSE(RequestEx(request));
    MessageRegistrar::Instance()->UnRegister("add");

    ASSERT_EQ(Answers().size(), 1u);
    const orvcore::JSONValue answer = orvcore::serialization::JSONParse(Answers()[0]);
    const orvcore::JSONValue error = orvcore::serialization::GetVariantInObject(answer, "error");
    EXPECT_EQ(IntMember(answer, "xid"), 1);
    // ClassifyClientMessage looks at "id" first, so a client would take an answer with both keys
    // for an ordinary response.
    EXPECT_FALSE(orvcore::serialization::ObjectHasProperty(answer, "id"));
    EXPECT_EQ(IntMember(error, "code"), c.code);
    EXPECT_EQ(StringMember(error, "message"), c.message);
    EXPECT_FALSE(orvcore::serialization::ObjectHasProperty(error, "originalRequest"));
  }
}

TEST_F(Dispatch, AnXidRequestForARequestHandlerIsHandedToItWithoutAnAnswerOfTheLibrarys) {
  const std::vector<SilentCase> cases = {
      {"a request handler", [] { return orvtest::MakeCountingHandler(0); },
       R"({"xid":6,"method":"m","params":[]})", true, 1},
  };
  RunSilentCases(cases, [this](const std::string& m) { return RequestEx(m); });
}

// A handler that overrides neither request operation, optionally telling
// the method list which kind it answers.
class KindOnlyHandler : public orvmarshal::MessageHandlerBase, public orvmarshal::MethodKindSource {
 public:
  explicit KindOnlyHandler(orvmarshal::MethodKind kind) : mKind(kind) {}
  std::uint32_t GetParameterCount() const override { return 0; }
  bool IsNotification() const override { return false; }
  orvmarshal::MethodKind GetMethodKind() const override { return mKind; }

 private:
  orvmarshal::MethodKind mKind;
};
class BareHandler : public orvmarshal::MessageHandlerBase {
 public:
  std::uint32_t GetParameterCount() const override { return 0; }
  bool IsNotification() const override { return false; }
};

// A request of the kind a handler does not answer would never be answered.
TEST_F(Dispatch, ARequestOfTheKindItsHandlerDoesNotAnswerGetsAnErrorAnswer) {
  struct KindCase {
    const char* label;
    boost::shared_ptr<orvmarshal::MessageHandlerBase> handler;
    bool ex;  // sent as an "xid" request
    const char* message;
  };
  const char* idOnly = "Handler answers \"id\" requests only.";
  const char* xidOnly = "Handler answers \"xid\" requests only.";
  // A handler that reports a kind is refused with the kind it does answer, so the "id" request
  // gets xidOnly and the "xid" request gets idOnly. A bare handler reports nothing and is refused
  // with the kind that was asked for.
  const std::vector<KindCase> cases = {
      {"an \"id\" request to an \"xid\" handler",
       boost::make_shared<KindOnlyHandler>(orvmarshal::MethodKind_kRequestEx), false, xidOnly},
      {"an \"xid\" request to an \"id\" handler",
       boost::make_shared<KindOnlyHandler>(orvmarshal::MethodKind_kRequest), true, idOnly},
      {"an \"id\" request to a handler without HandleRequest", boost::make_shared<BareHandler>(),
       false, "Handler exists but does not answer \"id\" requests."},
      {"an \"xid\" request to a handler without HandleRequestEx",
       boost::make_shared<BareHandler>(), true,
       "Handler exists but does not answer \"xid\" requests."},
  };
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.label);
    mSession = orvtest::MakeRecordingSession(5);
    mPusher = boost::make_shared<Pusher>(mSession, u"server", kEndpointID);
    MessageRegistrar::Instance()->Register("k", c.handler);
    if (c.ex)
      RequestEx(R"({"xid":4,"method":"k","params":[]})");
    else
      Request(R"({"id":4,"method":"k","params":[]})");
    MessageRegistrar::Instance()->UnRegister("k");

    ASSERT_EQ(Answers().size(), 1u);
    const orvcore::JSONValue answer = orvcore::serialization::JSONParse(Answers()[0]);
    const orvcore::JSONValue error = orvcore::serialization::GetVariantInObject(answer, "error");
    EXPECT_EQ(IntMember(answer, c.ex ? "xid" : "id"), 4);
    EXPECT_EQ(IntMember(error, "code"), -10002);
    EXPECT_EQ(StringMember(error, "message"), c.message);
  }
}

TEST_F(Dispatch, AnXidHandlerGetsTheSessionsPusherAndTheXid) {
  TestHandlerPtr handler = boost::make_shared<TestHandler>(1);
  // Both sends reach the peer, each under the same xid: the pusher does not stop after the first
  // answer to a request.
  handler->OnRequestEx([this](const boost::shared_ptr<Pusher>& pusher, std::int64_t xid,
                              const orvcore::JSONArray& params) {
    EXPECT_EQ(pusher, mPusher);
    pusher->SendResponseExGeneral(xid, params[0]);
    pusher->SendResponseExGeneral(xid, params[0]);
  });
  Register("twice", handler);
  // 18446744073709551614 is 2^64 - 2, which read as a signed 64-bit value is -2; the answers carry
  // it in that form.
  EXPECT_TRUE(RequestEx(R"({"xid":18446744073709551614,"method":"twice","params":["a"]})"));
  EXPECT_EQ(Answers(),
            (std::vector<std::string>{R"({"result":"a","xid":-2})", R"({"result":"a","xid":-2})"}));
}

TEST_F(Dispatch, ANotificationReachesOnlyANotificationHandlerWithTheRightCount) {
  // No answer goes out for a notification, so a failure shows to the caller only as false. A call
  // count of 0 marks the rows refused before the handler ran, and 1 with false marks those where
  // it ran and raised. IsNotification raising gives false here as well, while the request entry
  // points let that exception out. The "push" member in the last row does not keep the handler
  // from being called.
  const std::vector<SilentCase> cases = {
      {"no handler", nullptr, R"({"method":"m","params":[]})", false, 0},
      {"a request handler", [] { return orvtest::MakeCountingHandler(0); },
       R"({"method":"m","params":[]})", false, 0},
      {"wrong parameter count", [] { return orvtest::MakeNotificationHandler(2); },
       R"({"method":"m","params":[1]})", false, 0},
      {"IsNotification raising",
       [] {
         TestHandlerPtr h = orvtest::MakeNotificationHandler(0);
         h->RaiseFromIsNotification(Raise::kStdException);
         return h;
       },
       R"({"method":"m","params":[]})", false, 0},
      {"bad_any_cast",
       [] { return orvtest::MakeRaisingHandler(0, Raise::kBadAnyCast, false, true); },
       R"({"method":"m","params":[]})", false, 1},
      {"no std::exception",
       [] { return orvtest::MakeRaisingHandler(0, Raise::kInteger, false, true); },
       R"({"method":"m","params":[]})", false, 1},
      {"a push for a notification handler", [] { return orvtest::MakeNotificationHandler(1); },
       R"({"method":"m","params":[null],"push":true})", true, 1},
  };
  RunSilentCases(cases, [this](const std::string& m) { return Notify(m); });
}

TEST_F(Dispatch, ANotificationHandlerGetsTheSessionItArrivedOn) {
  orvtransport::SessionPtr seen;
  TestHandlerPtr handler = orvtest::MakeNotificationHandler(0);
  handler->OnNotification([&seen](const orvtransport::SessionPtr& session,
                                  const orvcore::JSONArray&) { seen = session; });
  Register("", handler);  // reached by messages without "method"
  EXPECT_TRUE(Notify(R"({"params":[]})"));
  EXPECT_EQ(seen, mSession);
}

// Outside DispatchNotification only the handler call itself is guarded.
TEST_F(Dispatch, IsNotificationRaisingLeavesRequestDispatchWithoutAnAnswer) {
  TestHandlerPtr handler = orvtest::MakeCountingHandler(0);
  handler->RaiseFromIsNotification(Raise::kStdException);
  Register("m", handler);
  EXPECT_THROW(Request(R"({"id":1,"method":"m","params":[]})"), std::runtime_error);
  EXPECT_THROW(RequestEx(R"({"xid":1,"method":"m","params":[]})"), std::runtime_error);
  EXPECT_EQ(handler->Calls(), 0);
  EXPECT_TRUE(Answers().empty());
}

// A request handler whose GetParameterCount raises.
class CountRaisingHandler : public orvmarshal::MessageHandlerBase {
 public:
  std::uint32_t GetParameterCount() const override { throw std::runtime_error("no count"); }
  bool IsNotification() const override { return false; }
};

TEST_F(Dispatch, AParameterCountThatRaisesLeavesRequestDispatchAfterTheRecordWithoutAnAnswer) {
  Register("m", boost::make_shared<CountRaisingHandler>());
  RecordCapture records;
  EXPECT_THROW(Request(R"({"id":1,"method":"m","params":[]})"), std::runtime_error);
  EXPECT_THROW(RequestEx(R"({"xid":2,"method":"m","params":[]})"), std::runtime_error);
  EXPECT_FALSE(Notify(R"({"method":"m","params":[]})"));  // a request handler: not asked
  EXPECT_TRUE(Answers().empty());

  const std::vector<std::string> texts = records.Lines();
  // There is one record per message, the two that raised included, so the record is written before
  // the count is asked for. The blank after the number keeps msgid=1 from matching msgid=10.
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_NE(texts[0].find("request: 119 sessid=5 msgid=1 "), std::string::npos) << texts[0];
  EXPECT_NE(texts[1].find("request: 119 sessid=5 msgid=2 "), std::string::npos) << texts[1];
  EXPECT_NE(texts[2].find("notification: 119 sessid=5 msgid=0 "), std::string::npos) << texts[2];
}

TEST_F(Dispatch, AHandlerUnregisteredDuringItsCallFinishesAndDiesWithTheDispatch) {
  std::atomic<bool> destroyed{false};
  bool aliveAfterUnRegister = false;
  {
    TestHandlerPtr handler = boost::make_shared<TestHandler>(0);
    handler->OnDestroy([&destroyed] { destroyed = true; });
    handler->OnRequest([&](Responder& responder, const orvcore::JSONArray&) {
      // The registrar gives up its reference in the middle of the call, so from here on only the
      // one held by the dispatch keeps the handler and this lambda alive. Without it the next
      // lines would run in a destroyed object.
      MessageRegistrar::Instance()->UnRegister("self");
      aliveAfterUnRegister = !destroyed;
      responder.SendSimpleOK();
    });
    MessageRegistrar::Instance()->Register("self", handler);
  }  // the registrar holds the only reference now
  EXPECT_TRUE(Request(R"({"id":2,"method":"self","params":[]})"));
  EXPECT_TRUE(aliveAfterUnRegister);
  // The dispatch's reference is gone once Request has returned, and this shows that nothing else
  // kept the handler.
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(Answers(), std::vector<std::string>{R"({"id":2,"result":{}})"});
  EXPECT_FALSE(MessageRegistrar::Instance()->Find("self"));
}

TEST_F(Dispatch, ConcurrentRequestsOnOneSessionAreEachAnsweredOnce) {
  Register("m", orvtest::MakeAnsweringHandler(0));
  const int kThreads = 6;
  const int kPerThread = 100;
  std::atomic<bool> stop{false};
  // Meanwhile another name comes and goes.
  std::thread churn([&stop] {
    while (!stop) {
      MessageRegistrar::Instance()->Register("other", orvtest::MakeCountingHandler(0));
      MessageRegistrar::Instance()->UnRegister("other");
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      // The IDs run without gaps or overlaps: thread 0 sends 1 to 100, thread 5 sends 501 to 600.
      for (int i = 1; i <= kPerThread; ++i)
        Request(R"({"method":"m","params":[],"id":)" + std::to_string(t * kPerThread + i) + "}");
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  // Set only after the request threads are joined, so the registrar keeps changing through all
  // their requests. It has to come before churn.join(), which would otherwise never return.
  stop = true;
  churn.join();

  // Insertion gives false for an ID seen before, so a request answered twice fails here. With 600
  // different IDs, the least 1 and the greatest 600, none is missing either.
  std::set<std::int64_t> ids;
  for (const std::string& text : Answers())
    EXPECT_TRUE(ids.insert(IntMember(orvcore::serialization::JSONParse(text), "id")).second);
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kThreads * kPerThread));
  EXPECT_EQ(*ids.begin(), 1);
  EXPECT_EQ(*ids.rbegin(), kThreads * kPerThread);
}

}  // namespace
