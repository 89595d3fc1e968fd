// What JSONParse makes of hostile and edge-case texts, pinned as a table:
// each text is parsed as a string, as bytes with no room past their end and
// as bytes followed by room holding more text, and all three must agree
// with the expected value (written back compactly) or with a refusal.
#include "orvcore/JSON.h"

#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvcore {
namespace serialization {
namespace {

using namespace std::string_literals;

// A refused text.
const char* const kRefused = nullptr;

struct Case {
  const char* name;
  Utf8String text;
  const char* expected;  // the value written back, or kRefused
};

// The value parsed from text by every way in, written back; "refused" for
// an empty value. A disagreement between the ways in is reported as such.
Utf8String Outcome(const Utf8String& text) {
  const auto written = [](const JSONValue& value) {
    return value ? GetJSONUTF8String(*value) : Utf8String("refused");
  };
  const Utf8String asText = written(JSONParse(text));
  std::vector<char> tight(text.begin(), text.end());
  const Utf8String asTightBytes = written(JSONParse(tight.data(), tight.size(), tight.size()));
  // Room past the end, holding what would change the value if it were read
  // (a closing bracket first: the byte just past the end is the one a
  // parser is most tempted to take).
  std::vector<char> roomy(text.begin(), text.end());
  const Utf8String more = "]}\\\"],1\"";
  while (roomy.size() < text.size() + kParsePadding + more.size()) {
    roomy.insert(roomy.end(), more.begin(), more.end());
  }
  const Utf8String asRoomyBytes = written(JSONParse(roomy.data(), text.size(), roomy.size()));
  if (asTightBytes != asText || asRoomyBytes != asText) {
    return "ways in disagree: " + asText + " | " + asTightBytes + " | " + asRoomyBytes;
  }
  return asText;
}

void ExpectOutcomes(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected ? Utf8String(c.expected) : Utf8String("refused"), Outcome(c.text))
        << c.name << ": " << testing::PrintToString(c.text.substr(0, 80));
  }
}

TEST(JSONParseEdgeCases, Numbers) {
  ExpectOutcomes({
      {"zero", "0", "0"},
      {"minus zero is the integer 0", "-0", "0"},
      {"minus zero as a double", "-0.0", "-0.0"},
      {"minus zero with an exponent", "-0e5", "-0.0"},
      {"a fraction", "[1.5,-2.25]", "[1.5,-2.25]"},
      {"exponents", "[1e2,1E2,1e+2,1e-2,-1E-2]", "[100.0,100.0,100.0,0.01,-0.01]"},
      {"an exponent with leading zeros", "1e0000000000000000000000002", "100.0"},
      {"zero with a huge exponent", "0e99999999999999999999", "0.0"},
      {"a tiny double reads as zero", "[1e-400,-1e-400]", "[0.0,-0.0]"},
      {"a huge double", "1e400", kRefused},
      {"a huge negative double", "-1e400", kRefused},
      {"the largest double", "1.7976931348623157e308", "1.7976931348623157e+308"},
      {"past the largest double", "1.7976931348623159e308", kRefused},
      {"more digits than a double holds", "3.14159265358979323846264338327950288",
       "3.141592653589793"},
      {"many integer digits with a fraction", "123456789012345678901234567890.5",
       "1.2345678901234568e+29"},
      {"the int64 limits", "[-9223372036854775808,9223372036854775807]",
       "[-9223372036854775808,9223372036854775807]"},
      {"past the int64 range is unsigned", "[9223372036854775808,18446744073709551615]",
       "[9223372036854775808,18446744073709551615]"},
      {"past the uint64 range", "18446744073709551616", kRefused},
      {"far past the uint64 range", "[99999999999999999999]", kRefused},
      {"below the int64 range", "[-9223372036854775809]", kRefused},
      {"twenty digits starting with one below int64", "[10000000000000000000]",
       "[10000000000000000000]"},
      {"a leading zero", "[01]", kRefused},
      {"a leading plus", "[+1]", kRefused},
      {"a lone minus", "[-]", kRefused},
      {"a dot without digits", "[1.]", kRefused},
      {"a dot first", "[.5]", kRefused},
      {"an exponent without digits", "[1e]", kRefused},
      {"an exponent sign without digits", "[1e+]", kRefused},
      {"a letter after the digits", "[1x]", kRefused},
      {"a letter after a fraction", "[1.5x]", kRefused},
      {"hexadecimal", "[0x10]", kRefused},
      {"infinity", "[Infinity]", kRefused},
      {"not a number", "[NaN]", kRefused},
      {"a root number with two thousand digits",
       "0." + Utf8String(2000, '0') + "1", "0.0"},
      {"a long number in an array", "[0." + Utf8String(2000, '0') + "1]", "[0.0]"},
      {"a long integer part", "[1" + Utf8String(400, '0') + "]", kRefused},
      {"a long integer part with a fraction", "[1" + Utf8String(300, '0') + ".0]",
       "[1e+300]"},
  });
}

