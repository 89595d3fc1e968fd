// UTF-8 <-> UTF-16 conversion. An ill-formed sequence is replaced by one
// U+FFFD per maximal subpart (see ReadUtf8Sequence).
#include "orvcore/Unicode.h"

#include "Utf8Sequence.h"

namespace orvcore {
namespace utility {
namespace {

// Converts text between UTF-8 and UTF-16 and widens single bytes to UTF-16 units. Both converters
// reset the error code first, carry on past ill-formed input by writing a replacement, and report
// through one shared helper. Error offsets count units of the input: bytes in one direction,
// 16-bit units in the other.
constexpr char16_t kReplacement = 0xFFFD;

// Only the first error's offset is stored, and errorOffset stays untouched when the input is
// well-formed. Either output pointer may be null.
void NoteError(std::uint64_t offset, bool* seen, UnicodeErrorCode* error,
               std::uint64_t* errorOffset) {
  if (!*seen && errorOffset != nullptr) {
    *errorOffset = offset;
  }
  *seen = true;
  if (error != nullptr) {
    *error = UnicodeErrorCode_kInvalidSequence;
  }
}

}  // namespace

std::u16string UTF8to16(const Utf8String& text, UnicodeErrorCode* error,
                        std::uint64_t* errorOffset) {
  if (error != nullptr) {
    *error = UnicodeErrorCode_kNone;
  }
  bool seen = false;
  std::u16string out;
  // Enough for the whole result: a four-byte sequence gives two units, and a shorter one or an
  // ill-formed part gives one.
  out.reserve(text.size());
  const unsigned char* const begin = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* const end = begin + text.size();
  const unsigned char* p = begin;
  while (p != end) {
    const unsigned char lead = *p;
    if (lead < 0x80) {
      out.push_back(lead);
      ++p;
      continue;
    }
    const detail::Utf8Sequence sequence = detail::ReadUtf8Sequence(p, end);
    if (!sequence.mValid) {
      NoteError(static_cast<std::uint64_t>(p - begin), &seen, error, errorOffset);
      out.push_back(kReplacement);
      // E2 82 41 gives one U+FFFD for the first two bytes, then 41 is read afresh as A.
      p += sequence.mLength;
      continue;
    }
    std::uint32_t code = sequence.mCode;
    if (code >= 0x10000) {
      // U+1F600 leaves 0xF600: its top ten bits, 0x3D, give D83D and its low ten, 0x200, give
      // DE00.
      code -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(code));
    }
    p += sequence.mLength;
  }
  return out;
}

Utf8String UTF16to8(const std::u16string& text, UnicodeErrorCode* error,
                    std::uint64_t* errorOffset) {
  if (error != nullptr) {
    *error = UnicodeErrorCode_kNone;
  }
  bool seen = false;
  Utf8String out;
  out.reserve(text.size());
  const std::size_t size = text.size();
  for (std::size_t i = 0; i < size; ++i) {
    std::uint32_t code = text[i];
    if (code >= 0xD800 && code <= 0xDFFF) {
      // An unpaired surrogate consumes only itself, so the unit after it is still converted on its
      // own.
      if (code <= 0xDBFF && i + 1 < size && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
        code = 0x10000 + ((code - 0xD800) << 10) + (text[i + 1] - 0xDC00);
        ++i;
      } else {
        NoteError(i, &seen, error, errorOffset);
        code = kReplacement;
      }
    }
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (code >> 6)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      // The replacement for a bad surrogate takes this branch too: U+FFFD becomes EF BF BD.
      out.push_back(static_cast<char>(0xE0 | (code >> 12)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (code >> 18)));
      out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }
  return out;
}

std::u16string AsciiToUTF16(const char* text, std::uint64_t length) {
  std::u16string out;
  if (text == nullptr) {
    return out;
  }
  out.reserve(length);
  for (std::uint64_t i = 0; i < length; ++i) {
    // The unsigned cast keeps a byte such as 0xE9 at U+00E9; where char is signed it would
    // otherwise widen to 0xFFE9.
    out.push_back(static_cast<unsigned char>(text[i]));
  }
  return out;
}

}  // namespace utility
}  // namespace orvcore
