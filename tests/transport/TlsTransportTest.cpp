// The tls: spec of the socket transport: a call end to end with every message
// kind, the handshakes that must be refused and why, key files, plain TCP and
// TLS meeting each other, a peer that stalls mid-handshake, and frames split
// across records from a peer of our own.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "orvmarshal/MessageRegistrar.h"
#include "orvmarshal/RPCClient.h"
#include "orvmarshal/RPCServer.h"
#include "orvtransport/SocketTransporter.h"
#include "support/ClientCallbacks.h"
#include "support/Handlers.h"
#include "support/LoopbackPair.h"
#include "transport/RawTlsPeer.h"
#include "transport/TlsTestCertificates.h"

namespace {

using namespace orvtransport;
using sockettest::ConnectLoopback;
using sockettest::RawTlsPeer;

const std::chrono::seconds kPatience(10);  // bounds every wait; never reached when all is well
const std::size_t kHeaderBytes = 4;        // a frame's length, before its bytes

std::string Frame(const std::string& body) {
  const std::uint32_t n = static_cast<std::uint32_t>(body.size());
  std::string frame;
  for (int shift = 0; shift < 32; shift += 8)
    frame.push_back(static_cast<char>((n >> shift) & 0xff));
  return frame + body;
}


// True when the other side closes fd (end of stream or reset) within kPatience.
bool SeesClose(int fd) {
  char byte;
  pollfd entry{fd, POLLIN, 0};
  while (::poll(&entry, 1, static_cast<int>(kPatience.count() * 1000)) == 1) {
    if (::recv(fd, &byte, 1, 0) <= 0)
      return true;
  }
  return false;
}

SocketSettings WithTls(const TlsSettings& tls) {
  SocketSettings settings;
  settings.threads = 2;
  settings.tls = tls;
  return settings;
}

// A tls: server with the test certificates, counting the sessions its start
// handlers saw and echoing every message (unless told not to); clients made
// with any TLS settings.
class TlsTransport : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(mCertificates.Made()); }
  void TearDown() override {
    for (const auto& client : mClients)
      client->Shutdown();
    if (mServerSide)
      mServerSide->Shutdown();
  }

  void Serve(const TlsSettings& tls, bool echo = true) {
    mServerSide = SocketTransporter::Create(WithTls(tls));
    mServer = mServerSide->Listen("tls:127.0.0.1:0");
    mServer->RegisterSessionStartHandler([this](const SessionPtr&) {
      ++mStarts;
      return TransportError_kNone;
    });
    if (!echo)
      return;
    mServer->RegisterRequestHandler([](const SessionPtr& session, const BytesPtr& bytes) {
      return session->Send(bytes->data(), bytes->size(), SendCompletion());
    });
  }
  boost::shared_ptr<SocketTransporter> ClientSide(const TlsSettings& tls) {
    mClients.push_back(SocketTransporter::Create(WithTls(tls)));
    return mClients.back();
  }
  SessionPtr Connect(const TlsSettings& tls) { return ClientSide(tls)->Connect(mServer->GetSpec()); }

  // Sends text on session and waits for its echo.
  static bool Echoes(const SessionPtr& session, const std::string& text) {
    std::mutex mutex;
    std::condition_variable changed;
    std::string echo;  // under mutex
    const RegistrationId id =
        session->RegisterDataHandler([&](const SessionPtr&, const BytesPtr& bytes) {
          std::lock_guard<std::mutex> lock(mutex);  // guards echo
          echo.assign(bytes->begin(), bytes->end());
          changed.notify_all();
          return TransportError_kNone;
        });
    bool echoed = false;
    if (session->Send(text.data(), text.size(), SendCompletion()) == TransportError_kNone) {
      std::unique_lock<std::mutex> lock(mutex);  // guards echo
      echoed = changed.wait_for(lock, kPatience, [&] { return echo == text; });
    }
    session->UnregisterHandler(&id);
    return echoed;
  }

  TlsTestCertificates mCertificates;
  boost::shared_ptr<SocketTransporter> mServerSide;
  ServerPtr mServer;
  std::vector<boost::shared_ptr<SocketTransporter> > mClients;
  std::atomic<int> mStarts{0};
};

