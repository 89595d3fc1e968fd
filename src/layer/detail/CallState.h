// CallState — the outcome of one "id" request sent by Call or CallAsync.
//
// Shared (shared_ptr) by the waiting caller and the request's two callbacks,
// which hold it through CallbackRef. It is settled once: by the result or
// error callback, whichever runs first, or, when the last CallbackRef goes
// without either having run (the request was cancelled, or a dead client
// discarded it), with the drop reason set beforehand (cancelled by default).
// Settling may happen on any thread; the first settle wins, later ones do
// nothing. Call waits on the state itself: it yields for a short while when
// its thread's recent answers came that fast, else it sleeps at once on a
// condition variable that the settler's thread notifies directly, and only
// when the caller sleeps;
// CallAsync's state carries a std::promise instead and cancels its deadline
// task once settled.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/weak_ptr.hpp>

#include "orvcore/JSON.h"
#include "orvmarshal/RPCClient.h"
#include "layer/detail/DeadlineTimer.h"

namespace orvmarshal {
namespace detail {

class CallState {
 public:
  enum DropReason : int {
    DropReason_kCancelled = 0,
    DropReason_kTimeout = 1,
    DropReason_kNotSent = 2,  // settled as -10001
  };
  enum Delivery { Delivery_kWait, Delivery_kFuture };

  CallState(std::string method, orvcore::JSONValue message, std::chrono::milliseconds timeout,
            Delivery delivery);
  CallState(const CallState&) = delete;
  CallState& operator=(const CallState&) = delete;

  // The callbacks.
  void SetResult(const orvcore::JSONValue& result);
  void SetError(std::int32_t code, const std::u16string& message);
  // The last CallbackRef went.
  void Dropped();

  // Before the caller removes the request without its callbacks.
  void SetDropReason(DropReason reason) { mDropReason.store(reason); }

  // Delivery_kWait: true once settled, waiting until deadline at most.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline);
  // Delivery_kWait, once settled, once: the result, or the error raised.
  orvcore::JSONValue Take();

  // Delivery_kFuture.
  std::future<orvcore::JSONValue> GetFuture() { return mPromise->get_future(); }
  // The deadline task to cancel once settled; cancels it at once when the
  // state was settled already.
  void SetDeadlineKey(DeadlineTimer::Key key);

 private:
  friend class CallbackRef;

  // True for the one caller that may settle.
  bool Claim();
  void Finish(const orvcore::JSONValue& result, std::exception_ptr error);
  std::exception_ptr ErrorOf(std::int32_t code, const std::string& message) const;

  const std::string mMethod;
  const orvcore::JSONValue mMessage;  // read only, for the error's request text
  const std::chrono::milliseconds mTimeout;
  std::atomic<int> mCallbackRefs{0};
  std::atomic<bool> mSettled{false};  // set once by Claim, never cleared
  std::atomic<int> mDropReason{DropReason_kCancelled};

  // Delivery_kWait. mResult and mError: written once by the settler before
  // mDone is set, read by the caller after it sees mDone.
  std::atomic<bool> mDone{false};
  std::atomic<bool> mSleeping{false};  // the caller waits on mWake
  std::mutex mMutex;                   // pairs the caller's wait with the settler's wake
  std::condition_variable mWake;
  orvcore::JSONValue mResult;
  std::exception_ptr mError;

  // Delivery_kFuture. mDeadlineKey: 0 until SetDeadlineKey, kSettledKey once settled.
  std::optional<std::promise<orvcore::JSONValue> > mPromise;
  std::atomic<DeadlineTimer::Key> mDeadlineKey{0};
};

// The timeout of a request made by a handler: at most what the request it
// serves on this thread has left (0: nothing left).
std::chrono::milliseconds WithinServedRequest(std::chrono::milliseconds timeout);
// A cancel of the request served on this thread (if any) runs cancel.
void CancelWithServedRequest(std::function<void()> cancel);

// CallbackRef — what a request's callback holds of its CallState. Copies
// count; when the last one goes, the state learns the callbacks were dropped.
class CallbackRef {
 public:
  explicit CallbackRef(std::shared_ptr<CallState> state) : mState(std::move(state)) {
    ++mState->mCallbackRefs;
  }
  CallbackRef(const CallbackRef& other) : mState(other.mState) { ++mState->mCallbackRefs; }
  CallbackRef(CallbackRef&& other) noexcept = default;
  CallbackRef& operator=(const CallbackRef&) = delete;
  ~CallbackRef() {
    if (mState && --mState->mCallbackRefs == 0)
      mState->Dropped();
  }
  CallState* operator->() const { return mState.get(); }

 private:
  std::shared_ptr<CallState> mState;  // empty once moved from
};

}  // namespace detail
}  // namespace orvmarshal
