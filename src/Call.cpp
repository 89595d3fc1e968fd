// One-line requests: the errors they raise, Call, CallAsync and Notify.
#include "orvmarshal/Call.h"

#include <algorithm>
#include <memory>
#include <thread>
#include <utility>

#include <boost/weak_ptr.hpp>

#include "detail/CallState.h"
#include "detail/DeadlineTimer.h"
#include "detail/RequestMessage.h"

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

// An answer is usually microseconds away: yield for a short while before
// sleeping on the future, which spares the wake-up of a sleeping thread.
constexpr std::chrono::microseconds kYieldLimit{50};

// A timeout beyond this (milliseconds::max() included) waits this long, so
// that adding it to the clock cannot overflow.
constexpr std::chrono::hours kLongestTimeout{24 * 365 * 100};

// Compared in milliseconds: milliseconds::max() in the clock's nanoseconds
// would overflow.
std::chrono::steady_clock::duration Capped(std::chrono::milliseconds timeout) {
  if (timeout > kLongestTimeout)
    return kLongestTimeout;
  return timeout;
}

std::chrono::steady_clock::time_point DeadlineAfter(std::chrono::steady_clock::time_point start,
                                                    std::chrono::milliseconds timeout) {
  return start + Capped(timeout);
}

std::future_status WaitFor(const std::future<orvcore::JSONValue>& future,
                           std::chrono::milliseconds timeout) {
  const auto start = std::chrono::steady_clock::now();
  const auto yieldUntil =
      start + std::min<std::chrono::steady_clock::duration>(Capped(timeout), kYieldLimit);
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() >= yieldUntil)
      return future.wait_until(DeadlineAfter(start, timeout));
    std::this_thread::yield();
  }
  return std::future_status::ready;
}

RPCClient& Checked(const boost::shared_ptr<RPCClient>& client, const char* caller) {
  if (!client)
    throw std::invalid_argument(std::string(caller) + ": the client pointer is empty");
  return *client;
}

// Sends message as an "id" request whose callbacks own a new CallState.
// Returns the request ID (read back from the message when the send failed,
// after settling the state as -10001 and cancelling the request).
std::int64_t SendCall(RPCClient& client, const std::string& method,
                      const orvcore::JSONValue& message, std::chrono::milliseconds timeout,
                      std::int64_t initialRequestID, std::future<orvcore::JSONValue>& future,
                      std::weak_ptr<detail::CallState>& weak) {
  auto state = std::make_shared<detail::CallState>(method, message, timeout);
  future = state->GetFuture();
  weak = state;
  ResultCallback onResult = [state](const orvcore::JSONValue& result, std::int64_t) {
    state->SetResult(result);
  };
  // The last owner on this thread goes into the error callback.
  ErrorCallback onError = [owner = std::move(state)](std::int32_t code,
                                                     const std::u16string& text, std::int64_t) {
    owner->SetError(code, text);
  };
  const std::int64_t sent =
      client.SendRequest(message, std::move(onResult), std::move(onError), initialRequestID);
  if (sent != 0)
    return sent;
  // Not sent: the entry is pending under the ID the client wrote into the
  // message. Remove it now rather than wait for a close or the destructor.
  const std::int64_t id = detail::RequestIDOf(message, "id");
  if (std::shared_ptr<detail::CallState> held = weak.lock())
    held->SetDropReason(detail::CallState::DropReason_kNotSent);
  client.CancelRequest(id, false);
  return 0;
}

}  // namespace

orvcore::JSONValue Call(RPCClient& client, const std::string& method, const Params& params,
                        std::chrono::milliseconds timeout, std::int64_t initialRequestID) {
  const orvcore::JSONValue message = detail::BuildRequest("Call", method, params.Get());
  std::future<orvcore::JSONValue> future;
  std::weak_ptr<detail::CallState> weak;
  const std::int64_t id =
      SendCall(client, method, message, timeout, initialRequestID, future, weak);
  if (id != 0 && WaitFor(future, timeout) == std::future_status::timeout) {
    if (std::shared_ptr<detail::CallState> held = weak.lock())
      held->SetDropReason(detail::CallState::DropReason_kTimeout);
    // When the answer won the race, the cancel finds nothing and the
    // answer's callback settles the future just after.
    client.CancelRequest(id, false);
  }
  return future.get();
}

orvcore::JSONValue Call(const boost::shared_ptr<RPCClient>& client, const std::string& method,
                        const Params& params, std::chrono::milliseconds timeout,
                        std::int64_t initialRequestID) {
  return Call(Checked(client, "Call"), method, params, timeout, initialRequestID);
}

std::future<orvcore::JSONValue> CallAsync(const boost::shared_ptr<RPCClient>& client,
                                          const std::string& method, const Params& params,
                                          std::chrono::milliseconds timeout,
                                          std::int64_t initialRequestID) {
  RPCClient& checked = Checked(client, "CallAsync");
  const orvcore::JSONValue message = detail::BuildRequest("CallAsync", method, params.Get());
  std::future<orvcore::JSONValue> future;
  std::weak_ptr<detail::CallState> weak;
  const std::int64_t id =
      SendCall(checked, method, message, timeout, initialRequestID, future, weak);
  if (id == 0)
    return future;
  boost::weak_ptr<RPCClient> weakClient(client);
  const detail::DeadlineTimer::Key key = detail::DeadlineTimer::Instance().Schedule(
      DeadlineAfter(detail::DeadlineTimer::Clock::now(), timeout), [weak, weakClient, id] {
        if (std::shared_ptr<detail::CallState> held = weak.lock())
          held->SetDropReason(detail::CallState::DropReason_kTimeout);
        else
          return;  // settled and released
        if (boost::shared_ptr<RPCClient> live = weakClient.lock())
          live->CancelRequest(id, false);
      });
  if (std::shared_ptr<detail::CallState> held = weak.lock())
    held->SetDeadlineKey(key);
  else
    detail::DeadlineTimer::Instance().Cancel(key);
  return future;
}

void Notify(RPCClient& client, const std::string& method, const Params& params) {
  client.SendNotification(detail::BuildRequest("Notify", method, params.Get()));
}

void Notify(const boost::shared_ptr<RPCClient>& client, const std::string& method,
            const Params& params) {
  Notify(Checked(client, "Notify"), method, params);
}

}  // namespace orvmarshal
