// SocketTransporter — sessions over Unix-domain and TCP sockets (Boost.Asio).
//
// Specs: "unix:PATH" and "tcp:HOST:PORT" (port 0 picks a free port; the
// Server's GetSpec() tells the bound address). A frame is a 4-byte
// little-endian length and the bytes. A Unix socket is created owner-only
// (0600) and accepts only peers of the same user; TCP listens on loopback
// unless another host is given. Keeps the promises of Transport.h.
//
// Unix sockets: the file is created 0600 whatever the umask, and a peer whose
// SO_PEERCRED user is not our effective user is closed at once, before any
// session start. Listen replaces a stale file (nothing answers a connect
// there; the probe of a live one shows up there as a short session) but
// never a live socket ("address in use") nor anything that is not a socket.
// A server removes its own file when it stops.
//
// Sessions: all calls of one session (start, data, close handlers) run on
// its strand on the pool, one at a time; a slow handler holds up only its
// own session, whose writes start when it returns. A client session's
// GetSpec() is the address it connected to; a server-side one's is the Unix
// spec or the TCP peer address. Messages that arrive while a session has no
// data handler (its own or its server's) wait for the first one, and reading
// pauses until then. A session refused at start is closed and its close
// handlers run. A close handler registered after the close ran is called once
// on its own. Send ignores its completion; its result is the whole report.
// Disconnect stops delivery at once, and closes the socket once what Send
// took has been written (Shutdown drops it). Dropping the last reference to
// a client session disconnects it (its own close handlers cannot run then);
// dropping the last reference to a Server stops it and closes its sessions.
//
// Owned through shared_ptr (use Create). Destroying the last reference, or
// Shutdown(), closes every session (close handlers run) and joins the
// threads; no handler is called after it returns. When the last reference
// goes on a transport thread (a handler or task held it), the threads are
// detached instead and finish the closing work by themselves.
#pragma once

#include <memory>

#include <boost/enable_shared_from_this.hpp>

#include "orvtransport/Transport.h"

namespace orvtransport {

struct SocketSettings {
  // Pool threads; 0 picks 2, the fastest measured for light handlers (more
  // threads on one I/O context cost more in hand-offs than they add). Raise it
  // when handlers block or compute for long: a session's calls hold a thread.
  unsigned threads = 0;
  std::size_t maxFrameSize = 64u << 20;    // a larger frame closes the session unread
  std::size_t sendQueueLimit = 64u << 20;  // message bytes queued per session; beyond, Send fails
};

class SocketTransporter : public Transporter,
                          public boost::enable_shared_from_this<SocketTransporter> {
 public:
  typedef SocketSettings Settings;

  static boost::shared_ptr<SocketTransporter> Create(const Settings& settings = Settings());
  ~SocketTransporter() override;

  // Raise TransportSetupError with a message a user can act on (address in
  // use, no such socket, connection refused, path too long, bad spec, shut
  // down), naming the spec. Connect blocks until connected; the server's
  // start handlers run later, on its transport thread.
  ServerPtr Listen(const std::string& spec);
  SessionPtr Connect(const std::string& spec);

  boost::shared_ptr<TaskQueue> GetTaskQueue() override;
  void Shutdown();

  class Impl;

 private:
  explicit SocketTransporter(const Settings& settings);
  std::unique_ptr<Impl> mImpl;
};

}  // namespace orvtransport