// ---- a call end to end ----

TEST_F(TlsTransport, ACallCarriesEveryMessageKind) {
  Serve(mCertificates.Server(), false);
  orvmarshal::RPCServer server(mServer, u"server");
  std::mutex mutex;  // guards serverSession
  SessionPtr serverSession;
  server.SetSessionStartListener([&](const SessionPtr& session) {
    std::lock_guard<std::mutex> lock(mutex);  // guards serverSession
    serverSession = session;
    return true;
  });
  auto add = boost::make_shared<orvtest::TestHandler>(2);
  add->OnRequest([](orvmarshal::Responder& responder, const orvcore::JSONArray& params) {
    responder.SendGeneralResult(orvcore::MakeInt(boost::any_cast<std::int64_t>(*params[0]) +
                                           boost::any_cast<std::int64_t>(*params[1])));
  });
  auto count = boost::make_shared<orvtest::TestHandler>(1);
  count->OnRequestEx([](const boost::shared_ptr<orvmarshal::Pusher>& pusher, std::int64_t xid,
                        const orvcore::JSONArray& params) {
    for (std::int64_t i = 1; i <= boost::any_cast<std::int64_t>(*params[0]); ++i)
      pusher->SendResponseExGeneral(xid, orvcore::MakeInt(i));
  });
  auto note = boost::make_shared<orvtest::TestHandler>(0, true);
  auto tick = boost::make_shared<orvtest::TestHandler>(1, true);
  orvmarshal::MessageRegistrar& registrar = *orvmarshal::MessageRegistrar::Instance();
  registrar.Register("add", add);
  registrar.Register("count", count);
  registrar.Register("note", note);
  registrar.Register("tick", tick);
  {
    orvtest::CallbackLog log;
    orvmarshal::RPCClient client(Connect(mCertificates.Client()), u"client");
    client.SendRequest(orvtest::MakeCall("add", {orvcore::MakeInt(2), orvcore::MakeInt(40)}),
                       log.Result(), log.Error());
    client.SendRequestEx(orvtest::MakeCall("count", {orvcore::MakeInt(2)}), log.ResultEx(),
                         log.ErrorEx());
    client.SendNotification(orvtest::MakeCall("note"));
    const std::vector<orvtest::Outcome> outcomes = log.WaitFor(3);
    ASSERT_EQ(3u, outcomes.size());
    EXPECT_EQ("42", outcomes[0].result);
    EXPECT_EQ("1", outcomes[1].result);
    EXPECT_EQ("2", outcomes[2].result);
    EXPECT_TRUE(orvtest::Eventually([&] { return note->Notifications() == 1; }));

    SessionPtr pushTo;
    ASSERT_TRUE(orvtest::Eventually([&] {
      std::lock_guard<std::mutex> lock(mutex);  // guards serverSession
      pushTo = serverSession;
      return pushTo != nullptr;
    }));
    ASSERT_TRUE(server.GetPusher(pushTo)->SendPushNotification(
        orvtest::MakeCall("tick", {orvcore::MakeInt(5)})));
    EXPECT_TRUE(orvtest::Eventually([&] { return tick->Notifications() == 1; }));
    EXPECT_EQ(0u, pushTo->GetSpec().rfind("tls:127.0.0.1:", 0));
  }
  for (const char* method : {"add", "count", "note", "tick"})
    registrar.UnRegister(method);
}

// ---- handshakes refused ----

