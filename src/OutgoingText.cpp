/*
 * Builds a message in a text buffer that each thread keeps for reuse, then sends it: short texts
 * through SendText, large ones by moving the buffer into the session.
 */
#include "detail/OutgoingText.h"

#include <utility>

#include "detail/Envelope.h"
#include "orvtransport/MessageBuffers.h"

namespace orvmarshal {
namespace detail {

thread_local OutgoingText::Kept OutgoingText::tKept;

// A second instance alive on the same thread finds mBusy set and gets a null mKept, so it cannot
// clear the text the first is still building.
OutgoingText::OutgoingText() : mKept(tKept.mBusy ? nullptr : &tKept) {
  if (mKept == nullptr)
    return;
  mKept->mBusy = true;
  mKept->mText.clear();
  if (mKept->mLastLarge) {
    orvcore::Utf8String buffer = orvtransport::MessageBuffers::Take();
    if (buffer.capacity() > mKept->mText.capacity())
      mKept->mText.swap(buffer);
  }
}

OutgoingText::~OutgoingText() {
  orvcore::Utf8String& text = Text();
  if (text.capacity() > kKeptCapacity) {
    // Copied, not handed over (or not sent): kept for the next large one.
    orvtransport::MessageBuffers::Give(std::move(text));
    orvcore::Utf8String().swap(text);
  }
  if (mKept == nullptr)
    return;
  // Makes the next constructor on this thread take a buffer from MessageBuffers only after a large
  // send.
  mKept->mLastLarge = mLarge;
  mKept->mBusy = false;
}

bool OutgoingText::Send(const orvtransport::SessionPtr& session) {
  orvcore::Utf8String& text = Text();
  if (!session || text.size() < kHandOverSize)
    return SendText(session, text);
  mLarge = true;
  text.push_back('\0');  // travels with the text
  const orvtransport::TransportError result = session->SendBuffer(std::move(text));
  text.clear();
  return SendResult(session, result);
}

}  // namespace detail
}  // namespace orvmarshal
