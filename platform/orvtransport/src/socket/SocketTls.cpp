#include "SocketTls.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "SocketTrace.h"

namespace orvtransport {
namespace sockets {
namespace {

const char kKeyExchangeGroups[] = "X25519:P-256:P-384";
const char kTls12Suites[] = "ECDHE+AESGCM:ECDHE+CHACHA20:!aNULL";

// OpenSSL's error queue is per thread, and SSL_get_error reads it: our calls
// need it empty, and must leave nothing of theirs behind. What the host's own
// code had queued on this thread (a Send runs on the host's thread) is taken
// out first and put back after, so the host still finds it.
class ErrorQueueGuard {
 public:
  ErrorQueueGuard() {
    if (ERR_peek_error() == 0)
      return;  // the usual case: nothing to keep
    const char* file = nullptr;
    const char* function = nullptr;
    const char* data = nullptr;
    int line = 0;
    int flags = 0;
    // Copied: the queue owns these strings and frees them when cleared.
    while (const unsigned long code = ERR_get_error_all(&file, &line, &function, &data, &flags))
      mKept.push_back(Kept{code, file != nullptr ? file : "", line,
                           function != nullptr ? function : "",
                           (flags & ERR_TXT_STRING) != 0 && data != nullptr ? data : "",
                           (flags & ERR_TXT_STRING) != 0 && data != nullptr});
  }
  ~ErrorQueueGuard() {
    ERR_clear_error();
    for (const Kept& error : mKept) {
      ERR_new();
      ERR_set_debug(error.file.c_str(), error.line, error.function.c_str());
      if (error.hasText)
        ERR_set_error(ERR_GET_LIB(error.code), ERR_GET_REASON(error.code), "%s",
                      error.text.c_str());
      else
        ERR_set_error(ERR_GET_LIB(error.code), ERR_GET_REASON(error.code), nullptr);
    }
  }
  ErrorQueueGuard(const ErrorQueueGuard&) = delete;
  ErrorQueueGuard& operator=(const ErrorQueueGuard&) = delete;

 private:
  struct Kept {
    unsigned long code;
    std::string file;
    int line;
    std::string function;
    std::string text;
    bool hasText;
  };
  std::vector<Kept> mKept;
};

// The socket under a session: OpenSSL's own socket BIO writes with write(),
// which raises SIGPIPE when the peer has gone; this one sends with
// MSG_NOSIGNAL, and notes when a read found the socket empty. Its data is
// the channel's TlsSocket.
TlsSocket& SocketOf(BIO* bio) {
  return *static_cast<TlsSocket*>(BIO_get_data(bio));
}

int SocketBioWrite(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  const ssize_t written = ::send(SocketOf(bio).mDescriptor, data, static_cast<std::size_t>(size),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
  if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
    BIO_set_retry_write(bio);
  return static_cast<int>(written);
}

int SocketBioRead(BIO* bio, char* buffer, int size) {
  BIO_clear_retry_flags(bio);
  TlsSocket& socket = SocketOf(bio);
  const ssize_t got = ::recv(socket.mDescriptor, buffer, static_cast<std::size_t>(size), 0);
  // A read shorter than asked took all there was (as with plain TCP, the
  // next bytes bring an event).
  socket.mEmptied = got < size;
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
    BIO_set_retry_read(bio);
  return static_cast<int>(got);
}

long SocketBioControl(BIO*, int command, long, void*) {
  return command == BIO_CTRL_FLUSH ? 1 : 0;  // writes are never buffered here
}

int SocketBioCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

BIO_METHOD* SocketBioMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "orvsocket");
    BIO_meth_set_write(made, SocketBioWrite);
    BIO_meth_set_read(made, SocketBioRead);
    BIO_meth_set_ctrl(made, SocketBioControl);
    BIO_meth_set_create(made, SocketBioCreate);
    return made;
  }();
  return method;
}

// A passphrase is never asked for: an encrypted key fails to load instead of
// waiting on a terminal.
int NoPassphrase(char*, int, int, void*) {
  return 0;
}

std::string CertificateProblem(long result) {
  switch (result) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return "expired";
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "not yet valid";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return "name mismatch";
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
      return "unknown CA";
    default:
      return X509_verify_cert_error_string(result);
  }
}