TEST(JSONParseEdgeCases, StringsAndTheirEscapes) {
  ExpectOutcomes({
      {"every escape", "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\\"\\\\/\\b\\f\\n\\r\\t\""},
      {"an escaped NUL", "\"a\\u0000b\"", "\"a\\u0000b\""},
      {"a surrogate pair", "\"\\ud834\\udd1e\"", "\"\xF0\x9D\x84\x9E\""},
      {"a lone high surrogate", "[\"\\ud834\"]", kRefused},
      {"a lone high surrogate before text", "[\"\\ud834x\"]", kRefused},
      {"a lone low surrogate", "[\"\\udd1e\"]", kRefused},
      {"two high surrogates", "[\"\\ud834\\ud834\"]", kRefused},
      {"a high surrogate before another escape", "[\"\\ud834\\n\"]", kRefused},
      {"a short \\u escape", "[\"\\u12\"]", kRefused},
      {"a \\u escape with a non-hex digit", "[\"\\u12g4\"]", kRefused},
      {"an unknown escape", "[\"\\x\"]", kRefused},
      {"an escaped single quote", "[\"\\'\"]", kRefused},
      {"a raw tab", "[\"\t\"]", kRefused},
      {"a raw newline", "[\"a\nb\"]", kRefused},
      {"a raw NUL", "[\"a\0b\"]"s, kRefused},
      {"a raw DEL is text", "[\"\x7F\"]", "[\"\x7F\"]"},
      {"an unclosed string", "[\"abc]", kRefused},
      {"an unclosed string at the end", "\"abc", kRefused},
      {"a backslash before the end", "\"abc\\\"", kRefused},
      {"truncated UTF-8", "[\"\xC3\"]", kRefused},
      {"UTF-8 for a surrogate", "[\"\xED\xA0\x80\"]", kRefused},
      {"overlong UTF-8", "[\"\xC0\xAF\"]", kRefused},
      {"UTF-8 past U+10FFFF", "[\"\xF4\x90\x80\x80\"]", kRefused},
      {"a stray continuation byte", "[\"a\x80\"]", kRefused},
      {"invalid UTF-8 outside a string", "[1] \xFF", kRefused},
      {"valid multibyte text", "[\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"]",
       "[\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"]"},
      {"single quotes", "['a']", kRefused},
      {"a root string", "\"root\"", "\"root\""},
      {"a root string with room after it", " \"root\" \n", "\"root\""},
  });
}

TEST(JSONParseEdgeCases, ObjectsAndKeys) {
  ExpectOutcomes({
      {"members are put in key order", "{\"b\":1,\"a\":2}", "{\"a\":2,\"b\":1}"},
      {"the last of a repeated key wins", "{\"a\":1,\"a\":2}", "{\"a\":2}"},
      {"a key repeated through an escape", "{\"a\":1,\"\\u0061\":2}", "{\"a\":2}"},
      {"an escaped key", "{\"a\\nb\":1}", "{\"a\\nb\":1}"},
      {"a key with an escaped NUL", "{\"a\\u0000\":1,\"a\":2}", "{\"a\":2,\"a\\u0000\":1}"},
      {"a lone surrogate in a key", "{\"\\ud800\":1}", kRefused},
      {"invalid UTF-8 in a key", "{\"\xC3\":1}", kRefused},
      {"an empty key", "{\"\":1}", "{\"\":1}"},
      {"a key without a value", "{\"a\"}", kRefused},
      {"a key and colon without a value", "{\"a\":}", kRefused},
      {"a missing colon", "{\"a\" 1}", kRefused},
      {"a comma for a colon", "{\"a\",1}", kRefused},
      {"a missing comma", "{\"a\":1 \"b\":2}", kRefused},
      {"a trailing comma", "{\"a\":1,}", kRefused},
      {"a leading comma", "{,\"a\":1}", kRefused},
      {"a lone comma", "{,}", kRefused},
      {"a number key", "{1:2}", kRefused},
      {"a bare key", "{a:1}", kRefused},
      {"a member in an array", "[\"a\":1]", kRefused},
      {"an object closed as an array", "{\"a\":1]", kRefused},
      {"an unclosed object", "{\"a\":{\"b\":1}", kRefused},
      {"a nested object", "{\"a\":{\"c\":[],\"b\":{}}}", "{\"a\":{\"b\":{},\"c\":[]}}"},
  });
}

