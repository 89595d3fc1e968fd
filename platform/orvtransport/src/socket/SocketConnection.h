// SocketConnection — one open socket of the socket transport: reads frames
// (through its SocketReader, which holds the read state machine) and delivers
// them, queues and writes what is sent, and closes once.
// SocketSession — the Session handle a host holds for it.
//
// Ownership: the handle owns its connection. A client-side handle belongs to
// the host, and dropping its last reference disconnects (its own close
// handlers cannot run then: nothing holds the session). A server-side handle
// is kept by its connection until the close handlers have run. The reactor
// holds the connection while its descriptor is watched; the connection keeps
// the core, whose registry links it (RegistryLink) from AddConnection until
// its close handlers have run, or until it is destroyed.
//
// Threads: the connection's work (its start, data and close handlers,
// reading, and writing what the socket did not take at once) runs on a
// thread of its reactor, one run at a time (Run), so its messages are
// delivered in order, one at a time. Anything that wants work done (an event,
// a close, a new data handler) sets a bit in mEvents and, when no run is in
// progress, queues the connection on its reactor. Send writes a frame
// straight to an idle socket from the caller's thread (what it does not take
// waits in the connection's SocketSendQueue); while the connection
// delivers a batch of frames, what its handlers send is gathered and written
// in one call after the batch (or by the watchdog when a handler runs long).
// A tls: connection reads and writes through its TlsChannel; a server-side
// one steps its handshake in runs before its start handlers, and one that
// fails or runs over the handshake timeout is closed unseen (traced).
// Thread-safe for the host. mStateMutex guards the run claim and the close
// state, mSendMutex the send queue and the descriptor; neither is held while
// a handler runs, and mStateMutex is taken before a handler list's own lock,
// never after.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/weak_ptr.hpp>

#include "common/HandlerList.h"
#include "SocketCore.h"
#include "SocketFraming.h"
#include "SocketReactor.h"
#include "SocketReader.h"
#include "SocketSendQueue.h"
#include "SocketSpec.h"

