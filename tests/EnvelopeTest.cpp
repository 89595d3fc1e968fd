/*
 * Checks the helpers that carry a message between raw bytes and dispatch. Outgoing text goes
 * through SendText, which adds the terminating NUL and disconnects a session that refuses it.
 * Incoming bytes become text through DecodeReceivedText, or through ReceivedText, which can parse
 * them first and make the text when asked. The parsed message is then read by the Read functions,
 * where a wrong kind raises bad_any_cast, and sorted by the Classify functions. The Find functions
 * gather one side's routing members in a single pass and have to agree with look-ups by key.
 */
#include "detail/Envelope.h"

#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "detail/ReceivedText.h"
#include "orvcore/JSON.h"
#include "support/RecordingSession.h"

namespace {

using orvcore::JSONValue;
using orvcore::serialization::JSONParse;
using namespace orvmarshal::detail;

std::vector<unsigned char> Bytes(const std::string& text) {
  return std::vector<unsigned char>(text.begin(), text.end());
}

TEST(SendText, AnAcceptedTextTravelsWithExactlyOneTerminatingNul) {
  auto session = orvtest::MakeRecordingSession();
  const std::string text = R"({"id":2,"method":"add","params":[1,2]})";
  EXPECT_TRUE(SendText(session, text));
  ASSERT_EQ(session->Sent().size(), 1u);
  EXPECT_EQ(session->Sent()[0], text + std::string(1, '\0'));
  EXPECT_EQ(session->DisconnectCount(), 0);
}

TEST(SendText, AnEmptyTextStillSendsItsNul) {
  auto session = orvtest::MakeRecordingSession();
  EXPECT_TRUE(SendText(session, ""));
  ASSERT_EQ(session->Sent().size(), 1u);
  EXPECT_EQ(session->Sent()[0], std::string(1, '\0'));
}

TEST(SendText, AnEmptySessionGivesFalse) {
  EXPECT_FALSE(SendText(orvtransport::SessionPtr(), "{}"));
}

TEST(SendText, ARefusedSendDisconnectsTheSessionOnceAndGivesFalse) {
  auto session = orvtest::MakeRecordingSession();
  // Refuses from the first send on. The refused attempt is recorded too, so the one entry in
  // Sent() shows that SendText does not try again.
  session->RefuseSendsFrom(0);
  EXPECT_FALSE(SendText(session, "{}"));
  EXPECT_EQ(session->DisconnectCount(), 1);
  EXPECT_EQ(session->Sent().size(), 1u);
}

struct DecodeCase {
  const char* name;
  std::string bytes;
  std::string expected;
};

TEST(DecodeReceivedText, TurnsTheBytesOfOneMessageIntoUtf8Text) {
  using std::string;
  // Lengths are given where a NUL is part of the bytes, since a bare literal would end at it.
  // Fewer than two bytes give no text. A first byte other than NUL followed by a NUL marks UTF-16,
  // low byte first: 7B 00 7D 00 00 00 is three units and decodes to "{}" and its NUL. In the row
  // of five bytes the odd last one is dropped. D83D DE00 is the pair for U+1F600, four bytes in
  // UTF-8, while half a pair becomes U+FFFD, the bytes EF BF BD.
  const DecodeCase cases[] = {
      {"no bytes", "", ""},
      {"one byte", "{", ""},
      {"one NUL byte", string(1, '\0'), ""},
      {"utf-8 keeps the sender's NUL", string("{\"a\":1}\0", 8), string("{\"a\":1}\0", 8)},
      {"utf-8 bytes stand as they are", "{\"a\":\"\xC3\xA9\"}", "{\"a\":\"\xC3\xA9\"}"},
      {"invalid utf-8 is not touched", "{\xFF\xFE", "{\xFF\xFE"},
      {"a NUL first is not utf-16", string("\0{", 2), string("\0{", 2)},
      {"utf-16 of a brace alone", string("{\0", 2), "{"},
      {"utf-16 keeps the NUL unit", string("{\0}\0\0\0", 6), string("{}\0", 3)},
      {"utf-16 ignores an odd last byte", string("{\0}\0x", 5), "{}"},
      {"utf-16 non-ascii unit", string("{\0\xE9\0", 4), "{\xC3\xA9"},
      {"utf-16 surrogate pair", string("{\0\x3D\xD8\x00\xDE", 6), "{\xF0\x9F\x98\x80"},
      {"utf-16 unpaired high surrogate at the end", string("{\0\x3D\xD8", 4), "{\xEF\xBF\xBD"},
      {"utf-16 lone low surrogate", string("{\0\x00\xDE}\0", 6), "{\xEF\xBF\xBD}"},
  };
  for (const DecodeCase& c : cases) {
    EXPECT_EQ(DecodeReceivedText(Bytes(c.bytes)), c.expected) << c.name;
  }
}

// A received message parsed where its bytes are reads as its decoded text
// would, and the text made later is the decoded one, whatever room the
// bytes have past their end.
TEST(ReceivedText, ParsesTheBytesAsTheirDecodedTextAndMakesThatTextOnlyWhenAsked) {
  using std::string;
  const string large = "{\"params\":[\"" + string(300u << 10, 'l') + "\"],\"id\":3}";
  struct Case {
    const char* name;
    string bytes;
  };
  // The digit 2 in the UTF-16 row is written \x32 because a plain 2 after \0 would be taken into
  // the same octal escape. Its 14 bytes are seven units, the text {"a":2}. The row that is not
  // JSON has to give an empty value both ways.
  const Case cases[] = {
      {"no bytes", ""},
      {"one byte", "1"},
      {"utf-8 with the sender's NUL", string("{\"id\":1,\"method\":\"m\"}\0", 23)},
      {"utf-16", string("{\0\"\0a\0\"\0:\0\x32\0}\0", 14)},
      {"not JSON", "{\"id\":"},
      {"a large message", large + string(1, '\0')},
  };
  for (const Case& c : cases) {
    for (const std::size_t room : {std::size_t(0), std::size_t(1), orvcore::serialization::kParsePadding}) {
      SCOPED_TRACE(string(c.name) + ", room " + std::to_string(room));
      orvtransport::BytesPtr bytes = boost::make_shared<std::vector<unsigned char> >();
      // Reserving before assigning is what leaves the room: assign keeps the larger capacity, so
      // the bytes have at least that much storage past their end.
      bytes->reserve(c.bytes.size() + room);
      bytes->assign(c.bytes.begin(), c.bytes.end());
      const ReceivedText received(bytes);
      // Parsed before Text() is first called, so the parse cannot lean on a text made earlier.
      const JSONValue parsed = received.Parse();
      const JSONValue expected = JSONParse(DecodeReceivedText(*bytes));
      ASSERT_EQ(static_cast<bool>(expected), static_cast<bool>(parsed));
      if (expected) {
        EXPECT_EQ(orvcore::serialization::GetJSONUTF8String(*expected),
                  orvcore::serialization::GetJSONUTF8String(*parsed));
      }
      EXPECT_TRUE(received.Text() == DecodeReceivedText(*bytes));
    }
  }
  // A text at hand is the text, shared or borrowed.
  const orvcore::Utf8String given = "{\"id\":9}";
  EXPECT_EQ(given, ReceivedText(given).Text());
  EXPECT_EQ(given, ReceivedText(boost::make_shared<const orvcore::Utf8String>(given)).Text());
  EXPECT_EQ("", ReceivedText(boost::shared_ptr<const orvcore::Utf8String>()).Text());
  EXPECT_EQ("", ReceivedText(orvtransport::BytesPtr()).Text());
}

// The copies of a Responder ask for the text on any thread: every thread
// gets the one text, made once.
TEST(ReceivedText, ThreadsAskingForTheTextAtOnceAllGetTheSameOne) {
  for (int round = 0; round < 50; ++round) {
    // The filler grows by 997 bytes a round, from none to 48853 in the last, so the threads meet
    // both short and long texts.
    const std::string body = "{\"id\":" + std::to_string(round) + ",\"p\":\"" +
                             std::string(static_cast<std::size_t>(round) * 997, 'x') + "\"}";
    const ReceivedText received(
        boost::make_shared<std::vector<unsigned char> >(body.begin(), body.end()));
    // Sized before the threads start, so each writes its own element and the vector does not move.
    // Addresses are kept because equal ones show that all four got the same object, which equal
    // contents would not.
    std::vector<const orvcore::Utf8String*> seen(4, nullptr);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < seen.size(); ++t)
      threads.emplace_back([&, t] { seen[t] = &received.Text(); });
    for (std::thread& thread : threads)
      thread.join();
    for (const orvcore::Utf8String* text : seen) {
      ASSERT_EQ(seen[0], text);
      EXPECT_EQ(body, *text);
    }
  }
}

