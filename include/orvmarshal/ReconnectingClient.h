// ReconnectingClient — a client endpoint that outlives its connections.
//
//   auto client = boost::make_shared<orvmarshal::ReconnectingClient>("unix:/run/app.sock");
//   std::int64_t sum = orvmarshal::Call<std::int64_t>(*client, "add", {2, 3},
//       std::chrono::seconds(1), orvmarshal::Readiness_kWaitForReady);
//
// Given a spec, it connects at first use (or at Connect()), and whenever the
// connection is lost it connects again, after a capped exponential backoff
// with jitter (the first retry after a loss goes at once). Each connection is
// an RPCClient of its own; requests go out on the current one.
//
// Nothing is ever sent twice. A request that went out and whose connection
// was lost fails with -10001 "RPC connection terminated", as with RPCClient.
// A request made while the client is not ready fails at once, on the calling
// thread, with -10001 and why the client is down ("not connected to SPEC:
// REASON"), unless it asks to wait for ready: it then waits, unsent, until
// the client is ready (it goes out first thing on the new connection) or
// its deadline passes (it fails with -10001 "not ready within the wait ...").
// "xid" requests (streams) marked resumable are sent again, under the same
// ID, on the next connection, and the host is told through onResumed; other
// "xid" requests fail with -10001 when their connection is lost (an RPCClient
// would keep them pending for ever).
//
// State events reach the listener in the order of the transitions, each
// once, one at a time, on the client's own thread (its worker, which also
// connects and waits out the backoff):
//   idle -> connecting -> ready -> lost(reason) -> connecting -> ...
//   connecting -> lost(reason)   (an attempt failed; mRetryIn says when the next goes)
//   any -> closed                (Close() or destruction; the last event)
//
// Ownership: the host owns it (hold it in a boost::shared_ptr to use CallAsync
// and Stream, which keep it weakly). The destructor calls Close(): the worker
// is stopped and joined (detached when the destructor runs on the worker,
// from a listener), the connection closed; pending "id" requests and those
// waiting fail with -10001 before it returns; "xid" requests are dropped
// without a call, as RPCClient drops them.
//
// Threads: every operation is thread-safe, any host thread, transport threads
// included. Callbacks run as with RPCClient (transport threads, the task
// queue's thread), plus: a request failed at once runs its ErrorCallback on
// the calling thread before the send returns; a wait that expires runs it on
// the process-wide deadline thread; a stream's onResumed runs on the worker.
// No lock is held while any callback or the listener runs.
//
// Errors: a connector that throws (TransportSetupError from the transport)
// is a failed attempt whose what() becomes the reason; a spec the transport
// cannot parse fails every attempt with its reason, like any other.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <boost/shared_ptr.hpp>

#include "orvcore/JSON.h"
#include "orvmarshal/Export.h"
#include "orvmarshal/RPCClient.h"
#include "orvtransport/SocketTransporter.h"
#include "orvtransport/Transport.h"

namespace orvmarshal {

namespace detail {
class ReconnectCore;
}

enum ConnectionState {
  ConnectionState_kIdle,        // nothing tried yet
  ConnectionState_kConnecting,  // an attempt is under way
  ConnectionState_kReady,       // connected: requests go out at once
  ConnectionState_kLost,        // down; the next attempt after mRetryIn
  ConnectionState_kClosed,      // for good
};

// "idle", "connecting", "ready", "lost", "closed".
ORVMARSHAL_API const char* ConnectionStateName(ConnectionState state);

struct ConnectionEvent {
  ConnectionState mState = ConnectionState_kIdle;
  // lost: why (the connect error, "connection closed", "server draining").
  std::string mReason;
  // connecting: the attempt's number since the client was last ready (1 first).
  std::uint32_t mAttempt = 0;
  // lost: how long until the next attempt.
  std::chrono::milliseconds mRetryIn{0};
};
typedef std::function<void(const ConnectionEvent& event)> ConnectionListener;

// Opens a session to spec, or raises (TransportSetupError) naming why not.
typedef std::function<orvtransport::SessionPtr(const std::string& spec)> Connector;

struct ReconnectSettings {
  // The delay before attempt n+1 after n failed attempts: initialBackoff *
  // 2^(n-1), capped at maxBackoff, less a random part of up to jitter of it
  // (0 <= jitter <= 1), so that clients of one server spread their retries.
  std::chrono::milliseconds initialBackoff{25};
  std::chrono::milliseconds maxBackoff{2000};
  double jitter = 0.5;
  ConnectionListener listener;
  // How to connect; empty: a SocketTransporter of the client's own, made
  // with socketSettings (the TLS files for tls: specs), for unix:, tcp: and tls:.
  Connector connector;
  orvtransport::SocketSettings socketSettings;
  std::u16string name = u"ReconnectingClient";  // each connection's RPCClient name
};

// How a request made while the client is down ends.
struct SendOptions {
  // Wait, unsent, until the client is ready or this time passes; the
  // default (the epoch) fails at once.
  std::chrono::steady_clock::time_point waitUntil{};
  // "xid" requests: sent again on the next connection after a loss.
  bool resumable = false;
  // Called with the request ID each time a resumable request was sent again.
  std::function<void(std::int64_t requestID)> onResumed;
};

class ORVMARSHAL_API ReconnectingClient {
 public:
  explicit ReconnectingClient(std::string spec, ReconnectSettings settings = ReconnectSettings());
  ~ReconnectingClient();

  ReconnectingClient(const ReconnectingClient&) = delete;
  ReconnectingClient& operator=(const ReconnectingClient&) = delete;

  const std::string& GetSpec() const;
  ConnectionState GetState() const;
  // Starts connecting, if nothing was tried yet; returns at once.
  void Connect();
  // Connects if needed and waits until ready (true) or until deadline or
  // Close() (false).
  bool WaitUntilReady(std::chrono::steady_clock::time_point deadline);
  // For good: see the header comment. Idempotent.
  void Close();
  // The current connection's client, empty while not ready.
  boost::shared_ptr<RPCClient> GetClient() const;

  // As RPCClient's, plus options (see above). Return the request ID; 0 when
  // the request failed at once (its ErrorCallback has run then, on this
  // thread). A request that waits returns its ID too. Raise
  // std::invalid_argument when message is not a JSON object.
  std::int64_t SendRequest(orvcore::JSONValue message, ResultCallback onResult,
                           ErrorCallback onError, std::int64_t initialRequestID = 0,
                           const SendOptions& options = SendOptions());
  std::int64_t SendRequestEx(orvcore::JSONValue message, ResultCallbackEx onResult,
                             ErrorCallbackEx onError, std::int64_t initialRequestID = 0,
                             const SendOptions& options = SendOptions());
  // True when sent, or waiting to be sent; a waiting notification that
  // outlives its wait is dropped.
  bool SendNotification(orvcore::JSONValue message, const SendOptions& options = SendOptions());

  // As RPCClient's; a waiting request is removed without a call.
  bool CancelRequest(std::int64_t requestID, bool cancelNested);
  bool CancelRequestEx(std::int64_t requestID, bool cancelNested);
  bool CompleteRequestEx(std::int64_t requestID);

 private:
  boost::shared_ptr<detail::ReconnectCore> mCore;
};

}  // namespace orvmarshal
