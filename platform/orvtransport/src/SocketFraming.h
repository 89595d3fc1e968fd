// Framing of the socket transport: each message travels as a 4-byte
// little-endian length and then its bytes.
//
// FrameDecoder turns the bytes of one stream, in pieces of any size, back into
// messages. One decoder per connection, used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "orvtransport/Transport.h"

namespace orvtransport {
namespace sockets {

const std::size_t kFrameHeaderSize = 4;

// Appends the header and the bytes of one frame to out.
void AppendFrame(const void* data, std::uint32_t length, std::vector<unsigned char>* out);

// Writes as much of one frame to the stream socket descriptor as it takes
// now, without blocking; returns the number of frame bytes written (0 when
// it takes none or fails: the queued write then finds out).
std::size_t WriteFrameNow(int descriptor, const void* data, std::uint32_t length);

class FrameDecoder {
 public:
  explicit FrameDecoder(std::size_t maxFrameSize) : mMaxFrameSize(maxFrameSize) {}

  // Takes the next bytes of the stream and appends each frame they complete
  // to frames. False when a header announces more than the size limit: the
  // stream cannot be read further and nothing of that frame is kept.
  bool Feed(const unsigned char* data, std::size_t size, std::vector<BytesPtr>* frames);

  // The missing rest of the frame in progress, so that a large body can be
  // read straight into place; BodyFilled records what was written there.
  std::size_t BodyMissing() const { return mBody ? mBody->size() - mBodyFilled : 0; }
  unsigned char* BodyTail() { return mBody->data() + mBodyFilled; }
  void BodyFilled(std::size_t size, std::vector<BytesPtr>* frames);

 private:
  const std::size_t mMaxFrameSize;
  // mHeader/mHeaderFill: the bytes of a header split across pieces.
  unsigned char mHeader[kFrameHeaderSize] = {};
  std::size_t mHeaderFill = 0;
  // mBody/mBodyFilled: the frame whose body is still arriving; empty between frames.
  BytesPtr mBody;
  std::size_t mBodyFilled = 0;
};

}  // namespace sockets
}  // namespace orvtransport