struct IntegerCase {
  const char* text;
  std::int64_t expected;
};

TEST(EnvelopeMembers, IdsReadSignedUnsignedBitForBitAndAbsentAsZero) {
  // Values from 2^63 upwards keep their bits, so 2^64 - 1 reads as -1. A message that is no object
  // has no members, so [1] gives 0 just as an absent "id" does. An ID of 0 and none at all
  // therefore read alike.
  const IntegerCase cases[] = {
      {R"({"id":5})", 5},
      {R"({"id":-5})", -5},
      {R"({"id":0})", 0},
      {R"({"xid":5})", 0},
      {R"({})", 0},
      {R"({"id":9223372036854775807})", INT64_MAX},
      {R"({"id":9223372036854775808})", INT64_MIN},
      {R"({"id":18446744073709551615})", -1},
      {R"([1])", 0},
  };
  for (const IntegerCase& c : cases) {
    EXPECT_EQ(ReadInteger(JSONParse(c.text), "id"), c.expected) << c.text;
  }
  EXPECT_EQ(ReadInteger(JSONValue(), "id"), 0) << "absent message, as an absent \"error\"";
}

// Small messages are scanned and larger ones searched: both find a member
// only by its whole name, among neighbours that share its length or prefix.
TEST(EnvelopeMembers, MembersAreFoundByTheirWholeNameInSmallAndLargeMessages) {
  // The last key is "id" followed by a NUL character, which the JSON escape puts there; a
  // comparison that stopped at the NUL would take it for "id". The others differ from the names
  // looked for in case, in the last letter or in length.
  const std::string neighbours =
      R"("i":1,"ic":2,"idd":3,"ID":4,"methoe":"x","metho":"y","param":5,"id\u0000":6)";
  std::string many;
  for (int i = 0; i < 12; ++i) {
    many += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
  }
  for (const std::string& extra : {std::string(), many}) {
    SCOPED_TRACE(extra.empty() ? "small message" : "large message");
    const JSONValue without = JSONParse("{" + neighbours + extra + "}");
    EXPECT_EQ(ReadInteger(without, "id"), 0);
    EXPECT_EQ(ReadMethod(without), "");
    EXPECT_THROW(ReadParams(without), std::runtime_error);

    const JSONValue with =
        JSONParse(R"({"id":7,"method":"m","params":[1],)" + neighbours + extra + "}");
    EXPECT_EQ(ReadInteger(with, "id"), 7);
    EXPECT_EQ(ReadMethod(with), "m");
    EXPECT_EQ(ReadParams(with).size(), 1u);
  }
}