// Why the handshake failed, from the peer's verification result or the
// first error OpenSSL noted (its own words when none of ours fits).
std::string DescribeFailure(SSL* ssl, int error, TlsContext::Role role,
                            const std::string& expectedName) {
  const long verified = SSL_get_verify_result(ssl);
  if (verified != X509_V_OK) {
    const std::string whose = role == TlsContext::Role_kClient ? "server" : "client";
    std::string text = whose + " certificate: " + CertificateProblem(verified);
    if (verified == X509_V_ERR_HOSTNAME_MISMATCH || verified == X509_V_ERR_IP_ADDRESS_MISMATCH)
      text += " (expected \"" + expectedName + "\")";
    else
      text += std::string(" (") + X509_verify_cert_error_string(verified) + ")";
    return text;
  }
  const unsigned long code = ERR_peek_error();
  if (code != 0 && ERR_GET_LIB(code) == ERR_LIB_SSL) {
    switch (ERR_GET_REASON(code)) {
      case SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED:
        return "no client certificate (the server requires one)";
      case SSL_R_PEER_DID_NOT_RETURN_A_CERTIFICATE:
        return "no client certificate";
      case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
        return "our certificate refused by the peer: unknown CA";
      case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED:
        return "our certificate refused by the peer: expired";
      case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
      case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
      case SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE:
        return "our certificate refused by the peer";
      case SSL_R_WRONG_VERSION_NUMBER:
      case SSL_R_PACKET_LENGTH_TOO_LONG:
      case SSL_R_HTTP_REQUEST:
      case SSL_R_RECORD_LENGTH_MISMATCH:
        return "the peer does not speak TLS";
      case SSL_R_UNSUPPORTED_PROTOCOL:
      case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
        return "no TLS version in common with the peer";
      case SSL_R_UNEXPECTED_EOF_WHILE_READING:
        return "the peer closed the connection during the handshake";
      default:
        break;
    }
  }
  if (error == SSL_ERROR_SYSCALL || error == SSL_ERROR_ZERO_RETURN)
    return "the peer closed the connection during the handshake";
  if (code != 0) {
    const char* reason = ERR_reason_error_string(code);
    if (reason != nullptr)
      return reason;
  }
  return "handshake failed";
}

