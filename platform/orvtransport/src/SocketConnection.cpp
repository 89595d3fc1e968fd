#include "SocketConnection.h"

#include <algorithm>
#include <limits>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/make_shared.hpp>

#include "SocketListener.h"

namespace orvtransport {
namespace sockets {
namespace {

// Bytes asked of the socket per read; a frame body larger than this is read
// straight into its message.
const std::size_t kReadChunk = 64u << 10;
// A send buffer that grew beyond this is given back once written.
const std::size_t kKeptSendCapacity = 1u << 20;

bool HasHandlers(const HandlerList<DataHandler>& list) {
  HandlerList<DataHandler>::Snapshot snapshot = list.Get();
  return snapshot && !snapshot->empty();
}

}  // namespace

SocketConnection::SocketConnection(boost::shared_ptr<SocketCore> core,
                                   boost::shared_ptr<SocketListener> listener, Socket socket,
                                   std::string spec)
    : mCore(std::move(core)),
      mListener(std::move(listener)),
      mID(mCore->NextSessionId()),
      mSpec(std::move(spec)),
      mSendQueueLimit(mCore->Settings().sendQueueLimit),
      mStrand(socket.get_executor()),
      mSocket(std::move(socket)),
      mInBuffer(kReadChunk),
      mDecoder(mCore->Settings().maxFrameSize) {}

boost::shared_ptr<SocketConnection> SocketConnection::Create(
    boost::shared_ptr<SocketCore> core, boost::shared_ptr<SocketListener> listener, Socket socket,
    std::string spec) {
  return boost::shared_ptr<SocketConnection>(new SocketConnection(
      std::move(core), std::move(listener), std::move(socket), std::move(spec)));
}

SessionPtr SocketConnection::MakeSession(bool pinned) {
  boost::shared_ptr<SocketSession> face = boost::make_shared<SocketSession>(shared_from_this());
  mFace = face;
  if (pinned) {
    std::lock_guard<std::mutex> lock(mStateMutex);  // guards mPinned
    mPinned = face;
  }
  return face;
}

void SocketConnection::StartClient() {
  boost::shared_ptr<SocketConnection> self = shared_from_this();
  boost::asio::post(mStrand, [self] { self->ReadMore(); });
}

void SocketConnection::StartServer() {
  boost::shared_ptr<SocketConnection> self = shared_from_this();
  boost::asio::post(mStrand, [self] { self->RunStart(); });
}

// ---- handlers ----

RegistrationId SocketConnection::RegisterCloseHandler(const SessionHandler& handler) {
  if (!handler)
    return 0;
  const RegistrationId id = mCore->NextRegistrationId();
  bool late = false;
  {
    std::lock_guard<std::mutex> lock(mStateMutex);  // guards mCloseDelivered
    late = mCloseDelivered;
    mCloseHandlers.Add(id, handler);
  }
  if (late) {
    // The close handlers have run already: this one gets a call of its own.
    boost::shared_ptr<SocketConnection> self = shared_from_this();
    if (!mCore->TryPost([self, id] { self->RunLateCloseHandler(id); }))
      RunLateCloseHandler(id);  // no pool any more
  }
  return id;
}

RegistrationId SocketConnection::RegisterDataHandler(const DataHandler& handler) {
  const RegistrationId id = AddHandler(*mCore, &mDataHandlers, handler);
  Resume();
  return id;
}

void SocketConnection::UnregisterHandler(RegistrationId id) {
  if (!mDataHandlers.Remove(id))
    mCloseHandlers.Remove(id);
}

bool SocketConnection::HasDataHandler() const {
  return HasHandlers(mDataHandlers) || (mListener && HasHandlers(mListener->RequestHandlers()));
}

// ---- sending ----

TransportError SocketConnection::Send(const void* data, std::size_t length) {
  if ((data == nullptr && length != 0) || length > std::numeric_limits<std::uint32_t>::max())
    return TransportError_kSendFailed;
  bool startNow = false;
  {
    std::lock_guard<std::mutex> lock(mSendMutex);  // guards the send queue
    if (mSendClosed || length > mSendQueueLimit - mQueuedBytes)
      return TransportError_kSendFailed;
    std::size_t written = 0;
    if (!mWriteActive && mSocketOpen) {
      // Nothing queued or being written: the socket may take the frame now,
      // which saves the hop to the strand. (The lock keeps the strand's
      // writes and the close away meanwhile.)
      written = WriteFrameNow(mSocket.native_handle(), data, static_cast<std::uint32_t>(length));
      if (written == kFrameHeaderSize + length)
        return TransportError_kNone;
    }
    // Queue what the socket did not take.
    std::vector<unsigned char> frame;
    AppendFrame(data, static_cast<std::uint32_t>(length), &frame);
    mOutPending.insert(mOutPending.end(), frame.begin() + static_cast<std::ptrdiff_t>(written),
                       frame.end());
    const std::size_t unsentPayload = std::min(length, frame.size() - written);
    mPendingPayload += unsentPayload;
    mQueuedBytes += unsentPayload;
    if (!mWriteActive) {
      mWriteActive = true;
      if (mStrand.running_in_this_thread()) {
        // A handler of this session: write now, once the lock is released.
        startNow = true;
      } else {
        // Posted under the lock, so a Close that follows finds the write posted.
        boost::shared_ptr<SocketConnection> self = shared_from_this();
        boost::asio::post(mStrand, [self] { self->WriteMore(); });
      }
    }
  }
  if (startNow)
    WriteMore();
  return TransportError_kNone;
}

void SocketConnection::WriteMore() {
  bool closeNow = false;
  {
    std::lock_guard<std::mutex> lock(mSendMutex);  // guards the send queue
    if (mOutPending.empty()) {
      mWriteActive = false;
      closeNow = mCloseWhenWritten;
    } else {
      mOutActive.clear();
      mOutActive.swap(mOutPending);
      if (mOutPending.capacity() > kKeptSendCapacity)
        std::vector<unsigned char>().swap(mOutPending);
      mActivePayload = mPendingPayload;
      mPendingPayload = 0;
    }
  }
  if (closeNow)
    CloseSocket(Close_kForce);
  if (mOutActive.empty() || closeNow)
    return;
  boost::shared_ptr<SocketConnection> self = shared_from_this();
  boost::asio::async_write(
      mSocket, boost::asio::buffer(mOutActive),
      [self](const boost::system::error_code& error, std::size_t) { self->OnWritten(error); });
}

void SocketConnection::OnWritten(const boost::system::error_code& error) {
  if (error) {
    Close(Close_kForce);  // the peer is gone: what is queued cannot be written
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mSendMutex);  // guards mQueuedBytes
    mQueuedBytes -= mActivePayload;
  }
  mActivePayload = 0;
  mOutActive.clear();
  WriteMore();
}

// ---- reading ----

void SocketConnection::ReadMore() {
  if (IsClosed())
    return;
  boost::shared_ptr<SocketConnection> self = shared_from_this();
  const std::size_t missing = mDecoder.BodyMissing();
  if (missing >= kReadChunk) {
    boost::asio::async_read(mSocket, boost::asio::buffer(mDecoder.BodyTail(), missing),
                            [self](const boost::system::error_code& error, std::size_t size) {
                              self->OnBodyRead(error, size);
                            });
  } else {
    mSocket.async_read_some(boost::asio::buffer(mInBuffer),
                            [self](const boost::system::error_code& error, std::size_t size) {
                              self->OnRead(error, size);
                            });
  }
}

void SocketConnection::OnRead(const boost::system::error_code& error, std::size_t size) {
  if (error) {
    Close();  // end of stream, possibly mid-frame: a close, not a message
    return;
  }
  std::vector<BytesPtr> frames;
  const bool streamOk = mDecoder.Feed(mInBuffer.data(), size, &frames);
  HandleFrames(std::move(frames), streamOk);
}

void SocketConnection::OnBodyRead(const boost::system::error_code& error, std::size_t size) {
  if (error) {
    Close();
    return;
  }
  std::vector<BytesPtr> frames;
  mDecoder.BodyFilled(size, &frames);
  HandleFrames(std::move(frames), true);
}

void SocketConnection::HandleFrames(std::vector<BytesPtr> frames, bool streamOk) {
  if (frames.empty()) {
    if (streamOk)
      ReadMore();
    else
      Close();  // an oversized frame: its bytes are never read
    return;
  }
  mCloseAfterBatch = !streamOk;
  Deliver(std::move(frames));
}

void SocketConnection::ContinueReading() {
  if (mCloseAfterBatch)
    Close();
  else
    ReadMore();
}

// ---- delivering (on the strand) ----

void SocketConnection::RunStart() {
  const SessionPtr session = mFace.lock();
  {
    std::lock_guard<std::mutex> lock(mStateMutex);  // guards mBusy
    if (IsClosed() || !session)
      return;  // closed before it started: neither start nor close handlers
    mBusy = true;
  }
  bool refused = false;
  const HandlerList<SessionHandler>& starts = mListener->StartHandlers();
  const HandlerList<SessionHandler>::Snapshot snapshot = starts.Get();
  for (std::size_t i = 0; snapshot && i < snapshot->size() && !refused; ++i) {
    const auto& entry = (*snapshot)[i];
    if (!starts.IsRegistered(snapshot, entry.id))
      continue;
    try {
      refused = entry.handler(session) == TransportError_kSessionRefused;
    } catch (...) {
      refused = true;  // a server that failed to take the session cannot serve it
    }
  }
  if (!refused) {
    {
      std::lock_guard<std::mutex> lock(mStateMutex);  // guards mStarted
      mStarted = true;
    }
    FinishBatch();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mStateMutex);  // guards mBusy, mStarted
    mStarted = true;
    mBusy = false;
  }
  Close();
}

