// The JSON helpers of the host layer: every supported type both ways, each
// wrong kind with its message, builders, path reads and text in and out.
#include "orvmarshal/JSONConvert.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvmarshal/JSONBuild.h"
#include "orvmarshal/JSONRead.h"

namespace {

using orvcore::JSONValue;
using orvmarshal::Array;
using orvmarshal::As;
using orvmarshal::ConversionError;
using orvmarshal::Object;
using orvmarshal::ToJSON;
using orvmarshal::ToText;

// ParseText raises ConversionError on bad text, so a mistyped literal here fails its test instead
// of passing on an empty value.
JSONValue Parsed(const char* text) {
  return orvmarshal::ParseText(text);
}

// The message ConversionError carries, or "" when nothing was raised.
std::string ErrorOf(const std::function<void()>& read) {
  try {
    // Only ConversionError is turned into text. Anything else the read throws leaves this helper
    // and fails the calling test.
    read();
  } catch (const ConversionError& error) {
    return error.what();
  }
  return std::string();
}

// Each C++ value written, then read back from its own text: both directions
// and the parser's kinds agree.
template <class T>
void ExpectRoundTrip(const T& value, const char* text) {
  // The written value and the parsed one are both read back because they may hold a number
  // differently: a uint8_t goes through ToJSON, while the same digits in text get whatever kind
  // the parser picks.
  const JSONValue written = ToJSON(value);
  EXPECT_EQ(text, ToText(written));
  EXPECT_EQ(value, As<T>(written)) << text;
  EXPECT_EQ(value, As<T>(Parsed(text))) << text;
}

TEST(JSONConvert, EverySupportedTypeGoesBothWays) {
  ExpectRoundTrip(true, "true");
  ExpectRoundTrip(false, "false");
  // This is -(2^53 + 1), which a double cannot hold: a path through double would come back as
  // -9007199254740992.
  ExpectRoundTrip(std::int64_t{-9007199254740993}, "-9007199254740993");
  ExpectRoundTrip(std::numeric_limits<std::int64_t>::min(), "-9223372036854775808");
  // 2^64 - 1 is past the int64 maximum, so it survives only if the writer, the parser and the
  // reader all handle an unsigned kind.
  ExpectRoundTrip(std::numeric_limits<std::uint64_t>::max(), "18446744073709551615");
  ExpectRoundTrip(int{-7}, "-7");
  ExpectRoundTrip(std::uint8_t{255}, "255");
  ExpectRoundTrip(std::int16_t{-32768}, "-32768");
  ExpectRoundTrip(2.5, "2.5");
  // The fraction has to stay in the text. Written as "2", the value would parse back as an
  // integer.
  ExpectRoundTrip(2.0f, "2.0");
  ExpectRoundTrip(std::string("h\xC3\xA9\n"), "\"h\xC3\xA9\\n\"");
  ExpectRoundTrip(std::vector<std::int64_t>{1, 2, 3}, "[1,2,3]");
  ExpectRoundTrip(std::vector<std::string>{}, "[]");
  ExpectRoundTrip(std::map<std::string, double>{{"a", 0.5}, {"b", -1.0}}, "{\"a\":0.5,\"b\":-1.0}");
  // vector<bool> hands out proxy objects, not bool references, so this row also covers converting
  // its elements.
  ExpectRoundTrip(std::vector<std::map<std::string, std::vector<bool> > >{{{"x", {true, false}}}},
                  "[{\"x\":[true,false]}]");
  ExpectRoundTrip(std::optional<std::int64_t>(4), "4");
  // An empty optional is written as null and null reads back as empty, so null cannot stand for a
  // held value here.
  ExpectRoundTrip(std::optional<std::int64_t>(), "null");
  EXPECT_EQ("null", ToText(ToJSON(nullptr)));
  EXPECT_EQ("\"c\"", ToText(ToJSON("c")));
  // A JSONValue passes through unchanged, shared.
  const JSONValue any = Parsed("{\"k\":[1]}");
  // JSONValue is a pointer to the held value, so equality means the same object: a deep copy with
  // equal content would fail.
  EXPECT_EQ(any, As<JSONValue>(any));
  EXPECT_EQ(any, ToJSON(any));
}

TEST(JSONConvert, NumbersReadAcrossTheirHeldKinds) {
  EXPECT_EQ(3.0, As<double>(Parsed("3")));                      // an integer is a number
  // A double cannot hold 2^64 - 1 exactly; the read rounds it to 2^64 and does not raise.
  EXPECT_EQ(1.8446744073709552e19, As<double>(Parsed("18446744073709551615")));
  EXPECT_EQ(42u, As<std::uint32_t>(Parsed("42")));              // int64 held, unsigned read
  // An absent value reads as an empty optional, just as null does, whereas a plain bool read of it
  // raises "got nothing".
  EXPECT_EQ(std::optional<int>(), As<std::optional<int> >(JSONValue()));  // absent
}

TEST(JSONConvert, EachWrongKindNamesWhatWasExpectedAndFound) {
  struct Case {
    const char* name;
    std::function<void()> read;
    const char* message;
  };
  const JSONValue text = Parsed("\"2\"");
  // Kind is checked before range: 128 is an integer, so reading it as int8 reports the limits and
  // the value, not a kind. Containers put the position in front, outermost first. In
  // [[1],[2,null]] the outer element 1 is [2,null] and its element 1 is the null, hence "element
  // 1: element 1:".
  const Case cases[] = {
      {"string as integer", [&] { As<std::int64_t>(text); }, "expected an integer, got a string"},
      {"double as integer", [] { As<int>(Parsed("2.5")); }, "expected an integer, got a number"},
      {"bool as integer", [] { As<int>(Parsed("true")); }, "expected an integer, got a bool"},
      {"null as string", [] { As<std::string>(Parsed("null")); }, "expected a string, got null"},
      {"absent as bool", [] { As<bool>(JSONValue()); }, "expected a bool, got nothing"},
      {"integer as bool", [] { As<bool>(Parsed("1")); }, "expected a bool, got an integer"},
      {"object as number", [] { As<double>(Parsed("{}")); }, "expected a number, got an object"},
      {"array as map", [] { As<std::map<std::string, int> >(Parsed("[]")); },
       "expected an object, got an array"},
      {"object as vector", [] { As<std::vector<int> >(Parsed("{}")); },
       "expected an array, got an object"},
      {"too big for int8", [] { As<std::int8_t>(Parsed("128")); },
       "expected an integer from -128 to 127, got 128"},
      {"negative as unsigned", [] { As<unsigned>(Parsed("-1")); },
       "expected an integer from 0 to 4294967295, got -1"},
      {"uint64 as int64", [] { As<std::int64_t>(Parsed("9223372036854775808")); },
       "expected an integer from -9223372036854775808 to 9223372036854775807, got "
       "9223372036854775808"},
      {"element of a vector", [] { As<std::vector<int> >(Parsed("[1,\"x\"]")); },
       "element 1: expected an integer, got a string"},
      {"member of a map", [] { As<std::map<std::string, bool> >(Parsed("{\"on\":0}")); },
       "member \"on\": expected a bool, got an integer"},
      {"nested", [] { As<std::vector<std::vector<int> > >(Parsed("[[1],[2,null]]")); },
       "element 1: element 1: expected an integer, got null"},
      {"unknown kind",
       [] { As<int>(orvcore::MakeValue(boost::any(std::vector<int>()))); },
       "expected an integer, got an unknown kind"},
  };
  // A read that wrongly succeeds gives "" from ErrorOf, which matches no row. EXPECT lets the
  // remaining rows run after a mismatch.
  for (const Case& c : cases)
    EXPECT_EQ(c.message, ErrorOf(c.read)) << c.name;
}

TEST(JSONBuild, ObjectsAndArraysReadLikeTheirText) {
  // Members come out sorted by name, not in the order given: "meta" is written last here but leads
  // the text.
  const JSONValue message = Object{{"method", "add"},
                                   {"params", Array{2, 3.5, "x", true, nullptr, Array{}}},
                                   {"meta", Object{{"n", std::vector<int>{1}}}}};
  EXPECT_EQ("{\"meta\":{\"n\":[1]},\"method\":\"add\",\"params\":[2,3.5,\"x\",true,null,[]]}",
            ToText(message));
  // Taking the inner Array as a copy source would give [1], so this pins the element reading of
  // the braces.
  EXPECT_EQ("[[1]]", ToText(Array{Array{1}}));  // braces nest, as written
  EXPECT_EQ("{}", ToText(Object{}));
  EXPECT_EQ("{\"k\":2}", ToText(Object{{"k", 1}, {"k", 2}}));  // the last one wins
  EXPECT_EQ("[1,\"a\"]", ToText(Array().Add(1).Add("a")));
  // A JSONValue element is shared, not copied.
  const JSONValue shared = Parsed("[1]");
  const JSONValue outer = Array{shared};
  EXPECT_EQ(shared, (*orvcore::AsArray(outer))[0]);
}

// A host's large argument given up (Call(client, "put", {std::move(text)}))
// becomes its JSON string without a copy; one it keeps is copied.
TEST(JSONBuild, AStringGivenUpIsTakenAndOneKeptIsCopied) {
  // The any_cast is to a reference so that data() is the address inside the stored string. A cast
  // by value would give the address of a temporary copy. The pointer is only compared, not read.
  const auto bytesOf = [](const Array& array) {
    return boost::any_cast<const std::string&>(*(*orvcore::AsArray(array.Get()))[0]).data();
  };
  // The size matters: a short std::string may keep its characters inside the object, and then even
  // a move would change their address. 2^20 bytes must be on the heap.
  std::string payload(1u << 20, 'p');
  // Noted before the move, since payload's own state is unspecified afterwards.
  const char* const bytes = payload.data();
  EXPECT_NE(bytes, bytesOf(Array{payload}));
  EXPECT_EQ(bytes, payload.data());
  // Kept as a named variable because both the address check and the text check below need it
  // alive.
  const Array taken{std::move(payload)};
  EXPECT_EQ(bytes, bytesOf(taken));
  EXPECT_EQ("[\"" + std::string(1u << 20, 'p') + "\"]", ToText(taken));
}

TEST(JSONRead, PathsReadNestedValuesAndNameTheStepThatFailed) {
  const JSONValue v = Parsed("{\"a\":[0,1,{\"b\":\"deep\",\"n\":7}],\"s\":\"x\"}");
  // The steps are walked left to right: member "a", then its element 2, which is the object, then
  // that object's "b".
  EXPECT_EQ("deep", As<std::string>(orvmarshal::Get(v, "a", 2, "b")));
  EXPECT_EQ(7, orvmarshal::GetAs<int>(v, "a", 2, std::string("n")));
  // With no steps the value itself comes back, the same pointer.
  EXPECT_EQ(v, orvmarshal::Get(v));
  // Find answers a failed step with an empty value where Get raises. That holds for an index past
  // the end and, in the next line, for a member asked of a string.
  EXPECT_FALSE(orvmarshal::Find(v, "a", 5));
  EXPECT_FALSE(orvmarshal::Find(v, "s", "t"));
  // The element found is the number 0, yet the result is true: the test is for presence, not for
  // the value held.
  EXPECT_TRUE(orvmarshal::Find(v, "a", 0));

  struct Case {
    std::function<void()> read;
    const char* message;
  };
  // The message gives the path walked before the failing step, so a failure at the root has no
  // "at" part. For "a", 2, "c" the first two steps succeed and it reads "at a[2]". When every step
  // succeeds but the conversion fails, as in GetAs<int> of "b", the whole path a[2].b leads the
  // message. Index 3 is the first one out of range for three elements.
  const Case cases[] = {
      {[&] { orvmarshal::Get(v, "a", 2, "c"); }, "no member \"c\" at a[2]"},
      {[&] { orvmarshal::Get(v, "z"); }, "no member \"z\""},
      {[&] { orvmarshal::Get(v, "a", 3); }, "index 3 out of range at a (3 elements)"},
      {[&] { orvmarshal::Get(v, "a", 0, "b"); }, "expected an object at a[0], got an integer"},
      {[&] { orvmarshal::Get(v, "s", 0); }, "expected an array at s, got a string"},
      {[&] { orvmarshal::Get(v, "a", -1); }, "negative array index -1"},
      {[&] { orvmarshal::GetAs<int>(v, "a", 2, "b"); }, "a[2].b: expected an integer, got a string"},
      {[] { orvmarshal::ParseText("{\"a\":"); }, "not valid JSON text (5 bytes)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.message, ErrorOf(c.read));
}

TEST(JSONRead, NullIsPresentAndAbsentIsNot) {
  EXPECT_TRUE(orvmarshal::IsNull(Parsed("null")));
  EXPECT_FALSE(orvmarshal::IsNull(JSONValue()));
  EXPECT_FALSE(orvmarshal::IsNull(Parsed("0")));
  // Text cannot tell absent from null, so code that cares must ask IsNull before writing.
  EXPECT_EQ("null", ToText(JSONValue()));
}

}  // namespace
