/*
 * Checks how a parsed answer is turned into a single call of the result or the error callback.
 * Each test parses JSON text, passes it with a request id to DispatchResponse or
 * DispatchResponseEx, and looks at what the callbacks stored in a Seen. The two functions follow
 * the same decoding rules and differ in callback type and argument order, so most cases run
 * through both. The cases also fix which error codes get the original request added to their
 * message.
 */
#include "detail/ResponseDecoding.h"

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/any.hpp>

#include "orvcore/JSON.h"

namespace {

using orvmarshal::ResponseCallbacks;
using orvmarshal::ResponseCallbacksEx;
using orvmarshal::detail::DispatchResponse;
using orvmarshal::detail::DispatchResponseEx;

// What the callbacks of one decoding saw.
struct Seen {
  // Counters and not flags, so that a callback called twice is noticed.
  int results = 0;
  int errors = 0;
  orvcore::JSONValue result;
  std::int32_t code = 0;
  std::u16string message;
  std::int64_t requestID = 0;
};

// The callbacks keep a reference to seen, so it must outlive them. The tests declare it before the
// dispatch in the same scope.
ResponseCallbacks Recording(Seen& seen) {
  return ResponseCallbacks(
      [&seen](const orvcore::JSONValue& result, std::int64_t requestID) {
        ++seen.results;
        seen.result = result;
        seen.requestID = requestID;
      },
      [&seen](std::int32_t code, const std::u16string& message, std::int64_t requestID) {
        ++seen.errors;
        seen.code = code;
        seen.message = message;
        seen.requestID = requestID;
      });
}

// Here the request id comes first, while in ResponseCallbacks it comes last.
ResponseCallbacksEx RecordingEx(Seen& seen) {
  return ResponseCallbacksEx(
      [&seen](std::int64_t requestID, const orvcore::JSONValue& result) {
        ++seen.results;
        seen.result = result;
        seen.requestID = requestID;
      },
      [&seen](std::int64_t requestID, std::int32_t code, const std::u16string& message) {
        ++seen.errors;
        seen.code = code;
        seen.message = message;
        seen.requestID = requestID;
      });
}

orvcore::JSONValue Parse(const std::string& text) {
  orvcore::JSONValue value = orvcore::serialization::JSONParse(text);
  // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
  // value. The caller still receives the empty value after a failure.
  EXPECT_TRUE(value) << text;
  return value;
}

struct ErrorCase {
  const char* label;
  const char* answer;
  std::int32_t code;
  std::u16string message;
};

const std::vector<ErrorCase>& ErrorCases() {
  // Codes from -10004 to -10000 get the suffix with the original request, and the neighbours
  // -10005 and -9999 do not. The code is first cut to 32 bits: 4294957296 - 2^32 and
  // 18446744073709541616 - 2^64 both give -10000, so these count as in range. A missing message or
  // original request is taken as empty, and an answer with no usable error gives code 0 and an
  // empty message.
  static const std::vector<ErrorCase> cases = {
      {"a library code gets the original request",
       R"({"id":1,"error":{"code":-10002,"message":"Unknown request","originalRequest":"{\"id\":1}"}})",
       -10002, u"Unknown request - Original request: '{\"id\":1}'"},
      {"a handler's code stays as it is",
       R"({"id":1,"error":{"code":7,"message":"mine","originalRequest":"R"}})", 7, u"mine"},
      {"the suffix comes also without an original request",
       R"({"xid":1,"error":{"code":-10003,"message":"m"}})", -10003, u"m - Original request: ''"},
      {"-10001 from a peer is in the range", R"({"id":1,"error":{"code":-10001,"message":"x"}})",
       -10001, u"x - Original request: ''"},
      {"-10004 is in the range", R"({"id":1,"error":{"code":-10004}})", -10004,
       u" - Original request: ''"},
      {"one below the range", R"({"id":1,"error":{"code":-10005,"message":"x"}})", -10005, u"x"},
      {"one above the range", R"({"id":1,"error":{"code":-9999,"message":"x"}})", -9999, u"x"},
      {"only the low 32 bits count",
       R"({"id":1,"error":{"code":4294957296,"message":"x","originalRequest":"R"}})", -10000,
       u"x - Original request: 'R'"},
      {"a code above 2^63 gives its low 32 bits",
       R"({"id":1,"error":{"code":18446744073709541616,"message":"x"}})", -10000,
       u"x - Original request: ''"},
      {"UTF-8 becomes UTF-16",
       "{\"id\":1,\"error\":{\"code\":3,\"message\":\"\xC3\xA9\xF0\x9F\x98\x80\"}}", 3,
       u"\u00e9\U0001F600"},
      {"neither result nor error", R"({"id":1})", 0, u""},
      {"an error that is no object", R"({"id":1,"error":5})", 0, u""},
      {"an empty error object", R"({"id":1,"error":{}})", 0, u""},
  };
  return cases;
}

