#include "detail/ReceivedText.h"

#include "detail/Envelope.h"

namespace orvmarshal {
namespace detail {
namespace {

const orvcore::Utf8String kNoText;

}  // namespace

ReceivedText::ReceivedText(orvtransport::BytesPtr bytes)
    : mBytes(std::move(bytes)), mShared(), mGiven(nullptr) {}

ReceivedText::ReceivedText(boost::shared_ptr<const orvcore::Utf8String> text)
    : mBytes(), mShared(std::move(text)), mGiven(mShared ? mShared.get() : &kNoText) {}

ReceivedText::ReceivedText(const orvcore::Utf8String& borrowed)
    : mBytes(), mShared(), mGiven(&borrowed) {}

orvcore::JSONValue ReceivedText::Parse() const {
  // Fewer than 2 bytes decode to the empty text; "{" and 0x00 begin UTF-16:
  // both go through the text. Any other bytes are the text as they stand.
  if (mGiven == nullptr && mBytes && mBytes->size() >= 2 &&
      !((*mBytes)[0] == 0x7B && (*mBytes)[1] == 0x00)) {
    return orvcore::serialization::JSONParse(reinterpret_cast<const char*>(mBytes->data()),
                                             mBytes->size(), mBytes->capacity());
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
