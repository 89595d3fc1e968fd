#include "JSONLongStrings.h"

#include <cstring>

#include <simdjson.h>

#include "JSONStringCopy.h"

namespace orvcore {
namespace detail {
namespace {

// A string is looked at this many bytes at a time, each piece copied into a
// buffer that stays in the first-level cache (the kernel that finds the
// first special byte also copies).
constexpr std::size_t kScanPiece = 16u << 10;

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The string whose opening quote is at text[at]: where its closing quote
// is, whether it holds an escape, and whether a byte of it is above ASCII;
// false when it does not end, holds a control character, or holds an escape
// and is more than `most` bytes long (too long to be left in the text). A
// string whose first piece is plain throughout is long: its bytes go into
// *copy as each piece is looked at (from the buffer the kernel copied the
// piece into, in the first-level cache), so the text is read once; *copy is
// empty when the string ended within its first piece, and to be dropped
// when it holds an escape.
struct StringSpan {
  std::size_t mClose = 0;
  bool mEscaped = false;
  bool mAboveAscii = false;
};

bool FindStringEnd(const char* text, std::size_t length, std::size_t at, std::size_t most,
                   StringSpan* span, Utf8String* copy) {
  static const CopyUnescapedFunction scan = CopyUnescaped();
  char scratch[kScanPiece];
  copy->clear();
  bool copying = false;
  std::size_t i = at + 1;
  while (i < length) {
    const std::size_t piece = length - i < kScanPiece ? length - i : kScanPiece;
    const std::size_t plain = scan(text + i, piece, scratch, &span->mAboveAscii);
    if (!copying && !span->mEscaped && i == at + 1 && plain == piece) {
      copying = true;
      // At most the rest of the text; a string with more after it gives
      // back what it did not use (see TakeOutLongStrings).
      copy->reserve(length - i);
    }
    if (copying && !span->mEscaped)
      copy->append(scratch, plain);
    i += plain;
    if (plain == piece)
      continue;
    const char special = text[i];
    if (special == '"') {
      span->mClose = i;
      return true;
    }
    if (special != '\\')
      return false;  // a control character
    span->mEscaped = true;
    if (i - at > most)
      return false;  // kept whole, it could not be left in the text
    i += 2;  // the escaped byte is never the end
  }
  return false;
}

}  // namespace

bool TakeOutLongStrings(const char* text, std::size_t length, TextWithoutLongStrings* out,
                        Utf8String* spare) {
  std::vector<char>& left = out->mText;
  left.clear();
  out->mTaken.clear();
  // What may be left: less before the first long string, so that a text of
  // many small values is not looked at long.
  const auto most = [&] { return out->mTaken.empty() ? kMostBeforeTaken : kMostLeft; };
  const auto keep = [&](const char* from, std::size_t count) {
    if (left.size() + count > most())
      return false;
    left.insert(left.end(), from, from + count);
    return true;
  };
  std::size_t at = 0;
  while (at < length) {
    if (text[at] != '"') {
      // Up to the next string: structure, numbers, atoms and space, kept
      // as they are (the parser checks them).
      // (Looked for no further than what may still be kept.)
      const std::size_t room = most() - left.size() + 1;
      const std::size_t span = length - at < room ? length - at : room;
      const void* quote = std::memchr(text + at, '"', span);
      const std::size_t next =
          quote != nullptr ? static_cast<std::size_t>(static_cast<const char*>(quote) - text)
                           : at + span;
      if (!keep(text + at, next - at))
        return false;
      at = next;
      continue;
    }
    StringSpan span;
    Utf8String copy;
    // The spare is lent to a string that may fill it (FindStringEnd reserves
    // the rest of the text) and goes back unless the string, taken out,
    // keeps it (see below).
    const bool lent = spare != nullptr && spare->capacity() >= length - at &&
                      length - at > spare->capacity() / 2;
    const auto giveBack = [&] {
      if (lent) {
        copy.clear();
        spare->swap(copy);
      }
    };
    if (lent)
      copy.swap(*spare);
    if (!FindStringEnd(text, length, at, most(), &span, &copy)) {
      giveBack();
      return false;
    }
    std::size_t after = span.mClose + 1;
    while (after < length && IsSpace(text[after]))
      ++after;
    const bool key = after < length && text[after] == ':';
    const std::size_t size = span.mClose - at - 1;
    if (span.mEscaped || key || size < kTakenLeast) {
      giveBack();
      if (!keep(text + at, span.mClose + 1 - at))
        return false;
    } else {
      if (span.mAboveAscii && !simdjson::validate_utf8(text + at + 1, size)) {
        giveBack();
        return false;
      }
      if (lent && copy.capacity() - size > size / 8 + kScanPiece) {
        // Too small for the spare (it would be cut to size below): that goes
        // back, the string gets its own.
        Utf8String own = copy.empty() ? Utf8String(text + at + 1, size) : Utf8String(copy);
        giveBack();
        copy.swap(own);
      }
      if (copy.empty()) {
        copy.assign(text + at + 1, size);  // it ended within its first piece
      } else if (copy.capacity() - size > size / 8 + kScanPiece) {
        copy.shrink_to_fit();  // more text followed it than the room it keeps
      }
      out->mTaken.push_back(TakenString{left.size(), std::move(copy)});
      if (!keep("\"\"", 2))
        return false;
    }
    at = span.mClose + 1;
  }
  if (out->mTaken.empty())
    return false;
  out->mLength = left.size();
  left.resize(left.size() + serialization::kParsePadding, ' ');
  return true;
}

}  // namespace detail
}  // namespace orvcore
