/*
 * Checks the bytes that Responder and Pusher hand to a transport session, using a session that
 * records each send. A Responder answers under "id" and shares its answered state with its copies,
 * so a second answer runs into the contract service. A Pusher keeps no such state, answers under
 * "xid" and also sends pushes. The usual path is to build a sender on a fresh session, send, and
 * compare the recorded texts. The contract service's switch between raising and returning outlives
 * a single sender, so tests that change it must set it back to raising.
 */
#include "orvmarshal/Sender.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "orvcore/Config.h"
#include "orvcore/JSON.h"
#include "orvcore/Threads.h"
#include "orvcore/Trace.h"
#include "support/ClientCallbacks.h"
#include "support/RecordingSession.h"

namespace {

using orvmarshal::Pusher;
using orvmarshal::Responder;
using orvtest::MakeRecordingSession;
using orvtest::RecordingSession;

// 0x1234 is 4660 in decimal, the number the RPCLogger test looks for in its recorded lines.
// Changing it here means changing those strings too.
const std::int64_t kEndpointID = 0x1234;

// The defaults are part of the expected texts below: id 7 appears as "id":7 and "REQ" as the
// "originalRequest" of an error. Passing "" for the original request makes an error answer leave
// that member out.
Responder MakeResponder(const orvtransport::SessionPtr& session, std::int64_t id = 7,
                        const orvcore::Utf8String& original = "REQ") {
  return Responder(session, id, u"server", kEndpointID, original);
}

Pusher MakePusher(const orvtransport::SessionPtr& session) {
  return Pusher(session, u"server", kEndpointID);
}

using orvtest::TraceCapture;

// Builds the start of a trace line, for example "<id> <orvmarshal> <0> ", with the id of the
// calling thread. It therefore has to be called on the same thread that does the traced send.
std::string ThreadPrefix(const char* category, long level) {
  return "<" + std::to_string(orvcore::threads::GetCurrentThreadID()) + "> <" + category + "> <" +
         std::to_string(level) + "> ";
}

struct AnswerCase {
  const char* label;
  // Takes the session as an argument so that the loop can give each case a new one and count its
  // sends from zero.
  std::function<void(const orvtransport::SessionPtr&)> send;
  std::string expected;  // the JSON text; the bytes sent are this plus one NUL
};

TEST(ReplySenders, EachAnswerIsWrittenAsItsJsonTextFollowedByOneNul) {
  const std::vector<AnswerCase> cases = {
      {"SendSimpleOK sends an empty object as result",
       [](const orvtransport::SessionPtr& s) { MakeResponder(s).SendSimpleOK(); },
       R"({"id":7,"result":{}})"},
      {"SendGeneralResult sends the value itself",
       [](const orvtransport::SessionPtr& s) {
         MakeResponder(s).SendGeneralResult(orvcore::MakeString("done"));
       },
       R"({"id":7,"result":"done"})"},
      {"SendError carries the original request",
       [](const orvtransport::SessionPtr& s) { MakeResponder(s).SendError(-5, u"bad \u00e9"); },
       "{\"error\":{\"code\":-5,\"message\":\"bad "
       "\xC3\xA9\",\"originalRequest\":\"REQ\"},\"id\":7}"},
      {"SendError without an original request leaves the member out",
       [](const orvtransport::SessionPtr& s) { MakeResponder(s, 7, "").SendError(3, u"x"); },
       R"({"error":{"code":3,"message":"x"},"id":7})"},
      {"the lowest 32-bit code is widened with its sign",
       [](const orvtransport::SessionPtr& s) {
         // The minimum has to come out as -2147483648. Widening it without the sign would give
         // 2147483648 instead.
         MakeResponder(s, -1, "").SendError(std::numeric_limits<std::int32_t>::min(), u"");
       },
       R"({"error":{"code":-2147483648,"message":""},"id":-1})"},
      {"SendResponseEx answers an xid without the original request",
       [](const orvtransport::SessionPtr& s) { MakePusher(s).SendResponseEx(9, -10003, u"m"); },
       R"({"error":{"code":-10003,"message":"m"},"xid":9})"},
      {"SendResponseExGeneral answers an xid with the value",
       [](const orvtransport::SessionPtr& s) {
         MakePusher(s).SendResponseExGeneral(9, orvcore::MakeInt(5));
       },
       R"({"result":5,"xid":9})"},
  };
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.label);
    auto session = MakeRecordingSession();
    c.send(session);
    // An ASSERT, because the next line reads element 0 and must not run when nothing was sent.
    ASSERT_EQ(session->Sent().size(), 1u);
    // The NUL is added as a string of length one. Appending the literal "\0" would add nothing,
    // since a C string ends at its first NUL.
    EXPECT_EQ(session->Sent()[0], c.expected + std::string(1, '\0'));
    // Together with the comparison above, this shows that the NUL at the end is the only one in
    // the bytes sent.
    EXPECT_EQ(c.expected.find('\0'), std::string::npos);
  }
}

