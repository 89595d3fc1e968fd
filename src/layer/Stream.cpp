// "xid" requests ended by a handle.
#include "orvmarshal/Stream.h"

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <stdexcept>
#include <utility>

#include "orvmarshal/ErrorCodes.h"
#include "layer/detail/CallState.h"
#include "layer/detail/RequestMessage.h"
#include "orvmarshal/ReconnectingClient.h"

namespace orvmarshal {

namespace {

// Shared by the two callbacks of one request; read only once built.
struct StreamCallbacks {
  // May be empty, like mOnError and mOnEnd; the wrappers test each one before calling it.
  AnswerFunction mOnAnswer;
  AnswerErrorFunction mOnError;
  StreamEndFunction mOnEnd;
  std::string mMethod;
  orvcore::JSONValue mMessage;  // for the error's request text
};

}  // namespace

StreamHandle::StreamHandle(const boost::shared_ptr<RPCClient>& client, std::int64_t requestID)
    : mClient(client), mRequestID(requestID) {}

StreamHandle::StreamHandle(const boost::shared_ptr<ReconnectingClient>& client,
                           std::int64_t requestID)
    : mReconnecting(client), mRequestID(requestID) {}

StreamHandle::StreamHandle(StreamHandle&& other) noexcept
    : mClient(std::move(other.mClient)),
      mReconnecting(std::move(other.mReconnecting)),
      mRequestID(other.mRequestID) {
  // Moving an integer only copies it, so the ID is cleared by hand: 0 marks a handle with no
  // stream, for which End returns false.
  other.mRequestID = 0;
}

StreamHandle& StreamHandle::operator=(StreamHandle&& other) noexcept {
  // Without this test, moving a handle onto itself would cancel its own stream.
  if (this != &other) {
    // Ends the stream held so far; once its ID is overwritten, this handle could no longer cancel
    // it.
    Cancel();
    mClient = std::move(other.mClient);
    mReconnecting = std::move(other.mReconnecting);
    mRequestID = other.mRequestID;
    other.mRequestID = 0;
  }
  return *this;
}

StreamHandle::~StreamHandle() {
  Cancel();
}

bool StreamHandle::Complete() {
  // Release clears the ID before End runs, so a later Complete, Cancel or destructor finds 0 and
  // sends nothing.
  return End(Release(), true);
}

bool StreamHandle::Cancel() {
  return End(Release(), false);
}

bool StreamHandle::End(std::int64_t id, bool complete) {
  // Locked before the members are reset, so the client stays alive for the call below. The
  // constructors set one of the two pointers, which decides the branch taken; if that client is
  // already gone, the result is false.
  boost::shared_ptr<RPCClient> client = mClient.lock();
  boost::shared_ptr<ReconnectingClient> reconnecting = mReconnecting.lock();
  mClient.reset();
  mReconnecting.reset();
  if (id == 0)
    return false;
  if (client)
    return complete ? client->CompleteRequestEx(id) : client->CancelRequestEx(id, false);
  if (reconnecting)
    return complete ? reconnecting->CompleteRequestEx(id)
                    : reconnecting->CancelRequestEx(id, false);
  return false;
}

std::int64_t StreamHandle::Release() {
  const std::int64_t id = mRequestID;
  mRequestID = 0;
  return id;
}

namespace {

struct StreamCallbackSet {
  ResultCallbackEx first;
  ErrorCallbackEx second;
  EndCallbackEx onEnd;
};

// The callbacks of one stream, made once for either kind of client.
StreamCallbackSet StreamCallbacksFor(const std::string& method, const orvcore::JSONValue& message,
                                     AnswerFunction onAnswer, AnswerErrorFunction onError,
                                     StreamEndFunction onEnd = {}) {
  // The three lambdas share this one const set, which lives until the last of them is destroyed,
  // however long the client keeps them.
  auto callbacks = std::make_shared<const StreamCallbacks>(StreamCallbacks{
      std::move(onAnswer), std::move(onError), std::move(onEnd), method, message});
  ResultCallbackEx onResult = [callbacks](std::int64_t, const orvcore::JSONValue& answer) {
    if (callbacks->mOnAnswer)
      callbacks->mOnAnswer(answer);
  };
  ErrorCallbackEx onFailure = [callbacks](std::int64_t, std::int32_t code,
                                          const std::u16string& text) {
    // The request is turned into text only when an error arrives, so streams that run without one
    // don't pay for it.
    if (callbacks->mOnError)
      callbacks->mOnError(RPCError(code, detail::ErrorMessageText(code, text), callbacks->mMethod,
                                   detail::RequestText(callbacks->mMessage)));
  };
  EndCallbackEx ended = [callbacks](std::int64_t) {
    if (callbacks->mOnEnd)
      callbacks->mOnEnd();
  };
  return {std::move(onResult), std::move(onFailure), std::move(ended)};
}

}  // namespace

StreamHandle Stream(const boost::shared_ptr<RPCClient>& client, const std::string& method,
                    const Params& params, AnswerFunction onAnswer, AnswerErrorFunction onError,
                    std::int64_t initialRequestID) {
  return Stream(client, method, params, StreamEvents{std::move(onAnswer), std::move(onError), {}},
                initialRequestID);
}

StreamHandle Stream(const boost::shared_ptr<RPCClient>& client, const std::string& method,
                    const Params& params, StreamEvents events, std::int64_t initialRequestID) {
  if (!client)
    throw std::invalid_argument("Stream: the client pointer is empty");
  // Raises std::invalid_argument before anything is sent if params is not an array.
  const orvcore::JSONValue message = detail::BuildRequest("Stream", method, params.Get());
  auto callbacks = StreamCallbacksFor(method, message, std::move(events.onAnswer),
                                      std::move(events.onError), std::move(events.onEnd));
  RequestOptions options;
  options.failOnClose = true;  // a lost connection ends the stream with -10001
  options.onEnd = std::move(callbacks.onEnd);
  const std::int64_t id = client->SendRequestEx(message, std::move(callbacks.first),
                                                std::move(callbacks.second), initialRequestID,
                                                options);
  // A failed send returns 0, so the ID to cancel has to be read back from the message itself.
  if (id == 0) {
    // Not sent: an "xid" entry would stay pending until the client goes.
    client->CancelRequestEx(detail::RequestIDOf(message, "xid"), false);
    throw RPCError(ErrorCode_kConnectionTerminated, "RPC connection terminated", method,
                   detail::RequestText(message));
  }
  // Made inside a handler: cancelled with the request it serves.
  boost::weak_ptr<RPCClient> weak(client);
  // Holds the client weakly, so a waiting cancel does not keep it alive. It captures the ID and
  // not the handle, which the caller may move or destroy first.
  detail::CancelWithServedRequest([weak, id] {
    if (boost::shared_ptr<RPCClient> live = weak.lock())
      live->CancelRequestEx(id, false);
  });
  return StreamHandle(client, id);
}

StreamHandle Stream(const boost::shared_ptr<ReconnectingClient>& client, const std::string& method,
                    const Params& params, AnswerFunction onAnswer, AnswerErrorFunction onError,
                    const StreamOptions& options, std::int64_t initialRequestID) {
  if (!client)
    throw std::invalid_argument("Stream: the client pointer is empty");
  const orvcore::JSONValue message = detail::BuildRequest("Stream", method, params.Get());
  // No error callback is given here because onFailure below takes its place.
  auto callbacks = StreamCallbacksFor(method, message, std::move(onAnswer), {});
  // A failure at once (on this thread, before the send returns) is raised,
  // as for an unsent stream on an RPCClient; every other error goes to
  // onError. failedAtOnce is written only on this thread.
  auto failedAtOnce = std::make_shared<std::optional<RPCError> >();
  // Held by shared_ptr, like failedAtOnce, because onFailure can run long after this function has
  // returned.
  auto sent = std::make_shared<std::atomic<bool> >(false);
  ErrorCallbackEx onFailure = [failedAtOnce, sent, onError, method, message,
                               caller = std::this_thread::get_id()](
                                  std::int64_t, std::int32_t code, const std::u16string& text) {
    RPCError error(code, detail::ErrorMessageText(code, text), method,
                   detail::RequestText(message));
    // Both tests are needed. The flag alone would let another thread write failedAtOnce while the
    // send is still running here; the thread test alone would keep later errors on this thread
    // from onError.
    if (!sent->load() && std::this_thread::get_id() == caller) {
      *failedAtOnce = error;
      return;
    }
    if (onError)
      onError(error);
  };
  SendOptions sendOptions;
  sendOptions.resumable = options.resumable;
  if (options.onResumed) {
    // Copied because options is a reference, which may no longer be valid when the stream resumes.
    std::function<void()> onResumed = options.onResumed;
    sendOptions.onResumed = [onResumed](std::int64_t) { onResumed(); };
  }
  // The largest time point lies beyond any real clock reading, so the wait has no practical time
  // limit. Otherwise waitUntil keeps its default.
  if (options.readiness == Readiness::Readiness_kWaitForReady)
    sendOptions.waitUntil = std::chrono::steady_clock::time_point::max();
  const std::int64_t id = client->SendRequestEx(message, std::move(callbacks.first),
                                                std::move(onFailure), initialRequestID,
                                                sendOptions);
  // Set only after the send has returned: from here on, errors raised on this thread go to onError
  // too.
  sent->store(true);
  // An ID of 0 with no stored error does not throw. The caller then gets a handle holding 0, whose
  // Complete and Cancel return false.
  if (id == 0 && failedAtOnce->has_value())
    throw **failedAtOnce;
  return StreamHandle(client, id);
}

}  // namespace orvmarshal
