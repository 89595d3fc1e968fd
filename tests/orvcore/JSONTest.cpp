#include "orvcore/JSON.h"

#include <malloc.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace orvcore {
namespace serialization {
namespace {

template <class T>
const T& Held(const JSONValue& value) {
  return boost::any_cast<const T&>(*value);
}

Utf8String Nested(int depth, const Utf8String& open, const Utf8String& close) {
  Utf8String text;
  for (int i = 0; i < depth; ++i) {
    text += open;
  }
  for (int i = 0; i < depth; ++i) {
    text += close;
  }
  return text;
}

TEST(JSONParse, ReadsEveryKindOfAMessage) {
  JSONValue value =
      JSONParse("{\"id\":7,\"method\":\"add\",\"params\":[1,-2,3.5,true,false,null,\"x\",{},[]]}");
  ASSERT_TRUE(ObjectHasProperty(value, "id"));
  EXPECT_EQ(7, Held<std::int64_t>(GetVariantInObject(value, "id")));
  EXPECT_EQ("add", Held<Utf8String>(GetVariantInObject(value, "method")));
  const JSONArray* params = AsArray(GetVariantInObject(value, "params"));
  ASSERT_NE(nullptr, params);
  ASSERT_EQ(9u, params->size());
  EXPECT_EQ(1, Held<std::int64_t>((*params)[0]));
  EXPECT_EQ(-2, Held<std::int64_t>((*params)[1]));
  EXPECT_EQ(3.5, Held<double>((*params)[2]));
  EXPECT_TRUE(Held<bool>((*params)[3]));
  EXPECT_FALSE(Held<bool>((*params)[4]));
  ASSERT_TRUE((*params)[5]);  // null is present, with nothing held
  EXPECT_TRUE((*params)[5]->empty());
  EXPECT_EQ("x", Held<Utf8String>((*params)[6]));
  EXPECT_NE(nullptr, AsObject((*params)[7]));
  EXPECT_NE(nullptr, AsArray((*params)[8]));
}

TEST(JSONParse, KeepsTheKindAndBitsOfIntegersAtTheLimits) {
  const std::int64_t int64Min = std::numeric_limits<std::int64_t>::min();
  const std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();
  const std::uint64_t uint64Max = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(int64Min, Held<std::int64_t>(JSONParse("-9223372036854775808")));
  EXPECT_EQ(int64Max, Held<std::int64_t>(JSONParse("9223372036854775807")));
  EXPECT_EQ(std::uint64_t(int64Max) + 1, Held<std::uint64_t>(JSONParse("9223372036854775808")));
  EXPECT_EQ(uint64Max, Held<std::uint64_t>(JSONParse("18446744073709551615")));
  EXPECT_EQ(0, Held<std::int64_t>(JSONParse("-0")));
  // Integers beyond the 64-bit ranges are refused rather than rounded.
  EXPECT_FALSE(JSONParse("18446744073709551616"));
  EXPECT_FALSE(JSONParse("-9223372036854775809"));
}

TEST(JSONParse, AcceptsWhitespaceAndNulBytesAfterTheValueOnly) {
  const struct {
    Utf8String text;
    bool accepted;
  } cases[] = {
      {Utf8String("{}\0", 3), true},    {Utf8String("{} \r\n\t\0\0", 8), true},
      {Utf8String("{}\0 \0", 5), true}, {Utf8String(" {}", 3), true},
      {Utf8String("{}\0x", 4), false},  {Utf8String("{}x", 3), false},
      {Utf8String("{}{}", 4), false},   {Utf8String("\0{}", 3), false},
      {Utf8String("[1\0]", 4), false},  {Utf8String("\"a\0\"", 4), false},
      {Utf8String("\0\0", 2), false},   {Utf8String(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.accepted, bool(JSONParse(c.text))) << testing::PrintToString(c.text);
  }
}

TEST(JSONParse, GivesAnEmptyValueForTextThatDoesNotParse) {
  const Utf8String cases[] = {
      "{",
      "[1,]",
      "{\"a\":1,}",
      "{\"a\" 1}",
      "nul",
      "01",
      "1.",
      "\"\\x\"",
      "\"\t\"",            // a raw control character in a string
      "\"\xC3\"",          // truncated UTF-8
      "\"\xED\xA0\x80\"",  // a surrogate encoded in UTF-8
      "\"\xC0\xAF\"",      // overlong
      "\xEF\xBB\xBF{}",    // a byte order mark
      "1e400",             // outside the range of a double
      Nested(513, "[", "]"),
      Nested(513, "{\"a\":", "}").replace(513 * 5, 0, "1"),
      Nested(100000, "[", ""),
      Nested(100000, "[", "]"),
  };
  for (const Utf8String& text : cases) {
    JSONValue value;
    EXPECT_NO_THROW(value = JSONParse(text)) << text.substr(0, 40);
    EXPECT_FALSE(value) << text.substr(0, 40);
  }
}

TEST(JSONParse, AcceptsNestingUpToTheLimitAndDestroysSuchTreesSafely) {
  for (const Utf8String& text :
       {Nested(kMaxDepth, "[", "]"), Nested(kMaxDepth, "{\"k\":", "}").insert(kMaxDepth * 5, "1"),
        Nested(kMaxDepth / 2, "[{\"k\":", "}]").insert(kMaxDepth / 2 * 6, "1")}) {
    JSONValue value = JSONParse(text);
    ASSERT_TRUE(value);
    EXPECT_EQ(text, GetJSONUTF8String(*value));
  }
}

TEST(JSONParse, ReadsMessagesOfMegabytesAndSmallOnesAfterThem) {
  Utf8String text = "{\"result\":[";
  for (int i = 0; i < 300000; ++i) {
    text += std::to_string(i) + ",";
  }
  text.back() = ']';
  text += "}";
  text.push_back('\0');
  JSONValue value = JSONParse(text);
  ASSERT_TRUE(value);
  const JSONArray* result = AsArray(GetVariantInObject(value, "result"));
  ASSERT_NE(nullptr, result);
  ASSERT_EQ(300000u, result->size());
  EXPECT_EQ(299999, Held<std::int64_t>(result->back()));
  EXPECT_EQ(1, Held<std::int64_t>(JSONParse("1")));
}

// Large texts are parsed by parsers kept from one text to the next: each
// text gets its own value, whatever the one before held, failed or needed.
TEST(JSONParse, LargeTextsOneAfterAnotherEachGetTheirOwnValue) {
  const auto array = [](int count, int from) {
    Utf8String text = "[";
    for (int i = 0; i < count; ++i) {
      text += std::to_string(from + i) + ",";
    }
    text.back() = ']';
    return text;
  };
  const Utf8String longString = "{\"s\":\"" + Utf8String(3u << 20, 'q') + "\"}";
  const Utf8String many = array(200000, 7);      // ~1.4 MB of small values
  const Utf8String fewer = array(40000, 1000);    // ~200 KB: the thread's own parser
  const Utf8String broken = many.substr(0, many.size() - 1);  // no closing bracket
  const Utf8String deep = Nested(kMaxDepth + 1, "[", "]") + Utf8String(300u << 10, ' ');
  struct Case {
    const char* name;
    const Utf8String* text;
    std::size_t items;  // array items, or the string's length; 0 for no value
  };
  const Case cases[] = {
      {"a long string", &longString, 3u << 20}, {"many values", &many, 200000},
      {"a broken text", &broken, 0},             {"a small one", &fewer, 40000},
      {"too deep", &deep, 0},                    {"many values again", &many, 200000},
      {"a long string again", &longString, 3u << 20},
  };
  for (int round = 0; round < 2; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const JSONValue value = JSONParse(*c.text);
      if (c.items == 0) {
        EXPECT_FALSE(value);
        continue;
      }
      ASSERT_TRUE(value);
      if (const JSONArray* items = AsArray(value)) {
        ASSERT_EQ(c.items, items->size());
        EXPECT_EQ(c.text == &many ? 7 + 199999 : 1000 + 39999, Held<std::int64_t>(items->back()));
      } else {
        EXPECT_EQ(c.items, Held<Utf8String>(GetVariantInObject(value, "s")).size());
      }
    }
  }
}

// A large text whose long strings the scan took out and then gave up on
// (a control character, ill-formed UTF-8 in a later long string, too much
// left beside them) is parsed as it is; the copies of the strings taken
// until then go with it, whether the text is refused or read. (They stayed
// on the thread until its next large text: a reactor thread held a copy of
// a peer's message, up to the largest frame, for as long as no other large
// text came to it, where no trim could give it back.)
TEST(JSONParse, NothingOfALongStringTakenOutStaysWhenTheTextIsParsedAsItIs) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' heap is not the one measured";
#endif
  // Blocks in the arenas and blocks mapped on their own (a long string is).
  const auto held = [] { return mallinfo2().uordblks + mallinfo2().hblkhd; };
  const Utf8String a(8u << 20, 'a');
  Utf8String numbers;
  while (numbers.size() < (70u << 10))
    numbers += "1,";
  struct Case {
    const char* name;
    Utf8String text;
    bool read;
  };
  const Case cases[] = {
      {"a control character after it", "[\"" + a + "\",\"\x01\"]", false},
      {"ill-formed UTF-8 in the next long string",
       "[\"" + a + "\",\"" + Utf8String(5000, 'b') + "\xC3(\"]", false},
      {"more left beside it than is kept", "[\"" + a + "\"," + numbers + "1]", true},
      {"a close too many", "[\"" + a + "\"]]", false},
  };
  // A text the scan takes out whole (what the thread keeps for the next
  // text, and nothing of this one, stays).
  const Utf8String taken = "[\"" + Utf8String(40000, 't') + "\"]";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Once before, so that the parsers kept for large texts parsed as they
    // are have their room already.
    EXPECT_EQ(c.read, bool(JSONParse(c.text)));
    ASSERT_TRUE(JSONParse(taken));
    const std::size_t before = held();
    EXPECT_EQ(c.read, bool(JSONParse(c.text)));
    const std::size_t after = held();
    EXPECT_LT(after, before + (1u << 20)) << (after - before) << " bytes more held after the parse";
  }
}

