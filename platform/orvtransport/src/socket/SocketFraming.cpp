#include "SocketFraming.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include <boost/make_shared.hpp>

#include "orvcore/BestFit.h"

namespace orvtransport {
namespace sockets {
namespace {

// The least allocation of a body that arrives in pieces. A body's capacity
// is at most kBodyGrowth times what has arrived with the bytes being taken
// (at least this), and its whole length (and padding) as soon as that is
// allowed, or would be with a sixteenth more (a step that stopped short of
// the whole length by less would move all but the body's last bytes once
// more): a body up to 1 MiB is made whole with its first read's bytes, a
// larger one grows 1 MiB, 16 MiB, ... So the address space a peer can make
// this side reserve stays bounded by what it sent (17 times), and a body is
// copied at most a few times, its first bytes only.
const std::size_t kFirstBodyCapacity = 64u << 10;
const std::size_t kBodyGrowth = 16;

// Bodies at least this large are kept for reuse when let go.
const std::size_t kKeptBodyLeast = 256u << 10;

typedef std::vector<unsigned char> Body;

// BodySpares — large bodies let go by their last holder, kept for the next
// large frames of any connection of the process (the allocator gives such
// blocks back to the system when they are freed, and each new one is
// faulted in again, page by page). At most kCount bodies, kTotal bytes in
// all; all freed by ReleaseKeptBodies once large frames have stopped. Thread-safe: a body's last holder may be any thread; mMutex guards
// mKept and is held only to move a body in or out (none is freed under it).
class BodySpares {
 public:
  static BodySpares& Instance() {
    static BodySpares* spares = new BodySpares;  // never destroyed: holders may outlive statics
    return *spares;
  }
  BodySpares() { mKept.reserve(kCount); }

  // A kept body of at least capacity bytes (the smallest such), or null.
  std::unique_ptr<Body> Take(std::size_t capacity) {
    std::lock_guard<std::mutex> lock(mMutex);  // guards mKept, mTotal
    const std::size_t best = orvcore::utility::SmallestThatHolds(
        mKept, capacity, [](const std::unique_ptr<Body>& kept) { return kept->capacity(); });
    if (best == mKept.size())
      return nullptr;
    std::unique_ptr<Body> body = std::move(mKept[best]);
    mKept.erase(mKept.begin() + static_cast<std::ptrdiff_t>(best));
    mTotal -= body->capacity();
    return body;
  }

  // Frees every kept body (after the lock).
  void Release() {
    std::vector<std::unique_ptr<Body> > dropped;
    dropped.reserve(kCount);  // mKept keeps its room for Give
    {
      std::lock_guard<std::mutex> lock(mMutex);  // guards mKept, mTotal
      for (std::unique_ptr<Body>& kept : mKept)
        dropped.push_back(std::move(kept));
      mKept.clear();
      mTotal = 0;
    }
  }

  // Keeps body when there is room, in place of a smaller one if need be;
  // what is not kept is freed after the lock.
  void Give(std::unique_ptr<Body> body) {
    std::unique_ptr<Body> dropped;
    {
      std::lock_guard<std::mutex> lock(mMutex);  // guards mKept, mTotal
      const std::size_t capacity = body->capacity();
      if (capacity <= kTotal) {
        if (mKept.size() < kCount && mTotal + capacity <= kTotal) {
          // Reserved when made, so this allocates nothing: Give runs in a
          // body's deleter, which must not raise.
          mTotal += capacity;
          mKept.push_back(std::move(body));
        } else {
          // The smallest kept one gives way to a larger one, room allowing.
          std::size_t smallest = 0;
          for (std::size_t i = 1; i < mKept.size(); ++i) {
            if (mKept[i]->capacity() < mKept[smallest]->capacity())
              smallest = i;
          }
          if (!mKept.empty() && mKept[smallest]->capacity() < capacity &&
              mTotal - mKept[smallest]->capacity() + capacity <= kTotal) {
            mTotal += capacity - mKept[smallest]->capacity();
            dropped = std::move(mKept[smallest]);
            mKept[smallest] = std::move(body);
          }
        }
      }
    }
    // body (when not kept) and dropped are freed here, outside the lock.
  }

