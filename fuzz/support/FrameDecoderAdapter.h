// FrameDecoderAdapter — the one place the frame decoder target touches the
// socket transport's framing, so that a change of the decoder's interface
// changes this file only. Feeds a piece of the stream either through Feed or,
// with intoPlace, by writing the missing body straight into place as the
// transport does for a large frame. One per stream, used by one thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "SocketFraming.h"

namespace orvfuzz {

class FrameDecoderAdapter {
 public:
  explicit FrameDecoderAdapter(std::size_t maxFrameSize) : mDecoder(maxFrameSize) {}

  // Appends every frame the piece completes to frames; false when a header
  // announced more than the size limit.
  bool Feed(const unsigned char* data, std::size_t size, bool intoPlace,
            std::vector<std::string>* frames) {
    std::vector<orvtransport::BytesPtr> done;
    bool ok = true;
    if (intoPlace && mDecoder.BodyMissing() > 0) {
      const std::size_t take = std::min(size, mDecoder.BodyMissing());
      std::memcpy(mDecoder.BodyTail(), data, take);
      mDecoder.BodyFilled(take, &done);
      data += take;
      size -= take;
    }
    if (size > 0)
      ok = mDecoder.Feed(data, size, &done);
    for (const orvtransport::BytesPtr& frame : done)
      frames->emplace_back(frame->begin(), frame->end());
    return ok;
  }

 private:
  orvtransport::sockets::FrameDecoder mDecoder;
};

}  // namespace orvfuzz
