// RPCClient — the host's client endpoint over one transport Session.
//
// Sends "id" requests (answered once), "xid" requests (answered any number of
// times until completed or cancelled) and notifications; matches answers to
// pending requests and calls their callbacks; hands pushes to the handlers of
// the MessageRegistrar. The state lives in an RPCClientGremlin bound to the
// session's handlers through a weak pointer: once it is gone they return
// TransportError_kNoReceiver.
//
// Threads: callbacks run on the transport thread that delivered the answer
// (answers to one "xid" request may run concurrently), on the task queue's
// thread after ClearRequest, or on the thread that destroys the client. No
// lock is held while a callback runs, so a callback may send, cancel or
// complete on this or another client. When the session closes, or the client
// is destroyed, every pending "id" request fails once with -10001 "RPC
// connection terminated", in ascending order of request ID; "xid" requests
// learn nothing of it unless sent with RequestOptions::failOnClose. The
// destroying thread fails what is pending when it marks the client dead;
// what a close reported at that moment on a transport thread (or an answer
// delivered then) had already taken ends on that thread, which may be just
// after the destructor returns: callbacks must not reach into what the host
// frees once the client is gone.
//
// Extension (docs/wire-format.md, "Extensions"; ExtensionSettings): the
// client says hello on its session and, with a server that answers it,
// tells the server of cancels, sends deadlines, learns of the end of
// streams and exchanges heartbeats (a silent server closes the session).
// Nothing waits for the hello's answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "orvcore/JSON.h"
#include "orvmarshal/Export.h"
#include "orvmarshal/Extensions.h"
#include "orvtransport/Transport.h"

namespace orvmarshal {

typedef boost::function<void(const orvcore::JSONValue& result, std::int64_t requestID)>
    ResultCallback;
typedef boost::function<void(std::int32_t code, const std::u16string& message,
                             std::int64_t requestID)>
    ErrorCallback;
typedef boost::function<void(std::int64_t requestID, const orvcore::JSONValue& result)>
    ResultCallbackEx;
typedef boost::function<void(std::int64_t requestID, std::int32_t code,
                             const std::u16string& message)>
    ErrorCallbackEx;
typedef std::pair<ResultCallback, ErrorCallback> ResponseCallbacks;
typedef std::pair<ResultCallbackEx, ErrorCallbackEx> ResponseCallbacksEx;

struct PendingRequest {
  ResponseCallbacks mCallbacks;
  std::int64_t mInitialRequestID;  // 0 when not nested
};
// Called once when the server ends an "xid" request's stream (a server with
// the extension); the request is then no longer pending.
typedef boost::function<void(std::int64_t requestID)> EndCallbackEx;

struct PendingRequestEx {
  ResponseCallbacksEx mCallbacks;
  std::int64_t mInitialRequestID;
  EndCallbackEx mOnEnd;       // may be empty
  bool mFailOnClose = false;  // the close of the session fails it with -10001
};

// What a request may carry beside its callbacks; the defaults are the base
// behaviour.
struct RequestOptions {
  // > 0: the time the caller waits, sent as "deadline" to a server with the
  // extension (the client does not time the request out itself).
  std::chrono::milliseconds deadline{0};
  // "xid" requests: the stream's end (server with the extension).
  EndCallbackEx onEnd;
  // "xid" requests: when the session closes, the error callback gets -10001
  // "RPC connection terminated" and the request ends.
  bool failOnClose = false;
};

class RPCClientGremlin;
namespace detail {
class ReconnectCore;
}

class ORVMARSHAL_API RPCClient {
 public:
  // An empty session is accepted: sends then fail, and pending "id" requests
  // fail when the client is destroyed.
  RPCClient(orvtransport::SessionPtr session, std::u16string name);
  RPCClient(orvtransport::SessionPtr session, std::u16string name,
            const ExtensionSettings& extensions);
  // The name in UTF-8 (an invalid sequence becomes U+FFFD).
  RPCClient(orvtransport::SessionPtr session, const std::string& name);
  // Fails every pending "id" request on this thread before returning.
  ~RPCClient();

  RPCClient(const RPCClient&) = delete;
  RPCClient& operator=(const RPCClient&) = delete;