// Bytes parsed where they are: only `length` of them are the text, whatever
// follows within the capacity, padded or not.
TEST(JSONParse, BytesAreParsedWhereTheyAreUpToTheirLengthOnly) {
  struct Case {
    const char* name;
    Utf8String bytes;  // the text, then what lies past it
    std::size_t length;
    std::size_t extra;  // readable bytes past what bytes holds
  };
  const Utf8String big = "[\"" + Utf8String(300u << 10, 'b') + "\"]";
  const Case cases[] = {
      {"no room past the end", "[1,2]", 5, 0},
      {"room past the end, holding more text", "[1,2]]]]{\"x\":", 5, 64},
      {"the sender's NUL, then garbage", Utf8String("[1,2]\0\xff\xfe", 8), 6, 64},
      {"a large text with room", big + "garbage", big.size(), 64},
      {"a large text without room", big, big.size(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char> bytes(c.bytes.begin(), c.bytes.end());
    bytes.resize(bytes.size() + c.extra, '}');
    const JSONValue value = JSONParse(bytes.data(), c.length, c.bytes.size() + c.extra);
    ASSERT_TRUE(value);
    const JSONArray* items = AsArray(value);
    ASSERT_NE(nullptr, items);
    if (c.length == big.size()) {
      EXPECT_EQ(300u << 10, Held<Utf8String>((*items)[0]).size());
    } else {
      ASSERT_EQ(2u, items->size());
      EXPECT_EQ(2, Held<std::int64_t>((*items)[1]));
    }
  }
}

TEST(JSONParse, NeverThrowsOnBinaryGarbage) {
  std::mt19937 random(20240611);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int round = 0; round < 2000; ++round) {
    Utf8String text(static_cast<std::size_t>(round % 97), '\0');
    for (char& c : text) {
      c = static_cast<char>(byte(random));
    }
    // Half the rounds start like a message, so the parser gets past the first byte.
    if (round % 2 == 0) {
      text.insert(0, "{\"a\":[");
    }
    EXPECT_NO_THROW(JSONParse(text));
  }
}

TEST(JSONParse, TheLastOfARepeatedKeyWins) {
  JSONValue value = JSONParse("{\"a\":1,\"b\":2,\"a\":\"last\"}");
  ASSERT_TRUE(value);
  EXPECT_EQ(2u, AsObject(value)->size());
  EXPECT_EQ("last", Held<Utf8String>(GetVariantInObject(value, "a")));

  // Many members, out of order, each key three times.
  Utf8String text = "{";
  for (int round = 0; round < 3; ++round) {
    for (int key = 39; key >= 0; --key) {
      text += "\"k" + std::to_string(key) + "\":" + std::to_string(round * 100 + key) + ",";
    }
  }
  text.back() = '}';
  value = JSONParse(text);
  ASSERT_TRUE(value);
  ASSERT_EQ(40u, AsObject(value)->size());
  for (int key = 0; key < 40; ++key) {
    const Utf8String name = "k" + std::to_string(key);
    EXPECT_EQ(200 + key, Held<std::int64_t>(GetVariantInObject(value, name.c_str()))) << name;
  }
}

TEST(JSONParse, DecodesEscapesAndSurrogatePairs) {
  JSONValue value = JSONParse("\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u0000\\u00e9\\ud834\\udd1e\"");
  ASSERT_TRUE(value);
  EXPECT_EQ(Utf8String("\"\\/\b\f\n\r\t\0\xC3\xA9\xF0\x9D\x84\x9E", 15), Held<Utf8String>(value));
}

TEST(JSONRoundTrip, EveryHeldKindComesBackWithItsKindAndValue) {
  const double doubles[] = {0.1,
                            -2.5,
                            1.0,
                            -0.0,
                            1.0 / 3.0,
                            1e300,
                            -1e-300,
                            123456789012345678.0,
                            std::numeric_limits<double>::max(),
                            std::numeric_limits<double>::min(),
                            std::numeric_limits<double>::denorm_min()};
  for (double d : doubles) {
    JSONValue back = JSONParse(GetJSONUTF8String(*MakeDouble(d)));
    ASSERT_TRUE(back) << GetJSONUTF8String(*MakeDouble(d));
    ASSERT_EQ(typeid(double), back->type()) << GetJSONUTF8String(*MakeDouble(d));
    EXPECT_EQ(d, Held<double>(back));
    EXPECT_EQ(std::signbit(d), std::signbit(Held<double>(back)));
  }
  for (std::int64_t i :
       {std::int64_t(0), std::int64_t(-1), std::numeric_limits<std::int64_t>::min(),
        std::numeric_limits<std::int64_t>::max()}) {
    EXPECT_EQ(i, Held<std::int64_t>(JSONParse(GetJSONUTF8String(*MakeInt(i)))));
  }
  // An unsigned value that fits a signed one reads back signed, with its value.
  EXPECT_EQ(5, Held<std::int64_t>(JSONParse(GetJSONUTF8String(*MakeUInt(5)))));
  EXPECT_EQ(std::numeric_limits<std::uint64_t>::max(),
            Held<std::uint64_t>(JSONParse(GetJSONUTF8String(*MakeUInt(~std::uint64_t(0))))));

  JSONValue tree = MakeObject();
  AddToObject(*tree, "s", MakeString(Utf8String("a\0\x01\x1F\"\\\xC3\xA9/\x7F", 10)));
  AddToObject(*tree, "t", MakeBool(true));
  AddToObject(*tree, "n", MakeNull());
  AddToObject(*tree, "a", MakeArray());
  AsArray(GetVariantInObject(tree, "a"))->push_back(MakeObject());
  const Utf8String text = GetJSONUTF8String(*tree);
  JSONValue back = JSONParse(text);
  ASSERT_TRUE(back) << text;
  EXPECT_EQ(text, GetJSONUTF8String(*back));
  EXPECT_EQ(Held<Utf8String>(GetVariantInObject(tree, "s")),
            Held<Utf8String>(GetVariantInObject(back, "s")));
  EXPECT_TRUE(GetVariantInObject(back, "n")->empty());
}

TEST(JSONWrite, WritesCompactTextWithMembersInKeyOrder) {
  JSONValue value = JSONParse(" { \"b\" : [ 1 , 2 ] , \"a\" : { \"d\" : null , \"c\" : 1.5 } } ");
  ASSERT_TRUE(value);
  EXPECT_EQ("{\"a\":{\"c\":1.5,\"d\":null},\"b\":[1,2]}", GetJSONUTF8String(*value));
}

TEST(JSONWrite, EscapesEveryControlCharacterAndNothingElse) {
  for (int c = 0; c < 0x20; ++c) {
    const Utf8String text = GetJSONUTF8String(boost::any(Utf8String(1, static_cast<char>(c))));
    EXPECT_EQ('\\', text[1]) << c;
    ASSERT_TRUE(JSONParse(text)) << text;
    EXPECT_EQ(Utf8String(1, static_cast<char>(c)), Held<Utf8String>(JSONParse(text)));
  }
  EXPECT_EQ("\"\\u0000\\u001f\\n\\t\\\"\\\\\"",
            GetJSONUTF8String(boost::any(Utf8String("\0\x1F\n\t\"\\", 6))));
  EXPECT_EQ("\"/\xC3\xA9\x7F\"", GetJSONUTF8String(boost::any(Utf8String("/\xC3\xA9\x7F"))));
}

TEST(JSONWrite, WritesIllFormedUTF8AsReplacementsSoThatThePeerCanParseIt) {
  const struct {
    Utf8String text;
    const char* written;
  } cases[] = {
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"a\xC3", "\"a\\ufffd\""},
      {"\xC3z", "\"\\ufffdz\""},
      {"\xC0\xAF", "\"\\ufffd\\ufffd\""},
      {"\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
      {"\xE2\x82", "\"\\ufffd\""},
      {"\xFF\n", "\"\\ufffd\\n\""},
  };
  for (const auto& c : cases) {
    const Utf8String written = GetJSONUTF8String(boost::any(c.text));
    EXPECT_EQ(c.written, written) << testing::PrintToString(c.text);
    EXPECT_TRUE(JSONParse(written)) << written;
  }
}

// Escapes and replacements make the text longer than the string: runs of
// them, short and long (long strings take another path), and then a long
// plain tail that is written after them without a check of its own.
TEST(JSONWrite, StringsThatAreMostlyEscapesOrReplacementsAreWrittenWhole) {
  const struct {
    const char* name;
    Utf8String unit;
    const char* written;
    Utf8String readBack;
  } units[] = {
      {"control", Utf8String(1, '\x01'), "\\u0001", Utf8String(1, '\x01')},
      {"quote", "\"", "\\\"", "\""},
      {"newline", "\n", "\\n", "\n"},
      {"ill-formed", "\xFF", "\\ufffd", "\xEF\xBF\xBD"},
  };
  for (const auto& unit : units) {
    for (const std::size_t count : {std::size_t(10), std::size_t(100), std::size_t(3000)}) {
      SCOPED_TRACE(std::string(unit.name) + " x" + std::to_string(count));
      Utf8String text, written = "\"", readBack;
      for (std::size_t i = 0; i < count; ++i) {
        text += unit.unit;
        written += unit.written;
        readBack += unit.readBack;
      }
      const Utf8String tail(2000, 't');
      text += tail;
      written += tail + "\"";
      readBack += tail;
      EXPECT_EQ(written, GetJSONUTF8String(boost::any(text)));
      EXPECT_EQ(readBack, Held<Utf8String>(JSONParse(written)));
    }
  }
}

// Strings of 16 bytes and more are looked at 16 bytes at a time: one
// escape, non-ASCII character or ill-formed byte at each place around those
// blocks' edges, in strings below and above the size checked as a whole.
TEST(JSONWrite, LongStringsAreWrittenAlikeWhereverTheSpecialByteFalls) {
  const struct {
    const char* name;
    Utf8String unit;
    const char* written;
  } units[] = {
      {"quote", "\"", "\\\""},
      {"backslash", "\\", "\\\\"},
      {"control", Utf8String(1, '\x1F'), "\\u001f"},
      {"two-byte", "\xC3\xA9", "\xC3\xA9"},
      {"four-byte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"ill-formed", "\xFF", "\\ufffd"},
      {"DEL", "\x7F", "\x7F"},
  };
  for (const auto& unit : units) {
    for (const std::size_t length : {std::size_t(15), std::size_t(16), std::size_t(17),
                                     std::size_t(56), std::size_t(255), std::size_t(256),
                                     std::size_t(300), std::size_t(4099)}) {
      for (const std::size_t at : {std::size_t(0), std::size_t(1), std::size_t(15), std::size_t(16),
                                   std::size_t(17), std::size_t(31), std::size_t(32),
                                   std::size_t(200), length - 17, length - 16, length - 1}) {
        if (at > length)
          continue;  // past the end (or below 0) for the shorter strings
        SCOPED_TRACE(std::string(unit.name) + " at " + std::to_string(at) + " of " +
                     std::to_string(length));
        const Utf8String before(at, 'a'), after(length - at, 'b');
        const Utf8String written = GetJSONUTF8String(boost::any(before + unit.unit + after));
        EXPECT_EQ("\"" + before + unit.written + after + "\"", written);
        EXPECT_TRUE(JSONParse(written));
      }
    }
  }
}

// The server writes each answer after its head, into a string kept from
// answer to answer.
TEST(JSONWrite, AppendingKeepsWhatTheTextHeldAndLeavesNothingOfAnEarlierText) {
  Utf8String text = "{\"id\":1,\"result\":";
  AppendJSONUTF8String(boost::any(Utf8String(100000, 'x')), text);
  EXPECT_EQ("{\"id\":1,\"result\":\"" + Utf8String(100000, 'x') + "\"", text);
  for (const Utf8String& shorter : {Utf8String(5000, 'y'), Utf8String("z"), Utf8String()}) {
    text.assign("[");
    JSONValue array = MakeArray();
    AsArray(array)->push_back(MakeString(shorter));
    AsArray(array)->push_back(MakeInt(7));
    AppendJSONUTF8String(*array, text);
    EXPECT_EQ("[[\"" + shorter + "\",7]", text);
  }
  const Utf8String held = text;
  EXPECT_THROW(AppendJSONUTF8String(boost::any(3.5f), text), std::invalid_argument);
  EXPECT_EQ(0u, text.compare(0, held.size(), held));
}

TEST(JSONWrite, WritesDoublesInShortestFormAndNonFiniteOnesAsNull) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.1, "0.1"},
      {1.0, "1.0"},
      {-0.0, "-0.0"},
      {1e300, "1e+300"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::nan(""), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.text, GetJSONUTF8String(*MakeDouble(c.value)));
  }
}

