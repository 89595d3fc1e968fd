#include "SocketFraming.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstring>

#include <boost/make_shared.hpp>

namespace orvtransport {
namespace sockets {
namespace {

// The first allocation of a body that arrives in pieces; it then grows four
// times at a step, capped at the frame's length, until this much of it has
// arrived: then the whole length is reserved, so a body ends exactly as
// large as needed after at most a copy or two of its first bytes.
const std::size_t kFirstBodyCapacity = 64u << 10;
const std::size_t kBodyGrowth = 4;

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

void AppendFrameRest(const void* data, std::uint32_t length, std::size_t written,
                     std::vector<unsigned char>* out) {
  unsigned char header[kFrameHeaderSize];
  WriteHeader(length, header);
  if (written < kFrameHeaderSize)
    out->insert(out->end(), header + written, header + kFrameHeaderSize);
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  const std::size_t skip = written > kFrameHeaderSize ? written - kFrameHeaderSize : 0;
  out->insert(out->end(), bytes + skip, bytes + length);
}

long WriteFrameNow(int descriptor, const void* data, std::uint32_t length) {
  unsigned char header[kFrameHeaderSize];
  WriteHeader(length, header);
  iovec parts[2] = {{header, kFrameHeaderSize}, {const_cast<void*>(data), length}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = length == 0 ? 1 : 2;
  for (;;) {
    const ssize_t written = ::sendmsg(descriptor, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (written >= 0)
      return static_cast<long>(written);
    if (errno == EINTR)
      continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
}

// ---- ReceiveBudget ----

bool ReceiveBudget::TryTake(std::size_t size) {
  std::size_t held = mHeld.load();
  do {
    if (held != 0 && (size > mLimit || held > mLimit - size))
      return false;
  } while (!mHeld.compare_exchange_weak(held, held + size));
  return true;
}

bool ReceiveBudget::TakeOrWait(std::size_t size, const boost::function<void()>& wake) {
  std::lock_guard<std::mutex> lock(mMutex);  // guards mWaiters
  // Counted as waiting before trying, so a Give that races with the attempt
  // either frees the room first or sees the waiter.
  mWaiting.fetch_add(1);
  if (TryTake(size)) {
    mWaiting.fetch_sub(1);
    return true;
  }
  mWaiters.push_back(wake);
  return false;
}

void ReceiveBudget::Give(std::size_t size) {
  if (size != 0)
    mHeld.fetch_sub(size);
  if (mWaiting.load() == 0)
    return;
  std::vector<boost::function<void()> > waiters;
  {
    std::lock_guard<std::mutex> lock(mMutex);  // guards mWaiters
    waiters.swap(mWaiters);
    mWaiting.fetch_sub(waiters.size());
  }
  for (const auto& wake : waiters)
    wake();
}

// ---- FrameDecoder ----

FrameDecoder::FrameDecoder(std::size_t maxFrameSize, ReceiveBudget* budget)
    : mMaxFrameSize(maxFrameSize), mBudget(budget) {}

FrameDecoder::~FrameDecoder() {
  Reset();
}

void FrameDecoder::Reset() {
  if (mBody)
    mBudget->Give(mExpected);
  mBody.reset();
  mHeaderFill = 0;
  mLengthKnown = false;
}

void FrameDecoder::Release(std::size_t bytes) {
  mBudget->Give(bytes);
}

void FrameDecoder::Grow(std::size_t needed, std::size_t room) {
  const std::size_t wanted = mFilled + needed;
  if (wanted > mBody->capacity()) {
    // Once its first 64 KiB have arrived the body is known to be large: its
    // whole length is reserved at once (address space; pages are taken as
    // they are written), so it is not copied again.
    mBody->reserve(mFilled >= kFirstBodyCapacity
                       ? mExpected
                       : std::min(mExpected, std::max(wanted, kBodyGrowth * mBody->capacity())));
  }
  if (mBody->size() < mFilled + room)
    mBody->resize(mFilled + room);
}

void FrameDecoder::Filled(std::size_t count, std::vector<BytesPtr>* frames) {
  mFilled += count;
  if (mFilled == mExpected) {
    frames->push_back(std::move(mBody));
    mBody.reset();
  }
}

unsigned char* FrameDecoder::BodyRoom(std::size_t least, std::size_t* room) {
  if (!mBody || mExpected - mFilled < least)
    return nullptr;
  // Room up to the end of the body, but no more than has arrived so far
  // (and at least `least`): what a peer makes this side fill and hold grows
  // with what it sent.
  *room = std::min(mExpected - mFilled, std::max(least, mFilled));
  Grow(*room, *room);
  return mBody->data() + mFilled;
}

void FrameDecoder::BodyFilled(std::size_t count, std::vector<BytesPtr>* frames) {
  Filled(count, frames);
}

FrameDecoder::Status FrameDecoder::Feed(const unsigned char* data, std::size_t size,
                                        std::vector<BytesPtr>* frames, std::size_t* used,
                                        const boost::function<void()>& wake) {
  const unsigned char* next = data;
  const unsigned char* const end = data + size;
  for (;;) {
    if (mBody) {
      const std::size_t take = std::min(static_cast<std::size_t>(end - next), mExpected - mFilled);
      if (take == 0)
        break;
      Grow(take, take);
      std::memcpy(mBody->data() + mFilled, next, take);
      next += take;
      Filled(take, frames);
      continue;
    }
    if (!mLengthKnown) {
      if (next == end)
        break;
      if (mHeaderFill == 0 && static_cast<std::size_t>(end - next) >= kFrameHeaderSize) {
        mLength = ReadLength(next);
        next += kFrameHeaderSize;
      } else {
        const std::size_t take =
            std::min(static_cast<std::size_t>(end - next), kFrameHeaderSize - mHeaderFill);
        std::memcpy(mHeader + mHeaderFill, next, take);
        mHeaderFill += take;
        next += take;
        if (mHeaderFill < kFrameHeaderSize)
          break;
        mHeaderFill = 0;
        mLength = ReadLength(mHeader);
      }
      if (mLength > mMaxFrameSize) {
        *used = static_cast<std::size_t>(next - data);
        return Status_kTooLarge;
      }
      mLengthKnown = true;
    }
    if (!mBudget->TryTake(mLength) && !mBudget->TakeOrWait(mLength, wake)) {
      *used = static_cast<std::size_t>(next - data);
      return Status_kWait;
    }
    mLengthKnown = false;
    if (static_cast<std::size_t>(end - next) >= mLength) {
      frames->push_back(boost::make_shared<std::vector<unsigned char> >(next, next + mLength));
      next += mLength;
    } else {
      mBody = boost::make_shared<std::vector<unsigned char> >();
      mBody->reserve(std::min(mLength, std::max(kFirstBodyCapacity,
                                                static_cast<std::size_t>(end - next))));
      mExpected = mLength;
      mFilled = 0;
    }
  }
  *used = size;
  return Status_kOk;
}

}  // namespace sockets
}  // namespace orvtransport
