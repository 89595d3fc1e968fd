// Call, CallAsync, Notify — one-line requests over an RPCClient.
//
//   std::int64_t sum = orvmarshal::Call<std::int64_t>(client, "add", {2, 3},
//                                                     std::chrono::seconds(1));
//
// Call sends an "id" request and waits for its answer: it returns the result,
// or raises RPCError (an error answer, or -10001 when the connection ends or
// the text could not be sent), TimeoutError (no answer in time: the request
// is cancelled first, so a late answer is ignored; timeouts run on a steady
// clock and are capped at a century) or CancelledError (the
// request was cancelled through its initial request). CallAsync returns a
// std::future that ends the same way; its deadline is kept by one process-wide
// timer thread, started at the first CallAsync.
//
// Ownership: the answer's state is reference-counted and shared by the
// request's callbacks (and a waiting Call); it ends when they are called or
// dropped, so every order of destruction is safe: a future may be dropped
// unread, and a client destroyed with calls pending fails them with -10001
// before its destructor returns (those that a close being reported on a
// transport thread at that moment took fail there, possibly just after).
// CallAsync holds the client only weakly (to cancel at the deadline); the
// timer thread may then be the one that releases the host's last reference.
//
// With a ReconnectingClient: a call made while it is down fails at once with
// RPCError -10001 and why ("not connected: ..."), unless it passes
// Readiness::Readiness_kWaitForReady: it then waits, unsent, for the client
// to be ready, within its own timeout (TimeoutError when it passes first).
// One made while the client connects waits for that attempt's outcome.
//
// Threads: any host thread. Call blocks its thread: never Call from a handler
// or callback running on a transport thread for the same session (its answer
// would queue behind it); use CallAsync there. Bad arguments (params not an
// array, an empty client pointer) raise std::invalid_argument before
// anything is sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <boost/shared_ptr.hpp>

#include "orvcore/JSON.h"
#include "orvmarshal/Export.h"
#include "orvmarshal/JSONBuild.h"
#include "orvmarshal/JSONConvert.h"
#include "orvmarshal/RPCClient.h"

namespace orvmarshal {

class ReconnectingClient;

// Whether a call on a ReconnectingClient that is down fails at once or
// waits for ready (within the call's own timeout).
enum class Readiness { Readiness_kFailFast, Readiness_kWaitForReady };

// What every failed call carries: the method and the request's text as sent
// ({"id":..,"method":..,"params":..}).
class ORVMARSHAL_API CallError : public std::runtime_error {
 public:
  CallError(const std::string& what, std::string method, std::string request);
  ~CallError() override;
  const std::string& Method() const { return mMethod; }
  const std::string& Request() const { return mRequest; }

 private:
  std::string mMethod;
  std::string mRequest;
};

// An error answer, or -10001 "RPC connection terminated". what():
// "add: <message> (error <code>)"; Message() is the peer's text in UTF-8
// (without the " - Original request: '...'" the client adds to the library's
// own codes: Request() holds the request).
class ORVMARSHAL_API RPCError : public CallError {
 public:
  RPCError(std::int32_t code, const std::string& message, const std::string& method,
           std::string request);
  ~RPCError() override;
  std::int32_t Code() const { return mCode; }
  const std::string& Message() const { return mMessage; }

 private:
  std::int32_t mCode;
  std::string mMessage;
};

// No answer before the deadline; the request was cancelled.
class ORVMARSHAL_API TimeoutError : public CallError {
 public:
  TimeoutError(std::chrono::milliseconds timeout, const std::string& method,
               std::string request);
  ~TimeoutError() override;
};

// Cancelled without an answer by someone else (CancelRequest through its
// initial request ID).
class ORVMARSHAL_API CancelledError : public CallError {
 public:
  CancelledError(const std::string& method, std::string request);
  ~CancelledError() override;
};

// The "params" of a request: {2, 3} or {} as written ({v} is an array
// holding v), an Array, or an existing JSONValue holding an array, which is
// sent as it is.
class Params {
 public:
  Params() : mValue(orvcore::MakeArray()) {}
  Params(std::initializer_list<Value> items) : mValue(Array(items)) {}
  Params(const Array& array) : mValue(array) {}                  // NOLINT: implicit
  Params(const orvcore::JSONValue& array) : mValue(array) {}     // NOLINT: implicit
  const orvcore::JSONValue& Get() const { return mValue; }

