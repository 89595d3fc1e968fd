// RawTlsPeer — a blocking OpenSSL client of the TLS tests, for records and
// frames our own transport never sends, counting the records it receives.
// Owned by one test, used on its thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include <openssl/ssl.h>

#include "support/SocketPlumbing.h"
#include "transport/TlsTestCertificates.h"

namespace sockettest {

// A TCP connection to "tls:127.0.0.1:PORT" (or any spec ending in the port).
inline int ConnectLoopback(const std::string& spec) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(spec.substr(spec.rfind(':') + 1))));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A blocking OpenSSL client with the test client's certificate, speaking
// TLS up to maxVersion, offering the key exchange groups asked for.
class RawTlsPeer {
 public:
  // groups: the key exchange groups offered (OpenSSL's list syntax), or
  // OpenSSL's defaults for none.
  RawTlsPeer(const TlsTestCertificates& certificates, const std::string& spec,
             int maxVersion = TLS1_3_VERSION, const char* groups = nullptr) {
    mContext = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_max_proto_version(mContext, maxVersion);
    if (groups != nullptr)
      SSL_CTX_set1_groups_list(mContext, groups);
    SSL_CTX_use_certificate_chain_file(mContext, certificates.File("client.crt").c_str());
    SSL_CTX_use_PrivateKey_file(mContext, certificates.File("client.key").c_str(),
                                SSL_FILETYPE_PEM);
    SSL_CTX_load_verify_locations(mContext, certificates.File("ca.crt").c_str(), nullptr);
    SSL_CTX_set_verify(mContext, SSL_VERIFY_PEER, nullptr);
    mFd = ConnectLoopback(spec);
    const timeval patience{static_cast<time_t>(kPatience.count()), 0};  // bounds every read
    ::setsockopt(mFd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    mSsl = SSL_new(mContext);
    SSL_set_msg_callback(mSsl, &CountRecord);
    SSL_set_msg_callback_arg(mSsl, this);
    SSL_set_fd(mSsl, mFd);
    mConnected = mFd >= 0 && SSL_connect(mSsl) == 1;
  }
  ~RawTlsPeer() {
    SSL_free(mSsl);
    SSL_CTX_free(mContext);
    if (mFd >= 0)
      ::close(mFd);
  }
  bool Connected() const { return mConnected; }
  int Fd() const { return mFd; }
  // Writes bytes in records of at most piece bytes each.
  bool Write(const std::string& bytes, std::size_t piece) {
    for (std::size_t done = 0; done < bytes.size(); done += piece) {
      const int size = static_cast<int>(std::min(piece, bytes.size() - done));
      if (SSL_write(mSsl, bytes.data() + done, size) != size)
        return false;
    }
    return true;
  }
  bool Read(std::size_t size, std::string* out) {
    out->assign(size, '\0');
    std::size_t done = 0;
    while (done < size) {
      const int got = SSL_read(mSsl, &(*out)[done], static_cast<int>(size - done));
      if (got <= 0)
        return false;
      done += static_cast<std::size_t>(got);
    }
    return true;
  }
  bool ReadFrame(std::string* body) { return ReadOneFrame(*this, body); }
  // Encrypted records received so far (each counted as OpenSSL reads its
  // header; handshake records included).
  int RecordsReceived() const { return mRecords; }

 private:
  static void CountRecord(int written, int, int contentType, const void* bytes, std::size_t size,
                          SSL*, void* self) {
    if (!written && contentType == SSL3_RT_HEADER && size > 0 &&
        static_cast<const unsigned char*>(bytes)[0] == SSL3_RT_APPLICATION_DATA)
      ++static_cast<RawTlsPeer*>(self)->mRecords;
  }

  int mRecords = 0;
  SSL_CTX* mContext = nullptr;
  SSL* mSsl = nullptr;
  int mFd = -1;
  bool mConnected = false;
};

}  // namespace sockettest
