// Handlers made from functions: parameters of every supported kind read
// through a real request, results written, a taken name and a terminated
// registrar reported.
#include "orvmarshal/RegisterFunction.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvmarshal/Call.h"
#include "orvmarshal/JSONRead.h"
#include "orvmarshal/MethodList.h"
#include "support/ServedClient.h"

namespace {

using namespace std::chrono_literals;
using orvmarshal::Call;
using orvmarshal::ToText;

// Registrations go to one registrar for the whole process, so each test in this suite passes to
// Forget every name it registers.
class FunctionHandlers : public orvtest::ServedClient {};

std::int64_t Negate(std::int64_t n) {
  return -n;
}

TEST_F(FunctionHandlers, ParametersAndResultsOfEverySupportedKind) {
  orvmarshal::RegisterFunction(
      "mix", [](bool b, std::uint16_t u, double d, const std::string& s,
                const std::vector<std::int64_t>& v, std::map<std::string, std::string> m,
                std::optional<int> o, const orvcore::JSONValue& any) {
        // u + 1 is computed as int, so 65535 would become 65536 here rather than wrap to 0 as a
        // std::uint16_t.
        return orvmarshal::Object{{"b", !b},          {"u", u + 1},  {"d", d * 2},
                                  {"s", s + "!"},     {"v", v},      {"m", m},
                                  {"o", o.value_or(-1)}, {"any", any}};
      });
  orvmarshal::RegisterFunction("nothing", [] {});
  orvmarshal::RegisterFunction("pointer", &Negate);  // a plain function too
  Forget("mix");
  Forget("nothing");
  Forget("pointer");
  // The object comes back with its members in key order, not in the order the handler wrote them.
  // 1.5 * 2 is written as 3.0 and stays a double, the null leaves o empty so value_or gives -1,
  // and 65534 + 1 gives 65535.
  EXPECT_EQ(
      "{\"any\":{\"k\":[null]},\"b\":false,\"d\":3.0,\"m\":{\"a\":\"b\"},\"o\":-1,\"s\":\"x!\","
      "\"u\":65535,\"v\":[1,2]}",
      ToText(Call(mClient, "mix",
                  {true, 65534, 1.5, "x", orvmarshal::Array{1, 2}, orvmarshal::Object{{"a", "b"}},
                   nullptr, orvmarshal::ParseText("{\"k\":[null]}")},
                  5s)));
  EXPECT_EQ("{}", ToText(Call(mClient, "nothing", {}, 5s)));  // void answers with {}
  EXPECT_EQ(-4, Call<int>(mClient, "pointer", {4}, 5s));
}

TEST_F(FunctionHandlers, AWrongParameterIsNamedWithItsPositionAndPath) {
  orvmarshal::RegisterFunction("sum", [](const std::string&, std::vector<std::int64_t> v) {
    return v.size();
  });
  Forget("sum");
  try {
    // Positions count from 0 on both levels: the array is parameter 1 and 2.5 is its element 1.
    // Element 0 is a valid integer, so the message points past it.
    Call(mClient, "sum", {"a", orvmarshal::Array{1, 2.5}}, 5s);
    FAIL() << "no RPCError";
  } catch (const orvmarshal::RPCError& error) {
    EXPECT_EQ(orvmarshal::ErrorCode_kInvalidParams, error.Code());
    EXPECT_EQ("sum: parameter 1: element 1: expected an integer, got a number", error.Message());
  }
  try {
    // The array has no element that could fail, which leaves the integer in place of the string as
    // the mismatch.
    Call(mClient, "sum", {1, orvmarshal::Array{}}, 5s);
    FAIL() << "no RPCError";
  } catch (const orvmarshal::RPCError& error) {
    EXPECT_EQ(orvmarshal::ErrorCode_kInvalidParams, error.Code());
    EXPECT_EQ("sum: parameter 0: expected a string, got an integer", error.Message());
  }
}

TEST_F(FunctionHandlers, ATakenNameIsReportedAndTheFirstHandlerKept) {
  orvmarshal::RegisterFunction("twice", [] { return 1; });
  Forget("twice");
  try {
    orvmarshal::RegisterFunction("twice", [] { return 2; });
    FAIL() << "no invalid_argument";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ("Register twice: a handler is already registered under this name", error.what());
  }
  // Requests and notifications share one set of names, so a name taken by a function that answers
  // is refused here too.
  EXPECT_THROW(orvmarshal::RegisterNotification("twice", [] {}), std::invalid_argument);
  // The answer tells the two handlers apart: 2 would mean that the refused registration had
  // replaced the first.
  EXPECT_EQ(1, Call<int>(mClient, "twice", {}, 5s));
}

// Terminating the registrar affects the whole process. googletest runs the tests of a suite
// together, so the FunctionHandlers test further down also runs before this one unless the order
// is shuffled.
TEST(FunctionRegistration, ATerminatedRegistrarIsReported) {
  orvmarshal::RegisterFunction("early", [] {});
  orvmarshal::MessageRegistrar::TerminateInstance();
  EXPECT_THROW(orvmarshal::RegisterFunction("late", [] {}), std::logic_error);
}

}  // namespace

namespace {

// Each function is listed with its true kind, and a request of the other
// kind is answered with an error instead of being left waiting.
TEST_F(FunctionHandlers, AFunctionIsListedWithItsKindAndRefusesRequestsOfTheOtherKind) {
  orvmarshal::RegisterFunction("plain", [](std::int64_t n) { return n; });
  // The leading StreamWriter makes this a function for "xid" requests; it is not counted as a
  // parameter, so the caller passes n alone.
  orvmarshal::RegisterFunction("streamed",
                               [](orvmarshal::StreamWriter out, std::int64_t n) { out.Write(n); });
  Forget("plain");
  Forget("streamed");
  std::map<std::string, orvmarshal::MethodKind> kinds;
  for (const auto& method : orvmarshal::DescribeMethods(*orvmarshal::MessageRegistrar::Instance()))
    kinds[method.mName] = method.mKind;
  EXPECT_EQ(kinds["plain"], orvmarshal::MethodKind_kRequest);
  EXPECT_EQ(kinds["streamed"], orvmarshal::MethodKind_kRequestEx);

  try {
    // The parameter 3 fits the function, so the kind of request is all there is to refuse.
    Call(mClient, "streamed", {3}, 5s);
    ADD_FAILURE() << "an \"id\" request to an \"xid\" function was served";
  } catch (const orvmarshal::RPCError& error) {
    EXPECT_EQ(error.Code(), -10002);
    EXPECT_EQ(error.Message(), "Handler answers \"xid\" requests only.");
  }
}

}  // namespace
