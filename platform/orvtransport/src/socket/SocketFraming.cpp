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
// times at a step, capped at the frame's length, so a body ends exactly as
// large as needed after few copies.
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

void WriteFrameHeader(std::uint32_t length, unsigned char* header) {
  WriteHeader(length, header);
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

bool ReceiveBudget::TryOverdraft(std::size_t rest, const void* owner) {
  // Only when the frames still arriving could not all finish within the
  // limit: otherwise complete frames are given back in time, and waiting is
  // enough.
  if (mOverdraft.load() != owner) {
    if (mArriving.load() + rest <= mLimit)
      return false;
    const void* none = nullptr;
    if (!mOverdraft.compare_exchange_strong(none, owner))
      return false;
  }
  return true;
}

bool ReceiveBudget::TakeForFrame(std::size_t size, std::size_t rest, const void* owner,
                                 const boost::function<void()>& wake) {
  // Only owner itself takes or frees its overdraft, so this read is stable.
  if (mOverdraft.load() == owner) {
    mHeld.fetch_add(size);
    mArriving.fetch_add(size);
    return true;
  }
  if (TryTake(size)) {
    mArriving.fetch_add(size);
    return true;
  }
  std::lock_guard<std::mutex> lock(mMutex);  // guards mWaiters
  // Counted as waiting before trying again, so a Give or a freed overdraft
  // that races with the attempt either makes room first or sees the waiter.
  mWaiting.fetch_add(1);
  if (TryTake(size)) {
    mWaiting.fetch_sub(1);
    mArriving.fetch_add(size);
    return true;
  }
  if (TryOverdraft(rest, owner)) {
    mWaiting.fetch_sub(1);
    mHeld.fetch_add(size);
    mArriving.fetch_add(size);
    return true;
  }
  mWaiters.push_back(wake);
  return false;
}

void ReceiveBudget::ReleaseOverdraft(const void* owner) {
  const void* mine = owner;
  if (mOverdraft.compare_exchange_strong(mine, nullptr))
    Give(0);  // a frame that waited may take it now
}

void ReceiveBudget::FrameDone(std::size_t length, const void* owner) {
  mArriving.fetch_sub(length);
  ReleaseOverdraft(owner);
}

void ReceiveBudget::Abandon(std::size_t held, const void* owner) {
  mArriving.fetch_sub(held);
  ReleaseOverdraft(owner);
  Give(held);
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
  if (mInBody && mCounted)
    mBudget->Abandon(mBody ? mBody->size() : 0, this);
  mBody.reset();
  mInBody = false;
  mHeaderFill = 0;
}

void FrameDecoder::Release(std::size_t frameSize) {
  if (frameSize > kSmallFrameSize)
    mBudget->Give(frameSize);
}

std::size_t FrameDecoder::FrameRest() const {
  if (mInBody)
    return mExpected - (mBody ? mBody->size() : 0);
  return mHeaderFill > 0 ? kFrameHeaderSize - mHeaderFill : 0;
}

void FrameDecoder::Append(const unsigned char* next, std::size_t take) {
  if (!mBody) {
    mBody = boost::make_shared<std::vector<unsigned char> >();
    mBody->reserve(std::min(mExpected, std::max(kFirstBodyCapacity, take)));
  }
  const std::size_t wanted = mBody->size() + take;
  if (wanted > mBody->capacity())
    mBody->reserve(std::min(mExpected, std::max(wanted, kBodyGrowth * mBody->capacity())));
  mBody->insert(mBody->end(), next, next + take);
}

FrameDecoder::Status FrameDecoder::Feed(const unsigned char* data, std::size_t size,
                                        std::vector<BytesPtr>* frames, std::size_t* used,
                                        const boost::function<void()>& wake) {
  const unsigned char* next = data;
  const unsigned char* const end = data + size;
  for (;;) {
    if (mInBody) {
      const std::size_t have = mBody ? mBody->size() : 0;
      const std::size_t rest = mExpected - have;
      const std::size_t take = std::min(static_cast<std::size_t>(end - next), rest);
      if (take == 0 && rest != 0)
        break;
      if (take != 0 && mCounted && !mBudget->TakeForFrame(take, rest, this, wake)) {
        *used = static_cast<std::size_t>(next - data);
        mBytesTaken += *used;
        return Status_kWait;
      }
      if (have == 0 && take == rest) {
        // The whole body is here: one allocation of the exact size.
        frames->push_back(boost::make_shared<std::vector<unsigned char> >(next, next + take));
      } else {
        Append(next, take);
        if (take == rest)
          frames->push_back(std::move(mBody));
      }
      next += take;
      if (take == rest) {
        mBody.reset();
        mInBody = false;
        ++mFramesDone;
        if (mCounted)
          mBudget->FrameDone(mExpected, this);
      }
      continue;
    }
    if (next == end)
      break;
    std::uint32_t length = 0;
    if (mHeaderFill == 0 && static_cast<std::size_t>(end - next) >= kFrameHeaderSize) {
      length = ReadLength(next);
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
      length = ReadLength(mHeader);
    }
    if (length > mMaxFrameSize) {
      *used = static_cast<std::size_t>(next - data);
      mBytesTaken += *used;
      return Status_kTooLarge;
    }
    // Nothing is taken for the length alone: the body takes its bytes as
    // they arrive.
    mInBody = true;
    mExpected = length;
    mCounted = length > kSmallFrameSize;
  }
  *used = size;
  mBytesTaken += size;
  return Status_kOk;
}

}  // namespace sockets
}  // namespace orvtransport