void LoadPrivateKey(SSL_CTX* context, const std::string& file, const std::string& spec) {
  // The mode is checked on the open file, so it is the file that is read.
  std::FILE* stream = std::fopen(file.c_str(), "re");
  if (stream == nullptr)
    ThrowSetupError("cannot read TLS private key file \"" + file + "\"", spec);
  struct stat status {};
  if (::fstat(fileno(stream), &status) != 0 || !S_ISREG(status.st_mode)) {
    std::fclose(stream);
    ThrowSetupError("TLS private key \"" + file + "\" is not a regular file", spec);
  }
  if ((status.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    std::fclose(stream);
    ThrowSetupError("TLS private key file \"" + file +
                        "\" is readable by group or others (chmod 600 it)",
                    spec);
  }
  EVP_PKEY* key = PEM_read_PrivateKey(stream, nullptr, NoPassphrase, nullptr);
  std::fclose(stream);
  if (key == nullptr)
    ThrowSetupError("cannot load TLS private key \"" + file +
                        "\" (not a PEM key, or protected by a passphrase)",
                    spec);
  const int used = SSL_CTX_use_PrivateKey(context, key);
  EVP_PKEY_free(key);
  if (used != 1 || SSL_CTX_check_private_key(context) != 1)
    ThrowSetupError("TLS private key \"" + file + "\" does not match its certificate", spec);
}

void Configure(SSL_CTX* context, const TlsSettings& settings, TlsContext::Role role,
               const std::string& spec) {
  const bool server = role == TlsContext::Role_kServer;
  SSL_CTX_set_min_proto_version(context, settings.minimumVersion == TlsSettings::Version_k12
                                             ? TLS1_2_VERSION
                                             : TLS1_3_VERSION);
  // Writes take what a record holds and may be retried from a moved queue.
  // The record buffers (~17 KB each way) are given back whenever they are
  // empty, so an idle session holds a few KB instead of ~40.
  SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                SSL_MODE_RELEASE_BUFFERS);
  // Key exchange on elliptic curves only: a finite-field group costs a
  // server ~100 times the CPU of X25519 for every handshake a peer asks for.
  // TLS 1.2 suites with ECDHE only, for the same reason.
  if (SSL_CTX_set1_groups_list(context, kKeyExchangeGroups) != 1 ||
      SSL_CTX_set_cipher_list(context, kTls12Suites) != 1)
    ThrowSetupError("cannot set up TLS key exchange", spec);
  // Reads take as many records as the socket holds in one call.
  SSL_CTX_set_read_ahead(context, 1);
  SSL_CTX_set_default_passwd_cb(context, NoPassphrase);
  if (settings.certificateFile.empty() != settings.privateKeyFile.empty())
    ThrowSetupError("TLS needs both a certificate file and a private key file", spec);
  if (server && settings.certificateFile.empty())
    ThrowSetupError("a TLS server needs a certificate file and a private key file", spec);
  if (!settings.certificateFile.empty()) {
    if (SSL_CTX_use_certificate_chain_file(context, settings.certificateFile.c_str()) != 1)
      ThrowSetupError("cannot load TLS certificate file \"" + settings.certificateFile + "\"",
                      spec);
    LoadPrivateKey(context, settings.privateKeyFile, spec);
  }
  for (const std::string& file : settings.caFiles) {
    if (SSL_CTX_load_verify_locations(context, file.c_str(), nullptr) != 1)
      ThrowSetupError("cannot load TLS CA file \"" + file + "\"", spec);
  }
  if (!server) {
    if (settings.caFiles.empty() && SSL_CTX_set_default_verify_paths(context) != 1)
      ThrowSetupError("no TLS CA file given and no system CAs found", spec);
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    return;
  }
  if (settings.caFiles.empty()) {
    if (settings.requirePeerCertificate)
      ThrowSetupError("a TLS server that requires client certificates needs a CA file", spec);
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
  } else {
    SSL_CTX_set_verify(context,
                       SSL_VERIFY_PEER |
                           (settings.requirePeerCertificate ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0),
                       nullptr);
  }
  // One ticket after the handshake tells the client its certificate was taken.
  SSL_CTX_set_num_tickets(context, 1);
  // Tickets carry what resuming needs; nothing of a session is kept here.
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
}

}  // namespace

// ---- contexts ----

TlsContext::TlsContext(const TlsSettings& settings, Role role, const std::string& spec)
    : mSettings(settings), mRole(role) {
  const ErrorQueueGuard errors;
  mContext = SSL_CTX_new(role == Role_kServer ? TLS_server_method() : TLS_client_method());
  if (mContext == nullptr)
    ThrowSetupError("cannot set up TLS", spec);
  try {
    Configure(mContext, settings, role, spec);
  } catch (...) {
    SSL_CTX_free(mContext);
    throw;
  }
}

TlsContext::~TlsContext() {
  SSL_CTX_free(mContext);
}

std::shared_ptr<TlsContext> TlsContexts::For(TlsContext::Role role, const std::string& spec) {
  {
    std::lock_guard<std::mutex> lock(mMutex);  // guards mServer, mClient
    const std::shared_ptr<TlsContext>& made = role == TlsContext::Role_kServer ? mServer : mClient;
    if (made)
      return made;
  }
  std::shared_ptr<TlsContext> context = std::make_shared<TlsContext>(mSettings, role, spec);
  std::lock_guard<std::mutex> lock(mMutex);  // guards mServer, mClient
  std::shared_ptr<TlsContext>& slot = role == TlsContext::Role_kServer ? mServer : mClient;
  if (!slot)
    slot = context;
  return slot;
}

// ---- a channel ----

