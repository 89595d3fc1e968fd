// SocketListener — a listening socket of the socket transport: accepts
// connections, refuses Unix peers of another user, and holds the server's
// handlers. SocketServer — the Server handle a host holds for it.
//
// Ownership: the host owns the handle; dropping its last reference, or the
// transporter's Shutdown, stops the listener: the socket closes, a Unix
// socket file it created is removed, and its open sessions close. Pending
// accepts and every server-side connection keep the listener alive.
// Thread-safe; the acceptor is used on its strand only.
#pragma once

#include <atomic>
#include <string>

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>

#include "SocketConnection.h"
#include "SocketUnixFile.h"

namespace orvtransport {
namespace sockets {

class SocketListener : public boost::enable_shared_from_this<SocketListener> {
 public:
  // Binds and listens on spec; raises TransportSetupError (address in use,
  // not a socket, no such directory, ...).
  static boost::shared_ptr<SocketListener> Open(const boost::shared_ptr<SocketCore>& core,
                                                const SocketSpec& spec);
  ~SocketListener();

  void StartAccepting();
  // Idempotent, any thread.
  void Stop();

  // The bound address: the Unix spec as given, or the TCP address with the
  // port that was picked.
  const std::string& GetSpec() const { return mSpec; }
  RegistrationId RegisterRequestHandler(const DataHandler& handler);
  RegistrationId AddStartHandler(const SessionHandler& handler);
  RegistrationId AddCloseHandler(const SessionHandler& handler);
  void UnregisterHandler(RegistrationId id);

  const HandlerList<SessionHandler>& StartHandlers() const { return mStartHandlers; }
  const HandlerList<SessionHandler>& CloseHandlers() const { return mCloseHandlers; }
  const HandlerList<DataHandler>& RequestHandlers() const { return mRequestHandlers; }

 private:
  typedef boost::asio::basic_socket_acceptor<boost::asio::generic::stream_protocol,
                                             SocketConnection::Strand>
      Acceptor;

  SocketListener(const boost::shared_ptr<SocketCore>& core, const SocketSpec& spec);
  void AcceptNext();
  void OnAccept(const boost::system::error_code& error, SocketConnection::Socket socket);
  void CloseAcceptor();

  const boost::shared_ptr<SocketCore> mCore;
  const SocketSpec mBoundSpec;
  const SocketConnection::Strand mStrand;
  Acceptor mAcceptor;  // on mStrand once accepting
  boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                    boost::asio::wait_traits<std::chrono::steady_clock>,
                                    SocketConnection::Strand>
      mRetry;            // on mStrand: the pause after a failed accept
  std::string mSpec;     // set by Open, then only read
  UnixSocketFile mFile;  // set by Open, then only read
  // mAccepting: set once by StartAccepting; mStopped: set once by Stop.
  std::atomic<bool> mAccepting{false};
  std::atomic<bool> mStopped{false};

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

 private:
  const boost::shared_ptr<SocketListener> mListener;
};

}  // namespace sockets
}  // namespace orvtransport
