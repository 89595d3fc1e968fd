// Framing of the socket transport: each message travels as a 4-byte
// little-endian length and then its bytes.
//
// FrameDecoder turns the bytes of one stream, in pieces of any size, back into
// messages. One decoder per connection, used by one thread at a time. A body
// is allocated as its bytes arrive, and takes them from the transporter's
// ReceiveBudget as they arrive (never from the length a header claims),
// which bounds what peers can make the process hold. A large body still
// arriving can be read straight into place (BodyRoom/BodyFilled) instead of
// through a read buffer. Every delivered body has kBodyPadding bytes of
// capacity past its end, so a parser that reads ahead can read it in place.
// Large bodies are kept for reuse once their last holder lets go (see
// BodySpares in the .cpp): a host receiving a stream of them does not take
// and fault in fresh pages for each.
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

// Capacity every delivered body has past its end (at least a JSON parser's
// read-ahead; the receiving library checks the capacity, it does not rely on
// this value).
const std::size_t kBodyPadding = 64;

// A large body's reads straight into place: one is made only while at least
// kDirectReadLeast bytes of the body are still to come, and asks for at most
// kDirectReadMost (what a run may read stays bounded) and, unless the body
// is a kept one already the frame's length, no more than has arrived of the
// body so far (at least kDirectReadLeast).
const std::size_t kDirectReadLeast = 64u << 10;
const std::size_t kDirectReadMost = 1u << 20;

// ReceiveBudget — the bytes of received frames larger than kSmallFrameSize
// that a transporter's connections hold at once: the body bytes that have
// arrived (taken as they arrive, never from the length a header claims),
// frames that wait for a data handler (parked) and frames whose handlers
// have not returned. Shared by the connections of one transporter;
// thread-safe.
//
// Bytes that do not fit wait until others are given back. Waiting is enough
// while the bytes that no returning handler gives back leave room for the
// rest of the waiting frame: frames still arriving (including one whose
// session waits for a data handler) and parked frames; frames in handlers
// come back when their handlers return. When they leave no room, one frame
// at a time (the overdraft's owner) takes what it needs beyond the limit,
// until it is complete. So large frames never wait on each other, nor on
// frames that wait for a handler, forever, and any frame up to the frame
// limit F can arrive.
//
// A session without a data handler takes nothing for a large body: its
// reading waits for a handler, so such sessions cannot take the overdraft in
// turn. A frame that took bytes before its last handler went stays held
// (it is delivered when a handler comes): arriving, it gives up the
// overdraft (Suspend); complete, it is parked (Park).
//
// What is held: the bytes taken within the limit never exceed the limit L
// (each was taken while all held bytes fit), and each frame that took bytes
// beyond it adds at most F: the one arriving, one per batch being delivered
// (at most T, the threads running handlers), and one per frame that held the
// overdraft when its session's last data handler went (a host's doing,
// never a peer's). So held <= L + (1 + T) x F while handlers stay.
class ReceiveBudget {
 public:
  explicit ReceiveBudget(std::size_t limit) : mLimit(limit) {}

  // size more bytes of the frame owner is receiving, of which rest bytes
  // (size included) are still to come. When they do not fit, wake is called
  // once (on the thread of a later Give, with no lock held) after some bytes
  // have been given back or the overdraft is free.
  bool TakeForFrame(std::size_t size, std::size_t rest, const void* owner,
                    const boost::function<void()>& wake);
  // As TakeForFrame, for room to read into before the bytes have come, but
  // never waits and never takes the overdraft (a refusal is followed by an
  // ordinary TakeForFrame of what did come). ReturnUnread gives back what
  // of that room the read did not fill.
  bool TryTakeForFrame(std::size_t size, const void* owner);
  void ReturnUnread(std::size_t size);
  // owner's frame is complete: its length bytes are held as a frame now.
  void FrameDone(std::size_t length, const void* owner);
  // owner's frame is dropped with held bytes taken for it.
  void Abandon(std::size_t held, const void* owner);
  // owner's frame stops arriving until its session has a data handler
  // again: it gives up the overdraft, if it held it; what it took stays
  // held (as arriving) until it goes on or is dropped.
  void Suspend(const void* owner);
  // Complete frames of size bytes wait for a data handler (Park), or are
  // handed to one (Unpark; they are given back once handled).
  void Park(std::size_t size);
  void Unpark(std::size_t size);
  // A complete frame of size bytes is given back. Never raises: every
  // waiter is woken, whatever one of their wakes raises.
  void Give(std::size_t size) noexcept;
  std::size_t Held() const { return mHeld.load(); }