// A success answer is written without building its object; its bytes must
// stay those of serialising {"id"|"xid": id, "result": result}.
TEST(ReplySenders, SuccessAnswersMatchTheSerialisedAnswerObjectForEveryKindOfResult) {
  // The string holds a quote, a backslash, a newline, a control character and the byte 0xFF, which
  // is not valid UTF-8, so both ways of writing must treat awkward bytes alike. The keys are added
  // out of alphabetical order, and "mid" holds an empty pointer, so member order and missing
  // values are compared too.
  auto nested = orvcore::MakeObject();
  orvcore::serialization::AddToObject(*nested, "zeta", orvcore::MakeString("q\"\\\n\x01\xFF"));
  orvcore::serialization::AddToObject(*nested, "alpha", orvcore::MakeArray());
  orvcore::serialization::AddToObject(*nested, "mid", orvcore::JSONValue());
  auto array = orvcore::MakeArray();
  orvcore::AsArray(array)->push_back(orvcore::MakeDouble(2.0));
  orvcore::AsArray(array)->push_back(nested);
  orvcore::AsArray(array)->push_back(orvcore::MakeNull());
  struct Case {
    const char* label;
    orvcore::JSONValue result;
  };
  // A long answer first: the answers after it are written into the text
  // the thread keeps, which must hold nothing of it.
  const std::vector<Case> results = {
      {"long string", orvcore::MakeString(std::string(300000, 's'))},
      {"empty object", orvcore::MakeObject()},
      {"nested object", nested},
      {"array of mixed values", array},
      {"string", orvcore::MakeString("")},
      {"unsigned", orvcore::MakeUInt(std::numeric_limits<std::uint64_t>::max())},
      {"bool", orvcore::MakeBool(false)},
      {"null value", orvcore::MakeNull()},
      {"empty pointer", orvcore::JSONValue()},
  };
  // The two limits give the longest ids, such as -9223372036854775808 with its 20 characters. With
  // nine results and both member names the loops make 90 combinations.
  const std::int64_t ids[] = {0, 7, -1, std::numeric_limits<std::int64_t>::min(),
                              std::numeric_limits<std::int64_t>::max()};
  for (const Case& c : results) {
    for (const std::int64_t id : ids) {
      for (const bool ex : {false, true}) {
        SCOPED_TRACE(std::string(c.label) + ", id " + std::to_string(id) + (ex ? ", xid" : ""));
        auto object = orvcore::MakeObject();
        orvcore::serialization::AddToObject(*object, ex ? "xid" : "id", orvcore::MakeInt(id));
        orvcore::serialization::AddToObject(*object, "result", c.result);
        // The expected text comes from the general serialiser and not from a literal. The test
        // therefore pins that the two paths agree, whatever the serialiser does with a given
        // value.
        const std::string expected = orvcore::serialization::GetJSONUTF8String(*object);

        auto session = MakeRecordingSession();
        if (ex)
          MakePusher(session).SendResponseExGeneral(id, c.result);
        else
          MakeResponder(session, id).SendGeneralResult(c.result);
        // SentTexts gives the texts without the closing NUL, so they compare directly with
        // serialiser output. Comparing whole vectors also checks that exactly one answer was sent.
        EXPECT_EQ(session->SentTexts(), std::vector<std::string>{expected});
      }
    }
  }
}