TEST_F(TlsTransport, AHandshakeThatFailsIsASetupErrorNamingWhyAndNoHandlerSeesIt) {
  struct Case {
    const char* name;
    TlsSettings server;
    TlsSettings client;
    const char* reason;  // in the client's error
  };
  TlsSettings renamed = mCertificates.Client();
  renamed.serverName = "elsewhere.test";
  const Case cases[] = {
      {"client of another CA", mCertificates.Server(), mCertificates.End("other-client"),
       "unknown CA"},
      {"no client certificate", mCertificates.Server(), mCertificates.End(""),
       "no client certificate"},
      {"expired client", mCertificates.Server(), mCertificates.End("expired-client"), "expired"},
      {"server name mismatch", mCertificates.Server(), renamed, "name mismatch"},
      {"server for another name", mCertificates.End("elsewhere"), mCertificates.Client(),
       "name mismatch"},
      {"expired server", mCertificates.End("expired-server"), mCertificates.Client(),
       "server certificate: expired"},
      {"server of an unknown CA", mCertificates.Server(),
       mCertificates.End("client", "other-ca"), "server certificate: unknown CA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    orvtest::TraceCapture trace("orvtransport", 5);
    Serve(c.server);
    try {
      Connect(c.client);
      ADD_FAILURE() << "connected";
    } catch (const TransportSetupError& error) {
      const std::string what = error.what();
      EXPECT_NE(std::string::npos, what.find("TLS handshake failed")) << what;
      EXPECT_NE(std::string::npos, what.find(c.reason)) << what;
      EXPECT_NE(std::string::npos, what.find(mServer->GetSpec())) << what;
    }
    EXPECT_TRUE(orvtest::Eventually([&] { return !trace.Matching("TLS session refused").empty(); }));
    EXPECT_EQ(0, mStarts.load());
    mServerSide->Shutdown();
  }
}

TEST_F(TlsTransport, TheNameToCheckMayBeGivenAndAClientCertificateMayBeOptional) {
  TlsSettings optional = mCertificates.Server();
  optional.requirePeerCertificate = false;
  Serve(optional);
  TlsSettings named = mCertificates.End("");
  named.serverName = "localhost";
  EXPECT_TRUE(Echoes(Connect(named), "anonymous"));
  EXPECT_THROW(Connect(mCertificates.End("other-client")), TransportSetupError);  // still verified
}

TEST_F(TlsTransport, EachEndKnowsTheVerifiedSubjectOfThePeersCertificate) {
  TlsSettings optional = mCertificates.Server();
  optional.requirePeerCertificate = false;
  Serve(optional);
  std::mutex mutex;
  std::map<std::uint64_t, PeerInfo> seen;  // by session ID; under mutex
  mServer->RegisterSessionStartHandler([&](const SessionPtr& session) {
    std::lock_guard<std::mutex> lock(mutex);  // guards seen
    seen[session->GetID()] = session->GetPeerInfo();
    return TransportError_kNone;
  });
  struct Case {
    const char* who;      // the client's certificate; "" for none
    const char* subject;  // what the server is to see
  };
  const Case cases[] = {
      {"client", "CN=client"},
      // RFC 2253 order (last RDN first), its escapes, a multi-valued RDN, UTF-8 kept.
      {"alice", "CN=alice\\,O=Example,L=Z\xc3\xbcrich+OU=Ops,O=Example"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.who);
    SessionPtr client = Connect(mCertificates.End(c.who));
    ASSERT_TRUE(Echoes(client, "who"));  // the start handlers have run
    EXPECT_EQ("CN=server", client->GetPeerInfo().certificateSubject);
    EXPECT_EQ(mServer->GetSpec().substr(4), client->GetPeerInfo().address);
    EXPECT_FALSE(client->GetPeerInfo().uid);
    std::lock_guard<std::mutex> lock(mutex);  // guards seen
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ(c.subject, seen.begin()->second.certificateSubject);
    EXPECT_EQ(0u, seen.begin()->second.address.rfind("127.0.0.1:", 0));
    seen.clear();
  }
}

// ---- files and settings ----

TEST_F(TlsTransport, BadFilesAndSettingsAreClearSetupErrors) {
  std::filesystem::copy_file(mCertificates.File("client.key"), mCertificates.File("loose.key"));
  ASSERT_EQ(0, ::chmod(mCertificates.File("loose.key").c_str(), 0640));
  TlsSettings loose = mCertificates.Client();
  loose.privateKeyFile = mCertificates.File("loose.key");
  TlsSettings noKey = mCertificates.Client();
  noKey.privateKeyFile.clear();
  TlsSettings noCa = mCertificates.Server();
  noCa.caFiles.clear();
  TlsSettings missingCa = mCertificates.Client();
  missingCa.caFiles = {mCertificates.File("absent.crt")};
  TlsSettings wrongKey = mCertificates.Client();
  wrongKey.privateKeyFile = mCertificates.File("server.key");
  struct Case {
    const char* name;
    bool listen;
    TlsSettings tls;
    const char* words;
  };
  const Case cases[] = {
      {"key readable by the group", false, loose,
       "is readable by group or others"},
      {"certificate without key", false, noKey, "both a certificate file and a private key"},
      {"server without certificate", true, mCertificates.End(""), "needs a certificate file"},
      {"server requiring clients without CA", true, noCa, "needs a CA file"},
      {"missing CA file", false, missingCa, "cannot load TLS CA file"},
      {"key of another certificate", false, wrongKey, "does not match its certificate"},
  };
  Serve(mCertificates.Server());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boost::shared_ptr<SocketTransporter> side = ClientSide(c.tls);
    const std::string spec = c.listen ? "tls:127.0.0.1:0" : mServer->GetSpec();
    try {
      if (c.listen)
        side->Listen(spec);
      else
        side->Connect(spec);
      ADD_FAILURE() << "no error";
    } catch (const TransportSetupError& error) {
      const std::string what = error.what();
      EXPECT_NE(std::string::npos, what.find(c.words)) << what;
      EXPECT_NE(std::string::npos, what.find(spec)) << what;
      EXPECT_EQ(std::string::npos, what.find("BEGIN")) << what;  // nothing of a key
    }
  }
  EXPECT_EQ(0, mStarts.load());
}