TEST(JSONWrite, AnUnknownKindRaisesAnErrorNamingIt) {
  JSONValue tree = MakeObject();
  AddToObject(*tree, "bad", boost::any(3.5f));
  try {
    GetJSONUTF8String(*tree);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& error) {
    EXPECT_NE(std::string::npos, std::string(error.what()).find("float")) << error.what();
  }
  EXPECT_THROW(GetJSONUTF8String(boost::any(42)), std::invalid_argument);
}

TEST(JSONObjects, AddToObjectCopiesAValueButSharesAJSONValue) {
  JSONValue object = MakeObject();
  boost::any text = Utf8String("copied");
  AddToObject(*object, "copy", text);
  boost::any_cast<Utf8String&>(text) = "changed";
  EXPECT_EQ("copied", Held<Utf8String>(GetVariantInObject(object, "copy")));

  JSONValue shared = MakeArray();
  AddToObject(*object, "shared", shared);
  EXPECT_EQ(shared.get(), GetVariantInObject(object, "shared").get());

  AddToObject(*object, "copy", MakeInt(2));
  EXPECT_EQ(2, Held<std::int64_t>(GetVariantInObject(object, "copy")));
  EXPECT_EQ(2u, AsObject(object)->size());
}

// A host's large payload becomes a value without a copy when the host gives
// its string up; one it keeps is copied.
TEST(JSONObjects, MakeStringTakesAStringGivenUpAndCopiesOneKept) {
  Utf8String payload(1u << 20, 'p');
  const char* const bytes = payload.data();
  const JSONValue copied = MakeString(payload);
  EXPECT_NE(bytes, Held<Utf8String>(copied).data());
  EXPECT_EQ(bytes, payload.data());
  const JSONValue taken = MakeString(std::move(payload));
  EXPECT_EQ(bytes, Held<Utf8String>(taken).data());
  EXPECT_EQ(Utf8String(1u << 20, 'p'), Held<Utf8String>(taken));
  EXPECT_EQ("literal", Held<Utf8String>(MakeString("literal")));
}

