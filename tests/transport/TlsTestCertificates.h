// TlsTestCertificates — certificates for the TLS tests, made at test time by
// make-test-certificates.sh in a scratch folder of their own (removed with
// the object), and the TLS settings of each end that use them.
//
// Owned by one test; not thread-safe (made and read on the test's thread).
#pragma once

#include <cstdlib>
#include <string>

#include "orvtransport/SocketTransporter.h"
#include "support/SocketPlumbing.h"

class TlsTestCertificates {
 public:
  TlsTestCertificates() : mDir(mScratch.Path()) {
    if (mDir.empty())
      return;
    const std::string command = std::string("sh '") + ORVMARSHAL_SOURCE_DIR +
                                "/tests/transport/make-test-certificates.sh' '" + mDir + "'";
    mMade = std::system(command.c_str()) == 0;
  }
  TlsTestCertificates(const TlsTestCertificates&) = delete;
  TlsTestCertificates& operator=(const TlsTestCertificates&) = delete;

  bool Made() const { return mMade; }
  const std::string& Dir() const { return mDir; }
  std::string File(const std::string& name) const { return mDir + "/" + name; }

  // The end named `who` (its who.crt and who.key), trusting ca.crt.
  orvtransport::TlsSettings End(const std::string& who, const std::string& ca = "ca") const {
    orvtransport::TlsSettings tls;
    if (!who.empty()) {
      tls.certificateFile = File(who + ".crt");
      tls.privateKeyFile = File(who + ".key");
    }
    tls.caFiles = {File(ca + ".crt")};
    return tls;
  }
  orvtransport::TlsSettings Server() const { return End("server"); }
  orvtransport::TlsSettings Client() const { return End("client"); }

 private:
  sockettest::ScratchDir mScratch;  // removed with its contents at the end
  std::string mDir;
  bool mMade = false;
};
