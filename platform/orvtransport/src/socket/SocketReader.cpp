#include "SocketReader.h"

#include <errno.h>
#include <sys/socket.h>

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

std::size_t SizeOf(const std::vector<BytesPtr>& frames) {
  std::size_t bytes = 0;
  for (const BytesPtr& frame : frames)
    bytes += frame->size();
  return bytes;
}

}  // namespace

SocketReader::SocketReader(std::size_t maxFrameSize, ReceiveBudget* budget)
    : mDecoder(maxFrameSize, budget) {}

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
                                            const boost::function<void()>& wake,
                                            std::vector<BytesPtr>* frames, bool* wantsWrite) {
  *wantsWrite = false;
  FrameDecoder::Status status = FrameDecoder::Status_kOk;
  bool ended = false;
  std::size_t used = 0;
  if (mFeedSpill) {
    // Bytes held back while their frame waited for the budget.
    mFeedSpill = false;
    std::vector<unsigned char> spill;
    spill.swap(mSpill);
    status = mDecoder.Feed(spill.data(), spill.size(), frames, &used, wake);
    if (status == FrameDecoder::Status_kWait)
      mSpill.assign(spill.begin() + static_cast<std::ptrdiff_t>(used), spill.end());
  } else {
    // A large body still arriving is read straight into place, as much of
    // it at once as the socket holds; everything else through the thread's
    // buffer. A read into the body asks for no more than its rest, so it
    // never holds the next frame's bytes.
    std::size_t room = kReadSize;
    unsigned char* const body = mDecoder.BodyRoom(kReadSize, &room);
    unsigned char* const buffer = body != nullptr ? body : ThreadReadBuffer();
    const ssize_t got =
        tls ? tls->Read(buffer, room, wantsWrite) : ::recv(descriptor, buffer, room, 0);
    if (got < 0 && errno == EINTR)
      return Read_kMore;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      mReadable = false;
      return Read_kPaused;
    }
    if (got <= 0) {
      ended = mPeerEnded = true;  // end of stream, possibly mid-frame: a close, not a message
    } else {
      const std::size_t size = static_cast<std::size_t>(got);
      // A short read took everything there was; the next bytes bring an
      // event. The end of the stream brings none once its event was taken,
      // so after a hang-up the socket is read until it says so. TLS reads
      // until the socket is empty, and may hold decrypted bytes beyond.
      if (size < room && !mHungUp && (!tls || tls->Drained()))
        mReadable = false;
      if (body != nullptr) {
        mDecoder.BodyFilled(size, frames);
      } else {
        status = mDecoder.Feed(buffer, size, frames, &used, wake);
        if (status == FrameDecoder::Status_kWait)
          mSpill.assign(buffer + used, buffer + size);
      }
    }
  }
  if (status == FrameDecoder::Status_kWait)
    mAwaitBudget = mFeedSpill = true;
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

std::vector<BytesPtr> SocketReader::TakeParked() {
  std::vector<BytesPtr> frames;
  frames.swap(mParked);
  return frames;
}

void SocketReader::Release(const std::vector<BytesPtr>& frames) {
  mDecoder.Release(SizeOf(frames));
}

void SocketReader::Discard() {
  if (!mParked.empty()) {
    Release(mParked);
    mParked.clear();
  }
  mDecoder.Reset();
  std::vector<unsigned char>().swap(mSpill);
}

}  // namespace sockets
}  // namespace orvtransport
