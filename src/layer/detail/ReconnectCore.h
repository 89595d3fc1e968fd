// ReconnectCore — the state of one ReconnectingClient: the current
// connection, the requests waiting to be sent, the streams it tracks, the
// state events not yet delivered, and the worker thread that connects.
//
// Ownership: held by the ReconnectingClient and by its worker thread
// (strong); the sessions' close handlers and the deadline tasks hold it
// weakly. The last reference may go on the worker, once it has delivered the
// "closed" event.
//
// The connection's states and what moves them (one row per event; every
// transition queues one event, delivered in order by the worker):
//
// | state      | wanted (first use)  | attempt starts | attempt succeeds | attempt fails   | session closes      | Close() |
// |------------|---------------------|----------------|------------------|-----------------|---------------------|---------|
// | idle       | worker attempts now | connecting     | -                | -               | -                   | closed  |
// | connecting | -                   | -              | ready; the queue | lost(reason);   | (before ready) the  | closed  |
// |            |                     |                | goes out         | fail-fast queue | attempt fails       |         |
// |            |                     |                |                  | fails           |                     |         |
// | ready      | -                   | -              | -                | -               | lost("connection    | closed  |
// |            |                     |                |                  |                 | closed"); retry now |         |
// | ready      | the server's draining notice: lost("server draining"), retry now; the old     | closed  |
// |            | connection stays open for what went out on it until the server closes it     |         |
// | lost       | -                   | connecting,    | -                | -               | -                   | closed  |
// |            |                     | after backoff  |                  |                 |                     |         |
// | closed     | -                   | -              | -                | -               | -                   | -       |
//
// A request made while idle or connecting waits for the attempt's outcome:
// it goes out when ready, and, unless it asked to wait for ready, fails
// when the attempt fails. One made while lost fails at once unless it waits.
//
// Locks: mMutex guards every member below it; it is held only to read or
// change them: never while a callback, the listener, the connector, a send
// or a deadline-timer call runs, and never with another lock of the library.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "orvmarshal/ReconnectingClient.h"
#include "layer/detail/DeadlineTimer.h"

namespace orvmarshal {
namespace detail {

class ReconnectCore : public boost::enable_shared_from_this<ReconnectCore> {
 public:
  typedef std::chrono::steady_clock Clock;

  ReconnectCore(std::string spec, ReconnectSettings settings);
  ~ReconnectCore();
  ReconnectCore(const ReconnectCore&) = delete;
  ReconnectCore& operator=(const ReconnectCore&) = delete;

  // Starts the worker; once, right after construction.
  void StartWorker();

  const std::string& GetSpec() const { return mSpec; }
  ConnectionState GetState() const;
  void Want();
  bool WaitUntilReady(Clock::time_point deadline);
  void Close();
  boost::shared_ptr<RPCClient> GetClient() const;

  std::int64_t SendRequest(orvcore::JSONValue message, ResultCallback onResult,
                           ErrorCallback onError, std::int64_t initialRequestID,
                           const SendOptions& options);
  std::int64_t SendRequestEx(orvcore::JSONValue message, ResultCallbackEx onResult,
                             ErrorCallbackEx onError, std::int64_t initialRequestID,
                             const SendOptions& options);
  bool SendNotification(orvcore::JSONValue message, const SendOptions& options);
  bool CancelRequest(std::int64_t requestID, bool cancelNested);
  bool CancelRequestEx(std::int64_t requestID, bool cancelNested);
  bool CompleteRequestEx(std::int64_t requestID);

 private:
  enum Kind { Kind_kRequest, Kind_kRequestEx, Kind_kNotification };
  // A message not yet sent: new, waiting for ready, or a stream to resume.
  struct Outgoing {
    Kind mKind = Kind_kRequest;
    std::int64_t mID = 0;  // 0 for a notification
    orvcore::JSONValue mMessage;
    ResponseCallbacks mCallbacks;  // Kind_kRequest
    std::int64_t mInitialRequestID = 0;
    bool mWaits = false;            // waits for ready (else fails when the client is down)
    Clock::time_point mDeadline{};  // mWaits: until then
    DeadlineTimer::Key mTimer = 0;  // the task that ends the wait; 0 none yet
    bool mResumed = false;          // a stream sent again after a loss
  };
  // An "xid" request this client tracks until the host ends it.
  struct StreamEntry {
    orvcore::JSONValue mMessage;
    ResponseCallbacksEx mCallbacks;
    std::int64_t mInitialRequestID = 0;
    bool mResumable = false;
    std::function<void(std::int64_t)> mOnResumed;
    std::uint64_t mGeneration = 0;  // the connection it went out on; 0 not out
  };
  enum Route { Route_kSend, Route_kQueued, Route_kFail, Route_kClosed };