TEST(EnvelopeMembers, MembersOfTheWrongKindRaiseBadAnyCast) {
  // Each row gives all four members a wrong kind, so one text tests four readers. Null counts as a
  // wrong kind, unlike an absent member.
  const char* const texts[] = {
      R"({"id":1.5,"method":1,"params":{},"message":2})",
      R"({"id":"5","method":null,"params":"x","message":[]})",
      R"({"id":true,"method":["a"],"params":null,"message":{}})",
      R"({"id":null,"method":{},"params":5,"message":true})",
      R"({"id":[],"method":false,"params":true,"message":null})",
  };
  for (const char* text : texts) {
    const JSONValue message = JSONParse(text);
    // A text that did not parse would give an empty message, whose members read as absent and not
    // as wrong.
    ASSERT_TRUE(message) << text;
    EXPECT_THROW(ReadInteger(message, "id"), boost::bad_any_cast) << text;
    EXPECT_THROW(ReadMethod(message), boost::bad_any_cast) << text;
    EXPECT_THROW(ReadParams(message), boost::bad_any_cast) << text;
    EXPECT_THROW(ReadWideString(message, "message"), boost::bad_any_cast) << text;
  }
}

TEST(EnvelopeMembers, MethodIsReadByteForByteAndAbsentIsTheEmptyName) {
  EXPECT_EQ(ReadMethod(JSONParse(R"({"method":"Add"})")), "Add");
  EXPECT_EQ(ReadMethod(JSONParse(R"({"method":""})")), "");
  EXPECT_EQ(ReadMethod(JSONParse(R"({"params":[]})")), "");
  EXPECT_EQ(ReadMethod(JSONValue()), "");
}

