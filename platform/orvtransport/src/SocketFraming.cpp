/*
 * Turns messages into length-prefixed frames and a received byte stream back into messages.
 * WriteFrameNow offers a frame to the socket at once, while AppendFrame lays out the same bytes in
 * a buffer. The decoder keeps a partial header or body between Feed calls, so chunks must arrive
 * in stream order.
 */
#include "SocketFraming.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstring>

#include <boost/make_shared.hpp>

namespace orvtransport {
namespace sockets {
namespace {

// Least significant byte first: 258 becomes 2, 1, 0, 0.
void WriteHeader(std::uint32_t length, unsigned char* header) {
  for (std::size_t i = 0; i < kFrameHeaderSize; ++i)
    header[i] = static_cast<unsigned char>(length >> (8 * i));
}

std::uint32_t ReadLength(const unsigned char* header) {
  return static_cast<std::uint32_t>(header[0]) | static_cast<std::uint32_t>(header[1]) << 8 |
         static_cast<std::uint32_t>(header[2]) << 16 | static_cast<std::uint32_t>(header[3]) << 24;
}

}  // namespace

void AppendFrame(const void* data, std::uint32_t length, std::vector<unsigned char>* out) {
  unsigned char header[kFrameHeaderSize];
  WriteHeader(length, header);
  out->insert(out->end(), header, header + kFrameHeaderSize);
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  out->insert(out->end(), bytes, bytes + length);
}

// The result counts header bytes too and may fall short: 6 for a 10-byte message leaves 8 body
// bytes to send. Errors and a full socket both give 0.
std::size_t WriteFrameNow(int descriptor, const void* data, std::uint32_t length) {
  unsigned char header[kFrameHeaderSize];
  WriteHeader(length, header);
  iovec parts[2] = {{header, kFrameHeaderSize}, {const_cast<void*>(data), length}};
  msghdr message{};
  message.msg_iov = parts;
  // An empty message sends the header alone, so data is not read.
  message.msg_iovlen = length == 0 ? 1 : 2;
  const ssize_t written = ::sendmsg(descriptor, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
  return written > 0 ? static_cast<std::size_t>(written) : 0;
}

bool FrameDecoder::Feed(const unsigned char* data, std::size_t size,
                        std::vector<BytesPtr>* frames) {
  while (size > 0) {
    if (mBody) {
      const std::size_t take = std::min(size, BodyMissing());
      std::memcpy(BodyTail(), data, take);
      data += take;
      size -= take;
      BodyFilled(take, frames);
      continue;
    }
    std::uint32_t length = 0;
    if (mHeaderFill == 0 && size >= kFrameHeaderSize) {
      length = ReadLength(data);
      data += kFrameHeaderSize;
      size -= kFrameHeaderSize;
    } else {
      // A header split across chunks collects in mHeader; after 3 bytes, the next call takes just
      // 1.
      const std::size_t take = std::min(size, kFrameHeaderSize - mHeaderFill);
      std::memcpy(mHeader + mHeaderFill, data, take);
      mHeaderFill += take;
      data += take;
      size -= take;
      if (mHeaderFill < kFrameHeaderSize)
        return true;
      mHeaderFill = 0;
      length = ReadLength(mHeader);
    }
    // Checked before allocating, so a peer's length cannot demand more than the limit.
    if (length > mMaxFrameSize)
      return false;
    // Length 0 also ends here, so mBody is never created empty.
    if (size >= length) {
      frames->push_back(boost::make_shared<std::vector<unsigned char> >(data, data + length));
      data += length;
      size -= length;
    } else {
      mBody = boost::make_shared<std::vector<unsigned char> >(length);
      mBodyFilled = 0;
    }
  }
  return true;
}

void FrameDecoder::BodyFilled(std::size_t size, std::vector<BytesPtr>* frames) {
  mBodyFilled += size;
  if (mBodyFilled == mBody->size()) {
    frames->push_back(std::move(mBody));
    // A null mBody makes Feed expect a header next.
    mBody.reset();
    mBodyFilled = 0;
  }
}

}  // namespace sockets
}  // namespace orvtransport