TEST(JSONObjects, AddToObjectRefusesAValueThatIsNotAnObject) {
  boost::any notAnObject = MakeArray();
  EXPECT_THROW(AddToObject(notAnObject, "k", MakeInt(1)), boost::bad_any_cast);
  EXPECT_THROW(AddToObject(*MakeArray(), "k", boost::any(1)), boost::bad_any_cast);
  EXPECT_THROW(AddToObject(*MakeNull(), "k", MakeInt(1)), boost::bad_any_cast);
  EXPECT_THROW(AddToObject(*MakeObject(), nullptr, MakeInt(1)), std::invalid_argument);
}

TEST(JSONObjects, LookUpGivesAbsentForAnythingButAnObjectWithThatMember) {
  JSONValue object = JSONParse("{\"id\":null,\"n\":1}");
  EXPECT_TRUE(ObjectHasProperty(object, "id"));
  EXPECT_TRUE(GetVariantInObject(object, "id"));
  EXPECT_FALSE(ObjectHasProperty(object, "ID"));
  EXPECT_FALSE(GetVariantInObject(object, "missing"));
  EXPECT_FALSE(ObjectHasProperty(object, nullptr));
  for (const JSONValue& other : {JSONValue(), MakeNull(), MakeArray(), MakeString("id")}) {
    EXPECT_FALSE(ObjectHasProperty(other, "id"));
    EXPECT_FALSE(GetVariantInObject(other, "id"));
    EXPECT_EQ(nullptr, AsObject(other));
  }
  EXPECT_EQ(nullptr, AsArray(object));
  EXPECT_EQ(nullptr, AsArray(JSONValue()));
}

