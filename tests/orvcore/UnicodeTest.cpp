/*
 * Checks the conversions between UTF-8, UTF-16 and single-byte text, both on valid input and on
 * malformed input, which must be replaced by U+FFFD and reported instead of rejected. Small tables
 * pin exact results, a generated string checks that the two directions undo each other, and a
 * stress file supplies many more broken sequences. The conversions share no state, so the tests
 * may run in any order.
 */
#include "orvcore/Unicode.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "support/TestData.h"

namespace orvcore {
namespace utility {
namespace {

const char16_t kFFFD = 0xFFFD;

// A bad subpart is the longest run of bytes that could still begin a valid sequence. F0 9F 98
// before "z" is such a run and gives one U+FFFD. C0 can begin nothing, so C0 AF gives two, and 80
// may not follow E0, so E0 80 AF gives three.
TEST(UTF8to16, ConvertsValidTextAndReplacesEachMaximalBadSubpartOnce) {
  const struct {
    const char* name;
    Utf8String input;
    std::u16string expected;
    bool replaced;
    std::uint64_t errorOffset;  // of the first replacement
  } cases[] = {
      {"empty", "", u"", false, 0},
      {"ascii with NUL", Utf8String("a\0b", 3), std::u16string(u"a\0b", 3), false, 0},
      {"two bytes", "\xC3\xA9", u"\u00E9", false, 0},
      {"three bytes", "\xE2\x82\xAC", u"\u20AC", false, 0},
      {"four bytes", "\xF0\x9F\x98\x80", u"\U0001F600", false, 0},
      {"last code point", "\xF4\x8F\xBF\xBF", u"\U0010FFFF", false, 0},
      {"noncharacter", "\xEF\xBF\xBF", u"\uFFFF", false, 0},
      {"lone continuation", "a\x80z", u"a\uFFFDz", true, 1},
      {"truncated at the end", "ab\xE2\x82", u"ab\uFFFD", true, 2},
      {"truncated before ascii", "\xF0\x9F\x98z", u"\uFFFDz", true, 0},
      {"overlong slash", "\xC0\xAF", u"\uFFFD\uFFFD", true, 0},
      {"overlong three bytes", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD", true, 0},
      {"surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD", true, 0},
      {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD", true, 0},
      {"impossible bytes", "\xFE\xFF", u"\uFFFD\uFFFD", true, 0},
      {"bad byte then good sequence", "\xE2\xC3\xA9", u"\uFFFD\u00E9", true, 0},
  };
  for (const auto& c : cases) {
    // Starts at the failing value, so the valid cases also prove that the function writes kNone on
    // success.
    UnicodeErrorCode error = UnicodeErrorCode_kInvalidSequence;
    std::uint64_t offset = 99;
    EXPECT_EQ(c.expected, UTF8to16(c.input, &error, &offset)) << c.name;
    EXPECT_EQ(c.replaced ? UnicodeErrorCode_kInvalidSequence : UnicodeErrorCode_kNone, error)
        << c.name;
    // The offset is compared only when something was replaced; for valid text its value is left
    // open. In the table only ASCII precedes the first bad byte, so "ab" followed by E2 82 gives 2
    // whether bytes or code units are counted.
    if (c.replaced) {
      EXPECT_EQ(c.errorOffset, offset) << c.name;
    }
    // Without out-parameters the text is the same.
    EXPECT_EQ(c.expected, UTF8to16(c.input)) << c.name;
  }
}

TEST(UTF16to8, ConvertsValidTextAndReplacesLoneSurrogates) {
  const struct {
    const char* name;
    std::u16string input;
    Utf8String expected;
    bool replaced;
  } cases[] = {
      {"empty", u"", "", false},
      {"ascii with NUL", std::u16string(u"a\0b", 3), Utf8String("a\0b", 3), false},
      {"two bytes", u"\u07FF", "\xDF\xBF", false},
      {"three bytes", u"\uFFFF", "\xEF\xBF\xBF", false},
      {"pair", u"\U0001D11E", "\xF0\x9D\x84\x9E", false},
      {"lone high at the end", std::u16string(1, char16_t(0xD834)), "\xEF\xBF\xBD", true},
      {"lone low", std::u16string{u'a', char16_t(0xDD1E), u'b'},
       "a\xEF\xBF\xBD"
       "b",
       true},
      {"inverted pair", std::u16string{char16_t(0xDD1E), char16_t(0xD834)},
       "\xEF\xBF\xBD\xEF\xBF\xBD", true},
      {"high then ascii", std::u16string{char16_t(0xD834), u'x'}, "\xEF\xBF\xBDx", true},
  };
  for (const auto& c : cases) {
    UnicodeErrorCode error = UnicodeErrorCode_kNone;
    EXPECT_EQ(c.expected, UTF16to8(c.input, &error, nullptr)) << c.name;
    EXPECT_EQ(c.replaced ? UnicodeErrorCode_kInvalidSequence : UnicodeErrorCode_kNone, error)
        << c.name;
  }
}

TEST(UTFConversion, ValidTextSurvivesARoundTripThroughUTF16) {
  Utf8String every;
  // Visits each code point below 0x800, then every 97th, which keeps the string short while still
  // reaching the three-byte and four-byte forms.
  for (std::uint32_t code = 1; code <= 0x10FFFF; code += (code < 0x800 ? 1 : 97)) {
    // Surrogates are not characters; encoded alone they would come out as U+FFFD and hide what is
    // tested.
    if (code >= 0xD800 && code <= 0xDFFF) {
      continue;
    }
    // Above 0xFFFF the code is split into a pair: for 0x1D11E the remainder 0xD11E gives 0x34 in
    // the high bits and 0x11E in the low ten, so D834 DD1E.
    every +=
        UTF16to8(code < 0x10000
                     ? std::u16string(1, static_cast<char16_t>(code))
                     : std::u16string{static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10)),
                                      static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF))});
  }
  UnicodeErrorCode error = UnicodeErrorCode_kInvalidSequence;
  // The text itself came from UTF16to8, so equality alone could hide a fault common to both
  // directions; the table tests cover that with fixed bytes.
  EXPECT_EQ(every, UTF16to8(UTF8to16(every, &error)));
  EXPECT_EQ(UnicodeErrorCode_kNone, error);
}

// The decoder stress test file: its numbered sample lines hold a quoted
// sample; the table gives the replacement count each sample must produce.
TEST(UTF8to16, DecoderStressFileSamplesGiveTheExpectedReplacements) {
  const std::filesystem::path path = orvtest::TestDataPath("utf8/UTF-8-test.txt");
  std::ifstream file(path, std::ios::binary);
  ASSERT_TRUE(file) << "cannot read " << path;
  std::map<std::string, Utf8String> samples;
  std::string line;
  while (std::getline(file, line)) {
    // Searching from both ends keeps quotes inside a sample. A line without quotes has npos for
    // both and one with a single quote has the same position twice, so first == last drops either.
    const std::string::size_type first = line.find('"');
    const std::string::size_type last = line.rfind('"');
    const std::string::size_type space = line.find(' ');
    if (line.empty() || line[0] < '1' || line[0] > '5' || first == last ||
        space == std::string::npos) {
      continue;
    }
    samples[line.substr(0, space)] = line.substr(first + 1, last - first - 1);
  }
  // A 0 means that the sample must decode without any U+FFFD. Samples not listed are only covered
  // by the whole-file conversion below.
  const std::map<std::string, std::size_t> expected = {
      {"2.1.1", 0}, {"2.1.2", 0}, {"2.1.3", 0}, {"2.1.4", 0}, {"2.1.5", 5}, {"2.1.6", 6},
      {"2.2.1", 0}, {"2.2.2", 0}, {"2.2.3", 0}, {"2.2.4", 4}, {"2.2.5", 5}, {"2.2.6", 6},
      {"2.3.1", 0}, {"2.3.2", 0}, {"2.3.3", 1}, {"2.3.4", 0}, {"2.3.5", 4}, {"3.1.1", 1},
      {"3.1.2", 1}, {"3.1.3", 2}, {"3.1.8", 7}, {"3.3.1", 1}, {"3.3.2", 2}, {"3.3.3", 3},
      {"3.3.6", 1}, {"3.3.7", 1}, {"3.3.8", 3}, {"3.5.1", 1}, {"3.5.3", 4}, {"4.1.1", 2},
      {"4.1.2", 3}, {"4.1.3", 4}, {"4.2.1", 2}, {"4.2.2", 3}, {"4.3.1", 2}, {"5.1.1", 3},
      {"5.1.7", 3}, {"5.2.1", 6}, {"5.2.8", 6}, {"5.3.1", 0}, {"5.3.2", 0},
  };
  for (const auto& e : expected) {
    // Checked first because operator[] would quietly insert an empty sample for a missing key.
    ASSERT_EQ(1u, samples.count(e.first)) << e.first;
    const Utf8String& sample = samples[e.first];
    // Copied into a string of its own so that a read past the end shows up
    // under the address sanitizer.
    const std::u16string wide = UTF8to16(Utf8String(sample));
    EXPECT_EQ(e.second, std::u16string::size_type(std::count(wide.begin(), wide.end(), kFFFD)))
        << e.first;
  }
  // The whole file converts, and what comes out is valid.
  file.clear();
  // The loop above ended with the stream in a failed state; without the clear() before it this
  // seek would fail and nothing would be read.
  file.seekg(0);
  const Utf8String all{std::istreambuf_iterator<char>(file), {}};
  UnicodeErrorCode error = UnicodeErrorCode_kNone;
  // The first pass turns each bad part into U+FFFD, itself valid text, so converting the result
  // again must report no error.
  const Utf8String clean = UTF16to8(UTF8to16(all, &error));
  EXPECT_EQ(UnicodeErrorCode_kInvalidSequence, error);
  UTF8to16(clean, &error);
  EXPECT_EQ(UnicodeErrorCode_kNone, error);
}

TEST(AsciiToUTF16, MapsEveryByteToTheCodeUnitOfTheSameValue) {
  std::string bytes;
  for (int b = 0; b < 256; ++b) {
    bytes.push_back(static_cast<char>(b));
  }
  // The size is passed because the first byte is NUL. Bytes from 0x80 up show that no sign is
  // extended: 0xE9 must become 0x00E9, not 0xFFE9.
  const std::u16string wide = AsciiToUTF16(bytes.data(), bytes.size());
  ASSERT_EQ(256u, wide.size());
  for (int b = 0; b < 256; ++b) {
    EXPECT_EQ(char16_t(b), wide[b]);
  }
  EXPECT_EQ(u"ab", AsciiToUTF16("abc", 2));
  EXPECT_EQ(u"", AsciiToUTF16(nullptr, 5));
}

}  // namespace
}  // namespace utility
}  // namespace orvcore