TEST(ResponseDecoding, ErrorAnswersReachTheErrorCallbackWithCodeAndMessage) {
  for (const ErrorCase& c : ErrorCases()) {
    SCOPED_TRACE(c.label);
    Seen seen;
    // The answers carry id 1, but the callback must report 41. The request id comes from the
    // argument and is not read from the JSON.
    EXPECT_TRUE(DispatchResponse(41, Parse(c.answer), Recording(seen)));
    EXPECT_EQ(seen.results, 0);
    ASSERT_EQ(seen.errors, 1);
    EXPECT_EQ(seen.code, c.code);
    EXPECT_EQ(seen.message, c.message);
    EXPECT_EQ(seen.requestID, 41);

    Seen seenEx;
    EXPECT_TRUE(DispatchResponseEx(42, Parse(c.answer), RecordingEx(seenEx)));
    ASSERT_EQ(seenEx.errors, 1);
    EXPECT_EQ(seenEx.code, c.code);
    EXPECT_EQ(seenEx.message, c.message);
    EXPECT_EQ(seenEx.requestID, 42);
  }
}

TEST(ResponseDecoding, AResultWinsOverAnErrorAndIsHandedOverUnchanged) {
  const orvcore::JSONValue answer =
      Parse(R"({"id":1,"result":{"a":[1]},"error":{"code":-10002,"message":"x"}})");
  // Fetched from the parsed answer itself, so that the callback's value can be compared with the
  // very one it holds.
  const orvcore::JSONValue expected = orvcore::serialization::GetVariantInObject(answer, "result");

  Seen seen;
  EXPECT_TRUE(DispatchResponse(-3, answer, Recording(seen)));
  EXPECT_EQ(seen.results, 1);
  EXPECT_EQ(seen.errors, 0);
  EXPECT_EQ(seen.result, expected);  // the same value, not a copy
  EXPECT_EQ(seen.requestID, -3);

  Seen seenEx;
  EXPECT_TRUE(DispatchResponseEx(-4, answer, RecordingEx(seenEx)));
  EXPECT_EQ(seenEx.results, 1);
  EXPECT_EQ(seenEx.errors, 0);
  EXPECT_EQ(seenEx.result, expected);
  EXPECT_EQ(seenEx.requestID, -4);
}

TEST(ResponseDecoding, ANullResultIsASuccess) {
  Seen seen;
  DispatchResponse(1, Parse(R"({"id":1,"result":null})"), Recording(seen));
  EXPECT_EQ(seen.results, 1);
  // A JSON null arrives as a pointer to an empty value, not as an empty pointer. The ASSERT
  // protects the dereference that follows.
  ASSERT_TRUE(seen.result);
  EXPECT_TRUE(seen.result->empty());
}

TEST(ResponseDecoding, EmptyCallbacksArePassedOver) {
  // One answer for each kind of callback. Dispatching still returns true when the callback it
  // would call is not set.
  for (const char* answer : {R"({"id":1,"result":1})", R"({"id":1,"error":{"code":-10000}})"}) {
    SCOPED_TRACE(answer);
    EXPECT_TRUE(DispatchResponse(1, Parse(answer), ResponseCallbacks()));
    EXPECT_TRUE(DispatchResponseEx(1, Parse(answer), ResponseCallbacksEx()));
  }
}

TEST(ResponseDecoding, MembersOfTheWrongTypeRaiseBeforeAnyCallback) {
  // In turn: a code that is a string, a code that is a fraction, a message that is a number, and
  // an original request that is an array. The last uses -10000 because the member is read for
  // codes in that range.
  const char* answers[] = {
      R"({"id":1,"error":{"code":"7","message":"x"}})",
      R"({"id":1,"error":{"code":1.5,"message":"x"}})",
      R"({"id":1,"error":{"code":7,"message":7}})",
      R"({"id":1,"error":{"code":-10000,"message":"x","originalRequest":[]}})",
  };
  for (const char* answer : answers) {
    SCOPED_TRACE(answer);
    Seen seen;
    EXPECT_THROW(DispatchResponse(1, Parse(answer), Recording(seen)), boost::bad_any_cast);
    EXPECT_THROW(DispatchResponseEx(1, Parse(answer), RecordingEx(seen)), boost::bad_any_cast);
    // Both dispatches share one Seen, so a zero sum covers all four callbacks.
    EXPECT_EQ(seen.results + seen.errors, 0);
  }
  // "originalRequest" is read only for the library's codes.
  Seen seen;
  DispatchResponse(1, Parse(R"({"id":1,"error":{"code":7,"message":"x","originalRequest":[]}})"),
                   Recording(seen));
  EXPECT_EQ(seen.message, u"x");
}

TEST(ResponseDecoding, AnExceptionFromACallbackLeavesTheDecoding) {
  ResponseCallbacks callbacks(
      [](const orvcore::JSONValue&, std::int64_t) { throw std::runtime_error("result"); },
      [](std::int32_t, const std::u16string&, std::int64_t) { throw std::runtime_error("error"); });
  EXPECT_THROW(DispatchResponse(1, Parse(R"({"id":1,"result":1})"), callbacks), std::runtime_error);
  // With neither result nor error the answer goes to the error callback, so this line tests the
  // second lambda and the one above tests the first.
  EXPECT_THROW(DispatchResponse(1, Parse(R"({"id":1})"), callbacks), std::runtime_error);
}

}  // namespace