  // This object's own address (the traffic log carries the inner object's).
  std::int64_t GetID() const;
  const std::u16string& GetName() const;
  std::string GetNameUTF8() const;
  orvtransport::SessionPtr GetSession() const;
  orvtransport::TransporterPtr GetTransporter() const;

  // Adds "id" (or "xid") to the host's object itself and sends it. Returns the
  // request ID, or 0 when the text could not be sent (the entry then stays
  // pending and ends as every pending entry does). initialRequestID ties the
  // request to an initial request for CancelRequest(initial, true). Raises
  // std::invalid_argument when message is not a JSON object, taking no ID; an
  // exception from the serialiser (a value it cannot write) propagates and
  // leaves nothing pending.
  std::int64_t SendRequest(orvcore::JSONValue message, ResultCallback onResult,
                           ErrorCallback onError, std::int64_t initialRequestID = 0);
  std::int64_t SendRequestEx(orvcore::JSONValue message, ResultCallbackEx onResult,
                             ErrorCallbackEx onError, std::int64_t initialRequestID = 0);
  std::int64_t SendRequest(orvcore::JSONValue message, ResultCallback onResult,
                           ErrorCallback onError, std::int64_t initialRequestID,
                           const RequestOptions& options);
  std::int64_t SendRequestEx(orvcore::JSONValue message, ResultCallbackEx onResult,
                             ErrorCallbackEx onError, std::int64_t initialRequestID,
                             const RequestOptions& options);
  // Sends the host's object unchanged; a refused notification is lost.
  // Raises std::invalid_argument when message is not a JSON object.
  void SendNotification(orvcore::JSONValue message);

  // Remove a pending request without calling its callbacks; a server with
  // the extension is told (its handler learns of the cancel), a base server
  // is sent nothing. With cancelNested, an ID not pending here cancels the
  // requests of any client nested under it (one level deep).
  bool CancelRequest(std::int64_t requestID, bool cancelNested);
  bool CancelRequestEx(std::int64_t requestID, bool cancelNested);
  // Ends an "xid" request that has had its last answer.
  bool CompleteRequestEx(std::int64_t requestID);
  // Fails every pending "id" request with -10001, later, on the task queue's
  // thread (on the calling thread when the client has no task queue).
  void ClearRequest();

  // Called once, on a transport thread, when the server says it drains (a
  // server that negotiated "draining"): it answers what it has received and
  // then closes the session. When the listener returns, the client answers
  // the notice, telling the server that nothing more comes on this session:
  // send new requests elsewhere from then on. Set before or after the
  // notice: one that came first is told at once, on the setting thread. An
  // empty function removes it.
  void SetDrainingListener(const boost::function<void()>& listener);

  // Whether the server answered the hello naming feature (kFeatureCancel,
  // ...); false until its answer came.
  bool PeerHasFeature(const char* feature) const;

 private:
  // The reconnecting client sends, on a new connection, requests whose IDs it
  // took while it waited for one.
  friend class detail::ReconnectCore;
  // requestID 0 takes a new ID.
  std::int64_t SendRequestAs(std::int64_t requestID, orvcore::JSONValue message,
                             ResultCallback onResult, ErrorCallback onError,
                             std::int64_t initialRequestID,
                             const RequestOptions& options = RequestOptions());
  std::int64_t SendRequestExAs(std::int64_t requestID, orvcore::JSONValue message,
                               ResultCallbackEx onResult, ErrorCallbackEx onError,
                               std::int64_t initialRequestID,
                               const RequestOptions& options = RequestOptions());

  boost::shared_ptr<RPCClientGremlin> mGremlin;
  orvtransport::SessionPtr mSession;
  orvtransport::TransporterPtr mTransporter;
  std::u16string mName;
  orvtransport::RegistrationId mDataRegistration;
  orvtransport::RegistrationId mCloseRegistration;
  orvtransport::TaskQueuePtr mTaskQueue;
};

// The initial request ID under which nested request `nested` was sent, or 0.
ORVMARSHAL_API std::int64_t GetInitialRequestID(std::int64_t nested);

}  // namespace orvmarshal