// A send that answers another request on its own thread before it returns
// (a loopback peer's handler may): each answer keeps its own text.
TEST(ReplySenders, AnAnswerSentFromWithinASendKeepsItsOwnText) {
  class NestingSession : public RecordingSession {
   public:
    std::function<void()> mDuring;
    orvtransport::TransportError Send(const void* data, std::size_t length,
                                      const orvtransport::SendCompletion& completion) override {
      // Swapping empties mDuring before the call, so a further send on this session, even one made
      // by the callback itself, does not run it again. The local copy keeps the function alive
      // while it runs.
      std::function<void()> during;
      during.swap(mDuring);
      if (during)
        during();
      // Recording happens after the nested answer has been written. If that answer had reused the
      // memory behind data, the damage would show in the text recorded here.
      return RecordingSession::Send(data, length, completion);
    }
  };
  auto outer = boost::make_shared<NestingSession>();
  auto inner = MakeRecordingSession();
  const std::string big(100000, 'b');
  // The nested answer has its own session and id 2, so the two texts cannot be confused. It runs
  // only once the outer send below is under way.
  outer->mDuring = [&] { MakeResponder(inner, 2).SendGeneralResult(orvcore::MakeString("in")); };
  MakeResponder(outer, 1).SendGeneralResult(orvcore::MakeString(big));
  EXPECT_EQ(outer->SentTexts(), std::vector<std::string>{"{\"id\":1,\"result\":\"" + big + "\"}"});
  // This also proves that the nested send took place, since inner would otherwise be empty.
  EXPECT_EQ(inner->SentTexts(), std::vector<std::string>{"{\"id\":2,\"result\":\"in\"}"});
}

// A result that cannot be serialised raises as the answer object's would,
// after the answer state has left pending; nothing is sent.
TEST(ReplySenders, AnUnserialisableResultRaisesAndSendsNothing) {
  // A local type that the serialiser cannot know, wrapped in boost::any so that it can still
  // travel as a JSON value.
  struct Unknown {};
  auto session = MakeRecordingSession();
  Responder responder = MakeResponder(session);
  EXPECT_THROW(responder.SendGeneralResult(orvcore::MakeValue(boost::any(Unknown()))),
               std::invalid_argument);
  // The state changes before the result is written, so the exception does not make the responder
  // usable again. Another answer from it would count as a second one.
  EXPECT_TRUE(responder.DidSendResponse());
  EXPECT_THROW(
      MakePusher(session).SendResponseExGeneral(1, orvcore::MakeValue(boost::any(Unknown()))),
      std::invalid_argument);
  EXPECT_TRUE(session->Sent().empty());
}

TEST(ReplySenders, CopiesOfAResponderShareOneAnswerAndCancelStopsNothing) {
  auto session = MakeRecordingSession();
  Responder original = MakeResponder(session);
  Responder copy(original);
  // Starts with id 99 and a state of its own. The assignment replaces both, which is why its
  // answer below carries id 7 and marks the other two as answered.
  Responder assigned = MakeResponder(session, 99);
  assigned = original;

  copy.Cancel();
  // Cancel on one copy does not count as an answer, so the shared state is still pending here.
  EXPECT_FALSE(original.DidSendResponse());
  assigned.SendSimpleOK();  // a cancelled sibling does not stop the answer
  EXPECT_TRUE(original.DidSendResponse());
  EXPECT_TRUE(copy.DidSendResponse());
  ASSERT_EQ(session->SentTexts(), std::vector<std::string>{R"({"id":7,"result":{}})"});

  // The shared state makes the cancelled copy's answer a second one.
  EXPECT_THROW(copy.SendError(1, u"late"), orvcore::ContractError);
  EXPECT_EQ(session->Sent().size(), 1u);
}

