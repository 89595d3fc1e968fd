// Framing of the socket transport: each message travels as a 4-byte
// little-endian length and then its bytes.
//
// FrameDecoder turns the bytes of one stream, in pieces of any size, back into
// messages. One decoder per connection, used by one thread at a time. A body
// is allocated as its bytes arrive, and takes them from the transporter's
// ReceiveBudget as they arrive (never from the length a header claims),
// which bounds what peers can make the process hold.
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

// Writes the header of a frame of length bytes into header[0..3].
void WriteFrameHeader(std::uint32_t length, unsigned char* header);
// Writes as much of one frame to the stream socket descriptor as it takes
// now, without blocking. Returns the number of frame bytes written (0 when
// the socket takes none now), or -1 when the socket failed.
long WriteFrameNow(int descriptor, const void* data, std::uint32_t length);

// Frames up to this size are their session's own: they take nothing from
// the ReceiveBudget (a session reads at most one read's worth ahead of its
// handlers, so each holds at most that much of them).
const std::size_t kSmallFrameSize = 16u << 10;

// ReceiveBudget — the bytes of received frames larger than kSmallFrameSize
// that a transporter's connections hold at once: the body bytes that have
// arrived (taken as they arrive, never from the length a header claims) and
// frames whose handlers have not returned. Shared by the connections of one
// transporter; thread-safe.
//
// Bytes that do not fit wait until others are given back, with one
// exception that keeps large frames from waiting on each other forever:
// when the frames still arriving could never all finish within the limit,
// one of them at a time (the overdraft's owner) takes what it needs beyond
// the limit, until it is complete. So the held bytes stay below the limit
// plus one frame of the largest size, and any frame up to the frame limit
// can arrive.
class ReceiveBudget {
 public:
  explicit ReceiveBudget(std::size_t limit) : mLimit(limit) {}

  // size more bytes of the frame owner is receiving, of which rest bytes
  // (size included) are still to come. When they do not fit, wake is called
  // once (on the thread of a later Give, with no lock held) after some bytes
  // have been given back or the overdraft is free.
  bool TakeForFrame(std::size_t size, std::size_t rest, const void* owner,
                    const boost::function<void()>& wake);
  // owner's frame is complete: its length bytes are held as a frame now.
  void FrameDone(std::size_t length, const void* owner);
  // owner's frame is dropped with held bytes taken for it.
  void Abandon(std::size_t held, const void* owner);
  // A complete frame of size bytes is given back.
  void Give(std::size_t size);
  std::size_t Held() const { return mHeld.load(); }

 private:
  bool TryTake(std::size_t size);
  // Under mMutex, or by the owner that holds it: the overdraft for owner.
  bool TryOverdraft(std::size_t rest, const void* owner);
  void ReleaseOverdraft(const void* owner);

  const std::size_t mLimit;
  std::atomic<std::size_t> mHeld{0};
  std::atomic<std::size_t> mArriving{0};           // of mHeld: frames not yet complete
  std::atomic<const void*> mOverdraft{nullptr};    // the frame that may go beyond the limit
  std::atomic<std::size_t> mWaiting{0};  // entries in mWaiters, read without the lock
  std::mutex mMutex;
  std::vector<boost::function<void()> > mWaiters;  // under mMutex
};

class FrameDecoder {
 public:
  // budget: where each frame larger than kSmallFrameSize takes its bytes
  // from; wake: called when a frame that had to wait for the budget may try
  // again.
  FrameDecoder(std::size_t maxFrameSize, ReceiveBudget* budget);
  ~FrameDecoder();  // gives back what a body still arriving took
  FrameDecoder(const FrameDecoder&) = delete;
  FrameDecoder& operator=(const FrameDecoder&) = delete;

  enum Status {
    Status_kOk,        // every byte taken
    Status_kWait,      // the next bytes wait for the budget (wake is called)
    Status_kTooLarge,  // a header announced more than the limit
  };
  // Takes the next bytes of the stream (size may be 0 to retry what waited)
  // and appends each frame they complete to frames; each frame holds its
  // bytes of the budget until given back with Release. *used tells how many
  // bytes were taken: all of them for Ok; for Wait the rest must be fed
  // again later; after TooLarge the stream cannot be read further and
  // nothing of that frame is kept.
  Status Feed(const unsigned char* data, std::size_t size, std::vector<BytesPtr>* frames,
              std::size_t* used, const boost::function<void()>& wake);
  // Gives back what one delivered (or dropped) frame of that size held.
  void Release(std::size_t frameSize);
  // Forgets the frame in progress and gives back what it took.
  void Reset();

  // A frame is partly here: part of its header, or its header and part of
  // its body.
  bool InFrame() const { return mInBody || mHeaderFill > 0; }
  // The bytes of the frame in progress still to come (header bytes
  // included); 0 between frames.
  std::size_t FrameRest() const;
  // Bytes taken and frames completed since the decoder was made.
  std::uint64_t BytesTaken() const { return mBytesTaken; }
  std::uint64_t FramesDone() const { return mFramesDone; }

 private:
  // Takes take more body bytes at next into the frame in progress.
  void Append(const unsigned char* next, std::size_t take);

  const std::size_t mMaxFrameSize;
  ReceiveBudget* const mBudget;
  // mHeader/mHeaderFill: the bytes of a header split across pieces.
  unsigned char mHeader[kFrameHeaderSize] = {};
  std::size_t mHeaderFill = 0;
  // The frame whose body is arriving: mInBody, its length mExpected, the
  // bytes so far mBody (made as they come), whether it takes from the
  // budget (mCounted).
  bool mInBody = false;
  bool mCounted = false;
  std::size_t mExpected = 0;
  BytesPtr mBody;
  std::uint64_t mBytesTaken = 0;
  std::uint64_t mFramesDone = 0;
};

}  // namespace sockets
}  // namespace orvtransport
