// LoopbackTransporter — an in-process transport with real threads.
//
// Listen(spec) makes a Server under any non-empty name; Connect(spec) makes a
// client Session joined to a server-side Session of that server. Messages are
// delivered on a pool of transport threads with the ordering, close and
// unregister promises of Transport.h; posted tasks run on one task thread.
//
// Owned through shared_ptr (use Create). Destroying the last reference, or
// Shutdown(), closes every session (close handlers run), stops and joins the
// threads; no handler is called after it returns. Shutdown may be called from
// any thread but a transport thread of this transporter.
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
  // returns; a session they refused comes back already closed
  // (IsDisconnected() is true).
  SessionPtr Connect(const std::string& spec);

  boost::shared_ptr<TaskQueue> GetTaskQueue() override;
  void Shutdown();

  class Impl;

 private:
  explicit LoopbackTransporter(const Settings& settings);
  std::unique_ptr<Impl> mImpl;
};

}  // namespace orvtransport
