// Pieces — cuts a byte stream into pieces of sizes drawn from a seed, so that
// one fuzz input decides both the bytes and where they are split. A plain
// value used by one thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace orvfuzz {

class Pieces {
 public:
  // Sizes are 1..maxPiece; the seed fixes the sequence.
  Pieces(std::uint32_t seed, std::size_t maxPiece)
      : mState(seed * 2654435761u + 1u), mMaxPiece(std::max<std::size_t>(maxPiece, 1)) {}

  // The size of the next piece of a stream that has `left` bytes to go.
  std::size_t Next(std::size_t left) {
    // xorshift32: cheap, and every seed gives its own sequence.
    mState ^= mState << 13;
    mState ^= mState >> 17;
    mState ^= mState << 5;
    // Small pieces more often than large ones: a third are one to four bytes.
    const std::size_t limit = (mState % 3 == 0) ? std::min<std::size_t>(4, mMaxPiece) : mMaxPiece;
    return std::min(left, 1 + (mState >> 8) % limit);
  }

 private:
  std::uint32_t mState;
  const std::size_t mMaxPiece;
};

// The input's first byte as the seed and the rest as the stream.
struct SeededStream {
  std::uint32_t seed;
  const std::uint8_t* data;
  std::size_t size;
};

inline SeededStream SplitSeed(const std::uint8_t* data, std::size_t size) {
  if (size == 0)
    return SeededStream{0, data, 0};
  return SeededStream{data[0], data + 1, size - 1};
}

}  // namespace orvfuzz
