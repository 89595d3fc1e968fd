#include "SocketSendQueue.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "SocketTls.h"
#include "orvtransport/MessageBuffers.h"

namespace orvtransport {
namespace sockets {
namespace {

// The most plaintext one TLS record carries.
const std::size_t kTlsRecordSize = 16u << 10;

// A large buffer made anew gets an eighth more room, so that the next
// frames, a little larger, fit in it too.
void Reserve(std::string* buffer, std::size_t bytes) {
  if (buffer->capacity() < bytes)
    buffer->reserve(bytes + bytes / 8);
}

std::string LargeBuffer(std::size_t bytes) {
  std::string buffer = MessageBuffers::Take();
  Reserve(&buffer, bytes);
  return buffer;
}

}  // namespace

SocketSendQueue::~SocketSendQueue() {
  Clear();
}

std::string& SocketSendQueue::GatherBack() {
  if (mSegments.size() > mFirst && !mSegments.back().owned)
    return mSegments.back().bytes;
  mSegments.emplace_back();
  return mSegments.back().bytes;
}

void SocketSendQueue::Append(const void* data, std::uint32_t length) {
  const char* bytes = static_cast<const char*>(data);
  unsigned char header[kFrameHeaderSize];
  WriteFrameHeader(length, header);
  if (length >= kOwnedFrameSize) {
    std::string buffer = LargeBuffer(length);
    buffer.assign(bytes, length);
    AppendOwned(std::move(buffer), 0);
    return;
  }
  std::string& back = GatherBack();
  back.append(reinterpret_cast<const char*>(header), kFrameHeaderSize).append(bytes, length);
  mQueued += kFrameHeaderSize + length;
}

void SocketSendQueue::AppendRest(const void* data, std::uint32_t length, std::size_t written) {
  const char* bytes = static_cast<const char*>(data);
  unsigned char header[kFrameHeaderSize];
  WriteFrameHeader(length, header);
  const std::size_t rest = kFrameHeaderSize + length - written;
  std::string* back = nullptr;
  if (rest >= kOwnedFrameSize) {
    // Raw bytes in a large buffer of its own: gathered, with what follows.
    mSegments.emplace_back();
    mSegments.back().bytes = LargeBuffer(rest);
    back = &mSegments.back().bytes;
  } else {
    back = &GatherBack();
  }
  if (written < kFrameHeaderSize)
    back->append(reinterpret_cast<const char*>(header) + written, kFrameHeaderSize - written);
  const std::size_t skip = written > kFrameHeaderSize ? written - kFrameHeaderSize : 0;
  back->append(bytes + skip, length - skip);
  mQueued += rest;
}

void SocketSendQueue::AppendOwned(std::string&& frame, std::size_t written) {
  if (frame.size() < kOwnedFrameSize && written == 0) {
    const std::string small(std::move(frame));  // freed on return
    Append(small.data(), static_cast<std::uint32_t>(small.size()));
    return;
  }
  mSegments.emplace_back();
  Segment& segment = mSegments.back();
  segment.owned = true;
  WriteFrameHeader(static_cast<std::uint32_t>(frame.size()), segment.header);
  segment.bytes = std::move(frame);
  // Only the first frame may have been written in part (straight to an idle
  // socket before it was queued).
  if (written != 0)
    mSent = written;
  mQueued += segment.Size() - written;
}

void SocketSendQueue::Retire(Segment* segment) {
  std::string buffer;
  buffer.swap(segment->bytes);
  if (buffer.capacity() >= MessageBuffers::kSmallest)
    MessageBuffers::Give(std::move(buffer));
}

void SocketSendQueue::Consume(std::size_t bytes) {
  mQueued -= bytes;
  while (bytes != 0) {
    Segment& front = mSegments[mFirst];
    const std::size_t left = front.Size() - mSent;
    if (bytes < left) {
      mSent += bytes;
      return;
    }
    bytes -= left;
    Retire(&front);
    ++mFirst;
    mSent = 0;
  }
  if (mFirst == mSegments.size()) {
    std::vector<Segment>().swap(mSegments);
    mFirst = 0;
  } else if (mFirst >= kSegmentsPerWrite) {
    mSegments.erase(mSegments.begin(), mSegments.begin() + static_cast<std::ptrdiff_t>(mFirst));
    mFirst = 0;
  }
}

bool SocketSendQueue::Took(long written, Result* stop) {
  if (written > 0) {
    Consume(static_cast<std::size_t>(written));
    return true;
  }
  if (written < 0 && errno == EINTR)
    return true;
  *stop = written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? Write_kBlocked : Write_kFailed;
  return false;
}

SocketSendQueue::Result SocketSendQueue::WritePlain(int descriptor) {
  while (mQueued != 0) {
    iovec parts[2 * kSegmentsPerWrite];
    std::size_t count = 0;
    std::size_t offset = mSent;
    for (std::size_t i = mFirst; i < mSegments.size() && count + 2 <= 2 * kSegmentsPerWrite;
         ++i, offset = 0) {
      Segment& segment = mSegments[i];
      std::size_t bodyOffset = offset;
      if (segment.owned) {
        if (offset < kFrameHeaderSize)
          parts[count++] = {segment.header + offset, kFrameHeaderSize - offset};
        bodyOffset = offset < kFrameHeaderSize ? 0 : offset - kFrameHeaderSize;
      }
      if (bodyOffset < segment.bytes.size())
        parts[count++] = {&segment.bytes[bodyOffset], segment.bytes.size() - bodyOffset};
    }
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = count;
    // A short write is tried again at once: the peer reads while this side
    // writes, and the room it makes is taken without waiting for an
    // EPOLLOUT edge (a wake-up more).
    Result stop = Write_kDone;
    if (!Took(::sendmsg(descriptor, &message, MSG_NOSIGNAL | MSG_DONTWAIT), &stop))
      return stop;
  }
  return Write_kDone;
}

SocketSendQueue::Result SocketSendQueue::WriteTls(TlsChannel* tls) {
  while (mQueued != 0) {
    // One piece at a time: a TLS record carries the bytes of one write.
    const Segment& front = mSegments[mFirst];
    const void* piece = nullptr;
    std::size_t size = 0;
    unsigned char first[kTlsRecordSize];
    if (front.owned && mSent < kFrameHeaderSize) {
      // An owned frame's header goes with the start of its body, in one
      // full record (made again the same for a write that is retried).
      const std::size_t header = kFrameHeaderSize - mSent;
      const std::size_t body = std::min(front.bytes.size(), sizeof first - header);
      std::memcpy(first, front.header + mSent, header);
      std::memcpy(first + header, front.bytes.data(), body);
      piece = first;
      size = header + body;
    } else {
      const std::size_t bodyOffset = front.owned ? mSent - kFrameHeaderSize : mSent;
      piece = front.bytes.data() + bodyOffset;
      size = front.bytes.size() - bodyOffset;
    }
    Result stop = Write_kDone;
    if (!Took(tls->Write(piece, size), &stop))
      return stop;
  }
  return Write_kDone;
}

SocketSendQueue::Result SocketSendQueue::WriteTo(int descriptor, TlsChannel* tls) {
  return tls != nullptr ? WriteTls(tls) : WritePlain(descriptor);
}

void SocketSendQueue::Clear() {
  for (std::size_t i = mFirst; i < mSegments.size(); ++i)
    Retire(&mSegments[i]);
  std::vector<Segment>().swap(mSegments);
  mFirst = 0;
  mSent = 0;
  mQueued = 0;
}

void SocketSendQueue::Swap(SocketSendQueue& other) {
  mSegments.swap(other.mSegments);
  std::swap(mFirst, other.mFirst);
  std::swap(mSent, other.mSent);
  std::swap(mQueued, other.mQueued);
}

}  // namespace sockets
}  // namespace orvtransport