// ---- plain TCP and TLS meeting ----

TEST_F(TlsTransport, PlainBytesToATlsPortAndTlsToAPlainPortBothFailCleanly) {
  Serve(mCertificates.Server());
  const SessionPtr good = Connect(mCertificates.Client());
  {
    const int fd = ConnectLoopback(mServer->GetSpec());
    ASSERT_GE(fd, 0);
    const std::string frame = Frame("plain text, not a handshake");
    ASSERT_EQ(static_cast<ssize_t>(frame.size()), ::send(fd, frame.data(), frame.size(), 0));
    EXPECT_TRUE(SeesClose(fd));
    ::close(fd);
  }
  // After a round trip of the good session its start handler has run (start
  // handlers run before its first message); the plain peer's never did.
  EXPECT_TRUE(Echoes(good, "still here"));
  EXPECT_EQ(1, mStarts.load());

  // A tls: client at a tcp: server: the server refuses its hello at once.
  boost::shared_ptr<SocketTransporter> plainSide = ClientSide(TlsSettings());
  ServerPtr plain = plainSide->Listen("tcp:127.0.0.1:0");
  TlsSettings impatient = mCertificates.Client();
  impatient.handshakeTimeout = std::chrono::milliseconds(300);
  const std::string spec = "tls:" + plain->GetSpec().substr(4);
  EXPECT_THROW(ClientSide(impatient)->Connect(spec), TransportSetupError);
}

TEST_F(TlsTransport, APeerStallingMidHandshakeIsDroppedAfterTheLimitWhileOthersGoOn) {
  TlsSettings server = mCertificates.Server();
  server.handshakeTimeout = std::chrono::milliseconds(300);
  orvtest::TraceCapture trace("orvtransport", 5);
  Serve(server);
  const auto began = std::chrono::steady_clock::now();
  const int fd = ConnectLoopback(mServer->GetSpec());
  ASSERT_GE(fd, 0);
  const char partial[] = "\x16\x03\x01";  // the start of a handshake record, then nothing
  ASSERT_EQ(3, ::send(fd, partial, 3, 0));
  // Meanwhile whole handshakes and calls go on.
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(Echoes(Connect(mCertificates.Client()), "meanwhile " + std::to_string(i)));
  EXPECT_TRUE(SeesClose(fd));
  EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(300));
  ::close(fd);
  EXPECT_EQ(3, mStarts.load());
  EXPECT_EQ(1u, trace.Matching("handshake not finished in time").size());
}