TlsChannel::TlsChannel(std::shared_ptr<TlsContext> context, int descriptor)
    : mSocket{descriptor, false}, mContext(std::move(context)) {
  const ErrorQueueGuard errors;
  mSsl = SSL_new(mContext->Get());
  BIO* socket = mSsl == nullptr ? nullptr : BIO_new(SocketBioMethod());
  if (socket == nullptr) {
    SSL_free(mSsl);
    throw TransportSetupError("cannot set up a TLS session");
  }
  BIO_set_data(socket, &mSocket);
  SSL_set_bio(mSsl, socket, socket);  // the session owns it now
  if (mContext->GetRole() == TlsContext::Role_kServer)
    SSL_set_accept_state(mSsl);
  else
    SSL_set_connect_state(mSsl);
}

TlsChannel::~TlsChannel() {
  SSL_free(mSsl);
}

void TlsChannel::ExpectServerName(const std::string& name) {
  std::lock_guard<std::mutex> lock(mMutex);  // guards mSsl
  mExpectedName = name;
  boost::system::error_code ec;
  boost::asio::ip::make_address(name, ec);
  if (!ec) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(mSsl), name.c_str());
    return;
  }
  // SNI (the macro for it casts in the old style).
  SSL_ctrl(mSsl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
           const_cast<char*>(name.c_str()));
  SSL_set1_host(mSsl, name.c_str());
}

bool TlsChannel::Expire() {
  std::lock_guard<std::mutex> lock(mMutex);  // orders it with a handshake step's end
  if (mDone.load(std::memory_order_acquire))
    return false;
  mExpired.store(true);
  return true;
}

TlsChannel::Step TlsChannel::Handshake(std::string* reason) {
  std::lock_guard<std::mutex> lock(mMutex);  // guards mSsl
  if (mExpired.load())
    return Step_kWantRead;  // too late: the connection is being closed
  const ErrorQueueGuard errors;
  const int result = SSL_do_handshake(mSsl);
  if (result == 1) {
    mDone.store(true, std::memory_order_release);
    return Step_kDone;
  }
  return StepAfterLocked(result, reason);
}

TlsChannel::Step TlsChannel::StepAfterLocked(int result, std::string* reason) {
  const int error = SSL_get_error(mSsl, result);
  if (error == SSL_ERROR_WANT_READ)
    return Step_kWantRead;
  if (error == SSL_ERROR_WANT_WRITE)
    return Step_kWantWrite;
  *reason = DescribeFailure(mSsl, error, mContext->GetRole(), mExpectedName);
  return Step_kFailed;
}

std::string TlsChannel::VerifiedPeerSubject() {
  std::lock_guard<std::mutex> lock(mMutex);  // guards mSsl
  if (!mDone.load(std::memory_order_acquire))
    return std::string();
  X509* certificate = SSL_get0_peer_certificate(mSsl);
  if (certificate == nullptr || SSL_get_verify_result(mSsl) != X509_V_OK)
    return std::string();
  const ErrorQueueGuard errors;
  BIO* text = BIO_new(BIO_s_mem());
  if (text == nullptr)
    return std::string();
  std::string subject;
  // RFC 2253 escapes its specials and control characters; without
  // ASN1_STRFLGS_ESC_MSB, other text is written as UTF-8.
  if (X509_NAME_print_ex(text, X509_get_subject_name(certificate), 0,
                         XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) >= 0) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(text, &data);
    if (size > 0 && data != nullptr)
      subject.assign(data, static_cast<std::size_t>(size));
  }
  BIO_free(text);
  return subject;
}

TlsChannel::Step TlsChannel::AwaitAcceptance(std::string* reason) {
  std::lock_guard<std::mutex> lock(mMutex);  // guards mSsl
  if (SSL_version(mSsl) != TLS1_3_VERSION)
    return Step_kDone;  // TLS 1.2 checks the client's certificate within the handshake
  const ErrorQueueGuard errors;
  unsigned char byte = 0;
  const int result = SSL_peek(mSsl, &byte, 1);
  if (result > 0 || SSL_SESSION_has_ticket(SSL_get0_session(mSsl)) == 1)
    return Step_kDone;
  return StepAfterLocked(result, reason);
}

