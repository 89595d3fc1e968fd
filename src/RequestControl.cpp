// The server side's state of one request: cancel and its callbacks, the
// deadline, and the request a thread's handler serves.
#include "detail/RequestControl.h"

#include <exception>
#include <string>
#include <utility>

#include "detail/TraceText.h"

namespace orvmarshal {
namespace detail {

namespace {

TraceState gCancelCallbackTrace("orvmarshal", 5);

// The request the thread's handler serves: its control, or (an "id"
// request whose control is not made yet) its source.
thread_local RequestControlPtr tCurrentRequest;
thread_local ControlSource* tCurrentSource = nullptr;

void RunCancelCallback(const std::function<void()>& callback) {
  try {
    callback();
  } catch (const std::exception& error) {
    TraceLazily(gCancelCallbackTrace,
                [&] { return std::string("OnCancel: a callback raised: ") + error.what(); });
  } catch (...) {
    TraceLazily(gCancelCallbackTrace,
                [] { return std::string("OnCancel: a callback raised an unknown exception"); });
  }
}

}  // namespace

bool RequestControl::Cancel() {
  std::vector<std::function<void()> > callbacks;
  {
    std::lock_guard<std::mutex> lock(mMutex);  // guards mCallbacks, mCancelled's change
    if (mCancelled.load(std::memory_order_relaxed))
      return false;
    mCancelled.store(true, std::memory_order_release);
    callbacks.swap(mCallbacks);
  }
  for (const auto& callback : callbacks)
    RunCancelCallback(callback);
  return true;
}

void RequestControl::OnCancel(std::function<void()> callback) {
  if (!callback)
    return;
  {
    std::lock_guard<std::mutex> lock(mMutex);  // guards mCallbacks, mCancelled's change
    if (!mCancelled.load(std::memory_order_relaxed)) {
      // A finished request is never cancelled, so its callback is not kept
      // (Finish sets the flag before it empties the list under this lock);
      // the parameter is destroyed after the lock is let go.
      if (!mFinished.load(std::memory_order_seq_cst))
        mCallbacks.push_back(std::move(callback));
      return;
    }
  }
  RunCancelCallback(callback);  // cancelled already
}

RequestControlPtr CurrentRequest() {
  if (tCurrentSource != nullptr)
    return tCurrentSource->Control();
  return tCurrentRequest;
}

RequestScope::RequestScope(RequestControlPtr control)
    : mOuter(std::move(tCurrentRequest)), mOuterSource(tCurrentSource) {
  tCurrentRequest = std::move(control);
  tCurrentSource = nullptr;
}

RequestScope::RequestScope(ControlSource* source)
    : mOuter(std::move(tCurrentRequest)), mOuterSource(tCurrentSource) {
  tCurrentRequest.reset();
  tCurrentSource = source;
}

RequestScope::~RequestScope() {
  tCurrentRequest = std::move(mOuter);
  tCurrentSource = mOuterSource;
}

}  // namespace detail
}  // namespace orvmarshal
