// CallState — the answer of one "id" request sent by Call or CallAsync.
//
// Owned by the request's two callbacks only (the caller keeps the future and
// at most a weak pointer), so it lives exactly as long as the client may
// still call them. It is settled once: by the result or error callback,
// whichever runs first, or, when the callbacks are dropped without being
// called (the request was cancelled, or a dead client discarded it), by its
// destructor with the drop reason set beforehand (cancelled by default).
// Settling may happen on any thread; the first settle wins, later ones do
// nothing. When settled it cancels its deadline task, if any.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <string>

#include "orvcore/JSON.h"
#include "detail/DeadlineTimer.h"

namespace orvmarshal {
namespace detail {

class CallState {
 public:
  enum DropReason : int {
    DropReason_kCancelled = 0,
    DropReason_kTimeout = 1,
    DropReason_kNotSent = 2,  // settled as -10001
  };

  CallState(std::string method, orvcore::JSONValue message, std::chrono::milliseconds timeout);
  ~CallState();
  CallState(const CallState&) = delete;
  CallState& operator=(const CallState&) = delete;

  std::future<orvcore::JSONValue> GetFuture() { return mPromise.get_future(); }

  void SetResult(const orvcore::JSONValue& result);
  void SetError(std::int32_t code, const std::u16string& message);
  // Before the caller removes the request without its callbacks.
  void SetDropReason(DropReason reason) { mDropReason.store(reason); }
  // The deadline task to cancel once settled; cancels it at once when the
  // state was settled already.
  void SetDeadlineKey(DeadlineTimer::Key key);

 private:
  // True for the one caller that may settle.
  bool Claim();
  void SetErrorUTF8(std::int32_t code, const std::string& message);

  std::promise<orvcore::JSONValue> mPromise;  // set once, by whoever wins Claim
  std::atomic<bool> mSettled{false};          // set once by Claim, never cleared
  std::atomic<int> mDropReason{DropReason_kCancelled};
  // 0 until SetDeadlineKey; kSettledKey once settled.
  std::atomic<DeadlineTimer::Key> mDeadlineKey{0};
  const std::string mMethod;
  const orvcore::JSONValue mMessage;  // read only, for the error's request text
  const std::chrono::milliseconds mTimeout;
};

}  // namespace detail
}  // namespace orvmarshal
