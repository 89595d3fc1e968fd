// TLS for the socket transport (OpenSSL on the non-blocking descriptor,
// through a socket BIO of our own that never raises SIGPIPE): the contexts made from the settings, and the per-connection
// channel that steps the handshake and reads and writes records.
//
// TlsContext: one SSL_CTX for one role, made from TlsSettings; shared by the
// transporter's connections of that role (TlsContexts makes each once).
// Raises TransportSetupError naming the spec and the file for a missing or
// unreadable certificate, key or CA file, a key that does not match its
// certificate, or a key file that group or others may read.
//
// TlsChannel: owned by its connection. OpenSSL lets one thread at a time use
// a session, so every call takes mMutex (guards mSsl); reading runs on the
// connection's reactor thread, writing on whichever thread sends. Read and
// Write answer like recv and send: bytes, 0 at the end of the stream, or -1
// with errno EAGAIN (the socket must become readable or writable) or EPIPE
// (the session failed). Nothing of a key reaches a message.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "SocketSpec.h"
#include "orvtransport/SocketTransporter.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace orvtransport {
namespace sockets {

class TlsContext {
 public:
  enum Role { Role_kServer, Role_kClient };
  TlsContext(const TlsSettings& settings, Role role, const std::string& spec);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  SSL_CTX* Get() const { return mContext; }
  Role GetRole() const { return mRole; }
  const TlsSettings& Settings() const { return mSettings; }

 private:
  const TlsSettings mSettings;
  const Role mRole;
  SSL_CTX* mContext = nullptr;
};

// Each role's context, made at its first use. Thread-safe; mMutex guards
// both pointers (a context is made outside it, so a failure raises without it).
class TlsContexts {
 public:
  explicit TlsContexts(const TlsSettings& settings) : mSettings(settings) {}
  std::shared_ptr<TlsContext> For(TlsContext::Role role, const std::string& spec);

 private:
  const TlsSettings mSettings;
  std::mutex mMutex;
  std::shared_ptr<TlsContext> mServer;
  std::shared_ptr<TlsContext> mClient;
};

// The descriptor under a session, and whether a read of the current
// TlsChannel::Read found it empty (reset at each call).
struct TlsSocket {
  int mDescriptor;
  bool mEmptied;
};

class TlsChannel {
 public:
  // descriptor stays the caller's (the channel never closes it).
  TlsChannel(std::shared_ptr<TlsContext> context, int descriptor);
  ~TlsChannel();
  TlsChannel(const TlsChannel&) = delete;
  TlsChannel& operator=(const TlsChannel&) = delete;

  // Client: the name the server's certificate must carry (DNS or IP).
  void ExpectServerName(const std::string& name);

  enum Step { Step_kDone, Step_kWantRead, Step_kWantWrite, Step_kFailed };
  // One non-blocking handshake step; on Step_kFailed *reason says why.
  Step Handshake(std::string* reason);
  bool HandshakeDone() const { return mDone.load(std::memory_order_acquire); }
  // The handshake's time is up: true when it had not finished (it never
  // will then). TakeExpired is true once after that.
  bool Expire();
  bool TakeExpired() { return mExpired.exchange(false); }
  // Client, TLS 1.3: the server confirms it took our certificate by what it
  // sends after the handshake (its session tickets, or data). Step_kDone once
  // it has, Step_kWantRead while nothing came, Step_kFailed (with the
  // server's refusal in *reason) when it sent an alert instead.
  Step AwaitAcceptance(std::string* reason);

  // Reads records until size bytes or the socket has no more; Drained()
  // tells whether the last Read left OpenSSL holding nothing and found the
  // socket empty in a read of its own (otherwise more may be ready without
  // a new event). *wantsWrite: the
  // -1/EAGAIN answer waits for the socket to become writable.
  ssize_t Read(unsigned char* buffer, std::size_t size, bool* wantsWrite);
  bool Drained() const { return mDrained; }
  // Bytes OpenSSL holds that a Read would return or decrypt.
  bool HasPending();
  ssize_t Write(const void* data, std::size_t size);
  // The subject of the certificate the peer presented, in RFC 2253 form with
  // UTF-8 text ("CN=alice,O=Example"), when this end verified it; empty when
  // the peer presented none or the handshake has not finished.
  std::string VerifiedPeerSubject();
  // Sends close_notify when it fits in the socket at once.
  void Shutdown();
  // The descriptor is about to be closed: the channel forgets its number (a
  // later call fails instead of reaching whatever reuses it).
  void Detach();

 private:
  // What a handshake call that did not finish (result) asks for, under mMutex.
  Step StepAfterLocked(int result, std::string* reason);

  std::mutex mMutex;  // guards mSsl, mDrained and mExpectedName
  SSL* mSsl = nullptr;
  bool mDrained = true;
  TlsSocket mSocket;  // under mMutex; the socket BIO's (through its address)
  std::string mExpectedName;  // the server's, for a mismatch's message
  std::atomic<bool> mDone{false};
  std::atomic<bool> mExpired{false};  // set by Expire, taken by TakeExpired
  const std::shared_ptr<TlsContext> mContext;
};

// Client side of a tls: connection over the connected non-blocking
// descriptor: the handshake and the server's acceptance, waiting with poll
// on the caller's thread up to the handshake timeout. Raises
// TransportSetupError naming the reason and the spec; the descriptor stays
// the caller's.
std::unique_ptr<TlsChannel> ConnectTls(const std::shared_ptr<TlsContext>& context, int descriptor,
                                       const SocketSpec& spec);

// Traces a server-side session refused by its handshake (peer and reason).
void TraceTlsRefusal(const std::string& peer, const std::string& reason);

}  // namespace sockets
}  // namespace orvtransport
