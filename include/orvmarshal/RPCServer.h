// RPCServer — the host's server endpoint over one transport Server.
//
// Decodes and parses every message of every session and routes it by its
// keys: "id" to a Responder, "xid" to the session's Pusher, neither as a
// notification; handlers are found in the MessageRegistrar. The state lives in
// an RPCServerGremlin shared with the transport handlers, which are bound to
// a weak pointer: once the inner object is gone they return
// TransportError_kNoReceiver and touch nothing.
//
// Threads: transport threads run the handlers and the session start listener;
// host threads may call GetPusher and SetSessionStartListener at any time. No
// lock is held while the listener, a handler, a send or a log write runs.
// Destruction unregisters the handlers and marks the server dead: messages
// still delivered are dropped and new sessions refused.
//
// Extension: a client that says hello (docs/wire-format.md, "Extensions")
// gets this server's features; its cancels reach the handlers (Responder::
// IsCancelled, StreamWriter::Write false), its deadlines are read, its
// streams are ended, and heartbeats run both ways. A client that does not
// say hello sees only the base protocol.
//
// Errors: a message whose members are malformed is dropped, traced under
// "orvmarshal" at level 5, and reported to the transport as
// TransportError_kUnrecognizedMessage; the peer gets no answer and the other
// requests are not disturbed. A listener that throws refuses the session.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/weak_ptr.hpp>

#include "orvmarshal/Export.h"
#include "orvmarshal/Extensions.h"
#include "orvmarshal/Sender.h"
#include "orvtransport/Transport.h"

namespace orvmarshal {

// Decides whether a starting session is accepted; an exception refuses it.
typedef boost::function<bool(const orvtransport::SessionPtr&)> SessionStartListener;

namespace detail {
class InFlightCounter;
}

// What the health method answers: "serving", "draining", or "stopped" (the
// server is gone).
enum HealthStatus { HealthStatus_kServing, HealthStatus_kDraining, HealthStatus_kStopped };
ORVMARSHAL_API const char* HealthStatusName(HealthStatus status);
typedef boost::function<HealthStatus()> HealthProbe;

class RPCServer;

namespace detail {
class PeerLink;
class ReceivedText;
struct ServerMessageMembers;
}  // namespace detail

// RPCServerGremlin — the state of one RPCServer: its name, the session start
// listener, the dead flag and one cached Pusher per session. Owned by the
// RPCServer and shared with the transport handlers through a weak pointer;
// a handler still running may outlive the outer object and hold the last
// reference. Transport threads call it concurrently with host threads. Each
// lock is held only to read or change its members, never while the listener,
// a handler, a send or a log write runs.
class ORVMARSHAL_API RPCServerGremlin {
 public:
  RPCServerGremlin(orvtransport::ServerPtr server, std::u16string name,
                   const ExtensionSettings& extensions = ExtensionSettings());
  ~RPCServerGremlin();

  RPCServerGremlin(const RPCServerGremlin&) = delete;
  RPCServerGremlin& operator=(const RPCServerGremlin&) = delete;

 protected:
  // Returns an empty pointer for an empty session.
  boost::shared_ptr<Pusher> GetPusher(orvtransport::SessionPtr session);
  void MarkDead();
  void SetSessionStartListener(const SessionStartListener& listener);
  // Sets mDraining and sets aside the requests received so far; true the
  // first time.
  bool BeginDrain();
  // Draining, or dead.
  bool IsDraining() const;
  std::int64_t GetRequestsInFlight() const;
  // The requests received before the drain (all, before one), then those
  // received since (all of them: reading has stopped by then) with any
  // counted late in the drain's counter (read as the drain began).
  bool WaitForIdle(std::chrono::steady_clock::time_point deadline);
  bool WaitForLate(std::chrono::steady_clock::time_point deadline);
  // Server::StopReading, and waits until the transport reports that every
  // session has handed over what it had read; false at deadline, or when the
  // transport cannot stop reading.
  bool FinishReading(std::chrono::steady_clock::time_point deadline);
  // Disconnects every open session (each writes what it took first); a
  // session that starts later is refused.
  void CloseSessions();
  // {"method":"orvmarshal.draining","params":[]} to every open session whose
  // peer negotiated "draining" (and to link's alone).
  void NotifyDraining();
  void SendDrainingNotice(const boost::shared_ptr<detail::PeerLink>& link);
  // The peer of sessionID answered the notice (or its session closed).
  void DrainingAcknowledged(std::uint64_t sessionID);
  // True once every session told has answered; false at deadline.
  bool WaitForAcks(std::chrono::steady_clock::time_point deadline);

