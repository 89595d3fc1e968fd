#include "detail/ReceivedText.h"

#include "detail/Envelope.h"
#include "orvtransport/MessageBuffers.h"

namespace orvmarshal {
namespace detail {
namespace {

const orvcore::Utf8String kNoText;

// Messages this large have their payload parsed into a kept message buffer
// (as large as the texts handed to the transport whole, which keep theirs).
const std::size_t kSpareLeast = orvtransport::MessageBuffers::kSmallest;

}  // namespace

ReceivedText::ReceivedText(orvtransport::BytesPtr bytes)
    : mBytes(std::move(bytes)), mShared(), mGiven(nullptr) {}

ReceivedText::ReceivedText(boost::shared_ptr<const orvcore::Utf8String> text)
    : mBytes(), mShared(std::move(text)), mGiven(mShared ? mShared.get() : &kNoText) {}

ReceivedText::ReceivedText(const orvcore::Utf8String& borrowed)
    : mBytes(), mShared(), mGiven(&borrowed) {}

orvcore::JSONValue ReceivedText::Parse(Payload payload) const {
  // Fewer than 2 bytes decode to the empty text; "{" and 0x00 begin UTF-16:
  // both go through the text. Any other bytes are the text as they stand.
  if (mGiven == nullptr && mBytes && mBytes->size() >= 2 &&
      !((*mBytes)[0] == 0x7B && (*mBytes)[1] == 0x00)) {
    const char* const text = reinterpret_cast<const char*>(mBytes->data());
    const std::size_t size = mBytes->size();
    if (payload == Payload_kOwnBuffer || size < kSpareLeast)
      return orvcore::serialization::JSONParse(text, size, mBytes->capacity());
    orvcore::Utf8String spare =
        orvtransport::MessageBuffers::TakeFitting(size - size / 8, 2 * size);
    orvcore::JSONValue value =
        orvcore::serialization::JSONParse(text, size, mBytes->capacity(), &spare);
    orvtransport::MessageBuffers::Give(std::move(spare));  // unless a string took it
    return value;
  }
  return orvcore::serialization::JSONParse(Text());
}

const orvcore::Utf8String& ReceivedText::Text() const {
  if (mGiven != nullptr)
    return *mGiven;
  std::call_once(mDecoded, [this] {
    if (mBytes)
      mText = DecodeReceivedText(*mBytes);
  });
  return mText;
}

}  // namespace detail
}  // namespace orvmarshal