 private:
  static const std::size_t kCount = 4;
  static const std::size_t kTotal = 64u << 20;
  std::mutex mMutex;
  std::vector<std::unique_ptr<Body> > mKept;  // under mMutex
  std::size_t mTotal = 0;                     // under mMutex: their capacities
};

// The deleter of a large body: back to the spares.
void KeepBody(Body* body) {
  BodySpares::Instance().Give(std::unique_ptr<Body>(body));
}

}  // namespace

void ReleaseKeptBodies() {
  BodySpares::Instance().Release();
}

namespace {

// A body for a frame of expected bytes: a large one is a kept body when one
// fits it whole (*whole set), else new; both go back to the spares when let
// go. reserve is the capacity a new one starts with.
BytesPtr NewBody(std::size_t expected, std::size_t reserve, bool* whole) {
  *whole = false;
  if (expected < kKeptBodyLeast) {
    BytesPtr body = boost::make_shared<Body>();
    body->reserve(reserve);
    return body;
  }
  std::unique_ptr<Body> body = BodySpares::Instance().Take(expected + kBodyPadding);
  if (body) {
    *whole = true;
  } else {
    body.reset(new Body);
    body->reserve(reserve);
  }
  BytesPtr held(body.get(), &KeepBody);
  body.release();
  return held;
}

// The capacity a body of expected bytes, filled bytes of which have
// arrived, grows to when `need` more are about to be written (`arrived`:
// they are here already, not room for a read).
std::size_t GrownCapacity(std::size_t expected, std::size_t filled, std::size_t need,
                          bool arrived) {
  const std::size_t whole = expected + kBodyPadding;
  if (filled + need == expected)
    return whole;
  const std::size_t allowed =
      std::max(kFirstBodyCapacity, kBodyGrowth * (arrived ? filled + need : filled));
  if (allowed + allowed / kBodyGrowth >= whole)
    return whole;
  return std::max(filled + need, allowed);
}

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
  // Only when the frames still arriving and those waiting for a handler
  // leave no room for the rest: otherwise the frames in handlers are given
  // back in time, and waiting is enough.
  if (mOverdraft.load() != owner) {
    if (mArriving.load() + mParked.load() + rest <= mLimit)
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
  try {
    mWaiters.push_back(wake);
  } catch (...) {
    mWaiting.fetch_sub(1);  // no waiter left behind that Give would look for
    throw;
  }
  return false;
}

bool ReceiveBudget::TryTakeForFrame(std::size_t size, const void* owner) {
  // Only owner itself takes or frees its overdraft, so this read is stable.
  if (mOverdraft.load() != owner && !TryTake(size))
    return false;
  if (mOverdraft.load() == owner)
    mHeld.fetch_add(size);
  mArriving.fetch_add(size);
  return true;
}

void ReceiveBudget::ReturnUnread(std::size_t size) {
  if (size == 0)
    return;
  mArriving.fetch_sub(size);
  Give(size);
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

void ReceiveBudget::Suspend(const void* owner) {
  ReleaseOverdraft(owner);
}

void ReceiveBudget::Park(std::size_t size) {
  // Raised before Give looks for waiters (as Give lowers mHeld first): a
  // waiter that looked at mParked before sees the wake.
  mParked.fetch_add(size);
  Give(0);  // a waiting frame may now take the overdraft
}

void ReceiveBudget::Unpark(std::size_t size) {
  mParked.fetch_sub(size);
}

void ReceiveBudget::Give(std::size_t size) noexcept {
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
  // Every waiter is woken, whatever one of them raises (a wake only queues
  // its session's run): Give is how frames are given back, also on the way
  // out of a failed run, and must not fail itself.
  for (const auto& wake : waiters) {
    try {
      wake();
    } catch (...) {
    }
  }
}

// ---- FrameDecoder ----

FrameDecoder::FrameDecoder(std::size_t maxFrameSize, ReceiveBudget* budget)
    : mMaxFrameSize(maxFrameSize), mBudget(budget) {}

FrameDecoder::~FrameDecoder() {
  Reset();
}

void FrameDecoder::Reset() {
  if (mInBody && mCounted)
    mBudget->Abandon(mFilled, this);
  mBody.reset();
  mInBody = false;
  mFilled = 0;
  mHeaderFill = 0;
}

void FrameDecoder::Release(std::size_t frameSize) {
  if (frameSize > kSmallFrameSize)
    mBudget->Give(frameSize);
}

void FrameDecoder::Park(std::size_t frameSize) {
  if (frameSize > kSmallFrameSize)
    mBudget->Park(frameSize);
}

void FrameDecoder::Unpark(std::size_t frameSize) {
  if (frameSize > kSmallFrameSize)
    mBudget->Unpark(frameSize);
}

void FrameDecoder::AwaitHandler() {
  if (mInBody && mCounted)
    mBudget->Suspend(this);
}

std::size_t FrameDecoder::FrameRest() const {
  if (mInBody)
    return mExpected - mFilled;
  return mHeaderFill > 0 ? kFrameHeaderSize - mHeaderFill : 0;
}

void FrameDecoder::MakeRoom(std::size_t need, bool arrived) {
  if (!mBody) {
    bool whole = false;
    mBody = NewBody(mExpected, GrownCapacity(mExpected, 0, need, arrived), &whole);
    if (whole && mBody->size() > mExpected)
      mBody->resize(mExpected);  // a kept body: cut, not filled again
  }
  const std::size_t wanted = mFilled + need;
  if (wanted > mBody->capacity()) {
    // Only the bytes that have arrived are moved.
    mBody->resize(mFilled);
    mBody->reserve(GrownCapacity(mExpected, mFilled, need, arrived));
  }
  if (mBody->size() < wanted)
    mBody->resize(wanted);
}

void FrameDecoder::Filled(std::size_t count, std::vector<BytesPtr>* frames) {
  mFilled += count;
  if (mFilled != mExpected)
    return;
  mBody->resize(mExpected);
  frames->push_back(std::move(mBody));
  mBody.reset();
  mInBody = false;
  mFilled = 0;
  ++mFramesDone;
  if (mCounted)
    mBudget->FrameDone(mExpected, this);
}

void FrameDecoder::Append(const unsigned char* next, std::size_t take) {
  MakeRoom(take, true);
  std::memcpy(mBody->data() + mFilled, next, take);
}

unsigned char* FrameDecoder::BodyRoom(std::size_t* room) {
  if (!mInBody || mExpected - mFilled < kDirectReadLeast)
    return nullptr;
  // No more than has arrived so far (and fits in the body as it may grow
  // now): the pages made ready for a read that a peer never fills stay
  // within what it sent. A kept body the length of the frame has its pages
  // already, and makes none ready: its reads take what the socket holds.
  const std::size_t rest = mExpected - mFilled;
  MakeRoom(kDirectReadLeast, false);
  std::size_t want = std::min(rest, kDirectReadMost);
  if (mBody->size() < mExpected)
    want = std::min(want, std::max(kDirectReadLeast, mFilled));
  want = std::min(want, mBody->capacity() - mFilled);
  if (mCounted && !mBudget->TryTakeForFrame(want, this))
    return nullptr;
  if (mBody->size() < mFilled + want)
    mBody->resize(mFilled + want);
  *room = want;
  return mBody->data() + mFilled;
}

void FrameDecoder::BodyFilled(std::size_t count, std::size_t room, std::vector<BytesPtr>* frames) {
  if (mCounted)
    mBudget->ReturnUnread(room - count);
  mBytesTaken += count;
  Filled(count, frames);
}

FrameDecoder::Status FrameDecoder::Feed(const unsigned char* data, std::size_t size,
                                        std::vector<BytesPtr>* frames, std::size_t* used,
                                        const boost::function<void()>& wake, bool served) {
  const unsigned char* next = data;
  const unsigned char* const end = data + size;
  for (;;) {
    if (mInBody) {
      const std::size_t rest = mExpected - mFilled;
      const std::size_t take = std::min(static_cast<std::size_t>(end - next), rest);
      if (take == 0 && rest != 0)
        break;
      if (take != 0 && mCounted && (!served || !mBudget->TakeForFrame(take, rest, this, wake))) {
        *used = static_cast<std::size_t>(next - data);
        mBytesTaken += *used;
        if (served)
          return Status_kWait;
        AwaitHandler();
        return Status_kUnserved;
      }
      if (mCounted && take != 0) {
        try {
          Append(next, take);
        } catch (...) {
          mBudget->ReturnUnread(take);  // taken for bytes that found no room
          throw;
        }
      } else {
        Append(next, take);
      }
      next += take;
      Filled(take, frames);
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
