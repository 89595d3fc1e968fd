// Small MessageHandlerBase implementations for tests.
//
// TestHandler counts every call and runs optional hooks; set the hooks before
// the handler is registered (they are read without a lock). The Make*
// functions build the common kinds: answering, throwing, notification.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <utility>

#include <boost/any.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "orvmarshal/MessageRegistrar.h"

namespace orvtest {

// What a handler raises.
enum class Raise { kNothing, kBadAnyCast, kStdException, kInteger };

// Covers the distinct ways an exception can be caught: boost::bad_any_cast is also a
// std::exception, so a caller's catch order matters, while the integer is not and passes every
// handler except one for int or catch (...). kNothing simply returns, so callers need no test of
// their own.
inline void RaiseAs(Raise kind) {
  switch (kind) {
    case Raise::kNothing:
      return;
    case Raise::kBadAnyCast:
      throw boost::bad_any_cast();
    case Raise::kStdException:
      throw std::runtime_error("handler failed");
    case Raise::kInteger:
      throw 42;
  }
}

// Each Handle* method counts the call, runs its hook if one is set, and returns true. An exception
// from a hook is not caught and leaves through the method to whoever called it.
class TestHandler : public orvmarshal::MessageHandlerBase {
 public:
  typedef std::function<void(orvmarshal::Responder&, const orvcore::JSONArray&)> RequestHook;
  // Gets the pusher as a shared pointer together with the xid, so a hook can copy both and answer
  // after the call has returned.
  typedef std::function<void(const boost::shared_ptr<orvmarshal::Pusher>&, std::int64_t,
                             const orvcore::JSONArray&)>
      RequestExHook;
  typedef std::function<void(const orvtransport::SessionPtr&, const orvcore::JSONArray&)>
      NotificationHook;

  // Both values are fixed for the handler's life and only reported through GetParameterCount and
  // IsNotification; the handler does not compare them with the params it is given.
  explicit TestHandler(std::uint32_t parameterCount, bool notification = false)
      : mParameterCount(parameterCount), mNotification(notification) {}
  // Lets a test see when the last owner lets go. The hook runs on the thread that destroys the
  // handler, before any member is destroyed.
  ~TestHandler() override {
    if (mOnDestroy)
      mOnDestroy();
  }

  // Replaces an earlier hook, and returns the handler so that settings can be chained.
  TestHandler& OnRequest(RequestHook hook) {
    mOnRequest = std::move(hook);
    return *this;
  }
  TestHandler& OnRequestEx(RequestExHook hook) {
    mOnRequestEx = std::move(hook);
    return *this;
  }
  TestHandler& OnNotification(NotificationHook hook) {
    mOnNotification = std::move(hook);
    return *this;
  }
  TestHandler& OnDestroy(std::function<void()> hook) {
    mOnDestroy = std::move(hook);
    return *this;
  }
  // Raised by IsNotification (every call).
  TestHandler& RaiseFromIsNotification(Raise kind) {
    // A plain field, not an atomic, so it too must be set before another thread can call
    // IsNotification.
    mIsNotificationRaises = kind;
    return *this;
  }

  bool HandleNotification(const orvtransport::SessionPtr& session,
                          const orvcore::JSONArray& params) const override {
    ++mNotifications;
    if (mOnNotification)
      mOnNotification(session, params);
    return true;
  }
  bool HandleRequest(orvmarshal::Responder& responder,
                     const orvcore::JSONArray& params) const override {
    // Counted before the hook runs, so a request whose hook throws still shows in Requests().
    ++mRequests;
    if (mOnRequest)
      mOnRequest(responder, params);
    // True is returned whether or not the hook answered; with no hook an "id" request gets no
    // response from here.
    return true;
  }
  bool HandleRequestEx(const boost::shared_ptr<orvmarshal::Pusher>& pusher, std::int64_t xid,
                       const orvcore::JSONArray& params) const override {
    ++mRequestsEx;
    if (mOnRequestEx)
      mOnRequestEx(pusher, xid, params);
    return true;
  }
  std::uint32_t GetParameterCount() const override { return mParameterCount; }
  bool IsNotification() const override {
    RaiseAs(mIsNotificationRaises);
    return mNotification;
  }