TEST(EnvelopeMembers, ParamsMustBePresentAsAnArray) {
  const JSONValue message = JSONParse(R"({"params":[1,"a",null]})");
  const orvcore::JSONArray& params = ReadParams(message);
  ASSERT_EQ(params.size(), 3u);
  EXPECT_EQ(boost::any_cast<std::int64_t>(*params[0]), 1);
  EXPECT_TRUE(ReadParams(JSONParse(R"({"params":[]})")).empty());

  // bad_any_cast has to be caught first, being a std::exception itself; in the other order its
  // handler would never be reached.
  try {
    ReadParams(JSONParse(R"({"method":"add"})"));
    FAIL() << "missing params did not raise";
  } catch (const boost::bad_any_cast&) {
    FAIL() << "missing params must not look like a wrong kind";
  } catch (const std::exception& error) {
    EXPECT_NE(std::string(error.what()).find("params"), std::string::npos) << error.what();
  }
}

TEST(EnvelopeMembers, StringMembersReadAsWideTextAndAbsentAsEmpty) {
  const JSONValue error = JSONParse("{\"message\":\"h\xC3\xA9llo \xF0\x9F\x98\x80\"}");
  // The result is UTF-16, where U+1F600 takes two units, so the 11 bytes of UTF-8 become 8 units.
  EXPECT_EQ(ReadWideString(error, "message"), u"h\u00e9llo \U0001F600");
  EXPECT_EQ(ReadWideString(error, "originalRequest"), u"");
  EXPECT_EQ(ReadWideString(JSONValue(), "message"), u"");
}

TEST(MessageKinds, OnlyThePresenceOfKeysCountsInTheirOrder) {
  struct Case {
    const char* text;
    ServerMessageKind server;
    ClientMessageKind client;
  };
  // The first key found in the order "id", "xid", "push" decides, whatever its value: null and
  // false count as present. To a server, a message with neither ID is a notification, pushed or
  // not. A client has no such fallback and reports the rest as unrecognised. Text that is not JSON
  // parses to an empty message, which is sorted as one without keys.
  const Case cases[] = {
      {R"({"id":1,"xid":2,"push":true})", ServerMessageKind_kRequest, ClientMessageKind_kResponse},
      {R"({"id":null})", ServerMessageKind_kRequest, ClientMessageKind_kResponse},
      {R"({"xid":2,"push":true})", ServerMessageKind_kRequestEx, ClientMessageKind_kResponseEx},
      {R"({"push":false,"method":"m"})", ServerMessageKind_kNotification, ClientMessageKind_kPush},
      {R"({"result":1})", ServerMessageKind_kNotification, ClientMessageKind_kUnrecognized},
      {R"({"method":"m","params":[]})", ServerMessageKind_kNotification,
       ClientMessageKind_kUnrecognized},
      {R"({"ID":1,"Xid":2,"Push":true})", ServerMessageKind_kNotification,
       ClientMessageKind_kUnrecognized},
      {R"([{"id":1}])", ServerMessageKind_kNotification, ClientMessageKind_kUnrecognized},
      {"not json", ServerMessageKind_kNotification, ClientMessageKind_kUnrecognized},
  };
  for (const Case& c : cases) {
    const JSONValue message = JSONParse(c.text);
    EXPECT_EQ(ClassifyServerMessage(message), c.server) << c.text;
    EXPECT_EQ(ClassifyClientMessage(message), c.client) << c.text;
  }
  // A member holding an empty pointer is still present; reading it gives 0.
  const JSONValue built = orvcore::MakeObject();
  orvcore::serialization::AddToObject(*built, "id", JSONValue());
  EXPECT_EQ(ClassifyServerMessage(built), ServerMessageKind_kRequest);
  EXPECT_EQ(ClassifyClientMessage(built), ClientMessageKind_kResponse);
  EXPECT_EQ(ReadInteger(built, "id"), 0);
}

