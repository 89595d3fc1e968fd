/*
 * Opens a listening socket, accepts connections in a loop and turns each into a server session.
 * Open binds and returns a listener that accepts nothing until StartAccepting posts the first
 * AcceptNext to the strand; from there OnAccept and AcceptNext call each other until Stop sets
 * mStopped. Stop may run on another thread, so acceptor and timer are then closed by a task on the
 * strand, while the atomic flags are shared directly. SocketServer forwards to the listener and
 * stops it when destroyed.
 */
#include "SocketListener.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace orvtransport {
namespace sockets {
namespace {

// How long to wait before accepting again after a failed accept (descriptors
// exhausted, say), so the loop does not spin.
const std::chrono::milliseconds kAcceptRetryDelay(50);

// Copies the raw address, since a generic endpoint has no conversion to a TCP one. An address
// larger than the TCP endpoint can hold yields a default endpoint instead of an overrun.
boost::asio::ip::tcp::endpoint ToTcp(const boost::asio::generic::stream_protocol::endpoint& from) {
  boost::asio::ip::tcp::endpoint to;
  if (from.size() <= to.capacity()) {
    std::memcpy(to.data(), from.data(), from.size());
    to.resize(from.size());
  }
  return to;
}

}  // namespace

SocketListener::SocketListener(const boost::shared_ptr<SocketCore>& core, const SocketSpec& spec)
    : mCore(core),
      mBoundSpec(spec),
      mStrand(boost::asio::make_strand(core->Io())),
      mAcceptor(mStrand),
      mRetry(mStrand) {}

SocketListener::~SocketListener() {
  // Stop has already removed the file if it ran; this covers a listener that Open gave up on or
  // that was never stopped.
  if (!mStopped)
    RemoveUnixSocketFile(mFile);
}

boost::shared_ptr<SocketListener> SocketListener::Open(const boost::shared_ptr<SocketCore>& core,
                                                       const SocketSpec& spec) {
  boost::shared_ptr<SocketListener> listener(new SocketListener(core, spec));
  boost::system::error_code ec;
  if (spec.mKind == SocketSpec::Kind_kUnix) {
    // mFile is filled in before anything below can throw, so the destructor removes the socket
    // file on failure. The descriptor belongs to the acceptor only once assign succeeds; until
    // then it is closed by hand.
    const int fd = BindUnixSocket(spec, &listener->mFile);
    listener->mAcceptor.assign(boost::asio::generic::stream_protocol(AF_UNIX, 0), fd, ec);
    if (ec) {
      ::close(fd);
      ThrowSetupError("cannot listen (" + ec.message() + ")", spec.mText);
    }
    listener->mSpec = spec.mText;
    return listener;
  }
  const boost::asio::generic::stream_protocol::endpoint endpoint(ResolveTcp(spec, core->Io()));
  Acceptor& acceptor = listener->mAcceptor;
  acceptor.open(endpoint.protocol(), ec);
  // Each step runs only if the ones before it succeeded, so ec still holds the first failure when
  // it is turned into a message below.
  if (!ec)
    acceptor.set_option(Acceptor::reuse_address(true), ec);
  if (!ec)
    acceptor.bind(endpoint, ec);
  if (!ec)
    acceptor.listen(Acceptor::max_listen_connections, ec);
  if (ec == boost::asio::error::address_in_use)
    ThrowSetupError("address in use", spec.mText);
  if (ec == boost::asio::error::access_denied)
    ThrowSetupError("permission denied", spec.mText);
  if (ec)
    ThrowSetupError("cannot listen (" + ec.message() + ")", spec.mText);
  // Asked of the socket after bind, when a requested port 0 has become a real one.
  const auto bound = acceptor.local_endpoint(ec);
  listener->mSpec = ec ? spec.mText : FormatTcpSpec(ToTcp(bound));
  return listener;
}

void SocketListener::StartAccepting() {
  // Set before the first task reaches the strand, so that a later Stop knows to close the acceptor
  // there.
  mAccepting = true;
  boost::shared_ptr<SocketListener> self = shared_from_this();
  boost::asio::post(mStrand, [self] { self->AcceptNext(); });
}

void SocketListener::AcceptNext() {
  if (mStopped)
    return;
  boost::shared_ptr<SocketListener> self = shared_from_this();
  mAcceptor.async_accept(
      boost::asio::make_strand(mCore->Io()),
      [self](const boost::system::error_code& error, SocketConnection::Socket socket) {
        self->OnAccept(error, std::move(socket));
      });
}

void SocketListener::OnAccept(const boost::system::error_code& error,
                              SocketConnection::Socket socket) {
  if (mStopped || error == boost::asio::error::operation_aborted)
    return;
  if (error) {
    boost::shared_ptr<SocketListener> self = shared_from_this();
    mRetry.expires_after(kAcceptRetryDelay);
    // CloseAcceptor cancels this wait, which then ends with an error and does not restart the
    // loop.
    mRetry.async_wait([self](const boost::system::error_code& waitError) {
      if (!waitError)
        self->AcceptNext();
    });
    return;
  }
  // The next accept is requested first, so the early returns below cannot end the loop.
  AcceptNext();
  std::string peer = mSpec;
  if (mBoundSpec.mKind == SocketSpec::Kind_kUnix) {
    if (!PeerIsSameUser(socket.native_handle()))
      return;  // another user's process: closed at once, no session
  } else {
    boost::system::error_code ec;
    socket.set_option(boost::asio::ip::tcp::no_delay(true), ec);
    const auto remote = socket.remote_endpoint(ec);
    if (!ec)
      peer = FormatTcpSpec(ToTcp(remote));
  }
  boost::shared_ptr<SocketConnection> connection =
      SocketConnection::Create(mCore, shared_from_this(), std::move(socket), std::move(peer));
  // Added before mStopped is read below, while Stop sets mStopped before it lists connections:
  // whichever comes second sees the other.
  if (!mCore->AddConnection(connection))
    return;  // shutting down
  connection->MakeSession(true);
  connection->StartServer();
  if (mStopped)
    connection->Close();  // Stop may have looked for its sessions before this one was added
}

void SocketListener::CloseAcceptor() {
  boost::system::error_code ec;
  mAcceptor.close(ec);
  mRetry.cancel();
}

void SocketListener::Stop() {
  // Only the first caller goes on; a later one returns at once, perhaps before the first has
  // finished.
  if (mStopped.exchange(true))
    return;
  RemoveUnixSocketFile(mFile);
  if (mAccepting) {
    // Refuse new connections before returning; the acceptor itself belongs
    // to its strand, where it is closed. (The descriptor stays the same
    // until then, so reading it here is safe.)
    ::shutdown(mAcceptor.native_handle(), SHUT_RDWR);
    boost::shared_ptr<SocketListener> self = shared_from_this();
    boost::asio::post(mStrand, [self] { self->CloseAcceptor(); });
  } else {
    CloseAcceptor();  // never shared with the strand
  }
  for (const auto& connection : mCore->Connections(this))
    connection->Close();
  mCore->RemoveListener(this);
}

RegistrationId SocketListener::RegisterRequestHandler(const DataHandler& handler) {
  const RegistrationId id = AddHandler(*mCore, &mRequestHandlers, handler);
  // The handler is in the list before any connection is resumed, so a resumed one finds it.
  for (const auto& connection : mCore->Connections(this))
    connection->Resume();
  return id;
}

RegistrationId SocketListener::AddStartHandler(const SessionHandler& handler) {
  return AddHandler(*mCore, &mStartHandlers, handler);
}

RegistrationId SocketListener::AddCloseHandler(const SessionHandler& handler) {
  return AddHandler(*mCore, &mCloseHandlers, handler);
}

void SocketListener::UnregisterHandler(RegistrationId id) {
  // Stops at the first list that held the id; an unknown id changes nothing.
  if (!mRequestHandlers.Remove(id) && !mStartHandlers.Remove(id))
    mCloseHandlers.Remove(id);
}

SocketServer::~SocketServer() {
  // Releasing mListener would not be enough, since a pending accept holds its own reference.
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
