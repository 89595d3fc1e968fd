// Stream — an "xid" request in one line, ended by a handle (RAII):
//
//   orvmarshal::StreamHandle count = orvmarshal::Stream(client, "count", {3},
//       [](const orvcore::JSONValue& n) { ... });   // called once per answer
//   ...
//   count.Complete();   // or let it go out of scope: that cancels it
//
// onAnswer gets every result answer, onError every error answer (as an
// RPCError); the request stays pending between answers until the handle
// completes or cancels it, or is destroyed (which cancels), or the server
// ends it. A server with the extension (docs/wire-format.md) is told of the
// cancel, and tells of the stream's end: onEnd (StreamEvents) runs once,
// after the last answer. The loss of the connection ends the stream with
// onError -10001 "RPC connection terminated". Made inside a handler, the
// stream is cancelled with the request the handler serves.
//
// Ownership: the callbacks belong to the client's pending entry; the handle
// holds the client weakly, so it may outlive the client (it then ends
// nothing) and the client may outlive it. A client that is destroyed drops
// its "xid" requests without calling them. The handle is movable, not
// copyable, and belongs to one thread at a time.
//
// Over a ReconnectingClient a stream may be resumable: after a lost
// connection it is sent again on the next one (the server sees a new
// request under the same "xid") and onResumed is called; answers then go on
// to the same callbacks. A stream that is not resumable gets onError with
// -10001 when its connection is lost. One made while the client is down
// fails at once (RPCError -10001 with why), unless it waits for ready.
//
// Threads: callbacks run on transport threads; answers to one request may
// run concurrently, so they must be safe to call at once. Stream raises
// std::invalid_argument for params that are not an array or an empty client,
// and RPCError -10001 when the request could not be sent (nothing stays
// pending then).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "orvcore/JSON.h"
#include "orvmarshal/Call.h"
#include "orvmarshal/Export.h"
#include "orvmarshal/RPCClient.h"

namespace orvmarshal {

class ReconnectingClient;

typedef std::function<void(const orvcore::JSONValue& answer)> AnswerFunction;
typedef std::function<void(const RPCError& error)> AnswerErrorFunction;
typedef std::function<void()> StreamEndFunction;

// What a stream calls: every answer, every error answer, and its end.
struct StreamEvents {
  AnswerFunction onAnswer;
  AnswerErrorFunction onError;
  StreamEndFunction onEnd;
};

class ORVMARSHAL_API StreamHandle {
 public:
  StreamHandle() = default;  // holds no request
  StreamHandle(const boost::shared_ptr<RPCClient>& client, std::int64_t requestID);
  StreamHandle(const boost::shared_ptr<ReconnectingClient>& client, std::int64_t requestID);
  StreamHandle(StreamHandle&& other) noexcept;
  // Cancels the request held before taking other's.
  StreamHandle& operator=(StreamHandle&& other) noexcept;
  ~StreamHandle();  // Cancel()

  StreamHandle(const StreamHandle&) = delete;
  StreamHandle& operator=(const StreamHandle&) = delete;

  // End the request after its last answer / without waiting for more. True
  // when it was pending; the handle then holds nothing either way.
  bool Complete();
  bool Cancel();
  // Forget the request, leaving it pending at the client.
  std::int64_t Release();

  // The "xid", for nesting requests under it; 0 when the handle holds none.
  std::int64_t GetRequestID() const { return mRequestID; }
  bool IsActive() const { return mRequestID != 0; }

 private:
  // Ends the request at whichever client holds it; false when none does.
  bool End(std::int64_t id, bool complete);

  boost::weak_ptr<RPCClient> mClient;                // one of the two is set
  boost::weak_ptr<ReconnectingClient> mReconnecting;
  std::int64_t mRequestID = 0;
};

struct StreamOptions {
  // Sent again after a lost connection (ReconnectingClient only).
  bool resumable = false;
  std::function<void()> onResumed;  // each time it was sent again; on the client's worker
  // Readiness_kWaitForReady: made while the client is down, it waits (with no
  // deadline of its own) instead of failing.
  Readiness readiness = Readiness::Readiness_kFailFast;
};

ORVMARSHAL_API StreamHandle Stream(const boost::shared_ptr<RPCClient>& client,
                                   const std::string& method, const Params& params,
                                   AnswerFunction onAnswer, AnswerErrorFunction onError = {},
                                   std::int64_t initialRequestID = 0);
ORVMARSHAL_API StreamHandle Stream(const boost::shared_ptr<RPCClient>& client,
                                   const std::string& method, const Params& params,
                                   StreamEvents events, std::int64_t initialRequestID = 0);
ORVMARSHAL_API StreamHandle Stream(const boost::shared_ptr<ReconnectingClient>& client,
                                   const std::string& method, const Params& params,
                                   AnswerFunction onAnswer, AnswerErrorFunction onError = {},
                                   const StreamOptions& options = StreamOptions(),
                                   std::int64_t initialRequestID = 0);

}  // namespace orvmarshal
