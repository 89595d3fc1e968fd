// One-line requests: the errors they raise, Call, CallAsync and Notify.
#include "orvmarshal/Call.h"

#include <memory>
#include <utility>

#include <boost/weak_ptr.hpp>

#include "detail/RequestControl.h"
#include "layer/detail/CallState.h"
#include "layer/detail/DeadlineTimer.h"
#include "layer/detail/RequestMessage.h"
#include "orvmarshal/ReconnectingClient.h"

namespace orvmarshal {

CallError::CallError(const std::string& what, std::string method, std::string request)
    : std::runtime_error(what), mMethod(std::move(method)), mRequest(std::move(request)) {}

CallError::~CallError() = default;

namespace {

// Each error's what() is made before its method is moved into the base.
std::string RPCErrorText(std::int32_t code, const std::string& message, const std::string& method) {
  return method + ": " + message + " (error " + std::to_string(code) + ")";
}
std::string TimeoutText(std::chrono::milliseconds timeout, const std::string& method) {
  return method + ": no answer within " + std::to_string(timeout.count()) +
         " ms; the request was cancelled";
}

}  // namespace

RPCError::RPCError(std::int32_t code, const std::string& message, const std::string& method,
                   std::string request)
    : CallError(RPCErrorText(code, message, method), method, std::move(request)),
      mCode(code),
      mMessage(message) {}

RPCError::~RPCError() = default;

TimeoutError::TimeoutError(std::chrono::milliseconds timeout, const std::string& method,
                           std::string request)
    : CallError(TimeoutText(timeout, method), method, std::move(request)) {}

TimeoutError::~TimeoutError() = default;

CancelledError::CancelledError(const std::string& method, std::string request)
    : CallError(method + ": the request was cancelled before its answer", method,
                std::move(request)) {}

CancelledError::~CancelledError() = default;

namespace {

// A timeout beyond this (milliseconds::max() included) waits this long, so
// that adding it to the clock cannot overflow.
constexpr std::chrono::hours kLongestTimeout{24 * 365 * 100};

// Compared in milliseconds: milliseconds::max() in the clock's nanoseconds
// would overflow.
std::chrono::steady_clock::time_point DeadlineAfter(std::chrono::steady_clock::time_point start,
                                                    std::chrono::milliseconds timeout) {
  if (timeout > kLongestTimeout)
    return start + kLongestTimeout;
  return start + timeout;
}

template <class Client>
Client& Checked(const boost::shared_ptr<Client>& client, const char* caller) {
  if (!client)
    throw std::invalid_argument(std::string(caller) + ": the client pointer is empty");
  return *client;
}

}  // namespace

namespace detail {

std::chrono::milliseconds WithinServedRequest(std::chrono::milliseconds timeout) {
  const RequestControlPtr served = CurrentRequest();
  if (!served || !served->Deadline())
    return timeout;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      *served->Deadline() - std::chrono::steady_clock::now());
  return std::max(std::chrono::milliseconds(0), std::min(timeout, left));
}

void CancelWithServedRequest(std::function<void()> cancel) {
  if (const RequestControlPtr served = CurrentRequest())
    served->OnCancel(std::move(cancel));
}

}  // namespace detail

