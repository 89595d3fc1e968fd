// The reconnecting client's state: routing each message by the connection's
// state, the worker that connects and delivers the state events, and the
// reaction to a lost connection.
#include "layer/detail/ReconnectCore.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>

#include "detail/NestedRequestRegistry.h"
#include "detail/RPCClientGremlin.h"
#include "layer/detail/Backoff.h"
#include "orvcore/Unicode.h"
#include "orvmarshal/ErrorCodes.h"

namespace orvmarshal {
namespace detail {

namespace {

// Keeps one logical RPC client going over a series of connections. Host calls become Outgoing
// entries, which Dispatch sends, queues in mWaiting or fails according to mState. One worker
// thread executes Run and Attempt, so connecting and listener calls never overlap. Each attempt
// takes a new generation number, and close and draining reports carry it so that late ones can be
// told apart. mMutex guards the shared state and is released before the connector, a client's send
// or cancel, or a host callback runs. StartWorker has to come first, and Close has to run before
// the core can go away.
const char kConnectionClosed[] = "connection closed";
const char kConnectionTerminated[] = "RPC connection terminated";

// The error callbacks take UTF-16 text, so reasons kept as narrow strings are widened just before
// a callback runs.
std::u16string Wide(const std::string& text) {
  return orvcore::utility::AsciiToUTF16(text.data(), text.size());
}

// Throws before an id is taken or anything is queued, so a rejected message leaves the core
// unchanged and runs no callback.
void RequireObject(const orvcore::JSONValue& message, const char* operation) {
  if (orvcore::AsObject(message) == nullptr)
    throw std::invalid_argument(std::string(operation) + ": the message is not a JSON object");
}

}  // namespace

// Prepares the connector but starts no thread: the worker needs shared_from_this, which works only
// once a shared_ptr owns the core. A connector given in the settings is used as it is, and then no
// socket transporter is created.
ReconnectCore::ReconnectCore(std::string spec, ReconnectSettings settings)
    : mSpec(std::move(spec)),
      mSettings(std::move(settings)),
      mConnector(mSettings.connector),
      mRandom(std::random_device()()) {
  if (!mConnector) {
    mTransporter = orvtransport::SocketTransporter::Create(mSettings.socketSettings);
    // The core owns the transporter, and the connector lives in the core.
    orvtransport::SocketTransporter* transporter = mTransporter.get();
    mConnector = [transporter](const std::string& target) { return transporter->Connect(target); };
  }
}

// A std::thread must not be joinable when it is destroyed, so Close has to have joined or detached
// the worker by now.
ReconnectCore::~ReconnectCore() = default;

// Needs a core that is already owned by a shared_ptr. A second call finds mWorkerStarted set and
// does nothing.
void ReconnectCore::StartWorker() {
  boost::shared_ptr<ReconnectCore> self = shared_from_this();
  std::lock_guard<std::mutex> lock(mMutex);  // guards mWorkerStarted
  if (mWorkerStarted)
    return;
  mWorkerStarted = true;
  // The thread holds a strong reference, so the core outlives Run even when its owner lets go
  // first. It also means that the core stays alive until Close makes Run return.
  mWorker = std::thread([self] { self->Run(); });
}

ConnectionState ReconnectCore::GetState() const {
  std::lock_guard<std::mutex> lock(mMutex);  // guards mState
  return mState;
}

// The wish to be connected stays set through later losses, so the worker reconnects without being
// asked again. Only the first call has to wake it.
void ReconnectCore::Want() {
  std::lock_guard<std::mutex> lock(mMutex);  // guards mWanted
  if (!mWanted) {
    mWanted = true;
    mChanged.notify_all();
  }
}

// Want takes mMutex itself, so it must come before the lock here. Closing ends the wait early with
// false. A deadline already past still gives true if the connection is ready at that moment.
bool ReconnectCore::WaitUntilReady(Clock::time_point deadline) {
  Want();
  std::unique_lock<std::mutex> lock(mMutex);  // guards mState, mClosed
  mChanged.wait_until(lock, deadline,
                      [this] { return mState == ConnectionState_kReady || mClosed; });
  return mState == ConnectionState_kReady;
}

// Null unless a connection is ready. A caller's copy keeps that client alive after the core has
// dropped it, and so delays what happens when its last reference goes.
boost::shared_ptr<RPCClient> ReconnectCore::GetClient() const {
  std::lock_guard<std::mutex> lock(mMutex);  // guards mClient
  return mClient;
}

// The caller holds mMutex. The event is only queued here, and the worker delivers it later without
// the lock, so a listener may call back into the core. The notification wakes both the worker and
// WaitUntilReady.
void ReconnectCore::PushEventLocked(ConnectionState state, std::string reason,
                                    std::uint32_t attempt, std::chrono::milliseconds retryIn) {
  ConnectionEvent event;
  event.mState = state;
  event.mReason = std::move(reason);
  event.mAttempt = attempt;
  event.mRetryIn = retryIn;
  mEvents.push_back(std::move(event));
  mChanged.notify_all();
}

// ---- the worker -------------------------------------------------------------

void ReconnectCore::Run() {
  // Each pass collects work under the lock, then releases clients, calls the listener and connects
  // without it.
  for (;;) {
    std::deque<ConnectionEvent> events;
    std::vector<boost::shared_ptr<RPCClient> > retired;
    bool attempt = false;
    bool closed = false;
    std::uint64_t generation = 0;
    {
      std::unique_lock<std::mutex> lock(mMutex);  // guards the state, events, retired clients
      for (;;) {
        // Pending events and retired clients go before a new attempt, so the listener hears of a
        // loss before the next connecting event is even queued.
        if (!mEvents.empty() || !mRetired.empty() || mClosed)
          break;
        const bool down = mState == ConnectionState_kIdle || mState == ConnectionState_kLost;
        if (mWanted && down && Clock::now() >= mNextAttempt) {
          mState = ConnectionState_kConnecting;
          // Counts attempts since the last ready connection: after two failures in a row this one
          // is number 3. Becoming ready, or losing a ready connection, puts it back to 0.
          ++mAttempt;
          // From here on, reports that carry an older number no longer match the current
          // connection.
          generation = ++mGeneration;
          PushEventLocked(ConnectionState_kConnecting, std::string(), mAttempt,
                          std::chrono::milliseconds(0));
          attempt = true;
          break;
        }
        // Only a lost connection has a retry time to wake up for. Otherwise the worker sleeps
        // until Want, an event, a retired client or Close notifies it. Either way the loop checks
        // everything again, so a spurious wake-up does no harm.
        if (mWanted && mState == ConnectionState_kLost)
          mChanged.wait_until(lock, mNextAttempt);
        else
          mChanged.wait(lock);
      }
      // Swapping leaves the shared containers empty, so what is queued while the listener runs
      // waits for the next pass.
      events.swap(mEvents);
      retired.swap(mRetired);
      closed = mClosed;
    }
    // A lost connection's client fails what is still pending on it here.
    retired.clear();
    for (const ConnectionEvent& event : events) {
      if (!mSettings.listener)
        continue;
      try {
        mSettings.listener(event);
      } catch (...) {
        // The host's listener raised; the client goes on.
      }
    }
    // The connecting event has been delivered by now, before the connector is called. The deque
    // still holds what this pass delivered, so the worker ends only on a pass that found nothing:
    // Close queues the closed event, one pass delivers it and the next returns.
    if (attempt)
      Attempt(generation);
    else if (closed && events.empty() && retired.empty())
      return;
  }
}

// Runs on the worker without the lock, so sends, cancels and Close go on while the connector
// blocks. The outcome is put into the shared state in one locked step, either here or in
// AttemptFailed.
void ReconnectCore::Attempt(std::uint64_t generation) {
  orvtransport::SessionPtr session;
  std::string reason;
  try {
    session = mConnector(mSpec);
    if (!session)
      reason = "the connector gave no session";
    else if (session->IsDisconnected())
      reason = "the server closed the connection at once";
  } catch (const std::exception& error) {
    reason = error.what();
  } catch (...) {
    reason = "the connector raised";
  }
  if (!reason.empty()) {
    AttemptFailed(generation, reason);
    return;
  }
  boost::shared_ptr<RPCClient> client = boost::make_shared<RPCClient>(session, mSettings.name);
  // The session and the client keep these handlers, so they hold the core weakly and do not
  // prolong its life. The generation tells the core which connection is reporting.
  boost::weak_ptr<ReconnectCore> weak(shared_from_this());
  orvtransport::RegistrationId registration = session->RegisterCloseHandler(
      boost::bind(&ReconnectCore::StaticOnSessionClosed, weak, generation));
  client->SetDrainingListener([weak, generation] {
    if (boost::shared_ptr<ReconnectCore> self = weak.lock())
      self->OnDraining(generation);
  });
  std::list<Outgoing> flush;
  bool ready = false;
  bool closed = false;
  bool draining = false;
  {
    // The handlers are already active, so the session may have closed, or the server begun
    // draining, before this lock. Such a report left its generation in mClosedEarly or
    // mDrainingEarly, and the connection is then given up instead of being announced as ready.
    // Close may also have come in the meantime.
    std::lock_guard<std::mutex> lock(mMutex);  // guards the state and the queue
    closed = mClosed;
    draining = mDrainingEarly == generation;
    if (!closed && mClosedEarly != generation && !draining) {
      mState = ConnectionState_kReady;
      mClient = client;
      mSession = session;
      mCloseRegistration = registration;
      mAttempt = 0;
      mReason.clear();
      flush.swap(mWaiting);
      PushEventLocked(ConnectionState_kReady, std::string(), 0, std::chrono::milliseconds(0));
      ready = true;
    }
  }
  if (!ready) {
    // The handler goes first, so that this disconnect is not reported back as a loss.
    session->UnregisterHandler(&registration);
    session->Disconnect();
    client.reset();
    // After Close there is no failure to record and no retry to plan.
    if (!closed)
      AttemptFailed(generation, draining ? "server draining"
                                         : "the server closed the connection at once");
    return;
  }
  // What waited goes out first thing, in the order it came.
  for (Outgoing& outgoing : flush) {
    if (outgoing.mTimer != 0)
      DeadlineTimer::Instance().Cancel(outgoing.mTimer);
    // Dispatch may queue this entry again, and it must not carry the key of a cancelled timer.
    outgoing.mTimer = 0;
    Dispatch(std::move(outgoing));
  }
}

// Plans the next attempt and fails the queued entries that did not ask to wait. Those with mWaits
// set stay in mWaiting for a later connection or their deadline.
void ReconnectCore::AttemptFailed(std::uint64_t generation, const std::string& reason) {
  std::list<Outgoing> failing;
  {
    std::lock_guard<std::mutex> lock(mMutex);  // guards the state and the queue
    // Checked again under the lock, since Close may have run after the attempt ended.
    if (mClosed || generation != mGeneration)
      return;
    mState = ConnectionState_kLost;
    mReason = reason;
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const std::chrono::milliseconds delay =
        BackoffDelay(mAttempt, mSettings.initialBackoff, mSettings.maxBackoff, mSettings.jitter,
                     unit(mRandom));
    mNextAttempt = Clock::now() + delay;
    PushEventLocked(ConnectionState_kLost, reason, 0, delay);
    for (auto it = mWaiting.begin(); it != mWaiting.end();) {
      // Taken before the splice: afterwards the iterator belongs to the failing list, and
      // advancing it would walk the wrong one.
      auto next = std::next(it);
      if (!it->mWaits)
        failing.splice(failing.end(), mWaiting, it);
      it = next;
    }
  }
  // Fail locks mMutex for "xid" requests and runs host callbacks, so it has to wait until the lock
  // is released.
  for (Outgoing& outgoing : failing)
    Fail(outgoing, "not connected: " + reason);
}

// Bound to a weak pointer, so a session that outlives the core gets the no-receiver answer and
// touches nothing.
orvtransport::TransportError ReconnectCore::StaticOnSessionClosed(
    const boost::weak_ptr<ReconnectCore>& core, std::uint64_t generation) {
  boost::shared_ptr<ReconnectCore> self = core.lock();
  if (!self)
    return orvtransport::TransportError_kNoReceiver;
  self->OnSessionClosed(generation);
  return orvtransport::TransportError_kNone;
}

// The server wants no new work on this connection but lets it finish what it has. The core counts
// it as lost and connects again at once, while the old client stays in mDrainingClients for its
// plain requests and for streams that cannot be resumed.
void ReconnectCore::OnDraining(std::uint64_t generation) {
  std::vector<std::int64_t> moved;  // resumable streams, to go on elsewhere
  boost::shared_ptr<RPCClient> draining;
  {
    std::lock_guard<std::mutex> lock(mMutex);  // guards the state, the streams, the queue
    if (mClosed || generation != mGeneration)
      return;
    if (mState == ConnectionState_kConnecting) {
      mDrainingEarly = generation;  // told before it was ready: that attempt fails
      return;
    }
    if (mState != ConnectionState_kReady)
      return;
    mState = ConnectionState_kLost;
    mReason = "server draining";
    draining = mClient;
    mDrainingClients[generation] = mClient;
    mClient.reset();
    mSession.reset();
    mCloseRegistration = 0;  // the close handler stays: it ends the draining connection
    mAttempt = 0;
    mNextAttempt = Clock::now();  // the next server may be there already
    PushEventLocked(ConnectionState_kLost, mReason, 0, std::chrono::milliseconds(0));
    for (auto& stream : mStreams) {
      // A stream in mHandoff is being sent by another thread, which settles it in Dispatch.
      if (stream.second.mGeneration == generation && stream.second.mResumable &&
          mHandoff.count(stream.first) == 0) {
        QueueResumeLocked(stream.second, stream.first);
        moved.push_back(stream.first);
      }
    }
  }
  // Resumed on the next connection: ended here (a cancel to the server when
  // it negotiated one).
  for (std::int64_t id : moved)
    draining->CancelRequestEx(id, false);
}

// The caller holds mMutex and has checked that the generation is in mDrainingClients, since the
// lookup is used without a test. mState is left alone, as a newer connection may be ready by now.
void ReconnectCore::DrainedConnectionClosedLocked(
    std::uint64_t generation, std::vector<std::pair<std::int64_t, StreamEntry> >& failing) {
  auto found = mDrainingClients.find(generation);
  mRetired.push_back(found->second);
  mDrainingClients.erase(found);
  // No event is queued for this, so the worker has to be woken to release the retired client.
  mChanged.notify_all();
  for (auto it = mStreams.begin(); it != mStreams.end();) {
    // Resumable streams moved by OnDraining no longer carry this generation, so those found here
    // end with their connection.
    if (it->second.mGeneration == generation && mHandoff.count(it->first) == 0) {
      failing.emplace_back(it->first, std::move(it->second));
      it = mStreams.erase(it);
    } else {
      ++it;
    }
  }
}

// Sorts a close report by its generation, changes the state under the lock and runs the host's
// callbacks after it.
void ReconnectCore::OnSessionClosed(std::uint64_t generation) {
  std::list<Outgoing> failing;
  std::vector<std::pair<std::int64_t, StreamEntry> > lostStreams;
  {
    std::lock_guard<std::mutex> lock(mMutex);  // guards the state, the queue, the streams
    if (mClosed)
      return;
    // Tested first, because a draining connection keeps the current generation until the next
    // attempt starts. If 4 is draining and 5 is already ready, a report for 4 ends only the
    // streams of 4. If 4 is not draining, it is stale and dropped.
    if (mDrainingClients.count(generation) != 0) {
      DrainedConnectionClosedLocked(generation, lostStreams);
    } else if (generation != mGeneration) {
      return;
    } else if (mState != ConnectionState_kReady) {
      // Closed before the worker made it ready: that attempt fails.
      mClosedEarly = generation;
      return;
    } else {
      LoseReadyConnectionLocked(generation, lostStreams, failing);
    }
  }
  NotifyLost(lostStreams, failing);
}

// The caller holds mMutex and has checked that this generation is the ready one. Callbacks are not
// run here: what has to fail is moved into the two output lists for NotifyLost.
void ReconnectCore::LoseReadyConnectionLocked(
    std::uint64_t generation, std::vector<std::pair<std::int64_t, StreamEntry> >& lostStreams,
    std::list<Outgoing>& failing) {
  mState = ConnectionState_kLost;
  mReason = kConnectionClosed;
  // This runs inside the session's close handler, so the client is handed to the worker to be
  // released there.
  mRetired.push_back(mClient);
  mClient.reset();
  mSession.reset();
  mCloseRegistration = 0;
  mAttempt = 0;
  mNextAttempt = Clock::now();  // the first retry goes at once
  PushEventLocked(ConnectionState_kLost, kConnectionClosed, 0, std::chrono::milliseconds(0));
  for (auto it = mStreams.begin(); it != mStreams.end();) {
    // A stream being sent right now is seen to by its sender.
    if (it->second.mGeneration != generation || mHandoff.count(it->first) != 0) {
      ++it;
      continue;
    }
    if (it->second.mResumable) {
      QueueResumeLocked(it->second, it->first);
      ++it;
    } else {
      lostStreams.emplace_back(it->first, std::move(it->second));
      it = mStreams.erase(it);
    }
  }
  // Entries without mWaits can be queued even while the connection is ready, when its client
  // refused them. They fail now, and the others stay.
  for (auto it = mWaiting.begin(); it != mWaiting.end();) {
    auto next = std::next(it);
    if (!it->mWaits)
      failing.splice(failing.end(), mWaiting, it);
    it = next;
  }
}

// Called without the lock, since the callbacks may enter the core again. The streams have already
// left mStreams, so a cancel from inside a callback no longer finds them there.
void ReconnectCore::NotifyLost(std::vector<std::pair<std::int64_t, StreamEntry> >& lostStreams,
                               std::list<Outgoing>& failing) {
  const std::u16string terminated = Wide(kConnectionTerminated);
  for (auto& lost : lostStreams) {
    if (lost.second.mCallbacks.second) {
      try {
        lost.second.mCallbacks.second(lost.first, ErrorCode_kConnectionTerminated, terminated);
      } catch (...) {
        // The host's callback raised; the others still run.
      }
    }
  }
  for (Outgoing& outgoing : failing)
    Fail(outgoing, std::string("not connected: ") + kConnectionClosed);
}

// ---- routing ----------------------------------------------------------------

ReconnectCore::Route ReconnectCore::RouteLocked(const Outgoing& outgoing,
                                                boost::shared_ptr<RPCClient>& client,
                                                std::string& reason) {
  // Sets the client only for Route_kSend and the reason only for Route_kFail. While lost, an entry
  // whose deadline is 5 seconds ahead is queued, and one that does not wait, or whose deadline has
  // passed, fails with the last reason.
  if (mClosed)
    return Route_kClosed;
  switch (mState) {
    case ConnectionState_kReady:
      client = mClient;
      return Route_kSend;
    case ConnectionState_kIdle:
    case ConnectionState_kConnecting:
      return Route_kQueued;  // the attempt's outcome decides
    case ConnectionState_kLost:
    case ConnectionState_kClosed:
      break;
  }
  if (outgoing.mWaits && Clock::now() < outgoing.mDeadline)
    return Route_kQueued;
  reason = mReason;
  return Route_kFail;
}

// Sends, queues or fails one entry. True means that it was sent, queued or otherwise settled, and
// false that it was failed here. It must be called without the lock, which it takes and releases
// on each round; another round follows only when a client refused the entry.
bool ReconnectCore::Dispatch(Outgoing outgoing) {
  const std::int64_t id = outgoing.mID;
  boost::shared_ptr<RPCClient> refused;  // the client that last refused it
  for (;;) {
    boost::shared_ptr<RPCClient> client;
    std::string reason;
    Route route;
    std::function<void(std::int64_t)> onResumed;
    {
      std::lock_guard<std::mutex> lock(mMutex);  // guards the state, queue, streams, handoff
      route = RouteLocked(outgoing, client, reason);
      // If client A refused the entry and is still current, trying again would spin, so the entry
      // is queued. If B has taken A's place, the entry goes out on B in this round.
      if (route == Route_kSend && client == refused) {
        // Its session refused the bytes and is closing: wait for the loss.
        route = Route_kQueued;
        client.reset();
      }
      // The stream entry is the authority for an "xid" request. A resume entry in the queue
      // carries no message, so message and initial id are taken from the stream before each send.
      if (outgoing.mKind == Kind_kRequestEx) {
        auto stream = mStreams.find(id);
        if (stream == mStreams.end())
          return true;  // ended by the host meanwhile
        if (route == Route_kSend) {
          stream->second.mGeneration = mGeneration;
          outgoing.mMessage = stream->second.mMessage;
          outgoing.mInitialRequestID = stream->second.mInitialRequestID;
          onResumed = stream->second.mOnResumed;
        }
      }
      // The send happens without the lock, so the id is marked as in flight. A cancel then sets
      // the flag to true instead of searching the client, and the loss handlers leave the stream
      // to this call. Notifications have no id and need no mark.
      if (route == Route_kSend && id != 0)
        mHandoff[id] = false;
      if (route == Route_kQueued)
        mWaiting.push_back(outgoing);
    }
    switch (route) {
      case Route_kQueued:
        // An endless wait needs no timer, and a notification has no id by which Expire could find
        // it.
        if (outgoing.mWaits && outgoing.mDeadline != Clock::time_point::max() && id != 0)
          ArmTimer(id, outgoing.mDeadline);
        return true;
      case Route_kFail:
        Fail(outgoing, "not connected: " + reason);
        return false;
      case Route_kClosed:
        Fail(outgoing, "the client is closed");
        return false;
      case Route_kSend:
        break;
    }
    // True means that the entry is finished with, by being sent or already answered. False means
    // that it was withdrawn from the client and may be sent again.
    const bool gone = SendOn(client, outgoing);
    bool cancelled = false;
    bool lostMeanwhile = false;
    StreamEntry lostStream;
    if (id != 0) {
      // Clearing the mark and looking at the stream is one locked step, so a loss comes either
      // before it and is seen here, or after it and is handled by the loss code.
      std::lock_guard<std::mutex> lock(mMutex);  // guards the handoff, streams, queue
      auto handoff = mHandoff.find(id);
      if (handoff != mHandoff.end()) {
        cancelled = handoff->second;
        mHandoff.erase(handoff);
      }
      auto stream = mStreams.find(id);
      if (gone && !cancelled && outgoing.mKind == Kind_kRequestEx && stream != mStreams.end() &&
          mClient != client) {
        // Its connection was lost while it went out; the loss skipped it.
        if (stream->second.mResumable) {
          QueueResumeLocked(stream->second, id);
        } else {
          // Moved out of the map, so that its callback can run once the lock is released.
          lostStream = std::move(stream->second);
          mStreams.erase(stream);
          lostMeanwhile = true;
        }
      }
    }
    if (cancelled) {
      // The host cancelled it while it went out.
      if (outgoing.mKind == Kind_kRequestEx)
        client->CancelRequestEx(id, false);
      else
        client->CancelRequest(id, false);
      return true;
    }
    if (lostMeanwhile) {
      if (lostStream.mCallbacks.second) {
        try {
          lostStream.mCallbacks.second(id, ErrorCode_kConnectionTerminated,
                                       Wide(kConnectionTerminated));
        } catch (...) {
          // The host's callback raised.
        }
      }
      return true;
    }
    if (gone) {
      // Only entries made by QueueResumeLocked have mResumed set, so the first send of a stream
      // does not call this.
      if (outgoing.mResumed && onResumed) {
        try {
          onResumed(id);
        } catch (...) {
          // The host's callback raised.
        }
      }
      return true;
    }
    refused = client;
  }
}

// Called without the lock, because the "xid" case takes it. A failed send is followed by a cancel
// on the same client: if the cancel finds the request, it was still pending and can be tried
// elsewhere.
bool ReconnectCore::SendOn(const boost::shared_ptr<RPCClient>& client, Outgoing& outgoing) {
  switch (outgoing.mKind) {
    case Kind_kRequest: {
      // Copies: the originals stay ours should the transport refuse the text.
      if (client->SendRequestAs(outgoing.mID, outgoing.mMessage, outgoing.mCallbacks.first,
                                outgoing.mCallbacks.second, outgoing.mInitialRequestID) != 0)
        return true;
      // Not sent. When the client had already failed it (its session
      // reported itself closed), it has had its answer: -10001.
      return !client->CancelRequest(outgoing.mID, false);
    }
    case Kind_kRequestEx: {
      ResponseCallbacksEx callbacks;
      {
        // The callbacks are copied under the lock, since the host may end the stream during the
        // send.
        std::lock_guard<std::mutex> lock(mMutex);  // guards mStreams
        auto stream = mStreams.find(outgoing.mID);
        if (stream == mStreams.end())
          return true;  // ended by the host meanwhile
        callbacks = stream->second.mCallbacks;
      }
      if (client->SendRequestExAs(outgoing.mID, outgoing.mMessage, callbacks.first,
                                  callbacks.second, outgoing.mInitialRequestID) != 0)
        return true;
      return !client->CancelRequestEx(outgoing.mID, false);
    }
    case Kind_kNotification:
      client->SendNotification(outgoing.mMessage);
      return true;
  }
  return true;
}

// Reports a failure through the entry's error callback, if it has one, and swallows what that
// callback raises. It must be called without the lock.
void ReconnectCore::Fail(Outgoing& outgoing, const std::string& text) {
  switch (outgoing.mKind) {
    case Kind_kRequest:
      if (outgoing.mCallbacks.second) {
        try {
          outgoing.mCallbacks.second(ErrorCode_kConnectionTerminated, Wide(text), outgoing.mID);
        } catch (...) {
          // The host's callback raised.
        }
      }
      return;
    case Kind_kRequestEx: {
      StreamEntry entry;
      {
        std::lock_guard<std::mutex> lock(mMutex);  // guards mStreams
        auto stream = mStreams.find(outgoing.mID);
        if (stream == mStreams.end())
          return;  // ended by the host meanwhile
        // Taking the stream out first means that its error is reported once, even if a cancel or
        // Close comes at the same time.
        entry = std::move(stream->second);
        mStreams.erase(stream);
      }
      if (entry.mCallbacks.second) {
        try {
          entry.mCallbacks.second(outgoing.mID, ErrorCode_kConnectionTerminated, Wide(text));
        } catch (...) {
          // The host's callback raised.
        }
      }
      return;
    }
    case Kind_kNotification:
      return;  // a notification reports nothing
  }
}

// The entry is already queued and the lock is free, so it may leave the queue before the key is
// stored. In that case no entry matches and the timer is cancelled again.
void ReconnectCore::ArmTimer(std::int64_t id, Clock::time_point deadline) {
  boost::weak_ptr<ReconnectCore> weak(shared_from_this());
  const DeadlineTimer::Key key = DeadlineTimer::Instance().Schedule(deadline, [weak, id] {
    if (boost::shared_ptr<ReconnectCore> core = weak.lock())
      core->Expire(id);
  });
  bool placed = false;
  {
    std::lock_guard<std::mutex> lock(mMutex);  // guards mWaiting
    for (Outgoing& waiting : mWaiting) {
      if (waiting.mID == id) {
        waiting.mTimer = key;
        placed = true;
        break;
      }
    }
  }
  if (!placed)
    DeadlineTimer::Instance().Cancel(key);  // it went out (or ended) meanwhile
}

// The timer may fire just as the entry is sent or cancelled. TakeWaiting decides: whoever removes
// the entry deals with it, and this call returns if it came too late.
void ReconnectCore::Expire(std::int64_t id) {
  Outgoing expired;
  if (!TakeWaiting(id, expired))
    return;
  std::string reason;
  {
    std::lock_guard<std::mutex> lock(mMutex);  // guards mReason, mState
    reason = mState == ConnectionState_kConnecting ? std::string("still connecting") : mReason;
  }
  Fail(expired, "not ready within the wait: " + reason);
}

// Removal under the lock gives the entry to exactly one of the expiring timer and a cancelling
// host.
bool ReconnectCore::TakeWaiting(std::int64_t id, Outgoing& taken) {
  std::lock_guard<std::mutex> lock(mMutex);  // guards mWaiting
  for (auto it = mWaiting.begin(); it != mWaiting.end(); ++it) {
    if (it->mID == id) {
      taken = std::move(*it);
      mWaiting.erase(it);
      return true;
    }
  }
  return false;
}

// ---- the host's operations --------------------------------------------------

ReconnectCore::Outgoing ReconnectCore::MakeOutgoing(Kind kind, const orvcore::JSONValue& message,
                                                    std::int64_t initialRequestID,
                                                    const SendOptions& options) {
  // Gives requests their id and turns the options into queue rules. Notifications get no id.
  Outgoing outgoing;
  outgoing.mKind = kind;
  if (kind != Kind_kNotification) {
    outgoing.mID = NextRequestID();
    // The id is written into the message itself, so the message SendRequestEx stores afterwards
    // has the same "xid" when the stream is resumed.
    orvcore::serialization::AddToObject(*message, kind == Kind_kRequest ? "id" : "xid",
                                        orvcore::MakeInt(outgoing.mID));
  }
  outgoing.mMessage = message;
  outgoing.mInitialRequestID = initialRequestID;
  // A default-constructed time point stands for not waiting at all.
  outgoing.mWaits = options.waitUntil != Clock::time_point();
  outgoing.mDeadline = options.waitUntil;
  return outgoing;
}

// The caller holds mMutex. Clearing the generation detaches the stream from its old connection, so
// a later close report for that one passes it by. The queued entry waits without a deadline and
// names the stream only by its id.
void ReconnectCore::QueueResumeLocked(StreamEntry& stream, std::int64_t id) {
  stream.mGeneration = 0;
  Outgoing resume;
  resume.mKind = Kind_kRequestEx;
  resume.mID = id;
  resume.mWaits = true;
  resume.mDeadline = Clock::time_point::max();
  resume.mResumed = true;
  mWaiting.push_back(std::move(resume));
}

// The id is returned even if the request is only queued, and a later failure then comes through
// the error callback. 0 means that it failed before this returned, with that callback already run
// if there was one.
std::int64_t ReconnectCore::SendRequest(orvcore::JSONValue message, ResultCallback onResult,
                                        ErrorCallback onError, std::int64_t initialRequestID,
                                        const SendOptions& options) {
  RequireObject(message, "SendRequest");
  Outgoing outgoing = MakeOutgoing(Kind_kRequest, message, initialRequestID, options);
  outgoing.mCallbacks = ResponseCallbacks(std::move(onResult), std::move(onError));
  const std::int64_t id = outgoing.mID;
  Want();
  return Dispatch(std::move(outgoing)) ? id : 0;
}

std::int64_t ReconnectCore::SendRequestEx(orvcore::JSONValue message, ResultCallbackEx onResult,
                                          ErrorCallbackEx onError, std::int64_t initialRequestID,
                                          const SendOptions& options) {
  RequireObject(message, "SendRequestEx");
  Outgoing outgoing = MakeOutgoing(Kind_kRequestEx, message, initialRequestID, options);
  StreamEntry entry;
  entry.mMessage = std::move(message);
  entry.mCallbacks = ResponseCallbacksEx(std::move(onResult), std::move(onError));
  entry.mInitialRequestID = initialRequestID;
  entry.mResumable = options.resumable;
  entry.mOnResumed = options.onResumed;
  {
    std::lock_guard<std::mutex> lock(mMutex);  // guards mStreams
    // Stored before Dispatch, which takes a missing stream as one that the host has ended and
    // would send nothing.
    mStreams[outgoing.mID] = std::move(entry);
  }
  const std::int64_t id = outgoing.mID;
  Want();
  return Dispatch(std::move(outgoing)) ? id : 0;
}

// True also covers a notification that is only queued. If it is dropped later, nobody is told.
bool ReconnectCore::SendNotification(orvcore::JSONValue message, const SendOptions& options) {
  RequireObject(message, "SendNotification");
  Outgoing outgoing = MakeOutgoing(Kind_kNotification, message, 0, options);
  Want();
  return Dispatch(std::move(outgoing));
}

// Looks where the request can be in turn: still queued, being sent by another thread, or pending
// at the current client.
bool ReconnectCore::CancelRequest(std::int64_t requestID, bool cancelNested) {
  Outgoing taken;
  if (TakeWaiting(requestID, taken)) {
    if (taken.mTimer != 0)
      DeadlineTimer::Instance().Cancel(taken.mTimer);
    return true;  // its callbacks go with `taken`, unrun
  }
  boost::shared_ptr<RPCClient> client;
  {
    std::lock_guard<std::mutex> lock(mMutex);  // guards mHandoff, mClient
    auto handoff = mHandoff.find(requestID);
    if (handoff != mHandoff.end()) {
      handoff->second = true;  // its sender cancels it once it is out
      return true;
    }
    client = mClient;
  }
  if (client)
    return client->CancelRequest(requestID, cancelNested);
  // Without a connection the id can still belong to a nested request.
  return cancelNested && CancelNestedRequest(requestID, false);
}

// Ends the stream in the core first, so that it is not resumed, then removes its queue entry and
// cancels it at the client.
bool ReconnectCore::CancelRequestEx(std::int64_t requestID, bool cancelNested) {
  bool tracked = false;
  StreamEntry ended;  // its callbacks are released outside the lock
  boost::shared_ptr<RPCClient> client;
  bool inHandoff = false;
  {
    std::lock_guard<std::mutex> lock(mMutex);  // guards mStreams, mHandoff, mClient
    auto stream = mStreams.find(requestID);
    if (stream != mStreams.end()) {
      ended = std::move(stream->second);
      mStreams.erase(stream);
      tracked = true;
    }
    auto handoff = mHandoff.find(requestID);
    if (handoff != mHandoff.end()) {
      handoff->second = true;
      inHandoff = true;
    }
    client = mClient;
  }
  Outgoing taken;
  if (TakeWaiting(requestID, taken) && taken.mTimer != 0)
    DeadlineTimer::Instance().Cancel(taken.mTimer);
  if (inHandoff)
    return true;
  // An id found in mStreams belongs to this core, so the nested lookup is left for ids it does not
  // track.
  const bool atClient = client && client->CancelRequestEx(requestID, cancelNested && !tracked);
  if (!client && !tracked && cancelNested)
    return CancelNestedRequest(requestID, true);
  return tracked || atClient;
}

// The core ends a completed stream just as it ends a cancelled one, but leaves nested requests
// out.
bool ReconnectCore::CompleteRequestEx(std::int64_t requestID) {
  return CancelRequestEx(requestID, false);
}

// Takes all shared state in one locked step, then tears it down without the lock. Later calls
// return at once. From another thread it also waits for the worker, including a connector call
// still running and the delivery of the closed event.
void ReconnectCore::Close() {
  std::list<Outgoing> waiting;
  std::map<std::int64_t, StreamEntry> streams;
  std::map<std::uint64_t, boost::shared_ptr<RPCClient> > draining;
  boost::shared_ptr<RPCClient> client;
  orvtransport::SessionPtr session;
  orvtransport::RegistrationId registration = 0;
  {
    std::lock_guard<std::mutex> lock(mMutex);  // guards everything Close takes
    if (mClosed)
      return;
    // Once this is set, Dispatch fails new entries, and late close, draining and attempt results
    // are ignored.
    mClosed = true;
    mState = ConnectionState_kClosed;
    PushEventLocked(ConnectionState_kClosed, std::string(), 0, std::chrono::milliseconds(0));
    waiting.swap(mWaiting);
    streams.swap(mStreams);
    draining.swap(mDrainingClients);
    client.swap(mClient);
    session.swap(mSession);
    registration = mCloseRegistration;
    mCloseRegistration = 0;
  }
  if (session) {
    // Unregistered first, as the core has already dropped this connection and needs no report of
    // its end.
    session->UnregisterHandler(&registration);
    session->Disconnect();
  }
  for (Outgoing& outgoing : waiting) {
    if (outgoing.mTimer != 0)
      DeadlineTimer::Instance().Cancel(outgoing.mTimer);
    if (outgoing.mKind == Kind_kRequest)
      Fail(outgoing, "the client is closed");
  }
  waiting.clear();
  streams.clear();  // "xid" requests are dropped without a call
  // The last reference fails what is still pending on it, here.
  client.reset();
  // The close handlers of these sessions are still registered, but their reports find mClosed set
  // and return.
  for (auto& old : draining)
    if (orvtransport::SessionPtr oldSession = old.second->GetSession())
      oldSession->Disconnect();
  draining.clear();
  session.reset();
  // A thread cannot join itself. A detached worker still has its own reference to the core, so it
  // can finish its last passes.
  if (mWorker.joinable()) {
    if (mWorker.get_id() == std::this_thread::get_id())
      mWorker.detach();  // Close from the listener: the worker ends by itself
    else
      mWorker.join();
  }
}

}  // namespace detail
}  // namespace orvmarshal
