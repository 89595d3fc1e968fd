// How the serialiser writes strings: escapes, characters above ASCII and
// ill-formed UTF-8 wherever they fall in a string, short or long. Strings are
// looked at many bytes at a time and long ones in pieces, so each case puts
// its special bytes at every place around the edges of such blocks (up to 64
// bytes wide) and of pieces of any power of two from 4 KiB to 64 KiB.
#include "orvcore/JSON.h"

#include <cstddef>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvcore {
namespace serialization {
namespace {

// A piece of a string and how the serialiser writes it. Written one after
// another, the pieces of this file keep their meaning: none begins with a
// continuation byte, so no piece completes a truncated sequence before it.
struct Unit {
  const char* name;
  Utf8String text;
  Utf8String written;
};

const std::vector<Unit>& Escapes() {
  static const std::vector<Unit> units = {
      {"quote", "\"", "\\\""},
      {"backslash", "\\", "\\\\"},
      {"newline", "\n", "\\n"},
      {"tab", "\t", "\\t"},
      {"NUL", Utf8String(1, '\0'), "\\u0000"},
      {"control 0x1F", "\x1F", "\\u001f"},
  };
  return units;
}

const std::vector<Unit>& ValidAboveAscii() {
  static const std::vector<Unit> units = {
      {"two-byte", "\xC3\xA9", "\xC3\xA9"},
      {"three-byte", "\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"four-byte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"largest", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
  };
  return units;
}

// One \ufffd for each maximal subpart of the ill-formed sequence.
const std::vector<Unit>& IllFormed() {
  static const std::vector<Unit> units = {
      {"byte 0xFF", "\xFF", "\\ufffd"},
      {"overlong", "\xC0\xAF", "\\ufffd\\ufffd"},
      {"truncated three-byte", "\xE2\x82", "\\ufffd"},
      {"truncated four-byte", "\xF0\x9F\x98", "\\ufffd"},
      {"surrogate", "\xED\xA0\x80", "\\ufffd\\ufffd\\ufffd"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
  };
  return units;
}

std::vector<Unit> AllUnits() {
  std::vector<Unit> all = Escapes();
  all.insert(all.end(), ValidAboveAscii().begin(), ValidAboveAscii().end());
  all.insert(all.end(), IllFormed().begin(), IllFormed().end());
  return all;
}

Utf8String Written(const Utf8String& text) {
  return GetJSONUTF8String(boost::any(text));
}

// The places to try in a string of `length` bytes: every one up to 130 (past
// two blocks of 64), the last 70, and 67 on each side of each power of two
// from 4 KiB on that lies inside the string.
std::vector<std::size_t> PlacesIn(std::size_t length) {
  std::vector<std::size_t> places;
  for (std::size_t at = 0; at <= length; ++at) {
    bool near = at <= 130 || at + 70 >= length;
    for (std::size_t edge = 4096; edge <= (64u << 10) && !near; edge *= 2)
      near = at + 67 >= edge && at <= edge + 67;
    if (near)
      places.push_back(at);
  }
  return places;
}

const std::size_t kLengths[] = {0, 1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129,
                                255, 256, 257, 1000, 4096 + 70, (16u << 10) + 70,
                                (64u << 10) + 70};

// One special piece at each place of strings of each length, between plain
// ASCII; its written form is at the same place of the text.
TEST(JSONWriteStrings, OnePieceAnywhereInAStringIsWrittenInPlace) {
  for (const Unit& unit : AllUnits()) {
    for (const std::size_t length : kLengths) {
      for (const std::size_t at : PlacesIn(length)) {
        const Utf8String before(at, 'a'), after(length - at, 'b');
        const Utf8String written = Written(before + unit.text + after);
        // A failure names the piece, the length and the place, once each.
        if (written != "\"" + before + unit.written + after + "\"") {
          ADD_FAILURE() << unit.name << " at " << at << " of " << length;
          break;
        }
      }
    }
  }
}

// Above-ASCII characters fill the string end to end: their sequences cross
// every block and piece edge at each of their offsets. Then one escape or
// ill-formed piece at each place among them.
TEST(JSONWriteStrings, StringsOfCharactersAboveAsciiAreWrittenAsTheyAre) {
  for (const Unit& filler : ValidAboveAscii()) {
    for (const std::size_t count : {std::size_t(1), std::size_t(40), std::size_t(100),
                                    std::size_t(5000), std::size_t(20000)}) {
      Utf8String text;
      for (std::size_t i = 0; i < count; ++i)
        text += filler.text;
      // A prefix of 0 to 3 bytes shifts every sequence to each offset.
      for (std::size_t shift = 0; shift < 4; ++shift) {
        const Utf8String shifted = Utf8String(shift, 's') + text;
        EXPECT_EQ("\"" + shifted + "\"", Written(shifted))
            << filler.name << " x" << count << " shifted by " << shift;
      }
    }
  }
  std::vector<Unit> specials = Escapes();
  specials.insert(specials.end(), IllFormed().begin(), IllFormed().end());
  for (const Unit& filler : ValidAboveAscii()) {
    Utf8String text;
    while (text.size() < 300)
      text += filler.text;
    for (const Unit& unit : specials) {
      for (std::size_t at = 0; at <= text.size(); at += filler.text.size()) {
        const Utf8String written = Written(text.substr(0, at) + unit.text + text.substr(at));
        if (written != "\"" + text.substr(0, at) + unit.written + text.substr(at) + "\"") {
          ADD_FAILURE() << unit.name << " at " << at << " among " << filler.name;
          break;
        }
      }
    }
  }
}

// A string that ends inside a sequence: the truncated sequence is the
// string's last bytes, for strings ending at every place of a block.
TEST(JSONWriteStrings, ASequenceCutOffByTheEndOfTheStringIsReplaced) {
  const std::vector<Unit> truncated = {
      {"lead of two", "\xC3", "\\ufffd"},
      {"two of three", "\xE2\x82", "\\ufffd"},
      {"three of four", "\xF0\x9F\x98", "\\ufffd"},
  };
  for (const Unit& unit : truncated) {
    for (std::size_t length = 0; length <= 200; ++length) {
      for (const Utf8String& before : {Utf8String(length, 'a'), "\xC3\xA9" + Utf8String(length, 'a')}) {
        EXPECT_EQ("\"" + before + unit.written + "\"", Written(before + unit.text))
            << unit.name << " after " << before.size();
      }
    }
  }
}

// Random strings of long plain runs and special pieces, written after text
// of a random length (the output's offsets differ from the input's), as
// values and as member names.
TEST(JSONWriteStrings, RandomMixesOfPiecesAreWrittenPieceByPiece) {
  const std::vector<Unit> units = AllUnits();
  std::mt19937 random(20261226);
  std::uniform_int_distribution<std::size_t> pick(0, units.size() - 1);
  std::geometric_distribution<std::size_t> run(1.0 / 150);
  std::uniform_int_distribution<std::size_t> targetSize(0, 70000);
  for (int round = 0; round < 200; ++round) {
    const std::size_t target = round < 100 ? targetSize(random) % 600 : targetSize(random);
    Utf8String text, written;
    while (text.size() < target) {
      const std::size_t plain = run(random);
      text.append(plain, 'p');
      written.append(plain, 'p');
      const Unit& unit = units[pick(random)];
      text += unit.text;
      written += unit.written;
    }
    const Utf8String head(static_cast<std::size_t>(round % 7), '[');
    Utf8String out = head;
    AppendJSONUTF8String(boost::any(text), out);
    ASSERT_EQ(head + "\"" + written + "\"", out) << "round " << round;
    JSONValue object = MakeObject();
    AddToObject(*object, text.c_str(), MakeInt(1));
    if (text.find('\0') == Utf8String::npos) {
      ASSERT_EQ("{\"" + written + "\":1}", GetJSONUTF8String(*object)) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace serialization
}  // namespace orvcore