 private:
  bool TryTake(std::size_t size);
  // Under mMutex, or by the owner that holds it: the overdraft for owner.
  bool TryOverdraft(std::size_t rest, const void* owner);
  void ReleaseOverdraft(const void* owner);

  const std::size_t mLimit;
  std::atomic<std::size_t> mHeld{0};
  std::atomic<std::size_t> mArriving{0};           // of mHeld: frames not yet complete
  std::atomic<std::size_t> mParked{0};             // of mHeld: frames waiting for a handler
  std::atomic<const void*> mOverdraft{nullptr};    // the frame that may go beyond the limit
  std::atomic<std::size_t> mWaiting{0};  // entries in mWaiters, read without the lock
  std::mutex mMutex;
  std::vector<boost::function<void()> > mWaiters;  // under mMutex
};

// Frees the large bodies kept for reuse (see BodySpares): called where the
// transport gives freed memory back once a stream of large frames stopped.
void ReleaseKeptBodies();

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
    Status_kUnserved,  // the next bytes are a large body's, and nobody would take
                       // the frame (see served): they wait for a data handler
    Status_kTooLarge,  // a header announced more than the limit
  };
  // Takes the next bytes of the stream (size may be 0 to retry what waited)
  // and appends each frame they complete to frames; each frame holds its
  // bytes of the budget until given back with Release. served: the session
  // has a data handler; without one a body larger than kSmallFrameSize takes
  // nothing (AwaitHandler). *used tells how many bytes were taken: all of
  // them for Ok; for Wait and Unserved the rest must be fed again later;
  // after TooLarge the stream cannot be read further and nothing of that
  // frame is kept.
  Status Feed(const unsigned char* data, std::size_t size, std::vector<BytesPtr>* frames,
              std::size_t* used, const boost::function<void()>& wake, bool served);
  // The frame in progress takes its body's bytes from the budget: without a
  // data handler it is read no further.
  bool InCountedBody() const { return mInBody && mCounted; }
  // Reading stops for a data handler: the frame in progress gives up the
  // overdraft, if it held it (what it took stays held).
  void AwaitHandler();
  // Gives back what one delivered (or dropped) frame of that size held.
  void Release(std::size_t frameSize);
  // One complete frame of that size waits for a data handler, or is handed
  // to one (see ReceiveBudget::Park).
  void Park(std::size_t frameSize);
  void Unpark(std::size_t frameSize);
  // Forgets the frame in progress and gives back what it took.
  void Reset();

  // Reading a large body straight into place. When the frame in progress
  // has at least kDirectReadLeast body bytes still to come and the budget
  // has room for them, BodyRoom returns where the next bytes go and *room,
  // how many may be read there now (taken from the budget; never beyond the
  // body, so a read there never holds the next frame's bytes); null
  // otherwise: read into a buffer and Feed it. Every BodyRoom is followed
  // by one BodyFilled with the count of bytes read there (0 when the read
  // failed); the rest of the room goes back to the budget, and a body it
  // completes is appended to frames.
  unsigned char* BodyRoom(std::size_t* room);
  void BodyFilled(std::size_t count, std::size_t room, std::vector<BytesPtr>* frames);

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
  // Makes mBody able to take `need` more bytes (arrived: they are here, not
  // room for a read): a kept body of the whole length, or a new one grown in
  // steps bounded by what has arrived; its size then covers those bytes (a
  // kept body's old size is only cut, never filled again).
  void MakeRoom(std::size_t need, bool arrived);
  // count more bytes of the body were written; completes it when it is whole.
  void Filled(std::size_t count, std::vector<BytesPtr>* frames);

  const std::size_t mMaxFrameSize;
  ReceiveBudget* const mBudget;
  // mHeader/mHeaderFill: the bytes of a header split across pieces.
  unsigned char mHeader[kFrameHeaderSize] = {};
  std::size_t mHeaderFill = 0;
  // The frame whose body is arriving: mInBody, its length mExpected, the
  // bytes that have arrived mFilled, its buffer mBody (made as they come; its
  // size may run ahead of mFilled, never beyond mExpected), whether it takes
  // from the budget (mCounted).
  bool mInBody = false;
  bool mCounted = false;
  std::size_t mExpected = 0;
  std::size_t mFilled = 0;
  BytesPtr mBody;
  std::uint64_t mBytesTaken = 0;
  std::uint64_t mFramesDone = 0;
};

}  // namespace sockets
}  // namespace orvtransport
