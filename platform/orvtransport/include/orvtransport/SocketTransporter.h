// SocketTransporter — sessions over Unix-domain and TCP sockets.
//
// Specs: "unix:PATH", "tcp:HOST:PORT" and "tls:HOST:PORT" (port 0 picks a
// free port; the Server's GetSpec() tells the bound address); Listen also takes "fd:N", a
// listening socket handed over by the parent process, and "fd:", the first
// one an init system passed (LISTEN_FDS for this LISTEN_PID). A frame is a 4-byte
// little-endian length and the bytes. A Unix socket is created owner-only
// (0600) and accepts only peers of the same user; TCP listens on loopback
// unless another host is given. Keeps the promises of Transport.h.
//
// TLS: "tls:" is TCP with the same framing inside TLS (OpenSSL), both ends
// authenticated by certificates by default (see TlsSettings). A server-side
// session appears to handlers only once its handshake has succeeded; one
// that fails or does not finish within the handshake timeout is closed
// unseen and traced (category "orvtransport", level 5). Connect returns
// once the server has accepted this end's certificate, or raises
// TransportSetupError naming the reason and the spec.
//
// Unix sockets: the file is created 0600 whatever the umask, and a peer whose
// SO_PEERCRED user is not our effective user is closed at once, before any
// session start. Listen replaces a stale file (nothing answers a connect
// there; the probe of a live one shows up there as a short session) but
// never a live socket ("address in use") nor anything that is not a socket.
// A server removes its own file when it stops.
//
// Limits: a listening server holds at most maxSessions sessions and, for
// tls:, maxHandshakes handshakes in progress (see SocketSettings). When the
// process runs out of descriptors, a server takes each waiting peer with a
// descriptor it keeps in reserve and closes it at once: no peer waits in the
// backlog, sessions already open are served, and new peers are served again
// once descriptors are free. Every such refusal is traced (level 5).
//
// Sessions: all calls of one session (start, data, close handlers) run on a
// thread of its reactor, one at a time; a slow handler holds up only its own
// session. What handlers send while a batch of messages is delivered is
// written together after the batch. A client session's
// GetSpec() is the address it connected to; a server-side one's is the Unix
// spec or the TCP peer address. Messages that arrive while a session has no
// data handler (its own or its server's) wait for the first one, and reading
// pauses until then; should the peer end meanwhile, they wait flushTimeout
// at most, then the session closes and drops them. A session refused at
// start is closed and its close handlers run. A close handler registered
// after the close ran is called once on its own. Send ignores its
// completion; its result is the whole report.
// Disconnect stops delivery at once; what Send took is then written, this
// end of the stream shut, and the peer's input read and dropped until the
// peer ends its side; only then is the socket closed (closing with unread
// input would reset the connection and lose what the peer had not read), or
// once flushTimeout has passed (Shutdown closes at once and drops the rest).
// Every descriptor is close-on-exec. Dropping the last reference to
// a client session disconnects it (its own close handlers cannot run then);
// dropping the last reference to a Server stops it and closes its sessions.
//
// Owned through shared_ptr (use Create). Destroying the last reference, or
// Shutdown(), closes every session (close handlers run) and joins the
// threads; no handler is called after it returns. When the last reference
// goes on a transport thread (a handler or task held it), the threads are
// detached instead and finish the closing work by themselves.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <boost/enable_shared_from_this.hpp>

#include "orvtransport/Transport.h"

