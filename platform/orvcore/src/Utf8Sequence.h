// Reading one UTF-8 sequence, shared by the converters and the serialiser.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvcore {
namespace detail {

struct Utf8Sequence {
  std::size_t mLength;  // bytes taken: the sequence, or the ill-formed part
  bool mValid;
  std::uint32_t mCode;  // the code point, when valid
};

// Reads the sequence that starts at p (p < end; *p >= 0x80). An ill-formed
// sequence is taken as its maximal subpart (the longest prefix that could have
// begun a valid sequence, at least one byte), so a bad byte never swallows
// the good ones after it. Never reads at or past end.
inline Utf8Sequence ReadUtf8Sequence(const unsigned char* p, const unsigned char* end) {
  const unsigned char lead = *p;
  // The sequence length and the allowed range of the second byte, which
  // excludes overlong forms, surrogates and values above U+10FFFF.
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  std::uint32_t code = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0Fu;
    low = lead == 0xE0 ? 0xA0 : 0x80;
    high = lead == 0xED ? 0x9F : 0xBF;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07u;
    low = lead == 0xF0 ? 0x90 : 0x80;
    high = lead == 0xF4 ? 0x8F : 0xBF;
  } else {
    return Utf8Sequence{1, false, 0};
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (p + i == end) {
      return Utf8Sequence{i, false, 0};
    }
    const unsigned char c = p[i];
    if (c < (i == 1 ? low : 0x80) || c > (i == 1 ? high : 0xBF)) {
      return Utf8Sequence{i, false, 0};
    }
    code = (code << 6) | (c & 0x3Fu);
  }
  return Utf8Sequence{length, true, code};
}

}  // namespace detail
}  // namespace orvcore
