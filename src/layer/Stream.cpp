// "xid" requests ended by a handle.
#include "orvmarshal/Stream.h"

#include <memory>
#include <stdexcept>
#include <utility>

#include "orvmarshal/ErrorCodes.h"
#include "layer/detail/CallState.h"
#include "layer/detail/RequestMessage.h"

namespace orvmarshal {

namespace {

// Shared by the two callbacks of one request; read only once built.
struct StreamCallbacks {
  AnswerFunction mOnAnswer;
  AnswerErrorFunction mOnError;
  StreamEndFunction mOnEnd;
  std::string mMethod;
  orvcore::JSONValue mMessage;  // for the error's request text
};

}  // namespace

StreamHandle::StreamHandle(const boost::shared_ptr<RPCClient>& client, std::int64_t requestID)
    : mClient(client), mRequestID(requestID) {}

StreamHandle::StreamHandle(StreamHandle&& other) noexcept
    : mClient(std::move(other.mClient)), mRequestID(other.mRequestID) {
  other.mRequestID = 0;
}

StreamHandle& StreamHandle::operator=(StreamHandle&& other) noexcept {
  if (this != &other) {
    Cancel();
    mClient = std::move(other.mClient);
    mRequestID = other.mRequestID;
    other.mRequestID = 0;
  }
  return *this;
}

StreamHandle::~StreamHandle() {
  Cancel();
}

bool StreamHandle::Complete() {
  const std::int64_t id = Release();
  boost::shared_ptr<RPCClient> client = mClient.lock();
  mClient.reset();
  return id != 0 && client && client->CompleteRequestEx(id);
}

bool StreamHandle::Cancel() {
  const std::int64_t id = Release();
  boost::shared_ptr<RPCClient> client = mClient.lock();
  mClient.reset();
  return id != 0 && client && client->CancelRequestEx(id, false);
}

std::int64_t StreamHandle::Release() {
  const std::int64_t id = mRequestID;
  mRequestID = 0;
  return id;
}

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
  const orvcore::JSONValue message = detail::BuildRequest("Stream", method, params.Get());
  auto callbacks = std::make_shared<const StreamCallbacks>(
      StreamCallbacks{std::move(events.onAnswer), std::move(events.onError),
                      std::move(events.onEnd), method, message});
  ResultCallbackEx onResult = [callbacks](std::int64_t, const orvcore::JSONValue& answer) {
    if (callbacks->mOnAnswer)
      callbacks->mOnAnswer(answer);
  };
  ErrorCallbackEx onFailure = [callbacks](std::int64_t, std::int32_t code,
                                          const std::u16string& text) {
    if (callbacks->mOnError)
      callbacks->mOnError(RPCError(code, detail::ErrorMessageText(code, text), callbacks->mMethod,
                                   detail::RequestText(callbacks->mMessage)));
  };
  RequestOptions options;
  options.failOnClose = true;  // a lost connection ends the stream with -10001
  options.onEnd = [callbacks](std::int64_t) {
    if (callbacks->mOnEnd)
      callbacks->mOnEnd();
  };
  const std::int64_t id = client->SendRequestEx(message, std::move(onResult),
                                                std::move(onFailure), initialRequestID, options);
  if (id == 0) {
    // Not sent: an "xid" entry would stay pending until the client goes.
    client->CancelRequestEx(detail::RequestIDOf(message, "xid"), false);
    throw RPCError(ErrorCode_kConnectionTerminated, "RPC connection terminated", method,
                   detail::RequestText(message));
  }
  detail::CancelWithServedRequest(client, id, true);
  return StreamHandle(client, id);
}

}  // namespace orvmarshal
