// SocketFamily — what the socket transport's tests share about the three
// families they run over (unix:, tcp:, tls:): the parameter and its name,
// the spec a server of each listens on, and a fixture that gives a test a
// listening server transporter and a client transporter of its family, over
// TLS each end with its certificate (made for the test).
//
// A fixture is owned by its test and used from the test's thread. TearDown
// shuts both transporters down (their threads joined, no handler called after
// it) before the members go, so handlers may use the fixture's members. A
// failure to make the certificates fails the test (ListenWith returns early).
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "orvtransport/SocketTransporter.h"
#include "support/SocketPlumbing.h"
#include "transport/TlsTestCertificates.h"

namespace sockettest {

enum class Family { kUnix, kTcp, kTls };

inline std::string FamilyName(const ::testing::TestParamInfo<Family>& param) {
  return param.param == Family::kUnix ? "Unix" : param.param == Family::kTcp ? "Tcp" : "Tls";
}

// What a server of family listens on: the socket NAME.sock in dir, or a port
// the system picks on the loopback address.
inline std::string ListenSpecOf(Family family, const std::string& dir, const std::string& name = "s") {
  switch (family) {
    case Family::kUnix:
      return "unix:" + dir + "/" + name + ".sock";
    case Family::kTcp:
      return "tcp:127.0.0.1:0";
    case Family::kTls:
      break;
  }
  return "tls:127.0.0.1:0";
}

class SocketFamilyTest : public ::testing::TestWithParam<Family> {
 protected:
  std::string ListenSpec() const { return ListenSpecOf(GetParam(), mDir.Path()); }

  // Starts the server transporter (server) listening and the client
  // transporter (client); handlers are the test's. Over TLS each end gets its
  // certificate and the CA; the server keeps its tls.handshakeTimeout.
  void ListenWith(SocketSettings server, SocketSettings client) {
    if (GetParam() == Family::kTls) {
      mCertificates.reset(new TlsTestCertificates);
      ASSERT_TRUE(mCertificates->Made());
      TlsSettings tls = mCertificates->Server();
      tls.handshakeTimeout = server.tls.handshakeTimeout;
      server.tls = tls;
      client.tls = mCertificates->Client();
    }
    mServerSide = SocketTransporter::Create(server);
    mServer = mServerSide->Listen(ListenSpec());
    mClientSide = SocketTransporter::Create(client);
  }
  // The server answers every request with its own bytes.
  void EchoRequests() {
    mServer->RegisterRequestHandler([](const SessionPtr& session, const BytesPtr& bytes) {
      return session->Send(bytes->data(), bytes->size(), SendCompletion());
    });
  }
  SessionPtr Connect() { return mClientSide->Connect(mServer->GetSpec()); }

  void TearDown() override {
    if (mClientSide)
      mClientSide->Shutdown();
    if (mServerSide)
      mServerSide->Shutdown();
  }

  ScratchDir mDir;
  std::unique_ptr<TlsTestCertificates> mCertificates;  // tls: only
  boost::shared_ptr<SocketTransporter> mServerSide;
  boost::shared_ptr<SocketTransporter> mClientSide;
  ServerPtr mServer;
};

}  // namespace sockettest