 private:
  friend class RPCServer;

  orvtransport::TransportError OnSessionStart(const orvtransport::SessionPtr& session);
  orvtransport::TransportError OnSessionClose(const orvtransport::SessionPtr& session);
  orvtransport::TransportError OnRequestReceived(const orvtransport::SessionPtr& session,
                                                 const orvtransport::BytesPtr& bytes);

  static orvtransport::TransportError StaticOnSessionStart(
      const boost::weak_ptr<RPCServerGremlin>& gremlin, const orvtransport::SessionPtr& session);
  static orvtransport::TransportError StaticOnSessionClose(
      const boost::weak_ptr<RPCServerGremlin>& gremlin, const orvtransport::SessionPtr& session);
  static orvtransport::TransportError StaticOnRequestReceived(
      const boost::weak_ptr<RPCServerGremlin>& gremlin, const orvtransport::SessionPtr& session,
      const orvtransport::BytesPtr& bytes);

  std::int64_t GetServerID() const;
  // The session's extension state, made on first use; empty when the
  // extension is off.
  boost::shared_ptr<detail::PeerLink> LinkOf(const orvtransport::SessionPtr& session);
  // As LinkOf, for a message received on session (open, then): the calling
  // thread's last link when it was this session's, without the lock.
  boost::shared_ptr<detail::PeerLink> LinkOfReceiving(const orvtransport::SessionPtr& session);
  // The hello, cancels and heartbeats; true when message was one of them.
  // members: message's routing members.
  bool TakeExtensionMessage(const orvtransport::SessionPtr& session,
                            const boost::shared_ptr<detail::PeerLink>& link,
                            const detail::ReceivedText& text, const orvcore::JSONValue& message,
                            const detail::ServerMessageMembers& members);

  // guards mDead, mDraining, mSessionStartListener, mInFlight, mDrainCounter
  mutable boost::mutex mStateMutex;
  orvtransport::ServerPtr mServer;  // released only when the inner object dies
  std::u16string mName;
  // mDead: set once by MarkDead (under mStateMutex), never cleared; read
  // without the lock for each message received.
  std::atomic<bool> mDead;
  bool mDraining = false;                      // set once by BeginDrain, never cleared
  std::atomic<std::int64_t> mSessionsStarted;  // every session ever started, refused ones too
  SessionStartListener mSessionStartListener;
  const ExtensionSettings mExtensions;
  boost::mutex mPusherMutex;                                     // guards mPushers, mLinks
  std::map<std::uint64_t, boost::shared_ptr<Pusher> > mPushers;  // by Session::GetID()
  std::map<std::uint64_t, boost::shared_ptr<detail::PeerLink> > mLinks;  // by Session::GetID()
  // Under mStateMutex. mInFlight: where "id" requests received now are
  // counted until answered; replaced by a fresh one when the drain begins,
  // which moves the old one, with the requests received before, to
  // mDrainCounter: what the drain waits for (empty before).
  boost::shared_ptr<detail::InFlightCounter> mInFlight;
  boost::shared_ptr<detail::InFlightCounter> mDrainCounter;
  // mInFlight's counter, set with it; read without the lock for each
  // request received. Both counters live as long as the inner object.
  std::atomic<detail::InFlightCounter*> mCounting{nullptr};
  // mSerial: this inner object's own number, never that of another (an
  // address may be taken again), for the threads' caches of links.
  const std::uint64_t mSerial;
  boost::mutex mSessionMutex;  // guards mSessions, mAwaitingAcks, mClosing
  std::condition_variable_any mAcked;  // mAwaitingAcks became empty
  // Sessions told of the drain that have not answered it yet.
  std::set<std::uint64_t> mAwaitingAcks;
  // The accepted sessions still open, by Session::GetID(): what a drain closes.
  std::map<std::uint64_t, boost::weak_ptr<orvtransport::Session> > mSessions;
  bool mClosing = false;  // set once by CloseSessions, never cleared
};

class ORVMARSHAL_API RPCServer {
 public:
  // An empty server is accepted: nothing is registered, no session is seen,
  // and the "server-start" record shows an empty spec.
  RPCServer(orvtransport::ServerPtr server, std::u16string name);
  RPCServer(orvtransport::ServerPtr server, std::u16string name,
            const ExtensionSettings& extensions);
  // With the session start listener in place before the handlers are
  // registered, so that it decides on every session: our transports start
  // none before the server has a handler, and the first sessions may be
  // waiting already (a handed-over socket's backlog holding a restart's
  // clients). A listener set later through SetSessionStartListener misses
  // the sessions that start in between; use this one where refusing matters.
  RPCServer(orvtransport::ServerPtr server, std::u16string name,
            const SessionStartListener& listener,
            const ExtensionSettings& extensions = ExtensionSettings());
  // The name in UTF-8 (an invalid sequence becomes U+FFFD).
  RPCServer(orvtransport::ServerPtr server, const std::string& name);
  ~RPCServer();

