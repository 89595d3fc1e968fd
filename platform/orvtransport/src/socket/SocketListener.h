// SocketListener — a listening socket of the socket transport: accepts
// connections on its reactor, refuses Unix peers of another user, spreads
// the sessions over the transporter's reactors, and holds the server's
// handlers. SocketServer — the Server handle a host holds for it.
//
// Ownership: the host owns the handle; dropping its last reference, or the
// transporter's Shutdown, stops the listener: the socket closes, a Unix
// socket file it created is removed, and its open sessions close. The
// reactor holds the listener while it accepts, and every server-side
// connection holds it. Thread-safe; mMutex guards the descriptor (accepting
// and Stop) and the run claim, and is not held while a session starts.
//
// Its connections start only once the server has a handler (start, close
// or request; CanStartSessions): until then an accepted one waits unread,
// so no session starts unseen by the host (a peer in a handed-over
// socket's backlog, or one that comes between Listen and the first
// handler); each new handler resumes the connections.
//
// Limits: the listener counts the sessions it holds (maxSessions) and, for
// tls:, the handshakes in progress (maxHandshakes); a peer beyond the first
// is closed at once, and one beyond the second takes the place of the oldest
// handshake, which is dropped. Out of descriptors, it takes a waiting peer
// with a descriptor kept in reserve and closes it at once, so no peer waits
// in the backlog and accepting never spins. Each of these is traced.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <string>

#include "SocketConnection.h"
#include "SocketUnixFile.h"

namespace orvtransport {
namespace sockets {

class SocketListener : public ReactorEndpoint,
                       public boost::enable_shared_from_this<SocketListener> {
 public:
  // Binds and listens on spec (or takes the listening descriptor of an fd:
  // spec); raises TransportSetupError (address in use, not a socket, no such
  // directory, ...).
  static boost::shared_ptr<SocketListener> Open(const boost::shared_ptr<SocketCore>& core,
                                                const SocketSpec& spec);
  ~SocketListener() override;

  void StartAccepting();
  // Closes the listening socket, keeping the sessions (Server::StopAccepting).
  void StopAccepting();
  // Server::StopReading: every connection of this listener, and every one
  // admitted later, reads nothing more; done once those open now have
  // delivered what they had read.
  void StopReading(const boost::function<void()>& done);
  // Idempotent, any thread.
  void Stop();

  // The bound address: the Unix spec as given, or the TCP address with the
  // port that was picked.
  const std::string& GetSpec() const { return mSpec; }
  // A tcp: server without TLS (its peers' first bytes are looked at for a
  // TLS hello).
  bool IsPlainTcp() const { return !mUnix && !mTls; }
  RegistrationId RegisterRequestHandler(const DataHandler& handler);
  RegistrationId AddStartHandler(const SessionHandler& handler);
  RegistrationId AddCloseHandler(const SessionHandler& handler);
  void UnregisterHandler(RegistrationId id);

  // The server has a handler, so a session that starts is seen: until then
  // its connections wait to start (SocketConnection::Start).
  bool CanStartSessions() const;

  const HandlerList<SessionHandler>& StartHandlers() const { return mStartHandlers; }
  const HandlerList<SessionHandler>& CloseHandlers() const { return mCloseHandlers; }
  const HandlerList<DataHandler>& RequestHandlers() const { return mRequestHandlers; }

  // A server-side connection gives back its claims: its descriptor closed;
  // its handshake finished or will never finish (each called once).
  void SessionEnded();
  void HandshakeEnded();

  // ReactorEndpoint.
  bool ClaimRun(std::uint32_t events) override;
  void Run() override;

 private:
  SocketListener(const boost::shared_ptr<SocketCore>& core, const SocketSpec& spec);
  // Accepts what is waiting, a bounded number at a time; true when more may wait.
  bool AcceptSome();
  // Out of descriptors: takes one waiting peer with the reserve and closes
  // it. False when none waited or the reserve could not be had back.
  bool ShedOne();
  void Admit(int descriptor, const sockaddr_storage& address, socklen_t length);
  // tls: at the most handshakes in progress, drops the oldest one.
  void MakeRoomForHandshake();
  // tls: notes a connection whose handshake is in progress.
  void NoteHandshake(const boost::shared_ptr<SocketConnection>& connection);
  void Reschedule();
  // A handler came: the connections waiting for one go on.
  void ResumeConnections();

  const boost::shared_ptr<SocketCore> mCore;
  const SocketSpec mBoundSpec;
  SocketReactor& mReactor;
  std::string mSpec;     // set by Open, then only read
  bool mUnix = false;    // set by Open, then only read: peers are checked
  std::shared_ptr<TlsContext> mTls;  // set by Open for tls:, then only read
  UnixSocketFile mFile;  // set by Open, then only read
  std::atomic<bool> mStopped{false};  // set once by Stop
  std::atomic<bool> mReadingStopped{false};  // set once by StopReading

  std::mutex mMutex;
  // Under mMutex. mDescriptor: -1 once stopped or no longer accepting. mToken: the reactor's.
  // mRunning: a run is queued or in progress; mAgain: run once more.
  int mDescriptor = -1;
  std::uint64_t mToken = 0;
  bool mRunning = false;
  bool mAgain = false;
  // Under mMutex: a descriptor held in reserve for the descriptor limit (-1
  // while it is in use or could not be had).
  int mReserve = -1;

  // The limits: sessions held and handshakes in progress. mHandshakes:
  // under mLimitMutex, in order of arrival; entries that have finished are
  // dropped as they are met, and all at once whenever they outnumber the
  // handshakes in progress (NoteHandshake).
  std::atomic<std::size_t> mSessionCount{0};
  std::atomic<std::size_t> mHandshakeCount{0};
  std::mutex mLimitMutex;
  std::deque<boost::weak_ptr<SocketConnection> > mHandshakes;

  HandlerList<SessionHandler> mStartHandlers;
  HandlerList<SessionHandler> mCloseHandlers;
  HandlerList<DataHandler> mRequestHandlers;
};

class SocketServer : public Server {
 public:
  explicit SocketServer(boost::shared_ptr<SocketListener> listener)
      : mListener(std::move(listener)) {}
  ~SocketServer() override;

  RegistrationId RegisterSessionStartHandler(const SessionHandler& h) override;
  RegistrationId RegisterSessionCloseHandler(const SessionHandler& h) override;
  RegistrationId RegisterRequestHandler(const DataHandler& h) override;
  void UnregisterHandler(const RegistrationId* id) override;
  std::string GetSpec() const override { return mListener->GetSpec(); }
  void StopAccepting() override { mListener->StopAccepting(); }
  bool StopReading(const boost::function<void()>& done) override {
    mListener->StopReading(done);
    return true;
  }

 private:
  const boost::shared_ptr<SocketListener> mListener;
};

}  // namespace sockets
}  // namespace orvtransport
