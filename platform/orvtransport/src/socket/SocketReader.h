// SocketReader — the read side of one socket connection: what the socket may
// still hold, the frame decoder, the bytes held back for the receive budget,
// and the frames that wait for a data handler.
//
// Owned by its SocketConnection and used only inside the connection's runs
// (one thread at a time, no lock of its own). It never calls a handler: it
// hands complete frames back to the connection, which delivers them. Errors
// of the peer (an oversized frame, the end of the stream, a broken TLS
// record) come back as Read_kEnded; the connection then closes.
//
// The read state machine. Reading goes on while CanRead(): the socket may
// hold bytes (mReadable) or held-back bytes are to be fed again
// (mFeedSpill), and no pause holds. Each pause is one row: why reading stops,
// what marks it, what alone resumes it, and (after "peer's end:") what the
// peer's end does meanwhile: its event comes whatever pause holds (mHungUp),
// and the rows that would outlast it say when the session closes.
//
//   pause                          | marked by            | resumed by
//   -------------------------------+----------------------+------------------------------
//   not started: the server has no | the connection's     | a server handler registered
//     handler yet (nothing read)   |   !mStartDone        |   (the listener's Resume)
//   socket empty (short read,      | !mReadable           | an EPOLLIN/RDHUP/HUP/ERR edge
//     EAGAIN)                      |                      |   (OnReadEvents)
//   TLS read wants the socket      | !mReadable           | an EPOLLOUT edge (OnWritable)
//     writable (renegotiation)     |                      |
//   receive budget full: the next  | mAwaitBudget, the    | the budget's wake (OnBudget),
//     frame's length does not fit  |   rest in mSpill     |   then mSpill is fed first
//                                  |                      |   peer's end: closed at once
//                                  |                      |   when the frame cannot finish
//   no data handler for a body     | mAwaitHandler, the   | a data handler registered
//     larger than kSmallFrameSize  |   rest in mSpill     |   (OnHandler in the next run),
//     (it takes no budget then)    |                      |   then mSpill is fed first
//                                  |                      |   peer's end: as for the budget,
//                                  |                      |   else as the next row
//   no data handler for the frames | mParked not empty    | a data handler registered
//     decoded (also when the last  |                      |   (TakeParked in the next run)
//     one goes mid-batch)          |                      |   peer's end: closed if none
//                                  |                      |   comes within flushTimeout
//   the run used its share (16     | the connection's     | its next run, queued behind
//     reads or 256 frames)         |   mYield             |   the reactor's other work
//   reading stopped (a draining    | the connection's     | nothing: only what was read
//     server, StopReading)         |   mReadingStopped    |   and held back is fed
//                                  |                      |   peer's end: closed once
//                                  |                      |   that is delivered
//   ended (end of stream, frame    | the connection is    | nothing: never read again
//     over the limit, a TLS hello  |   closed             |   for frames (see Drain)
//     at a plain port, closed)     |                      |
//
// Once closed with a flush, and all written, the connection's runs Drain the
// socket: its input is read and dropped until the peer's end, so the socket
// is never closed with unread input (a reset, which loses what the peer has
// not read yet).
//
// A session without a data handler takes nothing from the budget: its small
// frames are its own share and park, but a larger body is not read on (what
// one read brought of it waits in mSpill) until a handler comes. Frames
// parked with bytes of the budget count there as not coming back (see
// ReceiveBudget), so they never keep other sessions' large frames waiting.
//
// While reading waits for the budget or for a data handler the socket is not
// read, so the end of the stream is looked for apart (PeerEndedWhileWaiting):
// a peer that went away mid-frame ends its session even while it waits. The
// end's event comes whatever pause holds (EPOLLRDHUP stays watched), and the
// connection acts on it where no read would (PeerSignalledEnd): once reading
// has stopped, the session closes as soon as what it read is delivered; a
// session whose frames wait for a data handler that does not come closes
// after flushTimeout (see SocketConnection::WatchPeerEnd). A
// frame in progress is watched for progress (MarkProgress,
// StalledSinceMark); pauses of ours (the budget, a data handler) count as
// progress.
//
// Edges are taken while reading pauses: mReadable stays true from the edge
// to the read that finds the socket empty, so a resumed reader reads before
// it waits again. After a hang-up (mHungUp) the socket is read until it says
// so, since the end of the stream brings no further edge. TLS: a read may
// leave decrypted or read-ahead bytes inside OpenSSL; only a read that found
// both OpenSSL and the socket empty clears mReadable (TlsChannel::Drained).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <boost/function.hpp>

#include "SocketFraming.h"
#include "SocketTls.h"

namespace orvtransport {
namespace sockets {

class SocketReader;

// HeldFrames — frames read and not yet given back to the receive budget: the
// batch a run delivers. Whatever it still holds when it goes (delivered,
// dropped, or left behind by an exception in the middle of a read or a
// delivery) is given back then, so no way out of a run keeps the budget's
// bytes. Parking moves frames out of it (SocketReader::Park). Lives on the
// stack of the run; one thread.
class HeldFrames {
 public:
  explicit HeldFrames(SocketReader& reader) : mReader(reader) {}
  HeldFrames(SocketReader& reader, std::vector<BytesPtr>&& frames)
      : mReader(reader), mFrames(std::move(frames)) {}
  ~HeldFrames() { Release(); }
  HeldFrames(const HeldFrames&) = delete;
  HeldFrames& operator=(const HeldFrames&) = delete;

  std::vector<BytesPtr>& Frames() { return mFrames; }
  bool Empty() const { return mFrames.empty(); }
  // Gives back what the frames hold and lets them go.
  void Release() noexcept;

