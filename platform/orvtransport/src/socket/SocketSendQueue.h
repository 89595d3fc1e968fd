// SocketSendQueue — the send side of one socket connection: the frames Send
// took and the socket has not taken yet, how much of them is written, and
// the writing of them to the descriptor (or through its TLS channel).
//
// Owned by its SocketConnection. Not thread-safe on its own: every call is
// made under the connection's mSendMutex (which also guards the descriptor
// the queue writes to), from whichever thread sends, delivers or runs the
// connection. It never calls a handler, never closes the descriptor and
// never changes what the reactor watches: it reports, and the connection
// acts (Write_kBlocked: watch EPOLLOUT; Write_kFailed: close).
//
// Buffers: a queue lets go of its buffer once all is written. On a thread of
// the transport (a reactor's leader, which sends the answers of handlers)
// the buffer becomes the thread's spare when it is larger than the one kept
// (up to kKeptSpareCapacity), and the next queue on that thread that must
// hold a frame takes it: so answering large messages reuses pages faulted in
// already instead of taking and freeing fresh ones for each (the allocator
// gives such blocks back to the system when they are freed). Elsewhere it
// is given back. So an idle connection holds none, and neither does a
// host's thread: their numbers are the peers' and the host's, and a host's
// thread may never end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvtransport {
namespace sockets {

class TlsChannel;

class SocketSendQueue {
 public:
  SocketSendQueue() = default;
  SocketSendQueue(const SocketSendQueue&) = delete;
  SocketSendQueue& operator=(const SocketSendQueue&) = delete;

  // Bytes taken and not yet written.
  std::size_t Queued() const { return mOut.size() - mOutSent; }
  bool Empty() const { return mOutSent == mOut.size(); }

  // Queues one frame: its header and its length bytes of data.
  void Append(const void* data, std::uint32_t length);
  // Queues what follows the first `written` bytes of that frame (the rest of
  // a frame the socket took in part, straight from the caller's bytes).
  void AppendRest(const void* data, std::uint32_t length, std::size_t written);

  enum Result {
    Write_kDone,     // all written; the queue is empty
    Write_kBlocked,  // the socket takes no more now (EAGAIN); the rest stays
    Write_kFailed,   // the socket failed: the peer is gone
  };
  // Writes what is queued until all is written or the socket takes no more.
  // tls: the channel to write through, or null for the plain descriptor.
  Result WriteTo(int descriptor, TlsChannel* tls);

  // Forgets what is queued and lets the buffer go.
  void Clear();
  // Exchanges contents with other (to let a buffer go after the lock).
  void Swap(SocketSendQueue& other);

  // The largest spare a thread keeps.
  static const std::size_t kKeptSpareCapacity = 32u << 20;

 private:
  // An empty queue about to take more bytes than it has room for takes the
  // thread's spare when that is large enough, or makes room with some slack.
  void MakeRoom(std::size_t bytes);

  std::vector<unsigned char> mOut;  // frames taken; mOut[mOutSent..] unwritten
  std::size_t mOutSent = 0;
};

}  // namespace sockets
}  // namespace orvtransport