ssize_t TlsChannel::Read(unsigned char* buffer, std::size_t size, bool* wantsWrite) {
  std::lock_guard<std::mutex> lock(mMutex);  // guards mSsl, mDrained
  const ErrorQueueGuard errors;
  *wantsWrite = false;
  mDrained = false;
  // Only a socket read of this call tells that the socket is empty: records
  // OpenSSL read ahead earlier (before reading paused, say) are served
  // without one, and the socket may have taken more since.
  mSocket.mEmptied = false;
  std::size_t got = 0;
  while (got < size) {
    const int asked = static_cast<int>(std::min<std::size_t>(size - got, INT_MAX));
    const int result = SSL_read(mSsl, buffer + got, asked);
    if (result > 0) {
      got += static_cast<std::size_t>(result);
      if (mSocket.mEmptied && SSL_has_pending(mSsl) == 0) {
        // A read of this call found the socket empty and OpenSSL holds no
        // record: what comes next brings an event.
        mDrained = true;
        break;
      }
      continue;
    }
    const int error = SSL_get_error(mSsl, result);
    if (got > 0) {
      // The socket, read in this call, had no more: no read to find that out.
      mDrained = error == SSL_ERROR_WANT_READ && mSocket.mEmptied && SSL_has_pending(mSsl) == 0;
      return static_cast<ssize_t>(got);  // any failure is told by the next call
    }
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      mDrained = true;
      *wantsWrite = error == SSL_ERROR_WANT_WRITE;
      errno = EAGAIN;
      return -1;
    }
    return 0;  // close_notify, the stream's end or a broken record: the session ends
  }
  return static_cast<ssize_t>(got);
}

bool TlsChannel::HasPending() {
  std::lock_guard<std::mutex> lock(mMutex);  // guards mSsl
  return SSL_has_pending(mSsl) == 1;
}

ssize_t TlsChannel::Write(const void* data, std::size_t size) {
  std::lock_guard<std::mutex> lock(mMutex);  // guards mSsl
  const ErrorQueueGuard errors;
  const int offered = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
  const int result = SSL_write(mSsl, data, offered);
  if (result > 0)
    return result;
  const int error = SSL_get_error(mSsl, result);
  errno = error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ ? EAGAIN : EPIPE;
  return -1;
}

void TlsChannel::Detach() {
  std::lock_guard<std::mutex> lock(mMutex);  // guards mSocket
  mSocket.mDescriptor = -1;
}

void TlsChannel::Shutdown() {
  std::lock_guard<std::mutex> lock(mMutex);  // guards mSsl
  const ErrorQueueGuard errors;
  if (HandshakeDone())
    SSL_shutdown(mSsl);
}

// ---- connecting ----

std::unique_ptr<TlsChannel> ConnectTls(const std::shared_ptr<TlsContext>& context, int descriptor,
                                       const SocketSpec& spec) {
  std::unique_ptr<TlsChannel> channel(new TlsChannel(context, descriptor));
  const TlsSettings& settings = context->Settings();
  std::string name = settings.serverName;
  if (name.empty())
    name = spec.mHost.empty() ? "127.0.0.1" : spec.mHost;
  channel->ExpectServerName(name);
  const auto deadline = std::chrono::steady_clock::now() + settings.handshakeTimeout;
  std::string reason;
  for (;;) {
    TlsChannel::Step step = channel->Handshake(&reason);
    if (step == TlsChannel::Step_kDone)
      step = channel->AwaitAcceptance(&reason);
    if (step == TlsChannel::Step_kDone)
      return channel;
    if (step == TlsChannel::Step_kFailed)
      ThrowSetupError("TLS handshake failed: " + reason, spec.mText);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd entry{descriptor, static_cast<short>(step == TlsChannel::Step_kWantWrite ? POLLOUT
                                                                                    : POLLIN),
                 0};
    const int ready =
        left.count() <= 0 ? 0 : ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready <= 0)
      ThrowSetupError("TLS handshake timed out", spec.mText);
  }
}

void TraceTlsRefusal(const std::string& peer, const std::string& reason) {
  TraceSessionEvent("TLS session refused", peer, reason);
}

}  // namespace sockets
}  // namespace orvtransport