TEST(ReplySenders, DestroyingEveryCopyWithoutAnsweringSendsNothing) {
  auto session = MakeRecordingSession();
  {
    // The inner scope destroys both copies before the check, so an answer sent from a destructor
    // would be recorded by then.
    Responder responder = MakeResponder(session);
    Responder copy(responder);
    copy.Cancel();
  }
  EXPECT_TRUE(session->Sent().empty());
}

TEST(ReplySenders, ARefusedAnswerStillCountsAsSentAndDisconnectsTheSession) {
  auto session = MakeRecordingSession();
  // Refuses from send number 0, that is, from the very first one.
  session->RefuseSendsFrom(0);
  Responder responder = MakeResponder(session);
  responder.SendError(4, u"refused");
  EXPECT_TRUE(responder.DidSendResponse());
  // The responder has no return value to report the refusal with. What remains visible is the
  // disconnect, while the answer state stays used up.
  EXPECT_EQ(session->DisconnectCount(), 1);
  EXPECT_TRUE(responder.IsDisconnected());

  Pusher pusher = MakePusher(session);
  // A Pusher reports the refusal as false and also disconnects, even though the session was
  // disconnected already. The count therefore grows with each refused send, from 1 to 2 and then
  // to 3.
  EXPECT_FALSE(pusher.SendResponseExGeneral(1, orvcore::MakeBool(true)));
  EXPECT_EQ(session->DisconnectCount(), 2);
  // A large answer is handed to the transport whole; refused all the same.
  EXPECT_FALSE(pusher.SendResponseExGeneral(2, orvcore::MakeString(std::string(1u << 20, 'x'))));
  EXPECT_EQ(session->DisconnectCount(), 3);
  // The recording includes refused sends: one from the responder and two from the pusher.
  EXPECT_EQ(session->Sent().size(), 3u);
}

// Large answers are handed to the transport (Session::SendBuffer) instead of
// copied; the buffers come back for the next ones, which must hold nothing
// of the earlier answers, whatever their sizes.
TEST(ReplySenders, LargeAnswersHandedOverInTurnEachKeepTheirOwnBytes) {
  auto session = MakeRecordingSession();
  // Large and small sizes alternate, and each value is filled with its own letter from 'a' to 'g'.
  // After the 1048576 bytes of 'a', for instance, the 100 bytes of 'b' would show any 'a' left in
  // a reused buffer.
  const std::size_t sizes[] = {1u << 20, 100, (1u << 20) + 7, 70000, 2u << 20, 65536, 3};
  std::vector<std::string> expected;
  char mark = 'a';
  for (const std::size_t size : sizes) {
    const std::string value(size, mark++);
    MakeResponder(session, 5).SendGeneralResult(orvcore::MakeString(value));
    expected.push_back("{\"id\":5,\"result\":\"" + value + "\"}");
  }
  // Compared inside EXPECT_TRUE, so a failure does not print several megabytes of text.
  EXPECT_TRUE(session->SentTexts() == expected);
}

// Every pair of answers: the second one is refused by the contract service.
TEST(ReplySenders, ASecondAnswerRaisesTheContractErrorAndSendsNothing) {
  const std::vector<std::function<void(Responder&)> > answers = {
      [](Responder& r) { r.SendSimpleOK(); },
      [](Responder& r) { r.SendGeneralResult(orvcore::MakeInt(1)); },
      [](Responder& r) { r.SendError(5, u"no"); },
  };
  // Three kinds of answer give nine ordered pairs, each with its own session and responder because
  // an answered state cannot be reset.
  for (std::size_t first = 0; first < answers.size(); ++first) {
    for (std::size_t second = 0; second < answers.size(); ++second) {
      SCOPED_TRACE("first " + std::to_string(first) + ", second " + std::to_string(second));
      auto session = MakeRecordingSession();
      Responder responder = MakeResponder(session);
      answers[first](responder);
      const std::vector<std::string> afterFirst = session->Sent();
      // The second answer goes through a copy made after the first one, so the copy must take over
      // the answered state and not start as pending.
      Responder copy(responder);
      EXPECT_THROW(answers[second](copy), orvcore::ContractError);
      EXPECT_EQ(session->Sent(), afterFirst);
      EXPECT_TRUE(responder.DidSendResponse());
    }
  }
}

