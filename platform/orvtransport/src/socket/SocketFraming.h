// Framing of the socket transport: each message travels as a 4-byte
// little-endian length and then its bytes.
//
// FrameDecoder turns the bytes of one stream, in pieces of any size, back into
// messages. One decoder per connection, used by one thread at a time. A body
// is filled as its bytes arrive (never from the length a header claims: its
// whole length is reserved, as address space, only once its first 64 KiB
// have come), and each frame first takes its length from the transporter's
// ReceiveBudget, which bounds what peers can make the process hold.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include <boost/function.hpp>

#include "orvtransport/Transport.h"

namespace orvtransport {
namespace sockets {

const std::size_t kFrameHeaderSize = 4;

// Appends the header and the bytes of one frame to out.
void AppendFrame(const void* data, std::uint32_t length, std::vector<unsigned char>* out);
// Appends what follows the first `written` bytes of that frame.
void AppendFrameRest(const void* data, std::uint32_t length, std::size_t written,
                     std::vector<unsigned char>* out);

// Writes as much of one frame to the stream socket descriptor as it takes
// now, without blocking. Returns the number of frame bytes written (0 when
// the socket takes none now), or -1 when the socket failed.
long WriteFrameNow(int descriptor, const void* data, std::uint32_t length);

// ReceiveBudget — the bytes of received frames that a transporter's
// connections hold at once: bodies arriving and frames whose handlers have
// not returned. Shared by the connections of one transporter; thread-safe.
// A frame that does not fit waits until others have been given back; one
// frame always fits when nothing else is held, so any frame up to the frame
// limit can arrive.
class ReceiveBudget {
 public:
  explicit ReceiveBudget(std::size_t limit) : mLimit(limit) {}

  // Takes size bytes when they fit.
  bool TryTake(std::size_t size);
  // As TryTake; when they do not fit, wake is called once (on the thread of
  // a later Give, with no lock held) after some bytes have been given back.
  bool TakeOrWait(std::size_t size, const boost::function<void()>& wake);
  void Give(std::size_t size);
  std::size_t Held() const { return mHeld.load(); }

 private:
  const std::size_t mLimit;
  std::atomic<std::size_t> mHeld{0};
  std::atomic<std::size_t> mWaiting{0};  // entries in mWaiters, read without the lock
  std::mutex mMutex;
  std::vector<boost::function<void()> > mWaiters;  // under mMutex
};

class FrameDecoder {
 public:
  // budget: where each frame takes its bytes from; wake: called when a frame
  // that had to wait for the budget may try again.
  FrameDecoder(std::size_t maxFrameSize, ReceiveBudget* budget);
  ~FrameDecoder();  // gives back what a body still arriving took
  FrameDecoder(const FrameDecoder&) = delete;
  FrameDecoder& operator=(const FrameDecoder&) = delete;

  enum Status {
    Status_kOk,        // every byte taken
    Status_kWait,      // the next frame waits for the budget (wake is called)
    Status_kTooLarge,  // a header announced more than the limit
  };
  // Takes the next bytes of the stream (size may be 0 to retry a frame that
  // waited) and appends each frame they complete to frames; each frame holds
  // its size of the budget until given back with Release. *used tells how
  // many bytes were taken: all of them for Ok; for Wait the rest must be fed
  // again later; after TooLarge the stream cannot be read further and
  // nothing of that frame is kept.
  Status Feed(const unsigned char* data, std::size_t size, std::vector<BytesPtr>* frames,
              std::size_t* used, const boost::function<void()>& wake);
  void Release(std::size_t bytes);
  // Forgets the frame in progress and gives back what it took.
  void Reset();

  // Reading a large body straight into place: when a body with at least
  // `least` bytes still to come is arriving, the place in it where they go
  // and *room, the bytes that fit there now (null otherwise). BodyFilled
  // then takes the count of bytes written there; a body it completes is
  // appended to frames.
  unsigned char* BodyRoom(std::size_t least, std::size_t* room);
  void BodyFilled(std::size_t count, std::vector<BytesPtr>* frames);

  // A frame is partly here (or its length is known and waits).
  bool InFrame() const { return mBody || mLengthKnown || mHeaderFill > 0; }

 private:
  const std::size_t mMaxFrameSize;
  ReceiveBudget* const mBudget;
  // mHeader/mHeaderFill: the bytes of a header split across pieces.
  unsigned char mHeader[kFrameHeaderSize] = {};
  std::size_t mHeaderFill = 0;
  // mLength/mLengthKnown: the next frame's length, read but not yet taken
  // from the budget.
  std::size_t mLength = 0;
  bool mLengthKnown = false;
  // Makes room in mBody for the next `needed` bytes, with `room` bytes of it
  // writable (a resize zeroes only what it adds).
  void Grow(std::size_t needed, std::size_t room);
  // count more bytes of mBody are written; a complete body goes to frames.
  void Filled(std::size_t count, std::vector<BytesPtr>* frames);

  // mBody/mExpected: the frame whose body is still arriving (its length
  // taken from the budget); empty between frames. mFilled: its bytes that
  // arrived; mBody's size may be larger (room made for a read), never
  // larger than mExpected.
  BytesPtr mBody;
  std::size_t mExpected = 0;
  std::size_t mFilled = 0;
};

}  // namespace sockets
}  // namespace orvtransport
