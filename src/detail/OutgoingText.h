// OutgoingText — the text a message to send is written into: the thread's
// own string, kept from message to message, so that a large message reuses
// the pages the last one faulted in instead of taking and freeing fresh ones
// each time (the allocator gives large blocks back to the system when they
// are freed). The transport copies what it sends, so the string is free
// again once the send returns.
//
// Lives on the stack of the thread that sends. A send may run another send
// on the same thread (a loopback peer's handler answering at once): that
// one, as any while the thread's string is in use, gets a string of its own.
// A string that grew beyond kKeptCapacity is given back afterwards.
#pragma once

#include <cstddef>

#include "orvcore/JSON.h"

namespace orvmarshal {
namespace detail {

class OutgoingText {
 public:
  OutgoingText();
  ~OutgoingText();
  OutgoingText(const OutgoingText&) = delete;
  OutgoingText& operator=(const OutgoingText&) = delete;

  // Empty at first.
  orvcore::Utf8String& Text() { return mKept != nullptr ? mKept->mText : mOwn; }

  static const std::size_t kKeptCapacity = 32u << 20;

 private:
  struct Kept {
    orvcore::Utf8String mText;
    bool mBusy = false;
  };
  static thread_local Kept tKept;

  Kept* const mKept;  // the thread's string, or null when this text has its own
  orvcore::Utf8String mOwn;
};

}  // namespace detail
}  // namespace orvmarshal
