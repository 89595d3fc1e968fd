// The transport interfaces: sessions that carry opaque byte messages, servers
// that accept sessions, and the transporter that owns the threads.
//
// Promises every transport of ours keeps:
// - UnregisterHandler returns at once, also when called from inside a
//   handler; no new call of that handler starts after it returns (one already
//   running may finish).
// - The messages of one session are delivered in the order sent, one at a
//   time; different sessions are delivered concurrently on a pool of
//   transport threads. A handler must not block waiting for a later message of
//   its own session.
// - A session's close handlers run once, after the handlers of every message
//   received before the close have returned. A session refused at start
//   (result TransportError_kSessionRefused) is closed.
// - Send copies the bytes and returns at once: TransportError_kNone when
//   queued, TransportError_kSendFailed when the session is closed or its send
//   queue is over its limit. A handler that throws does not end a transport
//   thread: the transport catches it, drops that message and goes on.
// - Posted tasks run one at a time, in order, on the transporter's task
//   thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

namespace orvtransport {

enum TransportError {
  TransportError_kNone = 0,
  TransportError_kNoReceiver = 1,
  TransportError_kSendFailed = 2,  // the session cannot take the bytes
  TransportError_kSessionRefused = 3,
  TransportError_kUnrecognizedMessage = 4
};
typedef std::uint64_t RegistrationId;  // 0 = none

class Session;
class Server;
class Transporter;
class TaskQueue;
typedef boost::shared_ptr<Session> SessionPtr;
typedef boost::shared_ptr<Server> ServerPtr;
typedef boost::shared_ptr<Transporter> TransporterPtr;
typedef boost::shared_ptr<TaskQueue> TaskQueuePtr;
typedef boost::shared_ptr<std::vector<unsigned char> > BytesPtr;
typedef boost::function<TransportError(const SessionPtr&)> SessionHandler;
typedef boost::function<TransportError(const SessionPtr&, const BytesPtr&)> DataHandler;
typedef boost::function<void(TransportError)> SendCompletion;

// TaskQueue — runs posted tasks one at a time, in order, on the
// transporter's task thread. Shared by the transporter and whoever asked for
// it; Post may be called from any thread, a handler included. A task that
// throws is dropped and the queue goes on; once the transporter has stopped,
// posted tasks are dropped unrun.
class TaskQueue {
 public:
  virtual ~TaskQueue();
  virtual void Post(const boost::function<void()>& task, int flags) = 0;
};

// Transporter — owns the transport threads and the task queue. Sessions and
// servers keep their transporter alive through shared pointers.
class Transporter {
 public:
  virtual ~Transporter();
  virtual boost::shared_ptr<TaskQueue> GetTaskQueue() = 0;
};

// PeerInfo — who is at the other end of a session, as its transport learnt it
// once, when the session was made; what a transport cannot know stays empty.
// uid, gid, pid: a Unix socket peer's credentials, taken with SO_PEERCRED at
// accept or connect (the ids the peer process had when it connected); the
// loopback transport gives this process's own. address: a tcp: or tls:
// peer's address, "HOST:PORT" ("[::1]:PORT" for IPv6). certificateSubject:
// the subject of the certificate a tls: peer presented and this end
// verified, in RFC 2253 form ("CN=alice,O=Example"); empty when it presented
// none (a server that does not ask) or for any other transport.
struct PeerInfo {
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> gid;
  std::optional<std::int32_t> pid;
  std::string address;
  std::string certificateSubject;
};

// Session — one connection carrying opaque byte messages. Shared by the host
// and the transport; every operation is thread-safe and may be called from a
// handler. A closed session refuses sends (TransportError_kSendFailed) and
// runs its close handlers once.
class Session {
 public:
  virtual ~Session();
  virtual RegistrationId RegisterCloseHandler(const SessionHandler& h) = 0;
  virtual RegistrationId RegisterDataHandler(const DataHandler& h) = 0;
  virtual void UnregisterHandler(const RegistrationId* id) = 0;
  virtual std::uint64_t GetID() const = 0;
  // unusedCompletion: no transport of ours calls it (the result is the whole
  // report); the parameter stays so that hosts' calls keep compiling.
  virtual TransportError Send(const void* data, std::size_t length,
                              const SendCompletion& unusedCompletion) = 0;
  virtual void Disconnect() = 0;
  virtual bool IsDisconnected() const = 0;
  virtual boost::shared_ptr<Transporter> GetTransporter() const = 0;
  virtual std::string GetSpec() const = 0;
  // The peer, fixed before any handler of the session runs and never changed
  // after, so any thread may read it without a lock for as long as it holds
  // the session. A session that knows nothing of its peer (a test's fake)
  // gives an empty PeerInfo.
  virtual const PeerInfo& GetPeerInfo() const;
  // Sends all of message's bytes as one message, as Send does, but may take
  // the string instead of copying it: a transport that does keeps it until
  // written and then gives it to MessageBuffers for the next large message.
  // The string is taken whatever the result. The default sends a copy
  // through Send and gives the string to MessageBuffers at once.
  virtual TransportError SendBuffer(std::string&& message);
};

// Server — accepts sessions under one spec and hands their start, close and
// messages to its handlers. Shared by the host and the transport; every
// operation is thread-safe and may be called from a handler. A start handler
// that returns TransportError_kSessionRefused closes that session. Our
// transports start no session while the server has no handler at all: a
// peer that comes before the first one (Listen returns before the host can
// register any, and a handed-over socket's backlog may hold a restart's
// clients) waits, unread, until one is registered, so the host sees every
// session. Register the start handler first, with what it needs in place.
class Server {
 public:
  virtual ~Server();
  virtual RegistrationId RegisterSessionStartHandler(const SessionHandler& h) = 0;
  virtual RegistrationId RegisterSessionCloseHandler(const SessionHandler& h) = 0;
  virtual RegistrationId RegisterRequestHandler(const DataHandler& h) = 0;
  virtual void UnregisterHandler(const RegistrationId* id) = 0;
  virtual std::string GetSpec() const = 0;
  // Stops taking new sessions; open ones go on. A socket server closes its
  // listening socket: a socket handed over by the parent or the init system
  // (fd:) stays open there, so connections that come meanwhile wait in its
  // backlog for the next process to take it. Idempotent, any thread. A
  // transport that cannot stop does nothing here (its new sessions are then
  // refused by their start handlers).
  virtual void StopAccepting() {}
  // Stops reading, for good, on the sessions of this server, those open now
  // and any that starts later: what a session had read from its peer is
  // still delivered, in order, to its handlers; nothing more is read (what
  // the peer sends from now on is never delivered, and a Disconnect drops
  // it), but the peer's end is still seen: the session then closes once
  // what it read is delivered, as on an end it read. done is called once, when every session open now has delivered
  // all it had read and its handlers have returned, or has closed: on a
  // transport thread, or on the calling thread when none had anything left.
  // Any thread, a handler included (it does not wait). A draining server
  // uses it to answer every request it read before it closes. Returns
  // false, and never calls done, when the transport cannot stop reading.
  virtual bool StopReading(const boost::function<void()>& /*done*/) { return false; }
};

// Raised by Listen and Connect of our transporters when the spec cannot be
// served or reached; what() says what went wrong and with which spec.
class TransportSetupError : public std::runtime_error {
 public:
  explicit TransportSetupError(const std::string& what) : std::runtime_error(what) {}
};

}  // namespace orvtransport
