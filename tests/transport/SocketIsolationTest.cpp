// Isolation of the socket transport's sessions from hostile or careless
// peers, over real sockets: the descriptor limit, the most sessions and
// handshakes a server holds, and peers that stall. Each peer here is a raw
// socket of the test; the well-behaved client is the transport's own.
#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ClientCallbacks.h"
#include "support/SocketPlumbing.h"
#include "transport/TlsTestCertificates.h"

namespace {

using namespace orvtransport;
using namespace sockettest;

enum class Family { kUnix, kTcp, kTls };

std::string FamilyName(const ::testing::TestParamInfo<Family>& param) {
  return param.param == Family::kUnix ? "Unix" : param.param == Family::kTcp ? "Tcp" : "Tls";
}

// How long a peer that is refused at once may take to see it (bounds the
// waits; a peer left in the backlog or a stall never gets there).
const std::chrono::seconds kPrompt(3);

// The peers among fds that the other side closes by deadline.
std::size_t CountClosed(const std::vector<int>& fds, std::chrono::steady_clock::time_point deadline) {
  std::vector<bool> closed(fds.size(), false);
  std::size_t count = 0;
  while (count < fds.size() && std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> entries;
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (!closed[i]) {
        entries.push_back(pollfd{fds[i], POLLIN, 0});
        which.push_back(i);
      }
    }
    if (::poll(entries.data(), entries.size(), 20) <= 0)
      continue;
    for (std::size_t k = 0; k < entries.size(); ++k) {
      if ((entries[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
        continue;
      char byte;
      if (::recv(entries[k].fd, &byte, 1, MSG_DONTWAIT) <= 0) {
        closed[which[k]] = true;
        ++count;
      }
    }
  }
  return count;
}

class SocketIsolation : public ::testing::TestWithParam<Family> {
 protected:
  void Listen(SocketSettings settings) {
    SocketSettings client = Settings(2);
    if (GetParam() == Family::kTls) {
      mCertificates.reset(new TlsTestCertificates);
      ASSERT_TRUE(mCertificates->Made());
      TlsSettings tls = mCertificates->Server();
      tls.handshakeTimeout = settings.tls.handshakeTimeout;
      settings.tls = tls;
      client.tls = mCertificates->Client();
    }
    mServerSide = SocketTransporter::Create(settings);
    const std::string spec = GetParam() == Family::kUnix ? "unix:" + mDir.Path() + "/s.sock"
                             : GetParam() == Family::kTcp ? "tcp:127.0.0.1:0"
                                                          : "tls:127.0.0.1:0";
    mServer = mServerSide->Listen(spec);
    mServer->RegisterRequestHandler([](const SessionPtr& session, const BytesPtr& bytes) {
      return session->Send(bytes->data(), bytes->size(), SendCompletion());
    });
    mClientSide = SocketTransporter::Create(client);
  }
  SessionPtr Connect() { return mClientSide->Connect(mServer->GetSpec()); }
  // The address a raw peer dials: a tls: server's port is a TCP port.
  std::string RawSpec() const {
    const std::string spec = mServer->GetSpec();
    return spec.rfind("tls:", 0) == 0 ? "tcp:" + spec.substr(4) : spec;
  }

  // Sends text on session and waits for its echo.
  static bool Echoes(const SessionPtr& session, const std::string& text) {
    Journal echoes;
    const RegistrationId id = session->RegisterDataHandler(NotingText(&echoes));
    const bool echoed = SendText(session, text) == TransportError_kNone && echoes.WaitFor(1) &&
                        echoes.Entries()[0] == text;
    session->UnregisterHandler(&id);
    return echoed;
  }

  void TearDown() override {
    if (mClientSide)
      mClientSide->Shutdown();
    if (mServerSide)
      mServerSide->Shutdown();
  }

  ScratchDir mDir;
  std::unique_ptr<TlsTestCertificates> mCertificates;
  boost::shared_ptr<SocketTransporter> mServerSide;
  boost::shared_ptr<SocketTransporter> mClientSide;
  ServerPtr mServer;
};

INSTANTIATE_TEST_SUITE_P(Families, SocketIsolation,
                         ::testing::Values(Family::kUnix, Family::kTcp, Family::kTls), FamilyName);

// Connects the stream socket fd to "unix:PATH" or "tcp:127.0.0.1:PORT".
bool Dial(int fd, const std::string& spec) {
  if (spec.rfind("unix:", 0) == 0) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, spec.c_str() + 5, sizeof address.sun_path - 1);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(spec.substr(spec.rfind(':') + 1))));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// A descriptor limit that leaves this process `room` new descriptors (new
// ones take the lowest free numbers, and the limit bounds the number).
rlim_t LimitLeaving(int room) {
  std::set<int> open;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    open.insert(std::stoi(entry.path().filename().string()));
  int number = 0;
  for (int free = 0;; ++number) {
    if (open.count(number) == 0 && ++free > room)
      return static_cast<rlim_t>(number);
  }
}

TEST_P(SocketIsolation, AtTheDescriptorLimitNewPeersAreClosedAtOnceAndServingGoesOn) {
  orvtest::TraceCapture trace("orvtransport", 5);
  SocketSettings settings = Settings(2);
  settings.tls.handshakeTimeout = std::chrono::seconds(30);  // none of the closes is this
  Listen(settings);
  const SessionPtr served = Connect();
  ASSERT_TRUE(Echoes(served, "before"));
  // The peers' sockets are made first (this process holds both ends), and
  // connect once the server has no descriptors left but a few.
  std::vector<int> fds;
  for (int i = 0; i < 40; ++i) {
    fds.push_back(::socket(GetParam() == Family::kUnix ? AF_UNIX : AF_INET,
                           SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_GE(fds.back(), 0);
  }
  rlimit original{};
  ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &original));
  rlimit lowered = original;
  const int room = 4;  // descriptors the server may still take
  lowered.rlim_cur = LimitLeaving(room);
  ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &lowered));
  for (int fd : fds)
    EXPECT_TRUE(Dial(fd, RawSpec()));
  // All but the few the server had room for (a transport thread may take
  // one more for itself) are closed at once, none waits.
  const std::size_t closed = CountClosed(fds, std::chrono::steady_clock::now() + kPrompt);
  EXPECT_GE(closed, fds.size() - room - 2);
  EXPECT_TRUE(Echoes(served, "meanwhile"));
  ASSERT_EQ(0, ::setrlimit(RLIMIT_NOFILE, &original));
  EXPECT_FALSE(trace.Matching("descriptor limit").empty());
  for (int fd : fds)
    ::close(fd);
  // It recovers by itself once descriptors are free again.
  EXPECT_TRUE(Echoes(Connect(), "after"));
}

