// The kernels of JSONStringCopy.h and the choice among them.
#include "JSONStringCopy.h"

#include <cstdint>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ORVCORE_X86_KERNELS 1
#include <immintrin.h>
#endif

namespace orvcore {
namespace detail {
namespace {

#if defined(ORVCORE_X86_KERNELS)

// Each wider kernel ends a string with one block that ends at the string's
// end and overlaps the bytes already looked at (found plain, so they count
// for nothing again), and hands strings shorter than a block to the next
// narrower kernel.

std::size_t CopyUnescapedSse2(const char* from, std::size_t size, char* to, bool* aboveAscii) {
  // The closing block starts at size - 16, which would lie before the string if it were any
  // shorter than a block.
  if (size < 16)
    return CopyUnescapedBytes(from, size, to, aboveAscii);
  // ORs every block looked at, so a byte's top bit stays set once any block has had it there; one
  // test after the loop then answers for the whole string.
  __m128i seen = _mm_setzero_si128();
  std::size_t i = 0;
  unsigned special = 0;
  for (; i + 16 <= size; i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
    // Stored before it is tested: bytes past a special one may land in `to`, which the contract
    // allows within to[0, size).
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), bytes);
    seen = _mm_or_si128(seen, bytes);
    special = SpecialBits16(bytes);
    if (special != 0)
      break;
  }
  // With size 20 the loop ends at i = 16 and the last block starts at 4; a quote at 18 gives bit
  // 14, and 4 + 14 = 18. After a hit this must be skipped, since i has to stay at the start of the
  // block that special describes.
  if (special == 0 && i < size) {
    i = size - 16;
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), bytes);
    seen = _mm_or_si128(seen, bytes);
    special = SpecialBits16(bytes);
  }
  if (_mm_movemask_epi8(seen) != 0)
    *aboveAscii = true;
  // The lowest set bit is the first special byte of the block. The count of trailing zeros is
  // undefined for 0, hence the test.
  return special != 0 ? i + static_cast<std::size_t>(__builtin_ctz(special)) : size;
}

__attribute__((target("avx2"))) unsigned SpecialBits(__m256i bytes) {
  // The minimum is unsigned because AVX2 compares bytes for order only as signed, which would take
  // 0x80 and above for control characters. 0x0A stays 0x0A and matches; 0x41 becomes 0x1F and does
  // not.
  const __m256i control =
      _mm256_cmpeq_epi8(_mm256_min_epu8(bytes, _mm256_set1_epi8(0x1F)), bytes);
  const __m256i quote = _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('"'));
  const __m256i backslash = _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('\\'));
  return static_cast<unsigned>(
      _mm256_movemask_epi8(_mm256_or_si256(control, _mm256_or_si256(quote, backslash))));
}

__attribute__((target("avx2"))) std::size_t CopyUnescapedAvx2(const char* from, std::size_t size,
                                                              char* to, bool* aboveAscii) {
  // A string of 10 bytes passes through here and the SSE2 kernel down to the byte loop.
  if (size < 32)
    return CopyUnescapedSse2(from, size, to, aboveAscii);
  __m256i seen = _mm256_setzero_si256();
  std::size_t i = 0;
  unsigned special = 0;
  for (; i + 32 <= size; i += 32) {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + i), bytes);
    seen = _mm256_or_si256(seen, bytes);
    special = SpecialBits(bytes);
    if (special != 0)
      break;
  }
  if (special == 0 && i < size) {
    i = size - 32;
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + i), bytes);
    seen = _mm256_or_si256(seen, bytes);
    special = SpecialBits(bytes);
  }
  if (_mm256_movemask_epi8(seen) != 0)
    *aboveAscii = true;
  return special != 0 ? i + static_cast<std::size_t>(__builtin_ctz(special)) : size;
}

__attribute__((target("avx512f,avx512bw"))) std::uint64_t SpecialBits(__m512i bytes) {
  // AVX-512BW compares unsigned bytes directly into a 64-bit mask, so the minimum is not needed.
  return _mm512_cmplt_epu8_mask(bytes, _mm512_set1_epi8(0x20)) |
         _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8('"')) |
         _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8('\\'));
}

__attribute__((target("avx512f,avx512bw"))) std::size_t CopyUnescapedAvx512(const char* from,
                                                                            std::size_t size,
                                                                            char* to,
                                                                            bool* aboveAscii) {
  // Calling the AVX2 kernel needs no check of its own: a processor with AVX-512BW has AVX2 too.
  if (size < 64)
    return CopyUnescapedAvx2(from, size, to, aboveAscii);
  __m512i seen = _mm512_setzero_si512();
  std::size_t i = 0;
  std::uint64_t special = 0;
  for (; i + 64 <= size; i += 64) {
    const __m512i bytes = _mm512_loadu_si512(from + i);
    _mm512_storeu_si512(to + i, bytes);
    seen = _mm512_or_si512(seen, bytes);
    special = SpecialBits(bytes);
    if (special != 0)
      break;
  }
  if (special == 0 && i < size) {
    i = size - 64;
    const __m512i bytes = _mm512_loadu_si512(from + i);
    _mm512_storeu_si512(to + i, bytes);
    seen = _mm512_or_si512(seen, bytes);
    special = SpecialBits(bytes);
  }
  if (_mm512_movepi8_mask(seen) != 0)
    *aboveAscii = true;
  // The mask has 64 bits, so the long long count is needed; the plain one would drop hits in the
  // upper 32 bytes.
  return special != 0 ? i + static_cast<std::size_t>(__builtin_ctzll(special)) : size;
}

#endif  // ORVCORE_X86_KERNELS

// The order matters: CopyUnescaped() takes the first entry, so wider kernels must be pushed before
// narrower ones.
std::vector<CopyUnescapedKernel> Available() {
  std::vector<CopyUnescapedKernel> kernels;
#if defined(ORVCORE_X86_KERNELS)
  // Called here, not left to the library's own initialisation: this may run
  // while libraries are still being initialised.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512bw"))
    kernels.push_back({"avx512bw", &CopyUnescapedAvx512});
  if (__builtin_cpu_supports("avx2"))
    kernels.push_back({"avx2", &CopyUnescapedAvx2});
  kernels.push_back({"sse2", &CopyUnescapedSse2});
#endif
  // Added on every platform, so the list is never empty and front() is valid.
  kernels.push_back({"bytes", &CopyUnescapedBytes});
  return kernels;
}

}  // namespace

const std::vector<CopyUnescapedKernel>& CopyUnescapedKernels() {
  // Built on the first call, under the language's guard for local statics, so concurrent first
  // callers get one finished list.
  static const std::vector<CopyUnescapedKernel> kernels = Available();
  return kernels;
}

CopyUnescapedFunction CopyUnescaped() {
  static const CopyUnescapedFunction chosen = CopyUnescapedKernels().front().mCopy;
  return chosen;
}

}  // namespace detail
}  // namespace orvcore