  int Requests() const { return mRequests; }
  int RequestsEx() const { return mRequestsEx; }
  int Notifications() const { return mNotifications; }
  // Adds three separate reads, so the sum is exact only once no more calls are running.
  int Calls() const { return mRequests + mRequestsEx + mNotifications; }

 private:
  const std::uint32_t mParameterCount;
  const bool mNotification;
  Raise mIsNotificationRaises = Raise::kNothing;
  RequestHook mOnRequest;
  RequestExHook mOnRequestEx;
  NotificationHook mOnNotification;
  std::function<void()> mOnDestroy;
  // Mutable because the Handle* methods are const, and atomic because they may be called on
  // several threads at once.
  mutable std::atomic<int> mRequests{0};
  mutable std::atomic<int> mRequestsEx{0};
  mutable std::atomic<int> mNotifications{0};
};

typedef boost::shared_ptr<TestHandler> TestHandlerPtr;

// A request handler that only counts (and leaves "id" requests unanswered).
inline TestHandlerPtr MakeCountingHandler(std::uint32_t parameterCount) {
  return boost::make_shared<TestHandler>(parameterCount);
}

// A notification handler that counts.
inline TestHandlerPtr MakeNotificationHandler(std::uint32_t parameterCount) {
  return boost::make_shared<TestHandler>(parameterCount, true);
}

// Answers "id" requests with SendSimpleOK and "xid" requests with an empty
// object through the pusher.
inline TestHandlerPtr MakeAnsweringHandler(std::uint32_t parameterCount) {
  TestHandlerPtr handler = boost::make_shared<TestHandler>(parameterCount);
  // Two hooks are needed because the two request kinds answer by different routes: this one
  // through the responder, the next through the pusher, which must be given the xid.
  handler->OnRequest([](orvmarshal::Responder& responder, const orvcore::JSONArray&) {
    responder.SendSimpleOK();
  });
  handler->OnRequestEx(
      [](const boost::shared_ptr<orvmarshal::Pusher>& pusher, std::int64_t xid,
         const orvcore::JSONArray&) { pusher->SendResponseExGeneral(xid, orvcore::MakeObject()); });
  return handler;
}

// Raises `kind` from every handling operation; with answerFirst, an "id"
// request is answered with SendSimpleOK before the raise.
inline TestHandlerPtr MakeRaisingHandler(std::uint32_t parameterCount, Raise kind,
                                         bool answerFirst = false, bool notification = false) {
  // IsNotification does not raise in this handler; a test that wants that calls
  // RaiseFromIsNotification on the result.
  TestHandlerPtr handler = boost::make_shared<TestHandler>(parameterCount, notification);
  handler->OnRequest(
      [kind, answerFirst](orvmarshal::Responder& responder, const orvcore::JSONArray&) {
        // The answer goes out before the raise, so the caller meets an exception for a request
        // already answered. With kInteger and answerFirst, one request is counted, SendSimpleOK is
        // called, 42 is thrown, and HandleRequest never reaches its return.
        if (answerFirst)
          responder.SendSimpleOK();
        RaiseAs(kind);
      });
  // answerFirst has no effect on "xid" requests or notifications; these hooks only raise.
  handler->OnRequestEx([kind](const boost::shared_ptr<orvmarshal::Pusher>&, std::int64_t,
                              const orvcore::JSONArray&) { RaiseAs(kind); });
  handler->OnNotification(
      [kind](const orvtransport::SessionPtr&, const orvcore::JSONArray&) { RaiseAs(kind); });
  return handler;
}

}  // namespace orvtest
