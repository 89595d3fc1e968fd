// LoopbackTransporter — an in-process transport with real threads.
//
// Listen(spec) makes a Server under any non-empty name; Connect(spec) makes a
// client Session joined to a server-side Session of that server. Messages are
// delivered on a pool of transport threads with the ordering, close and
// unregister promises of Transport.h; posted tasks run on one task thread.
//
// Sessions: the client side's GetSpec() is the server's name, the server
// side's is that name, "#" and the client session's ID. Dropping the last
// reference to a session disconnects it (the peer's close handlers run; its
// own cannot, it is gone) and drops the messages still queued for it. A close
// handler registered after the close was delivered is called once on its own.
// Send ignores its completion: its result is the whole report. Messages that
// arrive before a session has any data handler (on the server side: its own
// or the server's request handlers) wait for the first one, or are dropped
// when the session closes first. Dropping the last reference to a Server
// frees its name and closes its sessions.
//
// Owned through shared_ptr (use Create). Destroying the last reference, or
// Shutdown(), closes every session (close handlers run), stops and joins the
// threads; no handler is called after it returns. Shutdown may be called from
// any thread but a transport thread of this transporter. When the last
// reference goes on a transport thread (a handler or task held it), that
// thread is detached and finishes its own session's queue before it exits.
#pragma once

#include <memory>

#include <boost/enable_shared_from_this.hpp>

#include "orvtransport/Transport.h"

namespace orvtransport {

struct LoopbackSettings {
  unsigned threads = 0;                    // 0: hardware concurrency, at least 2
  std::size_t sendQueueLimit = 64u << 20;  // bytes queued per session direction
};

class LoopbackTransporter : public Transporter,
                            public boost::enable_shared_from_this<LoopbackTransporter> {
 public:
  typedef LoopbackSettings Settings;

  static boost::shared_ptr<LoopbackTransporter> Create(const Settings& settings = Settings());
  ~LoopbackTransporter() override;

  // Raises TransportSetupError for an empty spec, one already listening, or
  // after Shutdown.
  ServerPtr Listen(const std::string& spec);
  // Raises TransportSetupError when nothing listens under spec, or after
  // Shutdown. The server's session-start handlers have run before Connect
  // returns: on a transport thread while Connect waits, or on the calling
  // thread when that is one of ours. A session they refused (result
  // TransportError_kSessionRefused, or an exception) comes back already
  // closed (IsDisconnected() is true). A server that has no handler yet
  // holds the session: Connect returns at once, and the session starts (its
  // messages behind it) when the server's first handler is registered, so
  // none starts unseen by the host; one that closes before never starts.
  SessionPtr Connect(const std::string& spec);

  boost::shared_ptr<TaskQueue> GetTaskQueue() override;
  void Shutdown();

  class Impl;

 private:
  explicit LoopbackTransporter(const Settings& settings);
  std::unique_ptr<Impl> mImpl;
};

}  // namespace orvtransport
