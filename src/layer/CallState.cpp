// Settling one call's outcome exactly once, and waiting for it.
#include "layer/detail/CallState.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <thread>
#include <utility>

#include "orvmarshal/Call.h"
#include "orvmarshal/ErrorCodes.h"
#include "layer/detail/RequestMessage.h"

namespace orvmarshal {
namespace detail {

namespace {
constexpr DeadlineTimer::Key kSettledKey = std::numeric_limits<DeadlineTimer::Key>::max();

// Waiting: a thread that sleeps is woken by the thread that settles, which
// costs both some CPU (two switches and a futex call on each side) and the
// wake-up's latency. Yielding instead pays off only when the answer comes
// within a few such costs; when answers come later, yielding until then is
// all spent for nothing. So a caller yields for at most kYieldLimit, and only
// while its recent answers came that quickly; otherwise it sleeps at once.
constexpr std::chrono::microseconds kYieldLimit{50};
// How long the waits of this thread took of late (an average that gives the
// last wait 1/4), in microseconds; starts as fast.
thread_local std::int64_t tRecentWaitUs = 0;

void NoteWait(std::chrono::steady_clock::duration waited) {
  const std::int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(waited).count();
  tRecentWaitUs += (us - tRecentWaitUs) / 4;
}
}  // namespace

CallState::CallState(std::string method, orvcore::JSONValue message,
                     std::chrono::milliseconds timeout, Delivery delivery)
    : mMethod(std::move(method)), mMessage(std::move(message)), mTimeout(timeout) {
  if (delivery == Delivery_kFuture)
    mPromise.emplace();
}

bool CallState::Claim() {
  if (mSettled.exchange(true))
    return false;
  if (mPromise) {
    const DeadlineTimer::Key key = mDeadlineKey.exchange(kSettledKey);
    if (key != 0 && key != kSettledKey)
      DeadlineTimer::Instance().Cancel(key);
  }
  return true;
}

void CallState::SetDeadlineKey(DeadlineTimer::Key key) {
  if (mDeadlineKey.exchange(key) == kSettledKey)
    DeadlineTimer::Instance().Cancel(key);
}

void CallState::SetResult(const orvcore::JSONValue& result) {
  if (Claim())
    Finish(result, nullptr);
}

void CallState::SetError(std::int32_t code, const std::u16string& message) {
  if (Claim())
    Finish(orvcore::JSONValue(), ErrorOf(code, ErrorMessageText(code, message)));
}

void CallState::Dropped() {
  if (!Claim())
    return;
  try {
    switch (mDropReason.load()) {
      case DropReason_kTimeout:
        Finish(orvcore::JSONValue(), std::make_exception_ptr(
                                         TimeoutError(mTimeout, mMethod, RequestText(mMessage))));
        break;
      case DropReason_kNotSent:
        Finish(orvcore::JSONValue(),
               ErrorOf(ErrorCode_kConnectionTerminated, "RPC connection terminated"));
        break;
      default:
        Finish(orvcore::JSONValue(),
               std::make_exception_ptr(CancelledError(mMethod, RequestText(mMessage))));
        break;
    }
  } catch (...) {
    // Out of memory while reporting; a future then ends as a broken promise.
  }
}

std::exception_ptr CallState::ErrorOf(std::int32_t code, const std::string& message) const {
  // The server saw the deadline pass before it started the request.
  if (code == ErrorCode_kDeadlineExceeded)
    return std::make_exception_ptr(TimeoutError(mTimeout, mMethod, RequestText(mMessage)));
  return std::make_exception_ptr(RPCError(code, message, mMethod, RequestText(mMessage)));
}

void CallState::Finish(const orvcore::JSONValue& result, std::exception_ptr error) {
  if (mPromise) {
    if (error)
      mPromise->set_exception(std::move(error));
    else
      mPromise->set_value(result);
    return;
  }
  mResult = result;
  mError = std::move(error);
  mDone.store(true);
  if (mSleeping.load()) {
    // Taken and let go before the wake: the caller is then either asleep in
    // its wait or yet to look at mDone. Woken outside the lock, it finds the
    // mutex free instead of sleeping again until the settler lets it go.
    { std::lock_guard<std::mutex> lock(mMutex); }  // pairs the wake with the caller's wait
    mWake.notify_one();
  }
}

bool CallState::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  const auto start = std::chrono::steady_clock::now();
  if (tRecentWaitUs < kYieldLimit.count()) {
    const auto yieldUntil = std::min(deadline, start + kYieldLimit);
    while (!mDone.load()) {
      if (std::chrono::steady_clock::now() >= yieldUntil)
        break;
      std::this_thread::yield();
    }
    if (mDone.load()) {
      NoteWait(std::chrono::steady_clock::now() - start);
      return true;
    }
  }
  bool done;
  {
    std::unique_lock<std::mutex> lock(mMutex);  // pairs the wait with Finish's wake
    mSleeping.store(true);
    done = mWake.wait_until(lock, deadline, [&] { return mDone.load(); });
    mSleeping.store(false);
  }
  NoteWait(std::chrono::steady_clock::now() - start);
  return done;
}

orvcore::JSONValue CallState::Take() {
  // Moved out: the state may be released on the settler's thread while the
  // caller still handles the error, so the caller alone holds it.
  if (mError) {
    std::exception_ptr error = std::move(mError);
    mError = nullptr;
    std::rethrow_exception(error);
  }
  return std::move(mResult);
}

}  // namespace detail
}  // namespace orvmarshal