  // Takes a new request ID into message ("id" or "xid"); none for a notification.
  static Outgoing MakeOutgoing(Kind kind, const orvcore::JSONValue& message,
                               std::int64_t initialRequestID, const SendOptions& options);
  // Under mMutex: the stream goes out again once ready.
  void QueueResumeLocked(StreamEntry& stream, std::int64_t id);
  void Run();
  void Attempt(std::uint64_t generation);
  void AttemptFailed(std::uint64_t generation, const std::string& reason);
  void OnSessionClosed(std::uint64_t generation);
  static orvtransport::TransportError StaticOnSessionClosed(
      const boost::weak_ptr<ReconnectCore>& core, std::uint64_t generation);
  // The server of generation drains: lost("server draining") for new
  // requests; what went out on it is answered there until it closes.
  void OnDraining(std::uint64_t generation);
  // Under mMutex: the ready connection of generation is lost; fills
  // lostStreams (streams that cannot resume) and failing (requests that do
  // not wait). NotifyLost then fails them, with no lock held.
  void LoseReadyConnectionLocked(std::uint64_t generation,
                                 std::vector<std::pair<std::int64_t, StreamEntry> >& lostStreams,
                                 std::list<Outgoing>& failing);
  void NotifyLost(std::vector<std::pair<std::int64_t, StreamEntry> >& lostStreams,
                  std::list<Outgoing>& failing);
  // Under mMutex: the close of a draining connection; fills failing with
  // its streams that cannot resume.
  void DrainedConnectionClosedLocked(std::uint64_t generation,
                                     std::vector<std::pair<std::int64_t, StreamEntry> >& failing);

  // Sends outgoing now, queues it, or fails it, by the state; false when it
  // failed (its error callback has run).
  bool Dispatch(Outgoing outgoing);
  // Under mMutex: where outgoing goes now; Route_kSend sets client.
  Route RouteLocked(const Outgoing& outgoing, boost::shared_ptr<RPCClient>& client,
                    std::string& reason);
  // Sends on client; false when the transport refused it and it is ours again.
  bool SendOn(const boost::shared_ptr<RPCClient>& client, Outgoing& outgoing);
  void Fail(Outgoing& outgoing, const std::string& text);
  void ArmTimer(std::int64_t id, Clock::time_point deadline);
  void Expire(std::int64_t id);
  // Removes a waiting message under id; true when there was one.
  bool TakeWaiting(std::int64_t id, Outgoing& taken);
  void PushEventLocked(ConnectionState state, std::string reason, std::uint32_t attempt,
                       std::chrono::milliseconds retryIn);

  const std::string mSpec;
  const ReconnectSettings mSettings;
  Connector mConnector;  // set by the constructor, then only read
  boost::shared_ptr<orvtransport::SocketTransporter> mTransporter;  // the default connector's

  mutable std::mutex mMutex;  // guards every member below
  std::condition_variable mChanged;  // the worker's wake-up, and WaitUntilReady's
  ConnectionState mState = ConnectionState_kIdle;
  std::string mReason;       // why down; empty while ready
  bool mWanted = false;      // set once by the first use, never cleared
  bool mClosed = false;      // set once by Close, never cleared
  bool mWorkerStarted = false;
  std::uint32_t mAttempt = 0;         // attempts since last ready
  Clock::time_point mNextAttempt{};   // lost: when the worker tries again
  std::uint64_t mGeneration = 0;      // the latest attempt's number
  std::uint64_t mClosedEarly = 0;     // a generation whose session closed before ready
  std::uint64_t mDrainingEarly = 0;   // a generation whose server drained before ready
  boost::shared_ptr<RPCClient> mClient;  // set while ready
  orvtransport::SessionPtr mSession;     // mClient's session
  orvtransport::RegistrationId mCloseRegistration = 0;
  std::vector<boost::shared_ptr<RPCClient> > mRetired;  // lost clients, destroyed by the worker
  // Connections whose server drains, by generation, kept until they close.
  std::map<std::uint64_t, boost::shared_ptr<RPCClient> > mDrainingClients;
  std::deque<ConnectionEvent> mEvents;  // not yet delivered
  std::list<Outgoing> mWaiting;         // not yet sent, in order
  std::map<std::int64_t, StreamEntry> mStreams;
  std::map<std::int64_t, bool> mHandoff;  // being sent now -> cancelled meanwhile
  std::mt19937_64 mRandom;
  std::thread mWorker;  // started by StartWorker, joined (or detached) by Close
};

}  // namespace detail
}  // namespace orvmarshal
