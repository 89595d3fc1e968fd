// FrameDecoderAdapter — the one place the frame decoder target touches the
// socket transport's framing, so that a change of the decoder's interface
// changes this file only. Feeds a piece of the stream, handing each complete
// frame over and giving its bytes back to the receive budget at once (as a
// handler that returned), and retries what had to wait for the budget. One
// per stream, used by one thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <boost/function.hpp>

#include "socket/SocketFraming.h"

namespace orvfuzz {

class FrameDecoderAdapter {
 public:
  FrameDecoderAdapter(std::size_t maxFrameSize, std::size_t budgetLimit)
      : mBudget(budgetLimit), mDecoder(new orvtransport::sockets::FrameDecoder(maxFrameSize, &mBudget)) {}

  // Appends every frame the piece completes to frames; false when a header
  // announced more than the size limit.
  bool Feed(const unsigned char* data, std::size_t size, std::vector<std::string>* frames) {
    using orvtransport::sockets::FrameDecoder;
    for (int rounds = 0;; ++rounds) {
      std::vector<orvtransport::BytesPtr> done;
      std::size_t used = 0;
      const FrameDecoder::Status status = mDecoder->Feed(data, size, &done, &used, [] {}, true);
      for (const orvtransport::BytesPtr& frame : done) {
        frames->emplace_back(frame->begin(), frame->end());
        mDecoder->Release(frame->size());
      }
      if (status == FrameDecoder::Status_kTooLarge)
        return false;
      data += used;
      size -= used;
      if (status == FrameDecoder::Status_kOk || rounds > 1000000)
        return true;  // a Wait with nothing held would loop forever: the target's check finds it
    }
  }

  // What the budget holds now: the body bytes of a large frame still arriving.
  std::size_t Held() const { return mBudget.Held(); }
  // Ends the stream; afterwards the budget must hold nothing.
  void End() { mDecoder.reset(); }

 private:
  orvtransport::sockets::ReceiveBudget mBudget;
  std::unique_ptr<orvtransport::sockets::FrameDecoder> mDecoder;
};

}  // namespace orvfuzz