// ---- records, from a TLS peer of our own ----


TEST_F(TlsTransport, FramesSplitAcrossRecordsAndRecordsHoldingManyFramesAreDelivered) {
  Serve(mCertificates.Server());
  RawTlsPeer peer(mCertificates, mServer->GetSpec());
  ASSERT_TRUE(peer.Connected());
  std::string large(1u << 20, '\0');
  for (std::size_t i = 0; i < large.size(); ++i)
    large[i] = static_cast<char>(i * 13 + i / 509);
  struct Case {
    const char* name;
    std::vector<std::string> bodies;
    std::size_t piece;  // bytes per record
  };
  const Case cases[] = {
      {"a record per byte", {"", "split", "across records"}, 1},
      {"many frames in one record", {"one", "two", "three", "four"}, 16384},
      {"a large frame in odd records", {large}, 1000},
      // Records that end inside the body's reads straight into place, and
      // one that holds a body's end and the next frame.
      {"a large frame in records larger than a read", {large, "after", large}, 65543},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string stream;
    for (const std::string& body : c.bodies)
      stream += Frame(body);
    ASSERT_TRUE(peer.Write(stream, c.piece));
    for (const std::string& body : c.bodies) {
      std::string echo;
      ASSERT_TRUE(peer.ReadFrame(&echo));
      EXPECT_TRUE(echo == body) << echo.size() << " bytes";
    }
  }
}

// A large frame goes out in records as full as TLS allows, its header in
// the first with the start of its body (a record of its own for the four
// bytes of a header is one more write, and with TCP_NODELAY one more
// segment on the wire).
TEST_F(TlsTransport, ALargeFrameGoesOutInFullRecordsWithItsHeaderInTheFirst) {
  Serve(mCertificates.Server());
  RawTlsPeer peer(mCertificates, mServer->GetSpec());
  ASSERT_TRUE(peer.Connected());
  std::string echo;
  ASSERT_TRUE(peer.Write(Frame("first"), 16384));  // the session's tickets come with its echo
  ASSERT_TRUE(peer.ReadFrame(&echo));
  const std::size_t kRecord = 16384;  // TLS's largest record
  for (const std::size_t size : {std::size_t{100000}, std::size_t{(1u << 20) + 13}}) {
    SCOPED_TRACE(std::to_string(size) + " bytes");
    const std::string body(size, 'r');
    const int before = peer.RecordsReceived();
    ASSERT_TRUE(peer.Write(Frame(body), kRecord));
    ASSERT_TRUE(peer.ReadFrame(&echo));
    EXPECT_TRUE(echo == body);
    const std::size_t fewest = (kHeaderBytes + size + kRecord - 1) / kRecord;
    EXPECT_EQ(static_cast<int>(fewest), peer.RecordsReceived() - before);
  }
}