void SocketConnection::Deliver(std::vector<BytesPtr> frames) {
  const SessionPtr session = mFace.lock();
  {
    std::lock_guard<std::mutex> lock(mStateMutex);  // guards mBusy, mParked
    if (IsClosed() || !session)
      return;
    if (!HasDataHandler()) {
      // Nobody to take them yet: the frames (and reading) wait for a handler.
      mParked = std::move(frames);
      return;
    }
    mBusy = true;
  }
  for (const BytesPtr& frame : frames) {
    if (IsClosed())
      break;
    const auto call = [&](const DataHandler& handler) { handler(session, frame); };
    mDataHandlers.CallEach(call);
    if (mListener)
      mListener->RequestHandlers().CallEach(call);
  }
  FinishBatch();
}

void SocketConnection::FinishBatch() {
  bool closeNow = false;
  {
    std::lock_guard<std::mutex> lock(mStateMutex);  // guards mBusy, mCloseScheduled
    mBusy = false;
    if (IsClosed() && !mCloseScheduled)
      closeNow = mCloseScheduled = true;
  }
  if (closeNow)
    RunCloseHandlers();
  else
    ContinueReading();
}

void SocketConnection::Resume() {
  std::lock_guard<std::mutex> lock(mStateMutex);  // guards mParked
  if (mParked.empty() || IsClosed())
    return;
  boost::shared_ptr<SocketConnection> self = shared_from_this();
  // Posted under the lock, so a Close that follows finds it posted.
  boost::asio::post(
      mStrand, [self, frames = std::move(mParked)]() mutable { self->Deliver(std::move(frames)); });
  mParked.clear();
}

