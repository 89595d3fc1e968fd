// Settling one call's future exactly once.
#include "detail/CallState.h"

#include <exception>
#include <limits>
#include <utility>

#include "orvmarshal/Call.h"
#include "orvmarshal/ErrorCodes.h"
#include "detail/RequestMessage.h"

namespace orvmarshal {
namespace detail {

namespace {
// Marks mDeadlineKey once the call is settled; 0 there means that no key has been stored yet.
constexpr DeadlineTimer::Key kSettledKey = std::numeric_limits<DeadlineTimer::Key>::max();
}  // namespace

CallState::CallState(std::string method, orvcore::JSONValue message,
                     std::chrono::milliseconds timeout)
    : mMethod(std::move(method)), mMessage(std::move(message)), mTimeout(timeout) {}

// Runs when the last owner lets go. If no callback settled the call, the recorded drop reason
// decides which error the future gets.
CallState::~CallState() {
  if (!Claim())
    return;
  try {
    switch (mDropReason.load()) {
      case DropReason_kTimeout:
        mPromise.set_exception(
            std::make_exception_ptr(TimeoutError(mTimeout, mMethod, RequestText(mMessage))));
        break;
      case DropReason_kNotSent:
        SetErrorUTF8(ErrorCode_kConnectionTerminated, "RPC connection terminated");
        break;
      default:
        mPromise.set_exception(
            std::make_exception_ptr(CancelledError(mMethod, RequestText(mMessage))));
        break;
    }
  } catch (...) {
    // Out of memory while reporting: the future then ends as a broken promise.
  }
}

// The exchange lets one caller win, so the promise is set once; a second set would throw.
bool CallState::Claim() {
  if (mSettled.exchange(true))
    return false;
  const DeadlineTimer::Key key = mDeadlineKey.exchange(kSettledKey);
  if (key != 0 && key != kSettledKey)
    DeadlineTimer::Instance().Cancel(key);
  return true;
}

// The timer is scheduled after sending, so the answer may come first. Whichever exchange is second
// cancels: with key 7 stored first, Claim swaps out 7 and cancels it; with Claim first, this finds
// kSettledKey and cancels 7 itself.
void CallState::SetDeadlineKey(DeadlineTimer::Key key) {
  if (mDeadlineKey.exchange(key) == kSettledKey)
    DeadlineTimer::Instance().Cancel(key);
}

void CallState::SetResult(const orvcore::JSONValue& result) {
  if (Claim())
    mPromise.set_value(result);
}

void CallState::SetError(std::int32_t code, const std::u16string& message) {
  if (Claim())
    SetErrorUTF8(code, ErrorMessageText(code, message));
}

// Does not claim; the caller must have won Claim before.
void CallState::SetErrorUTF8(std::int32_t code, const std::string& message) {
  mPromise.set_exception(
      std::make_exception_ptr(RPCError(code, message, mMethod, RequestText(mMessage))));
}

}  // namespace detail
}  // namespace orvmarshal
