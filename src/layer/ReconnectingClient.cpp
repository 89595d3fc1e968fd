// The reconnecting client's outer object: forwards to its core, and closes it
// when destroyed.
#include "orvmarshal/ReconnectingClient.h"

#include <utility>

#include <boost/make_shared.hpp>

#include "layer/detail/ReconnectCore.h"

namespace orvmarshal {

// Gives hosts a plain handle to the reconnecting core. The core has its own worker thread and may
// outlive this object for a moment, so it is held through a shared_ptr and the handle keeps no
// other state. Calls go straight through, with messages and callbacks moved, not copied. State
// names are fixed strings that need no freeing, and a value outside the enumeration gives
// "unknown".
const char* ConnectionStateName(ConnectionState state) {
  switch (state) {
    case ConnectionState_kIdle:
      return "idle";
    case ConnectionState_kConnecting:
      return "connecting";
    case ConnectionState_kReady:
      return "ready";
    case ConnectionState_kLost:
      return "lost";
    case ConnectionState_kClosed:
      return "closed";
  }
  return "unknown";
}

// The worker starts only after make_shared has finished, since it takes a shared reference to the
// core. No connection is tried until Connect, WaitUntilReady or a send asks for one.
ReconnectingClient::ReconnectingClient(std::string spec, ReconnectSettings settings)
    : mCore(boost::make_shared<detail::ReconnectCore>(std::move(spec), std::move(settings))) {
  mCore->StartWorker();
}

ReconnectingClient::~ReconnectingClient() {
  // Needed even though the pointer is released next: the worker holds a reference too, and only
  // closing makes it end. After an explicit Close this does nothing.
  mCore->Close();
}

const std::string& ReconnectingClient::GetSpec() const {
  return mCore->GetSpec();
}

ConnectionState ReconnectingClient::GetState() const {
  return mCore->GetState();
}

void ReconnectingClient::Connect() {
  // Returns at once, as the worker does the connecting. WaitUntilReady is the call that blocks.
  mCore->Want();
}

bool ReconnectingClient::WaitUntilReady(std::chrono::steady_clock::time_point deadline) {
  return mCore->WaitUntilReady(deadline);
}

void ReconnectingClient::Close() {
  mCore->Close();
}

boost::shared_ptr<RPCClient> ReconnectingClient::GetClient() const {
  return mCore->GetClient();
}

std::int64_t ReconnectingClient::SendRequest(orvcore::JSONValue message, ResultCallback onResult,
                                             ErrorCallback onError, std::int64_t initialRequestID,
                                             const SendOptions& options) {
  return mCore->SendRequest(std::move(message), std::move(onResult), std::move(onError),
                            initialRequestID, options);
}

std::int64_t ReconnectingClient::SendRequestEx(orvcore::JSONValue message,
                                               ResultCallbackEx onResult, ErrorCallbackEx onError,
                                               std::int64_t initialRequestID,
                                               const SendOptions& options) {
  return mCore->SendRequestEx(std::move(message), std::move(onResult), std::move(onError),
                              initialRequestID, options);
}

bool ReconnectingClient::SendNotification(orvcore::JSONValue message, const SendOptions& options) {
  return mCore->SendNotification(std::move(message), options);
}

bool ReconnectingClient::CancelRequest(std::int64_t requestID, bool cancelNested) {
  return mCore->CancelRequest(requestID, cancelNested);
}

bool ReconnectingClient::CancelRequestEx(std::int64_t requestID, bool cancelNested) {
  return mCore->CancelRequestEx(requestID, cancelNested);
}

bool ReconnectingClient::CompleteRequestEx(std::int64_t requestID) {
  return mCore->CompleteRequestEx(requestID);
}

}  // namespace orvmarshal