// ---- closing ----

void SocketConnection::Close(CloseMode mode) {
  bool first = false;
  bool runNow = false;
  std::vector<BytesPtr> parked;  // released after the lock
  {
    std::lock_guard<std::mutex> lock(mStateMutex);  // guards mClosed, mBusy, mCloseScheduled
    if (!IsClosed()) {
      first = true;
      mClosed.store(true, std::memory_order_release);
      parked.swap(mParked);
      if (!mBusy && !mCloseScheduled)
        runNow = mCloseScheduled = true;
    }
  }
  std::vector<unsigned char> unsent;  // released after the lock
  bool newlyForced = false;
  {
    std::lock_guard<std::mutex> lock(mSendMutex);  // guards the send queue
    mSendClosed = true;
    if (mode == Close_kForce && !mForced) {
      newlyForced = mForced = true;
      unsent.swap(mOutPending);
      mPendingPayload = 0;
    }
  }
  if (!first && !newlyForced)
    return;
  boost::shared_ptr<SocketConnection> self = shared_from_this();
  boost::asio::post(mStrand, [self, mode] { self->CloseSocket(mode); });
  if (runNow)
    boost::asio::post(mStrand, [self] { self->RunCloseHandlers(); });
}

void SocketConnection::CloseSocket(CloseMode mode) {
  // Send may be writing to the descriptor, so the socket closes under its lock.
  std::lock_guard<std::mutex> lock(mSendMutex);  // guards the send queue and mSocketOpen
  if (mode == Close_kFlush && mWriteActive) {
    mCloseWhenWritten = true;  // WriteMore closes it when the queue is empty
    return;
  }
  mSocketOpen = false;
  boost::system::error_code ec;
  mSocket.close(ec);  // ends the pending read and write
}

