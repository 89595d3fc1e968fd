// SocketConnection — one open socket of the socket transport: reads frames and
// delivers them, queues and writes what is sent, and closes once.
// SocketSession — the Session handle a host holds for it.
//
// Ownership: the handle owns its connection. A client-side handle belongs to
// the host, and dropping its last reference disconnects (its own close
// handlers cannot run then: nothing holds the session). A server-side handle
// is kept by its connection until the close handlers have run. Pending
// asynchronous operations keep the connection alive; the connection keeps the
// core, so the I/O context outlives the socket.
//
// Threads: everything of one connection runs on its strand, on the pool:
// socket operations and its handlers, one message at a time (reading waits
// for them), so a slow handler holds up only its own session. Send writes a
// frame straight to an idle socket and queues what the socket does not take;
// the queue is written on the strand, at once when Send runs in a handler of
// the session. Thread-safe for the host. mStateMutex guards the delivery
// state, mSendMutex the send queue and the socket's write side; neither is
// held while a handler runs, and mStateMutex is taken before a handler list's
// own lock, never after.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/weak_ptr.hpp>

#include "HandlerList.h"
#include "SocketCore.h"
#include "SocketFraming.h"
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

class SocketConnection : public boost::enable_shared_from_this<SocketConnection> {
 public:
  // The socket's executor is the connection's strand.
  typedef boost::asio::strand<boost::asio::io_context::executor_type> Strand;
  typedef boost::asio::basic_stream_socket<boost::asio::generic::stream_protocol, Strand> Socket;

  // listener: the server a server-side connection came in on; empty for a
  // client. spec: what GetSpec() tells about the peer.
  static boost::shared_ptr<SocketConnection> Create(boost::shared_ptr<SocketCore> core,
                                                    boost::shared_ptr<SocketListener> listener,
                                                    Socket socket, std::string spec);

  // Makes the handle, once, after the core has registered the connection.
  // pinned: kept alive by the connection until it has closed (server side).
  SessionPtr MakeSession(bool pinned);
  // Client side: starts reading.
  void StartClient();
  // Server side: runs the server's start handlers on the pool, then starts
  // reading; a refusal (or a start handler that throws) closes the session.
  void StartServer();

  RegistrationId RegisterCloseHandler(const SessionHandler& handler);
  RegistrationId RegisterDataHandler(const DataHandler& handler);
  void UnregisterHandler(RegistrationId id);
  TransportError Send(const void* data, std::size_t length);
  // Ends the session: delivery stops, later sends fail, and the close
  // handlers are scheduled (after the batch being delivered, if any).
  // Close_kFlush closes the socket once what Send took has been written;
  // Close_kForce (Shutdown) closes it at once and drops it. Any thread.
  enum CloseMode { Close_kFlush, Close_kForce };
  void Close(CloseMode mode = Close_kFlush);
  bool IsClosed() const { return mClosed.load(std::memory_order_acquire); }

  std::uint64_t GetID() const { return mID; }
  const std::string& GetSpec() const { return mSpec; }
  const SocketListener* Listener() const { return mListener.get(); }
  TransporterPtr GetTransporter() const { return mCore->Owner(); }

  // Delivers the frames that waited for a data handler, if any.
  void Resume();

 private:
  SocketConnection(boost::shared_ptr<SocketCore> core, boost::shared_ptr<SocketListener> listener,
                   Socket socket, std::string spec);

  // On the strand (all of them).
  void ReadMore();
  void OnRead(const boost::system::error_code& error, std::size_t size);
  void OnBodyRead(const boost::system::error_code& error, std::size_t size);
  void HandleFrames(std::vector<BytesPtr> frames, bool streamOk);
  void ContinueReading();
  void CloseSocket(CloseMode mode);
  void WriteMore();
  void OnWritten(const boost::system::error_code& error);
  void RunStart();
  void Deliver(std::vector<BytesPtr> frames);
  void FinishBatch();
  void RunCloseHandlers();
  void RunLateCloseHandler(RegistrationId id);

  bool HasDataHandler() const;

  const boost::shared_ptr<SocketCore> mCore;
  const boost::shared_ptr<SocketListener> mListener;
  const std::uint64_t mID;
  const std::string mSpec;
  const std::size_t mSendQueueLimit;
  const Strand mStrand;
  Socket mSocket;  // used on mStrand only

  // mFace: the handle, set once by MakeSession before the connection starts,
  // then only read.
  boost::weak_ptr<SocketSession> mFace;

  HandlerList<SessionHandler> mCloseHandlers;
  HandlerList<DataHandler> mDataHandlers;

  // mClosed: set once by Close, never cleared; written under mStateMutex,
  // read anywhere.
  std::atomic<bool> mClosed{false};

  mutable std::mutex mStateMutex;
  // Under mStateMutex. mBusy: start handlers or a batch are running.
  // mStarted: the start handlers have run (the server's close handlers are
  // due). mCloseScheduled: the close handlers' run is due or done, set once.
  // mCloseDelivered: that run has taken its handlers; a close handler
  // registered later gets a call of its own. mParked: a batch waiting for a
  // data handler. mPinned: the server-side handle, until the close handlers
  // have run.
  bool mBusy = false;
  bool mStarted = false;
  bool mCloseScheduled = false;
  bool mCloseDelivered = false;
  std::vector<BytesPtr> mParked;
  boost::shared_ptr<SocketSession> mPinned;

  std::mutex mSendMutex;
  // Under mSendMutex. mOutPending: frames sent but not yet handed to the
  // socket. mPendingPayload: their message bytes. mQueuedBytes: message bytes
  // pending or being written, at most mSendQueueLimit. mWriteActive: a write
  // is posted or running. mSendClosed: set once by Close. mForced: set once
  // by a forced Close. mCloseWhenWritten: the socket closes when the queue
  // has been written. mSocketOpen: Send may write to the descriptor directly
  // while no write is active (the strand closes it under the lock).
  std::vector<unsigned char> mOutPending;
  std::size_t mPendingPayload = 0;
  std::size_t mQueuedBytes = 0;
  bool mWriteActive = false;
  bool mSendClosed = false;
  bool mForced = false;
  bool mCloseWhenWritten = false;
  bool mSocketOpen = true;  // cleared when the strand closes the socket

  // On the strand only. mOutActive/mActivePayload: the bytes being written.
  // mCloseAfterBatch: the stream broke after the frames being delivered.
  std::vector<unsigned char> mOutActive;
  std::size_t mActivePayload = 0;
  std::vector<unsigned char> mInBuffer;
  FrameDecoder mDecoder;
  bool mCloseAfterBatch = false;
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
  // The completion is not used: the result is the whole report.
  TransportError Send(const void* data, std::size_t length,
                      const SendCompletion& completion) override;
  void Disconnect() override;
  bool IsDisconnected() const override;
  boost::shared_ptr<Transporter> GetTransporter() const override;
  std::string GetSpec() const override;

 private:
  const boost::shared_ptr<SocketConnection> mConnection;
};

// Connects to spec (blocking) and starts the session; raises
// TransportSetupError (connection refused, no such socket, ...).
SessionPtr ConnectSession(const boost::shared_ptr<SocketCore>& core, const SocketSpec& spec);

}  // namespace sockets
}  // namespace orvtransport
