// Taking a large text's long strings out before it is parsed. The
// validating parser's first pass looks at every byte of a text, a payload
// string's too, at several times the cost of a plain scan; a text of a few
// long strings and little else (a large message, as a rule) is parsed
// instead as a short text in which each long string is an empty one, and
// the walk puts the strings taken out in their place.
//
// Only what is certain to read alike is taken out: a string value (not a
// key) of kTakenLeast bytes or more, with no escape and no control
// character, whose bytes are valid UTF-8; its value is then its bytes. The
// text left is valid exactly when the whole one is. Anything else that is
// not plain (an unterminated string, a control character, a long string of
// ill-formed UTF-8), more than kMostLeft bytes left, or more than
// kMostBeforeTaken before the first long string, makes TakeOutLongStrings
// refuse, and the text is parsed as it is (where it is refused as before).
// Only texts of kTakeOutLeast bytes or more are looked at.
//
// Plain functions of their arguments, safe on any thread.
#pragma once

#include <cstddef>
#include <vector>

#include "orvcore/JSON.h"

namespace orvcore {
namespace detail {

// A string taken out: its text, and where its empty stand-in's opening quote
// is in the text left.
struct TakenString {
  std::size_t mAt;
  Utf8String mText;
};

struct TextWithoutLongStrings {
  // The text left, then serialization::kParsePadding spaces (mLength counts the text only).
  std::vector<char> mText;
  std::size_t mLength = 0;
  std::vector<TakenString> mTaken;  // in the order of the text
};

constexpr std::size_t kTakeOutLeast = 32u << 10;
constexpr std::size_t kTakenLeast = 4096;
constexpr std::size_t kMostLeft = 64u << 10;
constexpr std::size_t kMostBeforeTaken = 8u << 10;

// The length bytes at text (of which the first that is not space opens an
// object or an array), with their long strings taken out into *out; false
// when none is or the text is to be parsed as it is (see above). spare,
// when given: a buffer the first string taken out that fills it (leaving
// no more than an eighth of the string's length and 16 KiB unused) is
// copied into; that string takes it, and spare is left without it.
// Otherwise spare keeps it (its text undefined).
bool TakeOutLongStrings(const char* text, std::size_t length, TextWithoutLongStrings* out,
                        Utf8String* spare = nullptr);

}  // namespace detail
}  // namespace orvcore