namespace orvtransport {

// The TLS part of the settings: files are PEM, read when the first tls:
// server listens or client connects. Nothing of a key is logged or traced.
struct TlsSettings {
  std::string certificateFile;  // this end's chain, leaf first; a server needs one
  // This end's private key; refused when group or others may read the file.
  std::string privateKeyFile;
  // The CA certificates a peer's certificate must chain to. A client with
  // none uses the system's CAs; a server that requires client certificates
  // needs at least one.
  std::vector<std::string> caFiles;
  // A server refuses a client without a certificate (mutual authentication).
  // Off, a client may come without one (one it presents is still verified).
  // A client always verifies the server's certificate.
  bool requirePeerCertificate = true;
  // The name the server's certificate must carry (a DNS name or an IP
  // address); empty means the host of the spec (127.0.0.1 for none).
  std::string serverName;
  enum Version { Version_k12, Version_k13 };
  Version minimumVersion = Version_k13;  // TLS 1.3 only unless lowered to 1.2
  // A peer that has not finished its handshake by then is dropped.
  std::chrono::milliseconds handshakeTimeout{10000};
};

struct SocketSettings {
  // Reactors: each an epoll set with one thread that reads, runs the
  // handlers of its sessions inline and writes. Each new session goes to
  // the reactor that watches the fewest. A handler that runs long (over
  // ~10 ms) makes another thread take over its reactor, so it stalls only
  // its own session. 0 picks one per core for the sessions the host
  // connects, between 2 and 16 (sessions of one reactor take turns, so
  // fewer reactors than busy sessions leave cores unused), and twice as
  // many, up to 32, for the sessions its servers accept (a server's
  // answers wait less on more; see bench/compare's connection sweep); an
  // idle reactor costs one sleeping thread. Set, it is the count for both.
  unsigned threads = 0;
  // Threads that may lead reactors at once (each handler that runs long
  // holds one); 0 means 256. Beyond it, a reactor whose leader runs long
  // waits for a thread to come back. Threads taken for long handlers end
  // after a second without work.
  unsigned maxThreads = 0;
  std::size_t maxFrameSize = 64u << 20;    // a larger frame closes the session unread
  std::size_t sendQueueLimit = 64u << 20;  // frame bytes queued per session; beyond, Send fails
  // Bytes of received frames larger than 16 KiB held at once by all
  // sessions: the bytes of bodies that have arrived (a length a header
  // announces takes nothing) and messages whose handlers have not returned.
  // A session whose next bytes do not fit stops reading until handlers
  // return; one frame at a time may go beyond the limit, by up to
  // maxFrameSize, so large frames always finish. Frames of 16 KiB or less
  // are each session's own share and never wait for others: a session reads
  // at most 64 KiB ahead of its handlers. See docs/limits.md for what peers
  // can make the process hold.
  std::size_t receiveMemoryLimit = 64u << 20;
  // A frame that has begun (its header or part of its body arrived) must
  // receive at least 1 KiB more, or the rest of it, in every period of this
  // length while the session reads; otherwise the session closes (traced).
  // Between frames a session may stay idle for any time.
  std::chrono::milliseconds frameTimeout{30000};
  // How long a Disconnect waits for a peer to read what Send took and to end
  // its side of the stream before the socket is closed regardless; also how
  // long a session whose peer has ended keeps what it sent for a data
  // handler that is not there yet.
  std::chrono::milliseconds flushTimeout{10000};
  // How long Connect waits for the server to take the connection (a Unix
  // listener whose queue is full, a TCP peer that does not answer) before
  // it raises TransportSetupError; 0 waits for as long as the system does
  // (for TCP, about two minutes; for Unix, for ever). A tls: handshake
  // after it has handshakeTimeout of its own.
  std::chrono::milliseconds connectTimeout{10000};
  // The most sessions one listening server holds at once; a peer beyond is
  // accepted and closed at once, unseen by handlers (traced). 0: no limit.
  std::size_t maxSessions = 16384;
  // tls: the most handshakes in progress on one listening server; a new
  // peer beyond takes the place of the one that began its handshake first,
  // which is dropped (traced), so stalled or slow peers cannot keep out those
  // that finish in a few milliseconds. 0: no limit.
  std::size_t maxHandshakes = 64;
  TlsSettings tls;  // for tls: specs
  // Unix servers: a connection from a process of another user than this
  // one's effective user is closed at accept (the default), whatever the
  // socket file's mode would allow. On, it becomes a session like any other
  // and its PeerInfo tells who it is, for the host to decide per method
  // (orvmarshal's access rules); the socket file is still made owner-only,
  // so the host widens its mode (chmod) to let others reach it.
  bool acceptOtherUsers = false;
};

class SocketTransporter : public Transporter,
                          public boost::enable_shared_from_this<SocketTransporter> {
 public:
  typedef SocketSettings Settings;

  static boost::shared_ptr<SocketTransporter> Create(const Settings& settings = Settings());
  ~SocketTransporter() override;

  // Raise TransportSetupError with a message a user can act on (address in
  // use, no such socket, connection refused, path too long, bad spec, shut
  // down), naming the spec. Listen accepts at once (those an fd: socket's
  // backlog holds included), but a session starts only once the server has
  // a handler: one accepted before (TLS: its handshake done) waits, unread,
  // and starts when the first handler is registered. Connect blocks until
  // connected, for at most connectTimeout (then TLS's handshake, for at
  // most handshakeTimeout); the server's start handlers run later, on its
  // transport thread.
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