  RPCServer(const RPCServer&) = delete;
  RPCServer& operator=(const RPCServer&) = delete;

  // This object's own address (the traffic log carries the inner object's).
  std::int64_t GetID() const;
  const std::u16string& GetName() const;
  std::string GetNameUTF8() const;
  // The session's one Pusher, made on first use; it stays cached until the
  // session is reported closed.
  boost::shared_ptr<Pusher> GetPusher(orvtransport::SessionPtr session);
  // Replaces the listener; an empty function removes it. Sessions that
  // started before it was set were decided on without it: a listener that
  // must see every session is given to the constructor.
  void SetSessionStartListener(const SessionStartListener& listener);

  // Draining, for a restart that loses no call. BeginDrain: the transport
  // server stops accepting (Server::StopAccepting; an fd: socket keeps
  // queueing connections for the next process; a session it had accepted
  // before is still served), the health method answers "draining", peers that
  // negotiated "draining" are told (a ReconnectingClient then sends its new
  // requests to the next server); requests on open sessions are still
  // served; once IsDraining is true, no new session is accepted. Drain:
  // BeginDrain, then waits until every
  // "id" request received before the drain began has been answered (or its
  // Responders dropped) and every peer told has answered the notice; then
  // the sessions stop reading (Server::StopReading), what they had read is
  // dispatched, and the drain waits for those answers too, all within grace;
  // then it closes every session (each writes what it was given first). True
  // when all of those received before were answered. Peers told of the drain
  // send no more; what a peer that was not told sends after reading stopped
  // is never read, and its request fails at its client with -10001 at the
  // close, as on any lost connection. Over a transport that cannot stop
  // reading, the drain waits only for the requests dispatched by then. Any
  // thread but a transport thread of this server (it waits for them).
  void BeginDrain();
  bool Drain(std::chrono::milliseconds grace);
  bool IsDraining() const;
  // "id" requests received and not yet answered (before and during a drain).
  std::int64_t GetRequestsInFlight() const;
  // This server's health for HealthHandler; holds the server weakly
  // ("stopped" once it is gone). Empty when this server has no inner object.
  HealthProbe GetHealthProbe() const;

 private:
  boost::shared_ptr<RPCServerGremlin> mGremlin;
  orvtransport::ServerPtr mServer;
  std::u16string mName;
  orvtransport::RegistrationId mSessionStartRegistration;
  orvtransport::RegistrationId mSessionCloseRegistration;
  orvtransport::RegistrationId mRequestRegistration;
};

}  // namespace orvmarshal
