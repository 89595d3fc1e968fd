#include "detail/OutgoingText.h"

namespace orvmarshal {
namespace detail {

thread_local OutgoingText::Kept OutgoingText::tKept;

OutgoingText::OutgoingText() : mKept(tKept.mBusy ? nullptr : &tKept) {
  if (mKept != nullptr) {
    mKept->mBusy = true;
    mKept->mText.clear();
  }
}

OutgoingText::~OutgoingText() {
  if (mKept == nullptr)
    return;
  if (mKept->mText.capacity() > kKeptCapacity)
    orvcore::Utf8String().swap(mKept->mText);
  mKept->mBusy = false;
}

}  // namespace detail
}  // namespace orvmarshal
