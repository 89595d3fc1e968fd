#include "SocketListener.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "SocketDescriptor.h"
#include "SocketTrace.h"

namespace orvtransport {
namespace sockets {
namespace {

// Connections accepted per run; the listener then queues itself again so
// that its reactor's sessions are served in between.
const int kAcceptBatch = 32;
// How long to wait before accepting again after a failed accept (descriptors
// exhausted, say), so the loop does not spin.
const std::chrono::milliseconds kAcceptRetryDelay(50);

// A listening stream socket handed over by the parent (fd:N): true when
// descriptor is one; *isUnix tells its family.
bool IsListeningStream(int descriptor, bool* isUnix) {
  int type = 0;
  int accepting = 0;
  socklen_t size = sizeof type;
  if (::getsockopt(descriptor, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM)
    return false;
  size = sizeof accepting;
  if (::getsockopt(descriptor, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &size) != 0 || !accepting)
    return false;
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return false;
  *isUnix = address.ss_family == AF_UNIX;
  return true;
}

int OpenReserve() {
  return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

}  // namespace

SocketListener::SocketListener(const boost::shared_ptr<SocketCore>& core, const SocketSpec& spec)
    : mCore(core), mBoundSpec(spec), mReactor(core->NextReactor()), mReserve(OpenReserve()) {}

SocketListener::~SocketListener() {
  if (!mStopped) {
    RemoveUnixSocketFile(mFile);
    if (mDescriptor >= 0)
      ::close(mDescriptor);
  }
  if (mReserve >= 0)
    ::close(mReserve);
}

boost::shared_ptr<SocketListener> SocketListener::Open(const boost::shared_ptr<SocketCore>& core,
                                                       const SocketSpec& spec) {
  boost::shared_ptr<SocketListener> listener(new SocketListener(core, spec));
  listener->mSpec = spec.mText;
  if (spec.mKind == SocketSpec::Kind_kUnix) {
    const int descriptor = BindUnixSocket(spec, &listener->mFile);
    listener->mDescriptor = descriptor;
    listener->mUnix = true;
    if (!MakeNonBlocking(descriptor))
      ThrowSetupError("cannot listen (the socket refuses non-blocking mode)", spec.mText);
    return listener;
  }
  if (spec.mKind == SocketSpec::Kind_kDescriptor) {
    if (!IsListeningStream(spec.mDescriptor, &listener->mUnix))
      ThrowSetupError("not a listening stream socket", spec.mText);
    if (!MakeNonBlocking(spec.mDescriptor))
      ThrowSetupError("cannot listen (the socket refuses non-blocking mode)", spec.mText);
    listener->mDescriptor = spec.mDescriptor;
    return listener;
  }
  if (spec.mKind == SocketSpec::Kind_kTls)
    listener->mTls = core->Tls().For(TlsContext::Role_kServer, spec.mText);
  listener->mDescriptor = ListenTcp(TcpAddress(ResolveTcp(spec, core->Io())), spec.mText);
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  if (::getsockname(listener->mDescriptor, reinterpret_cast<sockaddr*>(&bound), &length) == 0)
    listener->mSpec = FormatTcpSpec(ToTcpEndpoint(bound, length), listener->mTls != nullptr);
  return listener;
}

void SocketListener::StartAccepting() {
  {
    std::lock_guard<std::mutex> lock(mMutex);  // guards mDescriptor, mToken, mRunning
    if (mDescriptor < 0)
      return;
    mToken = mReactor.Add(mDescriptor, false, shared_from_this());
    // Connections that came before the watch began bring no event: look now.
    if (mRunning)
      return;
    mRunning = true;
  }
  // Here, in Reschedule and in Run a refused Enqueue is let be: a reactor
  // refuses once cleared, which a Shutdown does only after it has stopped
  // every listener, so the run would find no socket to accept on.
  mReactor.Enqueue(shared_from_this());
}

bool SocketListener::ClaimRun(std::uint32_t /*events*/) {
  std::lock_guard<std::mutex> lock(mMutex);  // guards mRunning, mAgain
  if (mRunning) {
    mAgain = true;
    return false;
  }
  mRunning = true;
  return true;
}

void SocketListener::Reschedule() {
  if (ClaimRun(EPOLLIN))
    mReactor.Enqueue(shared_from_this());
}

void SocketListener::Run() {
  for (;;) {
    const bool more = AcceptSome();
    std::lock_guard<std::mutex> lock(mMutex);  // guards mRunning, mAgain
    if (!mAgain) {
      mRunning = false;
      if (more) {
        // Queued again rather than looping, so others on the reactor go first.
        mRunning = true;
        mReactor.Enqueue(shared_from_this());
      }
      return;
    }
    mAgain = false;
  }
}

bool SocketListener::AcceptSome() {
  {
    std::lock_guard<std::mutex> lock(mMutex);  // guards mDescriptor, mReserve
    if (mReserve < 0 && mDescriptor >= 0)
      mReserve = OpenReserve();  // used up at the limit: had back once descriptors are free
  }
  for (int n = 0; n < kAcceptBatch; ++n) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    int descriptor = -1;
    int error = 0;
    {
      std::lock_guard<std::mutex> lock(mMutex);  // guards mDescriptor against Stop
      if (mDescriptor < 0)
        return false;
      descriptor = ::accept4(mDescriptor, reinterpret_cast<sockaddr*>(&address), &length,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
      error = errno;
    }
    if (descriptor >= 0) {
      Admit(descriptor, address, length);
      continue;
    }
    if (error == EINTR || error == ECONNABORTED)
      continue;
    if (error == EAGAIN || error == EWOULDBLOCK)
      return false;
    if ((error == EMFILE || error == ENFILE) && ShedOne())
      continue;
    // Out of memory, or no reserve to be had: try again a little later.
    boost::weak_ptr<SocketListener> weak = shared_from_this();
    mCore->AddDeadline(SocketCore::Clock::now() + kAcceptRetryDelay, [weak] {
      if (boost::shared_ptr<SocketListener> self = weak.lock())
        self->Reschedule();
    });
    return false;
  }
  return true;
}

bool SocketListener::ShedOne() {
  int shed = -1;
  {
    std::lock_guard<std::mutex> lock(mMutex);  // guards mDescriptor, mReserve
    if (mDescriptor < 0 || mReserve < 0)
      return false;
    ::close(mReserve);
    shed = ::accept4(mDescriptor, nullptr, nullptr, SOCK_CLOEXEC);
    if (shed < 0)
      mReserve = OpenReserve();
  }
  if (shed < 0)
    return false;
  // Traced before the close, so that the trace is there once the peer sees it.
  TraceSessionEvent("session refused", mSpec, "descriptor limit reached (a peer closed at once)");
  std::lock_guard<std::mutex> lock(mMutex);  // guards mReserve
  ::close(shed);
  mReserve = OpenReserve();  // another thread may have taken the number: then -1
  return true;
}

void SocketListener::Admit(int descriptor, const sockaddr_storage& address, socklen_t length) {
  // Unix peers are told by this listener's spec: their sessions keep none
  // of their own (see SocketConnection::Create).
  std::string peer;
  PeerInfo info;
  if (mUnix) {
    const bool known = ReadPeerCredentials(descriptor, &info);
    if (!known || (*info.uid != ::geteuid() && !mCore->Settings().acceptOtherUsers)) {
      ::close(descriptor);  // another user's process: closed at once, no session
      return;
    }
    WidenUnixSendBuffer(descriptor);
  } else {
    SetNoDelay(descriptor);
    const boost::asio::ip::tcp::endpoint endpoint = ToTcpEndpoint(address, length);
    peer = FormatTcpSpec(endpoint, mTls != nullptr);
    info.address = FormatTcpAddress(endpoint);
  }
  const std::size_t most = mCore->Settings().maxSessions;
  if (most != 0 && mSessionCount.load() >= most) {
    TraceSessionEvent("session refused", peer.empty() ? mSpec : peer,
                      "too many sessions (the server holds " + std::to_string(most) + ")");
    ::close(descriptor);
    return;
  }
  ++mSessionCount;  // given back by the connection when its descriptor closes
  std::unique_ptr<TlsChannel> tls;
  if (mTls) {
    try {
      tls.reset(new TlsChannel(mTls, descriptor));
    } catch (const TransportSetupError&) {
      ::close(descriptor);  // no memory for a session: as if never accepted
      SessionEnded();
      return;
    }
    MakeRoomForHandshake();
  }
  boost::shared_ptr<SocketConnection> connection = SocketConnection::Create(
      mCore, shared_from_this(), descriptor, std::move(peer), std::move(info), std::move(tls));
  if (mTls) {
    connection->ClaimHandshake();
    ++mHandshakeCount;
    NoteHandshake(connection);
  }
  if (!mCore->AddConnection(connection))
    return;  // shutting down: the connection closes its descriptor
  // Added before the flag is read: StopReading either finds the connection
  // or has set the flag for it.
  if (mReadingStopped.load())
    connection->StopReading(boost::function<void()>());
  connection->MakeSession(true);
  connection->Start();
  if (mStopped)
    connection->Close(SocketConnection::Close_kFlush);  // Stop may have looked for its sessions before this one was added
}

void SocketListener::NoteHandshake(const boost::shared_ptr<SocketConnection>& connection) {
  // Notes of handshakes that ended are dropped whenever they outnumber the
  // ones in progress, so the notes stay within twice those (and a few).
  std::vector<boost::shared_ptr<SocketConnection> > looked;  // let go after the lock
  std::lock_guard<std::mutex> lock(mLimitMutex);  // guards mHandshakes
  if (mHandshakes.size() >= 2 * mHandshakeCount.load() + 16) {
    std::deque<boost::weak_ptr<SocketConnection> > kept;
    for (const boost::weak_ptr<SocketConnection>& note : mHandshakes) {
      boost::shared_ptr<SocketConnection> noted = note.lock();
      if (noted && noted->HoldsHandshakeClaim())
        kept.push_back(note);
      if (noted)
        looked.push_back(std::move(noted));
    }
    mHandshakes.swap(kept);
  }
  mHandshakes.push_back(connection);
}

void SocketListener::MakeRoomForHandshake() {
  const std::size_t most = mCore->Settings().maxHandshakes;
  if (most == 0 || mHandshakeCount.load() < most)
    return;
  boost::shared_ptr<SocketConnection> oldest;
  std::vector<boost::shared_ptr<SocketConnection> > passed;  // let go after the lock
  {
    std::lock_guard<std::mutex> lock(mLimitMutex);  // guards mHandshakes
    while (!mHandshakes.empty() && !oldest) {
      boost::shared_ptr<SocketConnection> first = mHandshakes.front().lock();
      mHandshakes.pop_front();
      // Its claim passes to the newcomer here, so that two newcomers never
      // drop the same one.
      if (first && first->GiveUpHandshake())
        oldest.swap(first);
      else if (first)
        passed.push_back(std::move(first));
    }
  }
  if (!oldest)
    return;
  --mHandshakeCount;
  TraceSessionEvent("TLS session refused", oldest->GetSpec(),
                    "too many handshakes in progress (the oldest gives way)");
  oldest->Close(SocketConnection::Close_kForce);
}

void SocketListener::SessionEnded() {
  --mSessionCount;
}

void SocketListener::HandshakeEnded() {
  --mHandshakeCount;
}

void SocketListener::StopAccepting() {
  // Refuses new connections before returning; the sessions stay.
  std::lock_guard<std::mutex> lock(mMutex);  // guards mDescriptor, mToken
  if (mDescriptor >= 0) {
    mReactor.Remove(mDescriptor, mToken);
    ::close(mDescriptor);
    mDescriptor = -1;
  }
}

void SocketListener::StopReading(const boost::function<void()>& done) {
  mReadingStopped.store(true);
  const std::vector<boost::shared_ptr<SocketConnection> > connections = mCore->Connections(this);
  // One count for each connection and one for this call, so that done comes
  // once, after the last.
  auto left = std::make_shared<std::atomic<std::size_t> >(connections.size() + 1);
  const boost::function<void()> one = [left, done] {
    if (left->fetch_sub(1) == 1 && done)
      done();
  };
  for (const auto& connection : connections)
    connection->StopReading(one);
  one();
}

void SocketListener::Stop() {
  if (mStopped.exchange(true))
    return;
  RemoveUnixSocketFile(mFile);
  StopAccepting();
  {
    std::lock_guard<std::mutex> lock(mMutex);  // guards mReserve
    if (mReserve >= 0)
      ::close(mReserve);
    mReserve = -1;
  }
  for (const auto& connection : mCore->Connections(this))
    connection->Close(SocketConnection::Close_kFlush);
  mCore->RemoveListener(this);
}

RegistrationId SocketListener::RegisterRequestHandler(const DataHandler& handler) {
  const RegistrationId id = AddHandler(*mCore, &mRequestHandlers, handler);
  ResumeConnections();
  return id;
}

RegistrationId SocketListener::AddStartHandler(const SessionHandler& handler) {
  const RegistrationId id = AddHandler(*mCore, &mStartHandlers, handler);
  ResumeConnections();
  return id;
}

RegistrationId SocketListener::AddCloseHandler(const SessionHandler& handler) {
  const RegistrationId id = AddHandler(*mCore, &mCloseHandlers, handler);
  ResumeConnections();
  return id;
}

bool SocketListener::CanStartSessions() const {
  return !mStartHandlers.Empty() || !mRequestHandlers.Empty() || !mCloseHandlers.Empty();
}

void SocketListener::ResumeConnections() {
  // Sessions that wait to start, or whose frames wait for a data handler.
  for (const auto& connection : mCore->Connections(this))
    connection->Resume();
}

void SocketListener::UnregisterHandler(RegistrationId id) {
  if (!mRequestHandlers.Remove(id) && !mStartHandlers.Remove(id))
    mCloseHandlers.Remove(id);
}

SocketServer::~SocketServer() {
  mListener->Stop();
}

RegistrationId SocketServer::RegisterSessionStartHandler(const SessionHandler& h) {
  return mListener->AddStartHandler(h);
}

RegistrationId SocketServer::RegisterSessionCloseHandler(const SessionHandler& h) {
  return mListener->AddCloseHandler(h);
}

RegistrationId SocketServer::RegisterRequestHandler(const DataHandler& h) {
  return mListener->RegisterRequestHandler(h);
}

void SocketServer::UnregisterHandler(const RegistrationId* id) {
  if (id != nullptr && *id != 0)
    mListener->UnregisterHandler(*id);
}

}  // namespace sockets
}  // namespace orvtransport
