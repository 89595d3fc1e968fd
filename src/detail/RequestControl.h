// RequestControl — what the server side knows of one request while it is
// served: whether its client cancelled it, what to call when that happens,
// and the deadline its client sent.
//
// Shared (shared_ptr) by the session's PeerLink, which finds it by the
// request's ID when a cancel comes, and by the request's reply objects
// (Responder copies, StreamWriter copies). Any thread may ask or cancel.
// Callbacks run once, on the thread that cancels (a transport thread for a
// cancel from the wire or a closed session), with no lock held; a callback
// added after the cancel runs at once on the thread that adds it. A callback
// that throws is traced and passed over.
//
// RequestScope marks the request a handler is serving on the calling thread,
// so that requests the handler makes (Call, CallAsync, Stream) inherit its
// deadline and are cancelled with it. An "id" request's control is made only
// when asked for (see AnswerState): its scope holds the source it is made
// from.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

namespace orvmarshal {
namespace detail {

class PeerLink;

class RequestControl {
 public:
  typedef std::chrono::steady_clock Clock;

  explicit RequestControl(std::optional<Clock::time_point> deadline = std::nullopt,
                          boost::weak_ptr<PeerLink> owner = boost::weak_ptr<PeerLink>(),
                          bool ex = false, std::int64_t id = 0)
      : mDeadline(deadline), mOwner(std::move(owner)), mEx(ex), mID(id) {}
  RequestControl(const RequestControl&) = delete;
  RequestControl& operator=(const RequestControl&) = delete;

  bool IsCancelled() const { return mCancelled.load(std::memory_order_acquire); }
  // The first call marks the request cancelled and runs the callbacks; true
  // for that call only.
  bool Cancel();
  void OnCancel(std::function<void()> callback);
  const std::optional<Clock::time_point>& Deadline() const { return mDeadline; }
  // The request had its last answer (or its end): its link forgets it.
  void Finish();
  bool IsFinished() const { return mFinished.load(std::memory_order_seq_cst); }
  bool IsEx() const { return mEx; }
  std::int64_t GetID() const { return mID; }

 private:
  friend class PeerLink;

  const std::optional<Clock::time_point> mDeadline;
  const boost::weak_ptr<PeerLink> mOwner;  // the link that tracks it, if any
  const bool mEx;
  const std::int64_t mID;
  std::atomic<bool> mCancelled{false};  // set once by Cancel, never cleared
  // mListed: set once by the link before it lists the request in its table
  // (PeerLink::Enlist); mFinished: set once by Finish before it looks at
  // mListed. Both seq_cst, so that a request finished while it is being
  // listed is either not listed or forgotten again.
  std::atomic<bool> mListed{false};
  std::atomic<bool> mFinished{false};
  std::mutex mMutex;                    // guards mCallbacks and pairs them with mCancelled, mFinished
  std::vector<std::function<void()> > mCallbacks;
};

typedef boost::shared_ptr<RequestControl> RequestControlPtr;

// What makes a request's control when it is first asked for.
class ControlSource {
 public:
  // The control, made at the first call; empty when the request has none.
  virtual RequestControlPtr Control() = 0;

 protected:
  ~ControlSource() = default;
};

// The request the calling thread's handler serves, or empty.
RequestControlPtr CurrentRequest();

// Sets the current request for the scope of one handler call (nested scopes
// restore the outer one): its control, or the source it is made from, which
// must outlive the scope.
class RequestScope {
 public:
  explicit RequestScope(RequestControlPtr control);
  explicit RequestScope(ControlSource* source);
  ~RequestScope();
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;

 private:
  RequestControlPtr mOuter;
  ControlSource* mOuterSource;
};

}  // namespace detail
}  // namespace orvmarshal