TEST_P(SocketIsolation, APeerBeyondTheMostSessionsIsClosedAtOnceAndTheRoomComesBack) {
  orvtest::TraceCapture trace("orvtransport", 5);
  SocketSettings settings = Settings(2);
  settings.maxSessions = 3;
  Listen(settings);
  std::vector<SessionPtr> sessions;
  for (int i = 0; i < 3; ++i) {
    sessions.push_back(Connect());
    ASSERT_TRUE(Echoes(sessions.back(), "in " + std::to_string(i)));
  }
  RawPeer beyond(RawSpec());
  ASSERT_TRUE(beyond.Connected());
  EXPECT_EQ(1u, CountClosed({beyond.Fd()}, std::chrono::steady_clock::now() + kPrompt));
  EXPECT_EQ(1u, trace.Matching("too many sessions").size());
  for (const SessionPtr& session : sessions)
    EXPECT_TRUE(Echoes(session, "still served"));
  sessions.front()->Disconnect();
  sessions.erase(sessions.begin());
  // Its room is free once the server has closed it; a new one then fits.
  bool fits = false;
  for (int attempt = 0; attempt < 200 && !fits; ++attempt) {
    RawPeer probe(RawSpec());
    fits = CountClosed({probe.Fd()}, std::chrono::steady_clock::now() +
                                         std::chrono::milliseconds(50)) == 0;
  }
  EXPECT_TRUE(fits);
  mServerSide->Shutdown();
}

TEST_P(SocketIsolation, AtTheMostHandshakesTheOldestGivesWayAndAGoodClientIsServed) {
  if (GetParam() != Family::kTls)
    GTEST_SKIP() << "handshakes are TLS's";
  orvtest::TraceCapture trace("orvtransport", 5);
  SocketSettings settings = Settings(2);
  settings.maxHandshakes = 2;
  settings.tls.handshakeTimeout = std::chrono::seconds(30);  // none of the closes is this
  Listen(settings);
  // Peers that open a connection and never say a word.
  RawPeer first(RawSpec());
  RawPeer second(RawSpec());
  ASSERT_TRUE(first.Connected() && second.Connected());
  RawPeer third(RawSpec());
  ASSERT_TRUE(third.Connected());
  EXPECT_EQ(1u, CountClosed({first.Fd()}, std::chrono::steady_clock::now() + kPrompt));
  // A client that finishes its handshake takes the place of the next oldest.
  EXPECT_TRUE(Echoes(Connect(), "served"));
  EXPECT_EQ(1u, CountClosed({second.Fd()}, std::chrono::steady_clock::now() + kPrompt));
  EXPECT_EQ(0u, CountClosed({third.Fd()}, std::chrono::steady_clock::now() +
                                              std::chrono::milliseconds(100)));
  EXPECT_EQ(2u, trace.Matching("too many handshakes in progress").size());
}

}  // namespace