// Small objects are looked into member by member, larger ones searched:
// either way a member is found by its whole name only.
TEST(JSONObjects, LookUpFindsExactlyTheNamedMemberInSmallAndLargeObjects) {
  for (const int count : {1, 7, 8, 9, 40}) {
    SCOPED_TRACE(std::to_string(count) + " members");
    JSONValue object = MakeObject();
    for (int i = 0; i < count; ++i)
      AddToObject(*object, ("id" + std::string(static_cast<std::size_t>(i), 'x')).c_str(),
                  MakeInt(i));
    for (int i = 0; i < count; ++i) {
      const std::string name = "id" + std::string(static_cast<std::size_t>(i), 'x');
      const JSONValue* member = FindMember(object, name.c_str());
      ASSERT_NE(nullptr, member) << name;
      EXPECT_EQ(i, Held<std::int64_t>(*member));
      EXPECT_EQ(member->get(), GetVariantInObject(object, name.c_str()).get());
    }
    for (const char* absent : {"", "i", "iD", "ix", "idy", "xid"})
      EXPECT_FALSE(ObjectHasProperty(object, absent)) << absent;
    EXPECT_EQ(nullptr, FindMember(object, nullptr));
  }
}

TEST(JSONThreads, TreesBuiltOnOneThreadAreDestroyedOnAnother) {
  const Utf8String text =
      "{\"id\":1,\"method\":\"m\",\"params\":[\"a longer string than sso holds\",[1,2,3],"
      "{\"k\":\"v\",\"l\":[true,false,null,1.5]}]}";
  constexpr int kThreads = 4;
  constexpr int kTrees = 500;
  std::vector<std::vector<JSONValue> > made(kThreads);
  std::vector<std::thread> builders;
  for (int t = 0; t < kThreads; ++t) {
    builders.emplace_back([&made, &text, t] {
      for (int i = 0; i < kTrees; ++i) {
        made[t].push_back(JSONParse(text));
      }
    });
  }
  for (std::thread& builder : builders) {
    builder.join();
  }
  std::vector<std::thread> destroyers;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread checks and frees what another thread built.
    destroyers.emplace_back([&made, &text, t] {
      std::vector<JSONValue>& trees = made[(t + 1) % kThreads];
      for (JSONValue& tree : trees) {
        EXPECT_EQ(text, GetJSONUTF8String(*tree));
        tree.reset();
      }
      for (int i = 0; i < kTrees; ++i) {
        JSONParse(text);
      }
    });
  }
  for (std::thread& destroyer : destroyers) {
    destroyer.join();
  }
}