TEST(ReplySenders, WhenTheContractServiceReturnsTheSecondAnswerGoesOut) {
  // In returning mode a broken contract is reported and the call carries on, so the answers after
  // the first are written and sent as usual.
  orvcore::config::SetThrowErrorRaises(false);
  auto session = MakeRecordingSession();
  Responder responder = MakeResponder(session, 7, "");
  responder.SendSimpleOK();
  EXPECT_NO_THROW(responder.SendError(2, u"again"));
  EXPECT_NO_THROW(responder.SendGeneralResult(orvcore::MakeInt(3)));
  // Tests that run later in the same process expect ContractError, so raising must be on again
  // before this test ends.
  orvcore::config::SetThrowErrorRaises(true);
  EXPECT_EQ(session->SentTexts(),
            (std::vector<std::string>{R"({"id":7,"result":{}})",
                                      R"({"error":{"code":2,"message":"again"},"id":7})",
                                      R"({"id":7,"result":3})"}));
}

// Switches the contract service to returning for one scope.
class ContractServiceReturns {
 public:
  ContractServiceReturns() { orvcore::config::SetThrowErrorRaises(false); }
  // Sets raising outright and does not restore an earlier value. An inner scope would therefore
  // end the returning mode of an outer one, so these scopes must not be nested.
  ~ContractServiceReturns() { orvcore::config::SetThrowErrorRaises(true); }
};

// The report names the broken expression and the operation, then raises the
// input-contract error; a first answer reports nothing.
TEST(ReplySenders, ASecondAnswerIsReportedWithTheBrokenExpressionAndTheOperation) {
  struct Case {
    const char* label;
    std::function<void(Responder&)> answer;
    // The operation named in the report. For SendSimpleOK it is SendGeneralResult, because the
    // simple answer passes through that method and the state is checked there.
    std::string function;
  };
  const std::vector<Case> cases = {
      {"SendGeneralResult", [](Responder& r) { r.SendGeneralResult(orvcore::MakeInt(1)); },
       "orvmarshal::Responder::SendGeneralResult"},
      {"SendSimpleOK", [](Responder& r) { r.SendSimpleOK(); },
       "orvmarshal::Responder::SendGeneralResult"},
      {"SendError", [](Responder& r) { r.SendError(1, u"x"); }, "orvmarshal::Responder::SendError"},
  };
  // Has to cover the whole loop. If the second answer raised, the test would leave between
  // starting and ending the stderr capture.
  ContractServiceReturns returns;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto session = MakeRecordingSession();
    Responder responder = MakeResponder(session);
    ::testing::internal::CaptureStderr();
    c.answer(responder);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    ::testing::internal::CaptureStderr();
    c.answer(responder);
    const std::string report = ::testing::internal::GetCapturedStderr();
    // A search with rfind from position 0 can match only at the start, so this tests a prefix. The
    // file path that follows depends on the build and is not compared.
    EXPECT_EQ(
        report.rfind("Contract violation: *mResponse == ResponseType_kResponsePending, file ", 0),
        0u)
        << report;
    // The text stops before the line number, so edits to the sender's source do not break this
    // check.
    EXPECT_NE(report.find(", function " + c.function + ", line "), std::string::npos) << report;
    EXPECT_NE(report.find("\nContract error (level 0, category 105, code 25): An input contract "
                          "violation has occurred!\n"),
              std::string::npos)
        << report;
  }
}

TEST(ReplySenders, SendErrorTracesItsMessageAlsoWhenItIsASecondAnswer) {
  TraceCapture trace("orvmarshal", 0);
  auto session = MakeRecordingSession();
  Responder responder = MakeResponder(session);
  responder.SendError(1, u"first \u00e9");
  // The second call raises, yet its trace line is expected below. SendError must therefore trace
  // before it checks the answer state.
  EXPECT_THROW(responder.SendError(2, u"second"), orvcore::ContractError);

  const std::string prefix = ThreadPrefix("orvmarshal", 0);
  EXPECT_EQ(trace.Lines(), (std::vector<std::string>{prefix + "SendError: first \xC3\xA9\r\n",
                                                     prefix + "SendError: second\r\n"}));
}

