// OutgoingText — the text a message to send is written into, and its send.
//
// Small messages are written into the thread's own string, kept from message
// to message (up to kKeptCapacity, 16 KiB). A large one is handed to the transport
// as it is (Session::SendBuffer: the socket transport queues it without a
// copy) and comes back through orvtransport::MessageBuffers once written; a
// thread whose last message was large starts its next one in a buffer from
// there, so a host answering large messages writes them into pages it has
// faulted in already (the allocator gives blocks that large back to the
// system when they are freed). A large text that was copied instead goes to
// MessageBuffers when the OutgoingText ends. So no thread keeps a large
// buffer between messages: what is kept is bounded by MessageBuffers.
//
// Lives on the stack of the thread that sends. A send may run another send
// on the same thread (a loopback peer's handler answering at once): that
// one, as any while the thread's string is in use, gets a string of its own.
#pragma once

#include <cstddef>

#include "orvcore/JSON.h"
#include "orvtransport/Transport.h"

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

  // Sends the text and its terminating NUL, as SendText does (an empty
  // session gives false; a refusal disconnects it and gives false); a text
  // of kHandOverSize bytes or more is handed over, and Text() is empty after.
  bool Send(const orvtransport::SessionPtr& session);

  // The largest string a thread keeps between messages.
  static constexpr std::size_t kKeptCapacity = 16u << 10;
  // Texts this large are handed to the transport instead of copied.
  static constexpr std::size_t kHandOverSize = 64u << 10;

 private:
  struct Kept {
    orvcore::Utf8String mText;
    bool mBusy = false;
    bool mLastLarge = false;  // the thread's last message was handed over
  };
  static thread_local Kept tKept;

  Kept* const mKept;  // the thread's string, or null when this text has its own
  orvcore::Utf8String mOwn;
  bool mLarge = false;  // this text was handed over
};

}  // namespace detail
}  // namespace orvmarshal