 private:
  orvcore::JSONValue mValue;
};

ORVMARSHAL_API orvcore::JSONValue Call(RPCClient& client, const std::string& method,
                                       const Params& params, std::chrono::milliseconds timeout,
                                       std::int64_t initialRequestID = 0);
ORVMARSHAL_API orvcore::JSONValue Call(const boost::shared_ptr<RPCClient>& client,
                                       const std::string& method, const Params& params,
                                       std::chrono::milliseconds timeout,
                                       std::int64_t initialRequestID = 0);

// The result converted to R; a result of another kind raises ConversionError
// ("add: result: expected an integer, got a string"). Call<void> waits for
// the answer and ignores its result (a void function answers {}); it raises
// as Call does.
template <class R, class Client>
R Call(Client&& client, const std::string& method, const Params& params,
       std::chrono::milliseconds timeout, std::int64_t initialRequestID = 0) {
  if constexpr (std::is_void<R>::value) {
    Call(client, method, params, timeout, initialRequestID);
  } else {
    orvcore::JSONValue result = Call(client, method, params, timeout, initialRequestID);
    try {
      return As<R>(result);
    } catch (const ConversionError& error) {
      ThrowWithContext(method + ": result", error);
    }
  }
}

ORVMARSHAL_API std::future<orvcore::JSONValue> CallAsync(
    const boost::shared_ptr<RPCClient>& client, const std::string& method, const Params& params,
    std::chrono::milliseconds timeout, std::int64_t initialRequestID = 0);

// The same over a ReconnectingClient.
ORVMARSHAL_API orvcore::JSONValue Call(ReconnectingClient& client, const std::string& method,
                                       const Params& params, std::chrono::milliseconds timeout,
                                       Readiness readiness = Readiness::Readiness_kFailFast,
                                       std::int64_t initialRequestID = 0);
// The form Call<R>(client, method, params, timeout, initialRequestID) reaches.
inline orvcore::JSONValue Call(ReconnectingClient& client, const std::string& method,
                               const Params& params, std::chrono::milliseconds timeout,
                               std::int64_t initialRequestID) {
  return Call(client, method, params, timeout, Readiness::Readiness_kFailFast, initialRequestID);
}
template <class R>
R Call(ReconnectingClient& client, const std::string& method, const Params& params,
       std::chrono::milliseconds timeout, Readiness readiness, std::int64_t initialRequestID = 0) {
  orvcore::JSONValue result = Call(client, method, params, timeout, readiness, initialRequestID);
  try {
    return As<R>(result);
  } catch (const ConversionError& error) {
    ThrowWithContext(method + ": result", error);
  }
}
ORVMARSHAL_API std::future<orvcore::JSONValue> CallAsync(
    const boost::shared_ptr<ReconnectingClient>& client, const std::string& method,
    const Params& params, std::chrono::milliseconds timeout,
    Readiness readiness = Readiness::Readiness_kFailFast, std::int64_t initialRequestID = 0);

// A notification {"method", "params"}; a refused one is lost, as with
// RPCClient::SendNotification.
ORVMARSHAL_API void Notify(RPCClient& client, const std::string& method,
                           const Params& params = Params());
ORVMARSHAL_API void Notify(const boost::shared_ptr<RPCClient>& client, const std::string& method,
                           const Params& params = Params());
// True when sent, or waiting for ready (Readiness_kWaitForReady; it waits
// until sent or the client is closed).
ORVMARSHAL_API bool Notify(ReconnectingClient& client, const std::string& method,
                           const Params& params = Params(),
                           Readiness readiness = Readiness::Readiness_kFailFast);

}  // namespace orvmarshal
