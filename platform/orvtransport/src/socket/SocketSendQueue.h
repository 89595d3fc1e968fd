// SocketSendQueue — the send side of one socket connection: the frames Send
// took and the socket has not taken yet, how much of them is written, and
// the writing of them to the descriptor (or through its TLS channel).
//
// Owned by its SocketConnection. Not thread-safe on its own: every call is
// made under the connection's mSendMutex (which also guards the descriptor
// the queue writes to), from whichever thread sends, delivers or runs the
// connection. It never calls a handler, never closes the descriptor and
// never changes what the reactor watches: it reports, and the connection
// acts (Write_kBlocked: watch EPOLLOUT; Write_kFailed: close). The only lock
// it takes is MessageBuffers' (a leaf), when a large frame's buffer comes or
// goes.
//
// What is queued is a list of segments, written in order with one sendmsg
// for as many of them as one call takes: small frames are copied, header and
// bytes, into a gathered segment (so a batch of answers goes out in one
// call); a frame of kOwnedFrameSize bytes or more is a segment of its own,
// whose buffer is either the one the sender handed over (AppendOwned: never
// copied) or one from MessageBuffers that the frame is copied into once
// (Append); its header travels from the segment beside it (in the same
// sendmsg, or through TLS in one record with the start of its body, copied
// for it). A written owned
// buffer goes back to MessageBuffers, where the next large message is
// written into it, so its pages are not faulted in again.
//
// Memory: a queue lets go of its buffers once written (a small frames'
// buffer is freed, a large one goes to MessageBuffers), so an idle
// connection holds none; what is queued is bounded by the connection's send
// queue limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "SocketFraming.h"

namespace orvtransport {
namespace sockets {

class TlsChannel;

class SocketSendQueue {
 public:
  SocketSendQueue() = default;
  ~SocketSendQueue();
  SocketSendQueue(const SocketSendQueue&) = delete;
  SocketSendQueue& operator=(const SocketSendQueue&) = delete;

  // Bytes taken and not yet written.
  std::size_t Queued() const { return mQueued; }
  bool Empty() const { return mQueued == 0; }

  // Queues one frame: its header and its length bytes of data (copied).
  void Append(const void* data, std::uint32_t length);
  // Queues what follows the first `written` bytes of that frame (the rest of
  // a frame the socket took in part, straight from the caller's bytes).
  void AppendRest(const void* data, std::uint32_t length, std::size_t written);
  // Queues one frame whose bytes are all of frame's, taking the string
  // instead of copying it; `written` of the frame's bytes (header first) have
  // been written already. frame.size() fits in 32 bits.
  void AppendOwned(std::string&& frame, std::size_t written);

  enum Result {
    Write_kDone,     // all written; the queue is empty
    Write_kBlocked,  // the socket takes no more now; the rest stays queued
    Write_kFailed,   // the socket failed: the peer is gone
  };
  // Writes what is queued until all is written or the socket takes no more.
  // tls: the channel to write through, or null for the plain descriptor.
  Result WriteTo(int descriptor, TlsChannel* tls);

  // Forgets what is queued and lets the buffers go.
  void Clear();
  // Exchanges contents with other (to let buffers go after the lock).
  void Swap(SocketSendQueue& other);

  // Frames this large travel in a buffer of their own, never gathered.
  static constexpr std::size_t kOwnedFrameSize = 64u << 10;
  // At most this many segments go to one sendmsg.
  static constexpr std::size_t kSegmentsPerWrite = 64;

 private:
  struct Segment {
    // Gathered: whole frames, headers included. Owned: one frame's bytes,
    // its header in header.
    std::string bytes;
    bool owned = false;
    unsigned char header[kFrameHeaderSize] = {};
    std::size_t Size() const { return bytes.size() + (owned ? kFrameHeaderSize : 0); }
  };

  // The gathered segment at the back, made when the back is owned or none.
  std::string& GatherBack();
  // Takes the next `bytes` bytes off the front; written segments go.
  void Consume(std::size_t bytes);
  // A segment written (or dropped): its buffer goes to MessageBuffers or is
  // freed.
  void Retire(Segment* segment);
  // After a write that gave written (bytes, or -1 with errno): true to write
  // on (the bytes are taken off the front), or false with *stop.
  bool Took(long written, Result* stop);
  Result WritePlain(int descriptor);
  Result WriteTls(TlsChannel* tls);

  std::vector<Segment> mSegments;  // mSegments[mFirst..] are queued, in order
  std::size_t mFirst = 0;
  std::size_t mSent = 0;    // bytes of mSegments[mFirst] written
  std::size_t mQueued = 0;  // bytes of all queued segments not yet written
};

}  // namespace sockets
}  // namespace orvtransport