// Reading pauses while its frames wait for a data handler, with records
// OpenSSL read ahead still in hand; a frame that arrives meanwhile brings its
// event during the pause. Once a handler comes, both are delivered without
// the peer sending anything more.
TEST_F(TlsTransport, AFrameThatArrivedWhileReadingPausedIsReadWhenItResumes) {
  Serve(mCertificates.Server(), false);
  std::mutex mutex;
  std::condition_variable changed;
  bool written = false;  // under mutex
  mServer->RegisterSessionStartHandler([&](const SessionPtr&) {
    // Reading starts once the whole burst is in the socket.
    std::unique_lock<std::mutex> lock(mutex);  // guards written
    changed.wait_for(lock, kPatience, [&] { return written; });
    return TransportError_kNone;
  });
  struct Case {
    const char* name;
    std::size_t frames;
    std::size_t size;
    std::size_t piece;  // bytes per record: a read's end falls inside one
  };
  const Case cases[] = {
      {"just past one read", 17, 4000, 5000},
      {"many small frames", 700, 100, 3000},
      {"two reads and a bit", 40, 3500, 7000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> lock(mutex);  // guards written
      written = false;
    }
    RawTlsPeer peer(mCertificates, mServer->GetSpec());
    ASSERT_TRUE(peer.Connected());
    std::vector<std::string> bodies;
    std::string burst;
    for (std::size_t n = 0; n < c.frames; ++n) {
      bodies.push_back(std::to_string(n) + std::string(c.size, 'b'));
      burst += Frame(bodies.back());
    }
    ASSERT_TRUE(peer.Write(burst, c.piece));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the burst arrives
    {
      std::lock_guard<std::mutex> lock(mutex);  // guards written
      written = true;
    }
    changed.notify_all();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // read, then parked
    ASSERT_TRUE(peer.Write(Frame("late"), 16384));
    bodies.push_back("late");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // its event comes in the pause
    const RegistrationId echo =
        mServer->RegisterRequestHandler([](const SessionPtr& session, const BytesPtr& bytes) {
          return session->Send(bytes->data(), bytes->size(), SendCompletion());
        });
    for (const std::string& body : bodies) {
      std::string got;
      ASSERT_TRUE(peer.ReadFrame(&got)) << "no echo of " << body.substr(0, 8);
      ASSERT_EQ(body, got);
    }
    mServer->UnregisterHandler(&echo);
  }
}

// OpenSSL's error queue belongs to the thread: a Send made on the host's
// thread leaves what the host's own code had queued there.
TEST_F(TlsTransport, SendingLeavesTheHostsOwnOpenSslErrorsInPlace) {
  Serve(mCertificates.Server());
  SessionPtr session = Connect(mCertificates.Client());
  ASSERT_TRUE(Echoes(session, "before"));
  ERR_clear_error();
  ERR_raise_data(ERR_LIB_USER, 42, "the host's own");
  const std::string text = "sent with an error queued";
  ASSERT_EQ(TransportError_kNone, session->Send(text.data(), text.size(), SendCompletion()));
  const char* data = nullptr;
  int flags = 0;
  const unsigned long code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags);
  EXPECT_EQ(ERR_LIB_USER, ERR_GET_LIB(code));
  EXPECT_EQ(42, ERR_GET_REASON(code));
  EXPECT_STREQ("the host's own", (flags & ERR_TXT_STRING) != 0 ? data : "");
  EXPECT_EQ(0u, ERR_peek_error());
  EXPECT_TRUE(Echoes(session, "after"));
}

TEST_F(TlsTransport, TlsOneTwoIsTakenOnlyWhenTheSettingsAllowIt) {
  Serve(mCertificates.Server());
  {
    RawTlsPeer old(mCertificates, mServer->GetSpec(), TLS1_2_VERSION);
    EXPECT_FALSE(old.Connected());
  }
  mServerSide->Shutdown();
  TlsSettings lowered = mCertificates.Server();
  lowered.minimumVersion = TlsSettings::Version_k12;
  Serve(lowered);
  RawTlsPeer old(mCertificates, mServer->GetSpec(), TLS1_2_VERSION);
  ASSERT_TRUE(old.Connected());
  std::string echo;
  ASSERT_TRUE(old.Write(Frame("twelve"), 3));
  ASSERT_TRUE(old.ReadFrame(&echo));
  EXPECT_EQ("twelve", echo);
  EXPECT_TRUE(Echoes(Connect(mCertificates.Client()), "thirteen"));
}