namespace {

// A cancel of the request a handler serves on this thread cancels request
// id of client (held weakly; nothing when there is none).
template <class Client>
void CancelWithServed(const boost::weak_ptr<Client>& client, std::int64_t id) {
  if (id == 0 || client.expired())
    return;
  detail::CancelWithServedRequest([client, id] {
    if (boost::shared_ptr<Client> live = client.lock())
      live->CancelRequest(id, false);
  });
}

// How each kind of client sends: a ReconnectingClient that is down fails at
// once or lets the request wait unsent; the call's own deadline ends the
// wait (by cancelling it) either way, so the wait itself has none. An
// RPCClient sends the call's timeout as its deadline to a server that reads
// deadlines.
std::int64_t SendOn(RPCClient& client, const orvcore::JSONValue& message, ResultCallback onResult,
                    ErrorCallback onError, std::int64_t initialRequestID, Readiness,
                    std::chrono::milliseconds timeout) {
  RequestOptions options;
  options.deadline = timeout > kLongestTimeout ? kLongestTimeout : timeout;
  return client.SendRequest(message, std::move(onResult), std::move(onError), initialRequestID,
                            options);
}
std::int64_t SendOn(ReconnectingClient& client, const orvcore::JSONValue& message,
                    ResultCallback onResult, ErrorCallback onError, std::int64_t initialRequestID,
                    Readiness readiness, std::chrono::milliseconds) {
  SendOptions options;
  if (readiness == Readiness::Readiness_kWaitForReady)
    options.waitUntil = std::chrono::steady_clock::time_point::max();
  return client.SendRequest(message, std::move(onResult), std::move(onError), initialRequestID,
                            options);
}

// Sends message as an "id" request whose callbacks share state. Returns the
// request ID, or 0 when the text could not be sent: the request is then
// cancelled under the ID the client wrote into the message, and the state
// settled as -10001 (a ReconnectingClient that failed it at once settled it
// with its reason already).
template <class Client>
std::int64_t SendCall(Client& client, const orvcore::JSONValue& message,
                      std::int64_t initialRequestID, Readiness readiness,
                      std::chrono::milliseconds timeout,
                      const std::shared_ptr<detail::CallState>& state) {
  detail::CallbackRef ref(state);
  ResultCallback onResult = [ref](const orvcore::JSONValue& result, std::int64_t) {
    ref->SetResult(result);
  };
  ErrorCallback onError = [ref = std::move(ref)](std::int32_t code, const std::u16string& text,
                                                 std::int64_t) { ref->SetError(code, text); };
  const std::int64_t sent = SendOn(client, message, std::move(onResult), std::move(onError),
                                   initialRequestID, readiness, timeout);
  if (sent != 0)
    return sent;
  // Not sent: remove the pending entry now rather than wait for a close or
  // the destructor.
  state->SetDropReason(detail::CallState::DropReason_kNotSent);
  client.CancelRequest(detail::RequestIDOf(message, "id"), false);
  return 0;
}

// Call on client; weak, when not empty, is the same client, through which a
// cancel of the request a handler serves on this thread reaches this one.
template <class Client>
orvcore::JSONValue CallOn(Client& client, const boost::weak_ptr<Client>& weak,
                          const std::string& method, const Params& params,
                          std::chrono::milliseconds requested, Readiness readiness,
                          std::int64_t initialRequestID) {
  const orvcore::JSONValue message = detail::BuildRequest("Call", method, params.Get());
  // Inside a handler: at most the time the served request has left.
  const std::chrono::milliseconds timeout = detail::WithinServedRequest(requested);
  if (timeout.count() == 0 && requested.count() > 0)  // nothing left: not sent
    throw TimeoutError(timeout, method, detail::RequestText(message));
  auto state = std::make_shared<detail::CallState>(method, message, timeout,
                                                   detail::CallState::Delivery_kWait);
  const auto start = std::chrono::steady_clock::now();
  const std::int64_t id = SendCall(client, message, initialRequestID, readiness, timeout, state);
  CancelWithServed(weak, id);
  if (id != 0 && !state->WaitUntil(DeadlineAfter(start, timeout))) {
    state->SetDropReason(detail::CallState::DropReason_kTimeout);
    // When the answer won the race, the cancel finds nothing and the
    // answer's callback settles the state just after.
    client.CancelRequest(id, false);
    state->WaitUntil(DeadlineAfter(start, std::chrono::milliseconds::max()));
  }
  return state->Take();
}

template <class Client>
std::future<orvcore::JSONValue> CallAsyncOn(const boost::shared_ptr<Client>& client,
                                            const std::string& method, const Params& params,
                                            std::chrono::milliseconds requested,
                                            Readiness readiness, std::int64_t initialRequestID) {
  Client& checked = Checked(client, "CallAsync");
  const orvcore::JSONValue message = detail::BuildRequest("CallAsync", method, params.Get());
  const std::chrono::milliseconds timeout = detail::WithinServedRequest(requested);
  auto state = std::make_shared<detail::CallState>(method, message, timeout,
                                                   detail::CallState::Delivery_kFuture);
  std::future<orvcore::JSONValue> future = state->GetFuture();
  if (timeout.count() == 0 && requested.count() > 0) {
    // The served request has no time left: nothing is sent.
    std::promise<orvcore::JSONValue> expired;
    expired.set_exception(
        std::make_exception_ptr(TimeoutError(timeout, method, detail::RequestText(message))));
    return expired.get_future();
  }
  const auto start = std::chrono::steady_clock::now();
  const std::int64_t id = SendCall(checked, message, initialRequestID, readiness, timeout, state);
  if (id == 0)
    return future;
  CancelWithServed(boost::weak_ptr<Client>(client), id);
  // The task holds the state and the client weakly: neither is kept alive
  // for a deadline, and a client that is gone is not touched.
  std::weak_ptr<detail::CallState> weak(state);
  boost::weak_ptr<Client> weakClient(client);
  state->SetDeadlineKey(detail::DeadlineTimer::Instance().Schedule(
      DeadlineAfter(start, timeout), [weak, weakClient, id] {
        if (std::shared_ptr<detail::CallState> held = weak.lock())
          held->SetDropReason(detail::CallState::DropReason_kTimeout);
        else
          return;
        if (boost::shared_ptr<Client> live = weakClient.lock())
          live->CancelRequest(id, false);
      }));
  return future;
}

}  // namespace

