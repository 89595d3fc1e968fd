#include "SocketReader.h"

#include <errno.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <memory>

namespace orvtransport {
namespace sockets {
namespace {

// Bytes asked of the socket per read, into a buffer of the reading thread
// (an idle connection holds no read buffer of its own).
const std::size_t kReadSize = 64u << 10;
// Reads of a closed session's input dropped per run (1 MiB).
const int kDrainReads = 16;

unsigned char* ThreadReadBuffer() {
  thread_local std::unique_ptr<unsigned char[]> buffer(new unsigned char[kReadSize]);
  return buffer.get();
}

// The least a frame in progress must receive in each frame timeout period.
const std::size_t kLeastProgress = 1024;

// A TLS record that carries a ClientHello: content type 22 (handshake),
// version 3.x, its 2-byte length, then handshake type 1. Read as our framing
// it would be a header announcing ~33 MB and a body that is not a message.
bool IsTlsHello(const unsigned char* bytes, std::size_t size) {
  return size >= 6 && bytes[0] == 0x16 && bytes[1] == 0x03 && bytes[2] <= 0x04 && bytes[5] == 0x01;
}

}  // namespace

SocketReader::SocketReader(std::size_t maxFrameSize, ReceiveBudget* budget, bool refuseTls)
    : mRefuseTls(refuseTls), mDecoder(maxFrameSize, budget) {}

void SocketReader::OnReadEvents(bool hungUp) {
  mReadable = true;
  if (hungUp)
    mHungUp = true;
}

void SocketReader::OnWritable(bool tls) {
  if (tls)
    mReadable = true;  // a TLS read may have waited for room to write
}

SocketReader::Result SocketReader::ReadOnce(int descriptor, TlsChannel* tls,
                                            const boost::function<void()>& wake, bool served,
                                            std::vector<BytesPtr>* frames, bool* wantsWrite) {
  *wantsWrite = false;
  if (!served && mDecoder.InCountedBody()) {
    // Nobody would take the frame: its body stays in the socket (and what
    // was held back of it, in mSpill) until a data handler comes.
    mDecoder.AwaitHandler();
    mAwaitHandler = mPausedSinceMark = true;
    return Read_kPaused;
  }
  FrameDecoder::Status status = FrameDecoder::Status_kOk;
  bool ended = false;
  std::size_t used = 0;
  if (mFeedSpill) {
    // Bytes held back while their frame waited for the budget or a handler.
    mFeedSpill = false;
    std::vector<unsigned char> spill;
    spill.swap(mSpill);
    status = mDecoder.Feed(spill.data(), spill.size(), frames, &used, wake, served);
    if (status == FrameDecoder::Status_kWait || status == FrameDecoder::Status_kUnserved)
      mSpill.assign(spill.begin() + static_cast<std::ptrdiff_t>(used), spill.end());
  } else {
    // A large body still arriving is read straight into place, as much of
    // it as the socket holds (within BodyRoom's bounds); everything else
    // through the thread's buffer. A plain read that can end the body goes
    // on into the thread's buffer in the same call: what follows the body
    // (the next frames) comes with it, and a short read tells the socket is
    // empty without a read more that finds nothing.
    std::size_t room = kReadSize;
    unsigned char* const body = mDecoder.BodyRoom(&room);
    unsigned char* const buffer = ThreadReadBuffer();
    const bool onward = body != nullptr && tls == nullptr && room == mDecoder.FrameRest();
    const std::size_t asked = onward ? room + kReadSize : room;
    ssize_t got = 0;
    if (tls) {
      got = tls->Read(body != nullptr ? body : buffer, room, wantsWrite);
    } else if (onward) {
      iovec parts[2] = {{body, room}, {buffer, kReadSize}};
      msghdr message{};
      message.msg_iov = parts;
      message.msg_iovlen = 2;
      got = ::recvmsg(descriptor, &message, 0);
    } else {
      got = ::recv(descriptor, body != nullptr ? body : buffer, room, 0);
    }
    const int error = errno;
    // Of what was read, the bytes past the body (onward) or all of them
    // (no body) are fed from the thread's buffer.
    std::size_t fed = got > 0 ? static_cast<std::size_t>(got) : 0;
    if (body != nullptr) {
      const std::size_t filled = std::min(fed, room);
      fed -= filled;
      mDecoder.BodyFilled(filled, room, frames);
    }
    if (got < 0 && error == EINTR)
      return Read_kMore;
    if (got < 0 && (error == EAGAIN || error == EWOULDBLOCK)) {
      mReadable = false;
      return Read_kPaused;
    }
    if (got <= 0) {
      ended = mPeerEnded = true;  // end of stream, possibly mid-frame: a close, not a message
    } else {
      const std::size_t size = static_cast<std::size_t>(got);
      if (mRefuseTls) {
        mRefuseTls = false;
        if (body == nullptr && IsTlsHello(buffer, size)) {
          mReadable = false;
          return Read_kTlsHello;
        }
      }
      // A short read took everything there was; the next bytes bring an
      // event. The end of the stream brings none once its event was taken,
      // so after a hang-up the socket is read until it says so. TLS reads
      // until the socket is empty, and may hold decrypted bytes beyond.
      if (size < asked && !mHungUp && (!tls || tls->Drained()))
        mReadable = false;
      if (fed != 0) {
        status = mDecoder.Feed(buffer, fed, frames, &used, wake, served);
        if (status == FrameDecoder::Status_kWait || status == FrameDecoder::Status_kUnserved)
          mSpill.assign(buffer + used, buffer + fed);
      }
    }
  }
  if (status == FrameDecoder::Status_kWait)
    mAwaitBudget = mFeedSpill = mPausedSinceMark = true;
  if (status == FrameDecoder::Status_kUnserved)
    mAwaitHandler = mFeedSpill = mPausedSinceMark = true;
  if (status == FrameDecoder::Status_kTooLarge || ended) {
    // An oversized frame is never read; its session ends after what came before.
    mReadable = false;
    return Read_kEnded;
  }
  return status == FrameDecoder::Status_kOk ? Read_kMore : Read_kPaused;
}

SocketReader::DrainResult SocketReader::Drain(int descriptor) {
  if (mPeerEnded)
    return Drain_kEnded;
  for (int reads = 0; reads < kDrainReads; ++reads) {
    const ssize_t got = ::recv(descriptor, ThreadReadBuffer(), kReadSize, 0);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
      return Drain_kEmpty;
    if (got <= 0) {
      mPeerEnded = true;
      return Drain_kEnded;
    }
  }
  return Drain_kMore;
}

void HeldFrames::Release() noexcept {
  mReader.Release(mFrames);
  mFrames.clear();
}

void SocketReader::Park(HeldFrames& batch, std::size_t from) noexcept {
  std::vector<BytesPtr>& frames = batch.Frames();
  from = std::min(from, frames.size());
  for (std::size_t i = 0; i < from; ++i)
    mDecoder.Release(frames[i]->size());
  // The delivered ones go (they hold nothing of the budget now); moving the
  // rest allocates nothing.
  frames.erase(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(from));
  mParked.swap(frames);
  for (const BytesPtr& frame : mParked)
    mDecoder.Park(frame->size());
  mPausedSinceMark = true;
}

std::vector<BytesPtr> SocketReader::TakeParked() {
  std::vector<BytesPtr> frames;
  frames.swap(mParked);
  for (const BytesPtr& frame : frames)
    mDecoder.Unpark(frame->size());
  return frames;
}

void SocketReader::DropWaitingForHandler() {
  if (!mParked.empty())
    Release(TakeParked());
  if (mAwaitHandler) {
    std::vector<unsigned char>().swap(mSpill);
    mFeedSpill = false;
  }
}

void SocketReader::Release(const std::vector<BytesPtr>& frames) noexcept {
  for (const BytesPtr& frame : frames)
    mDecoder.Release(frame->size());
}

bool SocketReader::PeerEndedWhileWaiting(int descriptor, TlsChannel* tls) const {
  if ((!mAwaitBudget && !mAwaitHandler) || !mHungUp)
    return false;
  // No more bytes will come after the end of the stream: what the socket
  // still holds (for TLS, records: at least as many bytes as they carry),
  // what OpenSSL read ahead (at most one read of ours) and what was held
  // back is all the frame can get.
  int waiting = 0;
  if (::ioctl(descriptor, FIONREAD, &waiting) != 0 || waiting < 0)
    return false;
  const std::size_t insideTls = tls && tls->HasPending() ? kReadSize : 0;
  return mSpill.size() + static_cast<std::size_t>(waiting) + insideTls < mDecoder.FrameRest();
}

bool SocketReader::PeerGoneWithNothingSent(int descriptor, TlsChannel* tls) const {
  if (!mHungUp || (tls && tls->HasPending()))
    return false;
  int waiting = 0;
  return ::ioctl(descriptor, FIONREAD, &waiting) == 0 && waiting == 0;
}

void SocketReader::MarkProgress() {
  mMarkBytes = mDecoder.BytesTaken();
  mMarkFrames = mDecoder.FramesDone();
  mPausedSinceMark = mAwaitBudget || mAwaitHandler || !mParked.empty();
}

bool SocketReader::StalledSinceMark() const {
  if (!mDecoder.InFrame() || mPausedSinceMark || mAwaitBudget || mAwaitHandler ||
      !mParked.empty())
    return false;
  return mDecoder.FramesDone() == mMarkFrames &&
         mDecoder.BytesTaken() - mMarkBytes < kLeastProgress;
}

void SocketReader::Discard() {
  if (!mParked.empty())
    Release(TakeParked());
  mDecoder.Reset();
  std::vector<unsigned char>().swap(mSpill);
}

}  // namespace sockets
}  // namespace orvtransport