TEST(JSONParseEdgeCases, ArraysAndAtoms) {
  ExpectOutcomes({
      {"atoms", "[true,false,null]", "[true,false,null]"},
      {"a truncated atom", "[nul]", kRefused},
      {"a long atom", "[nulll]", kRefused},
      {"an atom followed by a letter", "[truex]", kRefused},
      {"an atom in capitals", "[True]", kRefused},
      {"a missing comma", "[1 2]", kRefused},
      {"a trailing comma", "[1,]", kRefused},
      {"a leading comma", "[,1]", kRefused},
      {"two commas", "[1,,2]", kRefused},
      {"an array closed as an object", "[1}", kRefused},
      {"an unclosed array", "[1,[2]", kRefused},
      {"an unopened close", "]", kRefused},
      {"a colon", "[:]", kRefused},
      {"a lone comma", ",", kRefused},
      {"whitespace of every kind", " \t\r\n[ 1 ,\t2\r,\n3 ] \t\r\n", "[1,2,3]"},
      {"a vertical tab is not whitespace", "[1,\v2]", kRefused},
      {"a form feed is not whitespace", "\f[1]", kRefused},
  });
}

TEST(JSONParseEdgeCases, RootsAndWhatFollowsThem) {
  ExpectOutcomes({
      {"a root true", "true", "true"},
      {"a root false", " false ", "false"},
      {"a root null", "null", "null"},
      {"a root integer", "42", "42"},
      {"a root double", "-4.5e1", "-45.0"},
      {"the sender's NUL after a root scalar", "7\0"s, "7"},
      {"a NUL inside the trailer", "{} \0 \0"s, "{}"},
      {"text after a NUL", "{}\0x"s, kRefused},
      {"two roots", "{}{}", kRefused},
      {"two root scalars", "1 2", kRefused},
      {"a root scalar, comma, another", "1,2", kRefused},
      {"a root string, comma, another", "\"a\",\"b\"", kRefused},
      {"a root scalar and a close", "1]", kRefused},
      {"a root scalar and an open", "1[", kRefused},
      {"a root atom and a close", "true}", kRefused},
      {"a root scalar and a colon", "\"a\":1", kRefused},
      {"arrays one after another", "[1],[2]", kRefused},
      {"an extra close", "[1]]", kRefused},
      {"an extra close on an object", "{}}", kRefused},
      {"an extra close after a nested array", "[[1]]]", kRefused},
      {"a closed array then garbage", "[1] x", kRefused},
      {"a truncated root atom", "tru", kRefused},
      {"a root atom followed by a letter", "nullx", kRefused},
      {"a root number followed by a letter", "12a", kRefused},
      {"a byte order mark", "\xEF\xBB\xBF{}", kRefused},
      {"only whitespace", " \n\t ", kRefused},
      {"only NUL bytes", "\0\0"s, kRefused},
      {"nothing", "", kRefused},
  });
}