void SocketConnection::RunCloseHandlers() {
  const SessionPtr session = mFace.lock();
  HandlerList<SessionHandler>::Snapshot own;
  bool started = false;
  {
    // The snapshot is taken with mCloseDelivered set, so each close handler
    // is called by this run or by a late call of its own, never both.
    std::lock_guard<std::mutex> lock(mStateMutex);  // guards mCloseDelivered, mStarted
    mCloseDelivered = true;
    own = mCloseHandlers.Get();
    started = mStarted;
  }
  if (session) {
    mCloseHandlers.CallEach(own, [&](const SessionHandler& h) { h(session); });
    if (mListener && started)
      mListener->CloseHandlers().CallEach([&](const SessionHandler& h) { h(session); });
  }
  mCore->RemoveConnection(mID);
  boost::shared_ptr<SocketSession> pinned;        // released after the lock
  std::lock_guard<std::mutex> lock(mStateMutex);  // guards mPinned
  pinned.swap(mPinned);
}

void SocketConnection::RunLateCloseHandler(RegistrationId id) {
  if (const SessionPtr session = mFace.lock())
    mCloseHandlers.CallOne(id, [&](const SessionHandler& h) { h(session); });
}

// ---- the handle ----

SocketSession::~SocketSession() {
  mConnection->Close();
}

RegistrationId SocketSession::RegisterCloseHandler(const SessionHandler& h) {
  return mConnection->RegisterCloseHandler(h);
}

RegistrationId SocketSession::RegisterDataHandler(const DataHandler& h) {
  return mConnection->RegisterDataHandler(h);
}

void SocketSession::UnregisterHandler(const RegistrationId* id) {
  if (id != nullptr && *id != 0)
    mConnection->UnregisterHandler(*id);
}

std::uint64_t SocketSession::GetID() const {
  return mConnection->GetID();
}

TransportError SocketSession::Send(const void* data, std::size_t length,
                                   const SendCompletion& /*completion*/) {
  return mConnection->Send(data, length);
}

void SocketSession::Disconnect() {
  mConnection->Close();
}

bool SocketSession::IsDisconnected() const {
  return mConnection->IsClosed();
}

boost::shared_ptr<Transporter> SocketSession::GetTransporter() const {
  return mConnection->GetTransporter();
}

std::string SocketSession::GetSpec() const {
  return mConnection->GetSpec();
}

// ---- connecting ----

SessionPtr ConnectSession(const boost::shared_ptr<SocketCore>& core, const SocketSpec& spec) {
  if (core->IsShutDown())
    ThrowSetupError("transporter is shut down", spec.mText);
  SocketConnection::Socket socket(boost::asio::make_strand(core->Io()));
  boost::system::error_code ec;
  std::string peer = spec.mText;
  if (spec.mKind == SocketSpec::Kind_kUnix) {
    const boost::asio::local::stream_protocol::endpoint endpoint(spec.mPath);
    socket.connect(boost::asio::generic::stream_protocol::endpoint(endpoint), ec);
  } else {
    const boost::asio::ip::tcp::endpoint endpoint = ResolveTcp(spec, core->Io());
    peer = FormatTcpSpec(endpoint);
    socket.connect(boost::asio::generic::stream_protocol::endpoint(endpoint), ec);
    if (!ec)
      socket.set_option(boost::asio::ip::tcp::no_delay(true), ec);
  }
  if (ec == boost::asio::error::connection_refused)
    ThrowSetupError("connection refused", spec.mText);
  if (ec == boost::system::errc::no_such_file_or_directory)
    ThrowSetupError("no such socket", spec.mText);
  if (ec == boost::system::errc::permission_denied)
    ThrowSetupError("permission denied", spec.mText);
  if (ec)
    ThrowSetupError("cannot connect (" + ec.message() + ")", spec.mText);
  const boost::shared_ptr<SocketConnection> connection =
      SocketConnection::Create(core, boost::shared_ptr<SocketListener>(), std::move(socket), peer);
  if (!core->AddConnection(connection))
    ThrowSetupError("transporter is shut down", spec.mText);
  const SessionPtr session = connection->MakeSession(false);
  connection->StartClient();
  return session;
}

}  // namespace sockets
}  // namespace orvtransport
