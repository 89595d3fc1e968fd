// SocketTransporter — sessions over Unix-domain and TCP sockets (Boost.Asio).
//
// Specs: "unix:PATH" and "tcp:HOST:PORT" (port 0 picks a free port; the
// Server's GetSpec() tells the bound address). A frame is a 4-byte
// little-endian length and the bytes. A Unix socket is created owner-only
// (0600) and accepts only peers of the same user; TCP listens on loopback
// unless another host is given. Keeps the promises of Transport.h.
//
// Owned through shared_ptr (use Create). Destroying the last reference, or
// Shutdown(), closes every session (close handlers run) and joins the threads.
#pragma once

#include <memory>

#include <boost/enable_shared_from_this.hpp>

#include "orvtransport/Transport.h"

namespace orvtransport {

struct SocketSettings {
  unsigned threads = 0;                    // 0: hardware concurrency, at least 2
  std::size_t maxFrameSize = 64u << 20;    // a larger frame closes the session
  std::size_t sendQueueLimit = 64u << 20;  // bytes queued per session
};

class SocketTransporter : public Transporter,
                          public boost::enable_shared_from_this<SocketTransporter> {
 public:
  typedef SocketSettings Settings;

  static boost::shared_ptr<SocketTransporter> Create(const Settings& settings = Settings());
  ~SocketTransporter() override;

  // Raise TransportSetupError with a message a user can act on (address in
  // use, no such socket, connection refused, path too long, ...).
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