// Strings of every length around the parser's block sizes, with an escape,
// a multibyte character or nothing special at each place that matters, as
// values and as keys: each comes back as the text it encodes.
TEST(JSONParseEdgeCases, StringsOfEveryLengthAroundBlockSizesComeBackWhole) {
  struct Special {
    const char* name;
    Utf8String raw;      // as written in the text
    Utf8String decoded;  // what it stands for
  };
  const Special specials[] = {
      {"nothing", "x", "x"},
      {"an escaped quote", "\\\"", "\""},
      {"an escaped backslash", "\\\\", "\\"},
      {"a \\u escape", "\\u00e9", "\xC3\xA9"},
      {"a surrogate pair", "\\ud83d\\ude00", "\xF0\x9F\x98\x80"},
      {"a multibyte character", "\xE2\x82\xAC", "\xE2\x82\xAC"},
  };
  // Every length up to 140; then around the length from which a string is
  // read straight into its own (kept apart from the parser's buffer, and
  // taken whole when it holds no escape); then a few long ones, whose
  // special byte also falls on either side of where the text is looked at
  // and copied a piece of 16 KiB at a time.
  std::vector<std::size_t> lengths;
  for (std::size_t length = 0; length <= 140; ++length)
    lengths.push_back(length);
  for (std::size_t length = 240; length <= 280; ++length)
    lengths.push_back(length);
  for (const std::size_t length : {1000, 4099, 70001})
    lengths.push_back(length);
  for (const Special& special : specials) {
    for (const std::size_t length : lengths) {
      std::vector<std::size_t> places = {0, length / 2, length};
      for (const std::size_t piece : {16383, 16384, 16385, 32768}) {
        if (piece < length)
          places.push_back(piece);
      }
      for (const std::size_t at : places) {
        Utf8String raw(length, 'a'), decoded(length, 'a');
        for (std::size_t i = 0; i < length; ++i) {
          raw[i] = decoded[i] = static_cast<char>('a' + i % 26);
        }
        raw.insert(at, special.raw);
        decoded.insert(at, special.decoded);
        SCOPED_TRACE(std::string(special.name) + " at " + std::to_string(at) + " of " +
                     std::to_string(length));
        const JSONValue value = JSONParse("[\"" + raw + "\"]");
        ASSERT_TRUE(value);
        ASSERT_EQ(1u, AsArray(value)->size());
        EXPECT_EQ(decoded, boost::any_cast<const Utf8String&>(*(*AsArray(value))[0]));
        // Space after the closing quote belongs to the string's token.
        const JSONValue spaced = JSONParse("[ \"" + raw + "\" \n\t\r , 1 ]");
        ASSERT_TRUE(spaced);
        ASSERT_EQ(2u, AsArray(spaced)->size());
        EXPECT_EQ(decoded, boost::any_cast<const Utf8String&>(*(*AsArray(spaced))[0]));
        const JSONValue root = JSONParse("\"" + raw + "\"");
        ASSERT_TRUE(root);
        EXPECT_EQ(decoded, boost::any_cast<const Utf8String&>(*root));
        const JSONValue object = JSONParse("{\"" + raw + "\":\"" + raw + "\",\"z\":1}");
        ASSERT_TRUE(object);
        const JSONValue* member = FindMember(object, decoded.c_str());
        ASSERT_NE(nullptr, member);
        EXPECT_EQ(decoded, boost::any_cast<const Utf8String&>(**member));
        // The same string with its closing quote missing, or a raw control
        // character in place of the special one, is refused.
        EXPECT_FALSE(JSONParse("[\"" + raw + "]"));
        Utf8String broken = raw;
        broken.insert(at, "\x01");
        EXPECT_FALSE(JSONParse("[\"" + broken + "\"]"));
        Utf8String illFormed = raw;
        illFormed.insert(at, "\xC3(");
        EXPECT_FALSE(JSONParse("[\"" + illFormed + "\"]"));
      }
    }
  }
}

