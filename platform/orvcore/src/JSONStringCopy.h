// Copying a string's bytes into JSON text up to the first byte that the text
// needs escaped, as many bytes at a time as the processor compares: the
// serialiser's scan for escapes and its copy of a string are this one pass.
//
// The kernels are plain functions of their arguments, safe on any thread.
// The build runs on any x86-64: the wider kernels are compiled for their
// instruction sets alone and chosen at run time from what the processor
// reports; elsewhere one kernel looks at a byte at a time.
#pragma once

#include <cstddef>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace orvcore {
namespace detail {

// Copies from[0, size) to `to` up to the first control character (below
// 0x20), '"' or '\\', and returns how many bytes come before it (size when
// there is none); those bytes are in to[0, returned) after the call. It may
// write any of to[0, size) beyond them (the caller writes the escape over
// them), never to[size] or past it, and reads nothing outside from[0, size).
// *aboveAscii is set when one of the bytes before the returned count is 0x80
// or above, and may be set by one after it; it is never cleared, and stays
// as it was when no byte of from[0, size) is above ASCII.
typedef std::size_t (*CopyUnescapedFunction)(const char* from, std::size_t size, char* to,
                                             bool* aboveAscii);

struct CopyUnescapedKernel {
  const char* mName;  // "avx512bw", "avx2", "sse2" or "bytes"
  CopyUnescapedFunction mCopy;
};

// The kernel that looks at one byte at a time.
inline std::size_t CopyUnescapedBytes(const char* from, std::size_t size, char* to,
                                      bool* aboveAscii) {
  unsigned char seen = 0;
  std::size_t i = 0;
  for (; i < size; ++i) {
    const unsigned char c = static_cast<unsigned char>(from[i]);
    if (c < 0x20 || c == '"' || c == '\\')
      break;
    seen |= c;
    to[i] = from[i];
  }
  if (seen >= 0x80)
    *aboveAscii = true;
  return i;
}

#if defined(__SSE2__)
// The bytes of a 16-byte block that need an escape, one bit each.
inline unsigned SpecialBits16(__m128i bytes) {
  // A control character is one that the unsigned minimum with 0x1F leaves as it is.
  const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(bytes, _mm_set1_epi8(0x1F)), bytes);
  const __m128i quote = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('"'));
  const __m128i backslash = _mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\'));
  return static_cast<unsigned>(
      _mm_movemask_epi8(_mm_or_si128(control, _mm_or_si128(quote, backslash))));
}
#endif

// As a kernel, for the first min(size, 16) bytes only, inline: the
// serialiser's first look at a short string and after each escape, where a
// wider kernel's call costs more than it saves. 16 when they are all plain.
inline std::size_t CopyUnescapedFirst16(const char* from, std::size_t size, char* to,
                                        bool* aboveAscii) {
#if defined(__SSE2__)
  if (size >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), bytes);
    const unsigned special = SpecialBits16(bytes);
    const std::size_t plain = special != 0 ? static_cast<std::size_t>(__builtin_ctz(special)) : 16;
    // Only the plain bytes count.
    if ((static_cast<unsigned>(_mm_movemask_epi8(bytes)) & ((1u << plain) - 1)) != 0)
      *aboveAscii = true;
    return plain;
  }
#endif
  return CopyUnescapedBytes(from, size < 16 ? size : 16, to, aboveAscii);
}

// The kernels this processor runs, widest first; the first is CopyUnescaped().
const std::vector<CopyUnescapedKernel>& CopyUnescapedKernels();

// The widest kernel this processor runs, chosen once.
CopyUnescapedFunction CopyUnescaped();

}  // namespace detail
}  // namespace orvcore
