// The frame decoder fed a stream in pieces: the input's first byte seeds the
// piece sizes, the size limit and the receive budget; the rest is the
// stream. The frames must be those of decoding the whole stream at once by
// hand, a header above the limit must stop the stream at that frame, the
// budget never holds more than the frame still arriving, and nothing once
// the stream ends.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/FrameDecoderAdapter.h"
#include "support/FuzzCheck.h"
#include "support/Pieces.h"

namespace {

// The frames of the whole stream, and whether a header above limit stopped it.
std::vector<std::string> DecodeAtOnce(const std::uint8_t* data, std::size_t size,
                                      std::size_t limit, bool* stopped) {
  std::vector<std::string> frames;
  *stopped = false;
  std::size_t pos = 0;
  while (size - pos >= 4) {
    const std::size_t length = static_cast<std::size_t>(data[pos]) | data[pos + 1] << 8 |
                               data[pos + 2] << 16 | static_cast<std::size_t>(data[pos + 3]) << 24;
    if (length > limit) {
      *stopped = true;
      return frames;
    }
    if (size - pos - 4 < length)
      break;
    frames.emplace_back(reinterpret_cast<const char*>(data + pos + 4), length);
    pos += 4 + length;
  }
  return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const orvfuzz::SeededStream stream = orvfuzz::SplitSeed(data, size);
  // Limits of 0..63 bytes, so that the limit is met often.
  const std::size_t limit = stream.seed & 63;
  bool stopped = false;
  const std::vector<std::string> expected = DecodeAtOnce(stream.data, stream.size, limit, &stopped);

  // Budgets from below the limit to well above it, so that frames wait for it.
  const std::size_t budget = 1 + ((stream.seed >> 3) & 7) * 16;
  orvfuzz::FrameDecoderAdapter decoder(limit, budget);
  orvfuzz::Pieces pieces(stream.seed, 1 + (stream.seed >> 6) * 24);
  std::vector<std::string> frames;
  bool refused = false;
  std::size_t pos = 0;
  while (pos < stream.size && !refused) {
    const std::size_t piece = pieces.Next(stream.size - pos);
    refused = !decoder.Feed(stream.data + pos, piece, &frames);
    pos += piece;
    FUZZ_CHECK(decoder.Held() <= limit, "the budget holds more than one frame's body");
  }
  decoder.End();
  FUZZ_CHECK(decoder.Held() == 0, "the budget still holds bytes after the stream ended");
  FUZZ_CHECK(refused == stopped, "the size limit was applied differently");
  FUZZ_CHECK(frames == expected, "frames differ from decoding the stream at once");
  return 0;
}