orvcore::JSONValue Call(RPCClient& client, const std::string& method, const Params& params,
                        std::chrono::milliseconds timeout, std::int64_t initialRequestID) {
  return CallOn(client, boost::weak_ptr<RPCClient>(), method, params, timeout,
                Readiness::Readiness_kFailFast, initialRequestID);
}

orvcore::JSONValue Call(const boost::shared_ptr<RPCClient>& client, const std::string& method,
                        const Params& params, std::chrono::milliseconds timeout,
                        std::int64_t initialRequestID) {
  return CallOn(Checked(client, "Call"), boost::weak_ptr<RPCClient>(client), method, params,
                timeout, Readiness::Readiness_kFailFast, initialRequestID);
}

orvcore::JSONValue Call(ReconnectingClient& client, const std::string& method,
                        const Params& params, std::chrono::milliseconds timeout,
                        Readiness readiness, std::int64_t initialRequestID) {
  return CallOn(client, boost::weak_ptr<ReconnectingClient>(), method, params, timeout, readiness,
                initialRequestID);
}

std::future<orvcore::JSONValue> CallAsync(const boost::shared_ptr<RPCClient>& client,
                                          const std::string& method, const Params& params,
                                          std::chrono::milliseconds timeout,
                                          std::int64_t initialRequestID) {
  return CallAsyncOn(client, method, params, timeout, Readiness::Readiness_kFailFast,
                     initialRequestID);
}

std::future<orvcore::JSONValue> CallAsync(const boost::shared_ptr<ReconnectingClient>& client,
                                          const std::string& method, const Params& params,
                                          std::chrono::milliseconds timeout, Readiness readiness,
                                          std::int64_t initialRequestID) {
  return CallAsyncOn(client, method, params, timeout, readiness, initialRequestID);
}

void Notify(RPCClient& client, const std::string& method, const Params& params) {
  client.SendNotification(detail::BuildRequest("Notify", method, params.Get()));
}

void Notify(const boost::shared_ptr<RPCClient>& client, const std::string& method,
            const Params& params) {
  Notify(Checked(client, "Notify"), method, params);
}

bool Notify(ReconnectingClient& client, const std::string& method, const Params& params,
            Readiness readiness) {
  SendOptions options;
  if (readiness == Readiness::Readiness_kWaitForReady)
    options.waitUntil = std::chrono::steady_clock::time_point::max();
  return client.SendNotification(detail::BuildRequest("Notify", method, params.Get()), options);
}

}  // namespace orvmarshal