TEST_F(TlsTransport, KeysAreExchangedOnlyOverX25519AndTheNistCurves) {
  // A finite-field group costs the server a hundred times the CPU of a curve
  // for each handshake a peer asks for.
  Serve(mCertificates.Server());
  struct Case {
    const char* groups;
    int version;
    bool taken;
  };
  const Case cases[] = {
      {"X25519", TLS1_3_VERSION, true},          {"P-256", TLS1_3_VERSION, true},
      {"P-384", TLS1_3_VERSION, true},           {"ffdhe2048", TLS1_3_VERSION, false},
      {"ffdhe8192", TLS1_3_VERSION, false},      {"P-521", TLS1_3_VERSION, false},
      {"ffdhe8192:X25519", TLS1_3_VERSION, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.groups);
    RawTlsPeer peer(mCertificates, mServer->GetSpec(), c.version, c.groups);
    EXPECT_EQ(c.taken, peer.Connected());
    if (!peer.Connected())
      continue;
    std::string echo;
    ASSERT_TRUE(peer.Write(Frame("curve"), 64));
    ASSERT_TRUE(peer.ReadFrame(&echo));
    EXPECT_EQ("curve", echo);
  }
  // TLS 1.2 has finite-field key exchange in its cipher suites: none is taken.
  mServerSide->Shutdown();
  TlsSettings lowered = mCertificates.Server();
  lowered.minimumVersion = TlsSettings::Version_k12;
  Serve(lowered);
  RawTlsPeer finite(mCertificates, mServer->GetSpec(), TLS1_2_VERSION, "ffdhe2048");
  EXPECT_FALSE(finite.Connected());
  RawTlsPeer curve(mCertificates, mServer->GetSpec(), TLS1_2_VERSION, "P-256");
  EXPECT_TRUE(curve.Connected());
}

// OpenSSL's allocations, counted: what its objects hold at a time.
std::atomic<long long> gOpenSslBytes{0};

void* CountedMalloc(std::size_t size, const char*, int) {
  void* block = std::malloc(size);
  if (block != nullptr)
    gOpenSslBytes += static_cast<long long>(malloc_usable_size(block));
  return block;
}
void* CountedRealloc(void* block, std::size_t size, const char*, int) {
  const long long before = block == nullptr ? 0 : static_cast<long long>(malloc_usable_size(block));
  void* moved = std::realloc(block, size);
  if (moved != nullptr || size == 0)
    gOpenSslBytes -= before;
  if (moved != nullptr)
    gOpenSslBytes += static_cast<long long>(malloc_usable_size(moved));
  return moved;
}
void CountedFree(void* block, const char*, int) {
  if (block != nullptr)
    gOpenSslBytes -= static_cast<long long>(malloc_usable_size(block));
  std::free(block);
}

// OpenSSL takes its allocation functions only before its first allocation:
// they are given as the program starts, so that the count holds also when
// other tests ran in this process before (set in the test, they were refused
// whenever the whole program ran).
const bool gCountingOpenSsl =
    CRYPTO_set_mem_functions(CountedMalloc, CountedRealloc, CountedFree) == 1;

TEST_F(TlsTransport, AnIdleSessionHoldsNoRecordBuffers) {
  ASSERT_TRUE(gCountingOpenSsl) << "OpenSSL allocated before the program started";
  Serve(mCertificates.Server());
  boost::shared_ptr<SocketTransporter> clientSide = ClientSide(mCertificates.Client());
  std::vector<SessionPtr> sessions;
  const std::string large(256u << 10, 'x');  // fills the record buffers to their largest
  sessions.push_back(clientSide->Connect(mServer->GetSpec()));
  ASSERT_TRUE(Echoes(sessions.back(), large));
  const long long first = gOpenSslBytes.load();  // the contexts, and one session
  const int more = 20;
  for (int i = 0; i < more; ++i) {
    sessions.push_back(clientSide->Connect(mServer->GetSpec()));
    ASSERT_TRUE(Echoes(sessions.back(), large));
  }
  // Both ends of each session are in this process: two idle sessions apiece.
  // What stays is OpenSSL's own state of a connection (~7.6 KB for the SSL
  // object, the peer's certificate and key, the cipher states: ~22 KB);
  // record buffers kept would add two of ~17 KB.
  const long long each = (gOpenSslBytes.load() - first) / (2 * more);
  EXPECT_LE(each, 24 * 1024) << each << " bytes per idle session";
}

}  // namespace