// Texts of 32 KiB or more whose long strings (values of 4 KiB or more
// without escapes) are taken out before the rest is parsed: each reads as it did
// when the whole text was parsed, wherever the long strings are, whatever is
// beside them, and a text the whole parse refuses is refused.
TEST(JSONParseEdgeCases, LargeTextsReadAlikeWhereverTheirLongStringsAre) {
  // A long string of its own letters, so that a string put in another's
  // place, or cut, shows.
  const auto payload = [](std::size_t length, char letter) {
    Utf8String text(length, letter);
    for (std::size_t i = 0; i < length; i += 1000)
      text[i] = '0' + static_cast<char>(i / 1000 % 10);
    return text;
  };
  const Utf8String a = payload(300000, 'a'), b = payload(5000, 'b'), c = payload(70000, 'c');
  const Utf8String q = "\"";
  const Utf8String e = "\xC3\xA9";  // a two-byte character
  Utf8String manyShort;
  for (int i = 0; i < 20000; ++i)
    manyShort += "\"ab\",";
  const auto shortStrings = [](std::size_t bytes) {
    Utf8String text;
    while (text.size() < bytes)
      text += "\"ab\",1,";
    return text;
  };
  const Utf8String mid = payload(40000, 'm');
  Utf8String deep, deepClose;
  for (int i = 0; i <= kMaxDepth; ++i) {
    deep += "[";
    deepClose += "]";
  }
  struct LongCase {
    const char* name;
    Utf8String text;
    Utf8String expected;  // written back; empty for a refusal
  };
  const std::vector<LongCase> cases = {
      {"one in an array", "[" + q + a + q + "]", "[" + q + a + q + "]"},
      {"space around it", " { " + q + "k" + q + " :\t" + q + a + q + " \n, " + q + "n" + q +
                              " : 1 } ",
       "{" + q + "k" + q + ":" + q + a + q + "," + q + "n" + q + ":1}"},
      {"several, nested, beside short ones",
       "{" + q + "x" + q + ":[" + q + b + q + ",{" + q + "y" + q + ":" + q + c + q + "}," + q +
           "s" + q + "]," + q + "z" + q + ":" + q + a + q + "}",
       "{" + q + "x" + q + ":[" + q + b + q + ",{" + q + "y" + q + ":" + q + c + q + "}," + q +
           "s" + q + "]," + q + "z" + q + ":" + q + a + q + "}"},
      {"empty strings beside them", "[" + q + q + "," + q + a + q + "," + q + q + "," + q + c +
                                        q + "," + q + q + "]",
       "[" + q + q + "," + q + a + q + "," + q + q + "," + q + c + q + "," + q + q + "]"},
      {"strings about as long as the piece each is looked at in",
       "[" + q + payload(16383, 'd') + q + "," + q + payload(16384, 'e') + q + "," + q +
           payload(16385, 'f') + q + "," + q + payload(32768, 'g') + q + "," + q + a + q + "]",
       "[" + q + payload(16383, 'd') + q + "," + q + payload(16384, 'e') + q + "," + q +
           payload(16385, 'f') + q + "," + q + payload(32768, 'g') + q + "," + q + a + q + "]"},
      {"a long key", "{" + q + a + q + ":1}", "{" + q + a + q + ":1}"},
      {"a long key and a long value", "{" + q + a + q + " : " + q + c + q + "}",
       "{" + q + a + q + ":" + q + c + q + "}"},
      {"the last of a repeated key wins",
       "{" + q + "k" + q + ":" + q + a + q + "," + q + "k" + q + ":" + q + c + q + "," + q +
           "j" + q + ":" + q + b + q + "}",
       "{" + q + "j" + q + ":" + q + b + q + "," + q + "k" + q + ":" + q + c + q + "}"},
      {"a repeated key whose last value is short",
       "{" + q + "k" + q + ":" + q + a + q + "," + q + "k" + q + ":2}", "{" + q + "k" + q + ":2}"},
      {"a long string with an escape", "[" + q + a + "\\n" + a + q + "]",
       "[" + q + a + "\\n" + a + q + "]"},
      {"an escaped string short enough to stay beside a long one",
       "[" + q + b + "\\" + q + b + q + "," + q + a + q + "]",
       "[" + q + b + "\\" + q + b + q + "," + q + a + q + "]"},
      // A scan that took an escaped quote for a closing one (or skipped
      // the quote after it) would see what follows inside out until the
      // next escaped quote, and could take out the rest of a string that
      // holds one: the text left still parses, into a tree without it.
      {"an escaped quote at a string's end, then one in the long string",
       "[" + q + "\\" + q + q + "," + q + "x\\" + q + a + q + "]",
       "[" + q + "\\" + q + q + "," + q + "x\\" + q + a + q + "]"},
      {"escaped backslashes and quotes before it",
       "[" + q + "\\\\\\" + q + "\\\\" + q + "," + q + "\\\\\\" + q + a + q + "]",
       "[" + q + "\\\\\\" + q + "\\\\" + q + "," + q + "\\\\\\" + q + a + q + "]"},
      {"as a key's escaped quote, then the value's",
       "{" + q + "k\\" + q + q + ":" + q + "\\" + q + a + q + "}",
       "{" + q + "k\\" + q + q + ":" + q + "\\" + q + a + q + "}"},
      {"after a number, a literal and an escaped quote",
       "[1,true," + q + "\\" + q + q + ",null," + q + "v\\" + q + c + q + ",-2.5e3]",
       "[1,true," + q + "\\" + q + q + ",null," + q + "v\\" + q + c + q + ",-2500.0]"},
      {"two-byte characters", "[" + q + a + e + a + e + q + "]", "[" + q + a + e + a + e + q + "]"},
      {"more short strings than stay beside them", "[" + manyShort + q + a + q + "]",
       "[" + manyShort + q + a + q + "]"},
      {"a text of 40,000 bytes", "[" + q + mid + q + "]", "[" + q + mid + q + "]"},
      {"short strings before it", "[" + shortStrings(6000) + q + mid + q + "]",
       "[" + shortStrings(6000) + q + mid + q + "]"},
      {"more short strings before it than are looked at",
       "[" + shortStrings(10000) + q + mid + q + "]", "[" + shortStrings(10000) + q + mid + q + "]"},
      {"a root string", q + a + q, q + a + q},
      {"the sender's NUL after it", "[" + q + a + q + "]\0\0"s, "[" + q + a + q + "]"},
      {"ill-formed UTF-8", "[" + q + a + "\xC3(" + q + "]", ""},
      {"a lone continuation byte", "[" + q + a + "\x80" + q + "]", ""},
      {"a control character", "[" + q + a + "\x01" + a + q + "]", ""},
      {"a tab", "[" + q + a + "\t" + q + "]", ""},
      {"no closing quote", "[" + q + a + "]", ""},
      {"no closing bracket", "[" + q + a + q, ""},
      {"a comma too many", "[" + q + a + q + ",]", ""},
      {"a colon in an array", "[" + q + a + q + ":1]", ""},
      {"a long string as a key in an array", "[" + q + a + q + ":" + q + c + q + "]", ""},
      {"a missing colon", "{" + q + "k" + q + " " + q + a + q + "}", ""},
      {"a long string where a key goes", "{" + q + a + q + "}", ""},
      {"text after the root", "[" + q + a + q + "] x", ""},
      {"a close too many", "[" + q + a + q + "]]", ""},
      {"an escape cut at the end", "[" + q + a + "\\", ""},
      {"nesting deeper than the limit", deep + q + a + q + deepClose, ""},
  };
  for (const LongCase& one : cases) {
    const Utf8String outcome = Outcome(one.text);
    EXPECT_TRUE(outcome == (one.expected.empty() ? Utf8String("refused") : one.expected))
        << one.name << ": " << testing::PrintToString(outcome.substr(0, 120));
  }
}