TEST(ReplySenders, EveryAnswerAndPushIsRecordedBeforeTheSendWhateverItsOutcome) {
  TraceCapture trace("RPCLogger", 20);
  // Session id 3 is what appears as sessid=3 in the recorded lines.
  auto refusing = MakeRecordingSession(3);
  refusing->RefuseSendsFrom(0);
  MakeResponder(refusing).SendSimpleOK();
  // There is no session at all here, and the answer is still recorded.
  MakeResponder(orvtransport::SessionPtr()).SendError(1, u"x");
  orvcore::JSONValue push = orvcore::MakeObject();
  MakePusher(refusing).SendPushNotification(push);

  const std::vector<std::string> texts = trace.Lines();
  // One line for each of the three attempts, although none of them was delivered. The ASSERT
  // guards the indexing below.
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_NE(texts[0].find("response: 4660 sessid=3 msgid=7 "), std::string::npos) << texts[0];
  EXPECT_NE(texts[0].find(R"({"id":7,"result":{}})"), std::string::npos) << texts[0];
  EXPECT_NE(texts[1].find("response: "), std::string::npos) << texts[1];
  // A push belongs to no request, so its msgid is 0, where the answer above shows the request's 7.
  EXPECT_NE(texts[2].find("push: 4660 sessid=3 msgid=0 "), std::string::npos) << texts[2];
  // The caller passed an empty object. The recorded text already has the "push" member, so the
  // member is added before the recording.
  EXPECT_NE(texts[2].find(R"({"push":true})"), std::string::npos) << texts[2];
}

TEST(ReplySenders, WithoutASessionNothingIsSentAndTheSessionQueriesRaise) {
  const orvtransport::SessionPtr none;
  Responder responder = MakeResponder(none);
  // Answering without a session is no error and still uses up the answer. The queries below need a
  // session to ask, so they raise.
  EXPECT_NO_THROW(responder.SendSimpleOK());
  EXPECT_TRUE(responder.DidSendResponse());
  EXPECT_THROW(responder.GetSessionID(), std::logic_error);
  EXPECT_THROW(responder.IsDisconnected(), std::logic_error);

  Pusher pusher = MakePusher(none);
  // The arguments are valid, so false here stands for the missing session alone.
  EXPECT_FALSE(pusher.SendResponseEx(1, 2, u"x"));
  EXPECT_FALSE(pusher.SendResponseExGeneral(1, orvcore::MakeObject()));
  EXPECT_FALSE(pusher.SendPushNotification(orvcore::MakeObject()));
  EXPECT_THROW(pusher.GetSessionID(), std::logic_error);
  EXPECT_THROW(pusher.IsDisconnected(), std::logic_error);
  EXPECT_FALSE(pusher.GetSession());
}

TEST(ReplySenders, TheSessionQueriesAskTheSession) {
  auto session = MakeRecordingSession(42);
  Responder responder = MakeResponder(session);
  Pusher pusher = MakePusher(session);
  EXPECT_EQ(responder.GetSessionID(), 42u);
  EXPECT_EQ(pusher.GetSessionID(), 42u);
  EXPECT_EQ(responder.GetSession(), session);
  EXPECT_FALSE(pusher.IsDisconnected());
  // Disconnects the session directly, behind the senders' backs. Both must notice, so neither may
  // keep an earlier connection state.
  session->Disconnect();
  EXPECT_TRUE(responder.IsDisconnected());
  EXPECT_TRUE(pusher.IsDisconnected());
}