namespace orvtransport {
namespace sockets {

class SocketListener;
class SocketSession;

// Adds handler to list under a new id; an empty handler is not added (0).
template <class Handler>
RegistrationId AddHandler(SocketCore& core, HandlerList<Handler>* list, const Handler& handler) {
  if (!handler)
    return 0;
  const RegistrationId id = core.NextRegistrationId();
  list->Add(id, handler);
  return id;
}

class SocketConnection : public ReactorEndpoint,
                         public RegistryLink,
                         public boost::enable_shared_from_this<SocketConnection> {
 public:
  // descriptor: a connected stream socket, non-blocking and close-on-exec,
  // which the connection now owns. listener: the server a server-side
  // connection came in on; empty for a client. spec: what GetSpec() tells
  // about the peer; empty for a server-side one whose peer its listener's
  // spec tells (unix:, where every peer has the same), so that each
  // session does not hold a copy. peer: what GetPeerInfo() tells, taken at accept or
  // connect (a server-side tls: connection adds the certificate's subject
  // once its handshake is done). tls: the TLS session over the descriptor,
  // if any (a client's has finished its handshake).
  static boost::shared_ptr<SocketConnection> Create(
      boost::shared_ptr<SocketCore> core, boost::shared_ptr<SocketListener> listener,
      int descriptor, std::string spec, PeerInfo peer, std::unique_ptr<TlsChannel> tls = nullptr);
  ~SocketConnection() override;

  // Makes the handle, once, after the core has registered the connection.
  // pinned: kept alive by the connection until it has closed (server side).
  SessionPtr MakeSession(bool pinned);
  // Watches the socket on a reactor and starts: a server-side connection
  // runs the server's start handlers first (a refusal, or a start handler
  // that throws, closes the session), then reads. While its server has no
  // handler yet, it waits (unread) until the first one is registered
  // (SocketListener::CanStartSessions, then Resume), so no session starts
  // unseen. False when no reactor takes it (shutting down): the connection
  // is then closed.
  bool Start();

  RegistrationId RegisterCloseHandler(const SessionHandler& handler);
  RegistrationId RegisterDataHandler(const DataHandler& handler);
  void UnregisterHandler(RegistrationId id);
  TransportError Send(const void* data, std::size_t length);
  // Sends all of message's bytes as one frame, taking the string: queued as
  // it is (never copied) or, once written, given to MessageBuffers.
  TransportError SendBuffer(std::string&& message);
  // Ends the session: delivery stops, later sends fail, and the close
  // handlers are scheduled (after the batch being delivered, if any).
  // Close_kFlush writes what Send took, then ends this side of the stream
  // and reads and drops the peer's input until the peer ends its side, then
  // closes the socket (never with unread input, which would reset the
  // connection and lose what the peer had not read yet); the flush timeout
  // closes it regardless. Close_kForce (Shutdown) closes it at once and
  // drops what is queued. Any thread.
  enum CloseMode { Close_kFlush, Close_kForce };
  void Close(CloseMode mode);
  bool IsClosed() const { return mClosed.load(std::memory_order_acquire); }

  std::uint64_t GetID() const { return mID; }
  const std::string& GetSpec() const;
  const PeerInfo& GetPeerInfo() const { return Peer(); }
  const SocketListener* Listener() const { return mListener.get(); }
  TransporterPtr GetTransporter() const { return mCore->Owner(); }

  // Delivers the frames that waited for a data handler, if any.
  void Resume();
  // Reads nothing more from the socket, for good: the frames it had read
  // (in delivery, waiting for a data handler, or held back for the receive
  // budget) are still delivered. done, unless empty, is called once, in a
  // run, when none is left to deliver and no handler of its runs, or the
  // connection has closed. Any thread.
  void StopReading(const boost::function<void()>& done);

  // tls:, server side: the connection holds one of its listener's places for
  // a handshake in progress (ClaimHandshake, before Start), and gives it back
  // when its handshake finishes or it closes. GiveUpHandshake takes the place
  // back for the listener (true when it was still held); the listener then
  // closes the connection. Any thread.
  void ClaimHandshake() { mHandshakeClaim.store(true); }
  bool GiveUpHandshake() { return mHandshakeClaim.exchange(false); }
  bool HoldsHandshakeClaim() const { return mHandshakeClaim.load(); }

  // ReactorEndpoint.
  bool ClaimRun(std::uint32_t events) override;
  void Run() override;
  void OnStall() override;

 private:
  // A Unix peer's ids, all GetPeerInfo() tells of it (see mPeer).
  struct PeerIds {
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::int32_t pid = 0;
    std::uint8_t known = 0;  // which of them were given: kUid | kGid | kPid
    static const std::uint8_t kUid = 1, kGid = 2, kPid = 4;
  };
  // The peer, made from mPeerIds at the first call if not made at
  // construction. Any thread.
  PeerInfo& Peer() const;

  // Not made with make_shared, whose one block would stay allocated for as
  // long as a weak reference does (a deadline's, up to frameTimeout after
  // the connection has gone): only the counts stay then.
  SocketConnection(boost::shared_ptr<SocketCore> core, boost::shared_ptr<SocketListener> listener,
                   int descriptor, std::string spec, PeerInfo peer,
                   std::unique_ptr<TlsChannel> tls);

  // The session's own handlers and StopReading's waiters, made at the first
  // registration or stop: a server's sessions mostly have neither (the
  // server's lists serve them), and an idle session then holds none.
  struct Extras {
    HandlerList<SessionHandler> mCloseHandlers;
    HandlerList<DataHandler> mDataHandlers;
    // Under the connection's mStateMutex: StopReading's done calls, taken
    // by the run that reports them.
    std::vector<boost::function<void()> > mReadStopWaiters;
  };
  // The extras, made (under mStateMutex) if not yet there. Any thread.
  Extras& MadeExtras();
  // The extras if made, else nullptr. Any thread.
  const Extras* FoundExtras() const { return mExtras.load(std::memory_order_acquire); }

  // Any thread: wants a run for events (kWork for anything else).
  void Schedule(std::uint32_t events);
  // Queues the run just claimed, or runs it here once no reactor runs any more.
  void RunClaimed();
  // In a run: what the receive budget calls when a waiting frame may go on.
  const boost::function<void()>& Waker();

  // In a run (all of them).
  void Step();
  bool StepHandshake();  // true once the TLS handshake is done
  // Closes the session when the frame in progress made no progress over a
  // frame timeout period; watches a frame that has begun.
  void WatchFrame();
  // The peer has signalled its end while a pause may hold reading: once
  // reading has stopped, closes when nothing read is left to deliver; while
  // frames wait for a data handler that is not there, closes when none came
  // within flushTimeout (what waited is dropped).
  void WatchPeerEnd(bool stopped);
  // Frames read are still to be delivered: to a data handler there is, or
  // held back for the budget.
  bool LeftToDeliver() const;
  void RunStart();
  bool ReadOnce();
  // Delivers batch's frames, parks those no handler takes, and gives back
  // the rest (batch gives back whatever an exception leaves in it).
  void Deliver(HeldFrames& batch);
  void FinishClose();
  // In a run, after a step: calls the StopReading waiters once nothing read
  // is left to deliver.
  void ReportReadingStopped();
  void RunCloseHandlers();
  void RunLateCloseHandler(RegistrationId id);
  bool HasDataHandler() const;

  // Gives back the listener's place for a handshake, if still held.
  void EndHandshakeClaim();

  // A frame of length bytes is about to be sent: a large one arms the trim
  // that follows a stream of large frames. Any thread, no lock held.
  void NoteSendSize(std::size_t length);
  // Sends one frame of data; owned, when given, holds those bytes and is
  // taken when they must wait in the queue. Any thread.
  TransportError SendFrame(const void* data, std::size_t length, std::string* owned);
  // Send side, under mSendMutex.
  // Queues the frame (owned's bytes, taken, or a copy of data) of which
  // written bytes went out already.
  void QueueLocked(const void* data, std::uint32_t size, std::string* owned, std::size_t written);
  enum Flush { Flush_kDone, Flush_kBlocked, Flush_kFailed };
  Flush FlushLocked();
  void WantWriteLocked(bool want);
  void CloseDescriptorLocked();
  void ShutDownWritingLocked();  // once: close_notify (TLS), then shutdown(SHUT_WR)
  // Writes what was gathered so far; Gather_kEnd also ends the gathering,
  // so later sends write at once. Any thread.
  enum Gathering { Gather_kGoOn, Gather_kEnd };
  void WriteGathered(Gathering then);

  const boost::shared_ptr<SocketCore> mCore;
  const boost::shared_ptr<SocketListener> mListener;
  const std::uint64_t mID;
  const std::string mSpec;  // empty: the listener's (see Create)
  SocketReactor& mReactor;  // the one it lives on, for good
  const std::unique_ptr<TlsChannel> mTls;  // tls: only; locks for itself
  std::uint64_t mToken = 0;  // the reactor's for the descriptor; set by Start under mSendMutex
  // The peer. One with an address or a certificate subject (tcp:, tls:) has
  // its PeerInfo made at construction; a Unix peer keeps only its ids
  // (mPeerIds), made into a PeerInfo at the first GetPeerInfo, so that the
  // sessions of hosts that never ask (most) hold none. mPeer: set at
  // construction or once by Peer(), never replaced, deleted with the
  // connection; a server-side tls: connection's run adds the certificate's
  // subject when its handshake is done, before any handler of the session
  // runs; only read after that. mPeerIds: set at construction.
  PeerIds mPeerIds;
  mutable std::atomic<PeerInfo*> mPeer{nullptr};

  // mFace: the handle, set once by MakeSession before the connection starts,
  // then only read.
  boost::weak_ptr<SocketSession> mFace;

  // mExtras: set once by MadeExtras (under mStateMutex), never changed
  // after; deleted with the connection.
  std::atomic<Extras*> mExtras{nullptr};

  // mClosed: set once by Close, never cleared; written under mStateMutex,
  // read anywhere.
  std::atomic<bool> mClosed{false};
  // A place among the listener's handshakes in progress is held.
  std::atomic<bool> mHandshakeClaim{false};
  // mReadingStopped: set once by StopReading, never cleared; read by runs.
  std::atomic<bool> mReadingStopped{false};

  mutable std::mutex mStateMutex;
  // Under mStateMutex. mEvents: what the next run is to look at. mRunning:
  // a run is queued or in progress. mStarted: the start handlers have run
  // (the server's close handlers are due). mCloseDelivered: the close run
  // has taken its handlers; a close handler registered later gets a call of
  // its own. mPinned: the server-side handle, until the close handlers have
  // run. mAttached: Start has run (no run is queued before).
  std::uint32_t mEvents = 0;
  bool mRunning = false;
  bool mAttached = false;
  bool mStarted = false;
  bool mCloseDelivered = false;
  boost::shared_ptr<SocketSession> mPinned;

  std::mutex mSendMutex;
  // Under mSendMutex. mOut: frames sent but not yet written (see
  // SocketSendQueue.h). mCorked: a batch is being delivered (its answers
  // are gathered). mWriteBlocked: the socket took no more; EPOLLOUT is
  // watched. mSendClosed: set once by Close. mForced: set once by a forced
  // Close. mFlushTimed: the flush timeout is set. mDescriptor: -1 once
  // closed.
  SocketSendQueue mOut;
  bool mCorked = false;
  bool mWriteBlocked = false;
  bool mSendClosed = false;
  bool mForced = false;
  bool mFlushTimed = false;
  bool mWriteShut = false;  // set once, when all was written after a flush close
  int mDescriptor;

  // In a run only. mStartDone: the start step has been taken. mCloseRan:
  // the close handlers' run is done. mFrameWatched: a frame timeout period
  // is running (its deadline brings kFrameLook); mFrameLookDue: it is up.
  // mReader: the read state machine (see SocketReader.h).
  bool mStartDone = false;
  bool mCloseRan = false;
  bool mFrameWatched = false;
  bool mFrameLookDue = false;
  // mPeerEndWatched: the wait of WatchPeerEnd runs (its deadline brings
  // kPeerEndLook); mPeerEndDue: it is up.
  bool mPeerEndWatched = false;
  bool mPeerEndDue = false;
  bool mYield = false;          // the run did its share: requeue behind others
  int mRunReads = 0;            // reads by this run
  std::size_t mRunFrames = 0;   // frames delivered by this run
  boost::function<void()> mWaker;  // made at the first read
  // In a run only: the view of the listener's request handlers that the
  // last batch took (see Deliver); it holds that table, and the handlers in
  // it, until a batch sees the list changed or the connection goes.
  HandlerList<DataHandler>::View mServedView;
  SocketReader mReader;
};

class SocketSession : public Session {
 public:
  explicit SocketSession(boost::shared_ptr<SocketConnection> connection)
      : mConnection(std::move(connection)) {}
  ~SocketSession() override;

  RegistrationId RegisterCloseHandler(const SessionHandler& h) override;
  RegistrationId RegisterDataHandler(const DataHandler& h) override;
  void UnregisterHandler(const RegistrationId* id) override;
  std::uint64_t GetID() const override;
  // The completion is never called: the result is the whole report.
  TransportError Send(const void* data, std::size_t length,
                      const SendCompletion& unusedCompletion) override;
  // Takes message into the send queue instead of copying it (see
  // SocketConnection::SendBuffer).
  TransportError SendBuffer(std::string&& message) override;
  void Disconnect() override;
  bool IsDisconnected() const override;
  boost::shared_ptr<Transporter> GetTransporter() const override;
  std::string GetSpec() const override;
  const PeerInfo& GetPeerInfo() const override;

 private:
  const boost::shared_ptr<SocketConnection> mConnection;
};

// Connects to spec (blocking) and starts the session; raises
// TransportSetupError (connection refused, no such socket, ...).
SessionPtr ConnectSession(const boost::shared_ptr<SocketCore>& core, const SocketSpec& spec);

}  // namespace sockets
}  // namespace orvtransport