// A large text parsed with a spare buffer: the first long string value that
// fills the spare takes it (its bytes are written there, no fresh
// buffer), any other leaves it to the caller; the value reads the same
// either way.
TEST(JSONParseEdgeCases, TheLongStringThatFillsMostOfASpareBufferTakesIt) {
  const Utf8String q = "\"";
  const Utf8String a(300000, 'a'), b(5000, 'b');
  const Utf8String last = "[" + q + b + q + "," + q + a + q + "]";
  struct SpareCase {
    const char* name;
    Utf8String text;
    std::size_t spare;  // its capacity
    bool taken;         // by the last item of the root array
  };
  const std::vector<SpareCase> cases = {
      {"a spare the text's size", "[" + q + a + q + "]", 300004, true},
      {"a spare a little larger", "[" + q + a + q + "]", 330000, true},
      {"a spare smaller than the rest of the text", "[" + q + a + q + "]", 299000, false},
      {"a spare the string would leave much of", "[" + q + a + q + "]", 400000, false},
      {"a spare twice the string", "[" + q + a + q + "]", 600000, false},
      {"a shorter long string before the payload", last, last.size(), true},
      {"an escaped string before the payload", "[" + q + b + "\\n" + q + "," + q + a + q + "]",
       300020, true},
      {"a long key", "{" + q + a + q + ":1}", 300010, false},
      {"a refused text", "[" + q + a + "\x01" + q + "]", 300010, false},
      {"a text too small to have its strings taken out", "[" + q + b + q + "]", 5010, false},
  };
  for (const SpareCase& one : cases) {
    SCOPED_TRACE(one.name);
    Utf8String spare;
    spare.reserve(one.spare);
    const char* const buffer = spare.data();
    const JSONValue value = JSONParse(one.text.data(), one.text.size(), one.text.size(), &spare);
    const JSONValue alone = JSONParse(one.text);
    ASSERT_EQ(static_cast<bool>(alone), static_cast<bool>(value));
    if (value) {
      EXPECT_TRUE(GetJSONUTF8String(*value) == GetJSONUTF8String(*alone));
    }
    const JSONArray* items = value ? AsArray(value) : nullptr;
    const Utf8String* payload =
        items != nullptr ? boost::any_cast<Utf8String>(items->back().get()) : nullptr;
    if (one.taken) {
      ASSERT_NE(nullptr, payload);
      EXPECT_EQ(buffer, payload->data());
      EXPECT_NE(buffer, spare.data());
    } else {
      EXPECT_EQ(buffer, spare.data());  // still the caller's
      EXPECT_TRUE(payload == nullptr || payload->data() != buffer);
    }
  }
}

}  // namespace
}  // namespace serialization
}  // namespace orvcore