// Threads parse large texts at once, in random order and sizes, through
// the kept parsers: each gets its own text's value.
TEST(JSONThreads, LargeTextsParsedAtOnceOnSeveralThreadsGetTheirOwnValues) {
  constexpr int kThreads = 4;
  constexpr int kTexts = 12;
  std::vector<std::thread> threads;
  std::vector<int> wrong(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&wrong, t] {
      std::mt19937 random(static_cast<unsigned>(t) * 7919u + 1u);
      for (int i = 0; i < kTexts; ++i) {
        const std::size_t length = (256u << 10) + random() % (2u << 20);
        const char fill = static_cast<char>('a' + (t * kTexts + i) % 26);
        Utf8String text = "[\"" + Utf8String(length, fill) + "\"," + std::to_string(i) + "]";
        if (random() % 2 == 0) {
          text.shrink_to_fit();  // sometimes without room past the end
        }
        const JSONValue value = JSONParse(text);
        const JSONArray* items = AsArray(value);
        if (items == nullptr || items->size() != 2 ||
            Held<Utf8String>((*items)[0]) != Utf8String(length, fill) ||
            Held<std::int64_t>((*items)[1]) != i) {
          ++wrong[static_cast<std::size_t>(t)];
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(std::vector<int>(kThreads, 0), wrong);
}

}  // namespace
}  // namespace serialization
}  // namespace orvcore