TEST(ReplySenders, APushAddsTheMemberToTheHostsObjectOnce) {
  auto session = MakeRecordingSession();
  Pusher pusher = MakePusher(session);
  orvcore::JSONValue message = orvcore::MakeObject();
  orvcore::serialization::AddToObject(*message, "method", boost::any(std::string("tick")));
  orvcore::serialization::AddToObject(*message, "params", orvcore::MakeArray());

  EXPECT_TRUE(pusher.SendPushNotification(message));
  // The push changes the object it was given, so the caller sees the new member afterwards.
  EXPECT_TRUE(orvcore::serialization::ObjectHasProperty(message, "push"));
  // The second push finds "push" already present and must yield the same text, without a duplicate
  // member.
  EXPECT_TRUE(pusher.SendPushNotification(message));
  const std::string expected = R"({"method":"tick","params":[],"push":true})";
  EXPECT_EQ(session->SentTexts(), (std::vector<std::string>{expected, expected}));
}

TEST(ReplySenders, APushOfAnythingButAnObjectIsRefusedWithoutSending) {
  auto session = MakeRecordingSession();
  Pusher pusher = MakePusher(session);
  // Covers an empty pointer, an array, a string and a JSON null. These raise, unlike a missing
  // session or a refused send, which make the call return false.
  for (const orvcore::JSONValue& bad : {orvcore::JSONValue(), orvcore::MakeArray(),
                                        orvcore::MakeString("x"), orvcore::MakeNull()}) {
    EXPECT_THROW(pusher.SendPushNotification(bad), std::invalid_argument);
  }
  EXPECT_TRUE(session->Sent().empty());
}

// The counterpart to the Responder tests: no answer closes an xid, not even an error, so all four
// go out in order.
TEST(ReplySenders, APusherSendsEveryAnswerForOneXid) {
  auto session = MakeRecordingSession();
  Pusher pusher = MakePusher(session);
  EXPECT_TRUE(pusher.SendResponseExGeneral(4, orvcore::MakeInt(1)));
  EXPECT_TRUE(pusher.SendResponseExGeneral(4, orvcore::MakeInt(2)));
  EXPECT_TRUE(pusher.SendResponseEx(4, 9, u"then an error"));
  EXPECT_TRUE(pusher.SendResponseExGeneral(4, orvcore::MakeInt(3)));
  EXPECT_EQ(session->SentTexts(),
            (std::vector<std::string>{R"({"result":1,"xid":4})", R"({"result":2,"xid":4})",
                                      R"({"error":{"code":9,"message":"then an error"},"xid":4})",
                                      R"({"result":3,"xid":4})"}));
}

TEST(ReplySenders, CopiesOfAPusherSendConcurrentlyAndEveryAnswerArrives) {
  auto session = MakeRecordingSession();
  const Pusher pusher = MakePusher(session);
  const int kThreads = 4;
  const int kPerThread = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The lambda captures the pusher by value and each thread copies it again into a non-const
    // one. The threads thus share the session but no Pusher object.
    threads.emplace_back([pusher, t] {
      Pusher own(pusher);
      // Each thread has its own block of 50 xids: thread 0 uses 0 to 49 and thread 3 uses 150 to
      // 199, so no xid repeats.
      for (int i = 0; i < kPerThread; ++i)
        own.SendResponseExGeneral(t * kPerThread + i, orvcore::MakeInt(i));
    });
  }
  // All threads must have finished before the recorded texts are read, or the count below would be
  // unreliable.
  for (std::thread& thread : threads)
    thread.join();

  std::vector<bool> seen(kThreads * kPerThread, false);
  for (const std::string& text : session->SentTexts()) {
    const orvcore::JSONValue answer = orvcore::serialization::JSONParse(text);
    const orvcore::JSONValue xid = orvcore::serialization::GetVariantInObject(answer, "xid");
    ASSERT_TRUE(xid);
    const std::int64_t index = boost::any_cast<std::int64_t>(*xid);
    // An xid may turn up once only, and at() raises for one outside 0 to 199. With no repeats, the
    // final count of 200 proves that every answer arrived.
    ASSERT_FALSE(seen.at(static_cast<std::size_t>(index)));
    seen[static_cast<std::size_t>(index)] = true;
  }
  EXPECT_EQ(session->Sent().size(), seen.size());
}

}  // namespace