// The one pass a client makes over an answer, and a server over a request,
// finds what a look-up of each key finds, in place: with few members
// (scanned) and many (looked up).
TEST(MessageKinds, TheMembersEachSideRoutesByAreFoundInOnePassAsByKey) {
  // Names that differ only in case, or by a letter more or less, must not be found. The rows that
  // start with "a" to "h" are the ones with ten or more members.
  const char* const texts[] = {
      R"({"id":1,"result":[1]})",
      R"({"error":{"code":1},"xid":7})",
      R"({"push":true,"method":"m","params":[]})",
      R"({"ID":1,"ids":2,"resul":3,"errors":4,"pushy":5})",
      R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"id":9,"result":null})",
      R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9,"xid":1,"error":{}})",
      R"([{"id":1}])",
      R"({"deadline":5,"id":3,"method":"m","params":[1]})",
      R"({"params":null,"method":null,"deadline":null,"xid":null})",
      R"({"Method":"m","param":[],"params_":[],"deadlines":1,"methods":"m","paramz":2})",
      R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"method":"m","params":[],"deadline":1})",
  };
  for (const char* text : texts) {
    const JSONValue message = JSONParse(text);
    // The pointers lead into message, which must outlive them. Comparing them with
    // FindMemberPointer's checks that both ways found the very same member, not just an equal
    // value.
    const ClientMessageMembers found = FindClientMessageMembers(message);
    EXPECT_EQ(FindMemberPointer(message, "id"), found.mID) << text;
    EXPECT_EQ(FindMemberPointer(message, "xid"), found.mXid) << text;
    EXPECT_EQ(FindMemberPointer(message, "push"), found.mPush) << text;
    EXPECT_EQ(FindMemberPointer(message, "result"), found.mResult) << text;
    EXPECT_EQ(FindMemberPointer(message, "error"), found.mError) << text;
    EXPECT_EQ(ClassifyClientMessage(message), ClassifyClientMessage(found)) << text;
    const ServerMessageMembers request = FindServerMessageMembers(message);
    EXPECT_EQ(FindMemberPointer(message, "id"), request.mID) << text;
    EXPECT_EQ(FindMemberPointer(message, "xid"), request.mXid) << text;
    EXPECT_EQ(FindMemberPointer(message, "method"), request.mMethod) << text;
    EXPECT_EQ(FindMemberPointer(message, "params"), request.mParams) << text;
    EXPECT_EQ(FindMemberPointer(message, "deadline"), request.mDeadline) << text;
    EXPECT_EQ(ClassifyServerMessage(message), ClassifyServerMessage(request)) << text;
    // A method that is no string (null among them) raises in both.
    const auto method = [](const std::function<orvcore::Utf8String()>& read) {
      try {
        return read();
      } catch (const boost::bad_any_cast&) {
        return orvcore::Utf8String("(raised)");
      }
    };
    EXPECT_EQ(method([&] { return ReadMethod(message); }),
              method([&] { return ReadMethodMember(request.mMethod); }))
        << text;
  }
}

}  // namespace
