#include "SocketSendQueue.h"

#include <errno.h>
#include <sys/socket.h>

#include <utility>

#include "SocketCore.h"
#include "SocketFraming.h"
#include "SocketTls.h"

namespace orvtransport {
namespace sockets {
namespace {

// The thread's spare send buffer (see the header).
std::vector<unsigned char>& SpareSendBuffer() {
  thread_local std::vector<unsigned char> spare;
  return spare;
}

// out, written and emptied, lets go of its buffer: to the thread's spare
// when this is a thread of the transport and the spare is smaller, else back.
void KeepOrSpare(std::vector<unsigned char>* out) {
  if (out->capacity() == 0)
    return;
  std::vector<unsigned char>& spare = SpareSendBuffer();
  if (OnTransportThread() && out->capacity() > spare.capacity() &&
      out->capacity() <= SocketSendQueue::kKeptSpareCapacity)
    spare.swap(*out);
  std::vector<unsigned char>().swap(*out);
}

}  // namespace

void SocketSendQueue::MakeRoom(std::size_t bytes) {
  if (!mOut.empty() || mOut.capacity() >= bytes)
    return;
  std::vector<unsigned char>& spare = SpareSendBuffer();
  if (spare.capacity() >= bytes)
    mOut.swap(spare);
  else
    mOut.reserve(bytes + bytes / 8);  // the next frames, a little larger, fit too
}

void SocketSendQueue::Append(const void* data, std::uint32_t length) {
  MakeRoom(mOut.size() + kFrameHeaderSize + length);
  AppendFrame(data, length, &mOut);
}

void SocketSendQueue::AppendRest(const void* data, std::uint32_t length, std::size_t written) {
  MakeRoom(mOut.size() + kFrameHeaderSize + length - written);
  AppendFrameRest(data, length, written, &mOut);
}

SocketSendQueue::Result SocketSendQueue::WriteTo(int descriptor, TlsChannel* tls) {
  while (mOutSent < mOut.size()) {
    const void* rest = mOut.data() + mOutSent;
    const std::size_t left = mOut.size() - mOutSent;
    const ssize_t written =
        tls != nullptr ? tls->Write(rest, left)
                       : ::send(descriptor, rest, left, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (written > 0) {
      mOutSent += static_cast<std::size_t>(written);
      continue;
    }
    if (written < 0 && errno == EINTR)
      continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      return Write_kBlocked;
    return Write_kFailed;
  }
  mOut.clear();
  mOutSent = 0;
  KeepOrSpare(&mOut);
  return Write_kDone;
}

void SocketSendQueue::Clear() {
  std::vector<unsigned char>().swap(mOut);
  mOutSent = 0;
}

void SocketSendQueue::Swap(SocketSendQueue& other) {
  mOut.swap(other.mOut);
  std::swap(mOutSent, other.mOutSent);
}

}  // namespace sockets
}  // namespace orvtransport