 private:
  SocketReader& mReader;
  std::vector<BytesPtr> mFrames;
};

class SocketReader {
 public:
  // refuseTls: the first bytes of the stream may not be a TLS hello (a
  // server-side connection at a plain tcp: port).
  SocketReader(std::size_t maxFrameSize, ReceiveBudget* budget, bool refuseTls);
  SocketReader(const SocketReader&) = delete;
  SocketReader& operator=(const SocketReader&) = delete;

  // Events, from the run that took them.
  void OnReadEvents(bool hungUp);
  void OnWritable(bool tls);
  void OnBudget() { mAwaitBudget = false; }
  // A data handler is registered now.
  void OnHandler() { mAwaitHandler = false; }
  bool AwaitsHandler() const { return mAwaitHandler; }

  // No pause holds and something may be there to read.
  bool CanRead() const {
    return mParked.empty() && !mAwaitBudget && !mAwaitHandler && (mReadable || mFeedSpill);
  }
  // After reading stopped: bytes read and held back are due to be fed
  // (ReadOnce then feeds them, and reads nothing from the socket).
  bool CanFeedHeldBack() const {
    return mParked.empty() && !mAwaitBudget && !mAwaitHandler && mFeedSpill;
  }
  // Bytes read are held back for the budget (not those whose frame waits
  // for a data handler: see AwaitsHandler).
  bool HoldsBackBytes() const { return mFeedSpill && !mAwaitHandler; }

  enum Result {
    Read_kMore,    // go on reading
    Read_kPaused,  // a pause holds (see the table); CanRead() is false
    Read_kEnded,   // end of stream or an oversized frame: the session ends
    Read_kTlsHello,  // the stream begins with a TLS hello (see refuseTls): it ends
  };
  // One read from the socket (through tls when given), or one feed of the
  // held-back bytes; appends the frames completed to *frames, each holding
  // its bytes of the budget until Release. *wantsWrite: the TLS read waits
  // for the socket to become writable. wake: what the budget calls when a
  // frame that waited may try again. served: the session has a data handler
  // now (without one, a large body is read no further).
  Result ReadOnce(int descriptor, TlsChannel* tls, const boost::function<void()>& wake,
                  bool served, std::vector<BytesPtr>* frames, bool* wantsWrite);

  // Frames that wait for a data handler; reading pauses while there are any.
  // What they hold of the budget counts there as parked until TakeParked.
  // Park takes batch's frames from the one at `from` on (none may be parked
  // yet) and gives back those before it, which were delivered; it cannot
  // fail (it allocates nothing), so no frame is both parked and in batch.
  void Park(HeldFrames& batch, std::size_t from = 0) noexcept;
  bool HasParked() const { return !mParked.empty(); }
  std::vector<BytesPtr> TakeParked();

  // Reading stopped with no data handler: the frames parked, and the bytes
  // held back of a body that waits for a handler, are dropped (nothing read
  // any more could finish that body), so none is delivered after the stop
  // has been reported.
  void DropWaitingForHandler();

  // The peer's end of the stream (or a failure of the socket) was read.
  bool PeerEnded() const { return mPeerEnded; }
  // The peer's end was signalled (an event, which also comes while reading
  // pauses; what came before it may still be unread).
  bool PeerSignalledEnd() const { return mHungUp; }
  // After the close: reads and drops what the socket holds, a bounded
  // amount per call.
  enum DrainResult {
    Drain_kEmpty,  // the socket is empty; its next bytes or end bring an event
    Drain_kMore,   // the bound was reached: call again
    Drain_kEnded,  // the peer ended its side: nothing more will come
  };
  DrainResult Drain(int descriptor);

  // Gives back the budget that delivered (or dropped) frames held.
  void Release(const std::vector<BytesPtr>& frames) noexcept;
  // The session closed: drops what waits and gives back what it held.
  void Discard();

  // Reading waits for the budget or for a data handler, the peer signalled
  // the end of its stream, and nothing left there (nor in what was held
  // back) can finish the frame.
  bool PeerEndedWhileWaiting(int descriptor, TlsChannel* tls) const;
  // Before anything was read: the peer signalled the end of its stream and
  // the socket (and OpenSSL) holds nothing for us.
  bool PeerGoneWithNothingSent(int descriptor, TlsChannel* tls) const;
  // A frame is partly here.
  bool InFrame() const { return mDecoder.InFrame(); }
  // Notes what has arrived so far; StalledSinceMark then tells whether the
  // frame in progress has received less than 1 KiB since (with no frame
  // completed and no pause of ours in between).
  void MarkProgress();
  bool StalledSinceMark() const;

 private:
  // mReadable: the socket may hold bytes (see the table). mHungUp: the peer's
  // end of the stream was signalled. mParked: frames waiting for a data
  // handler. mSpill: bytes read but not yet decoded (their frame waits for
  // the budget or a data handler); mFeedSpill: it is to be fed again (it may
  // be empty when only the frame's length waited). mAwaitBudget: reading
  // waits for the budget. mAwaitHandler: reading waits for a data handler.
  bool mReadable = true;
  bool mHungUp = false;
  bool mPeerEnded = false;  // set once, by the read that found the end
  std::vector<BytesPtr> mParked;
  std::vector<unsigned char> mSpill;
  bool mFeedSpill = false;
  bool mAwaitBudget = false;
  bool mAwaitHandler = false;
  // mRefuseTls: the first read is still to be looked at for a TLS hello.
  bool mRefuseTls;
  // What MarkProgress noted: bytes taken, frames done, and whether a pause
  // of ours held since.
  std::uint64_t mMarkBytes = 0;
  std::uint64_t mMarkFrames = 0;
  bool mPausedSinceMark = false;
  FrameDecoder mDecoder;
};

}  // namespace sockets
}  // namespace orvtransport
