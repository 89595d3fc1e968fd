// Isolation of the socket transport's sessions from hostile or careless
// peers, over real sockets: the descriptor limit, the most sessions and
// handshakes a server holds, peers that stall, and sessions whose frames
// wait for a data handler. Each peer here is a raw socket of the test; the
// well-behaved client is the transport's own.
#include <linux/sockios.h>
#include <malloc.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/ClientCallbacks.h"
#include "support/SocketPlumbing.h"
#include "transport/RawTlsPeer.h"
#include "transport/SocketFamily.h"
#include "transport/TlsTestCertificates.h"

namespace {

using namespace orvtransport;
using namespace sockettest;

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

class SocketIsolation : public SocketFamilyTest {
 protected:
  // A server with settings that echoes every request, and a client of two threads.
  void Listen(const SocketSettings& settings) {
    ListenWith(settings, Settings(2));
    if (mServer)
      EchoRequests();
  }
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

  // A raw peer of the server's family: plain bytes, or TLS records for tls:.
  class Hostile {
   public:
    Hostile(const SocketIsolation& test) {
      if (test.GetParam() == Family::kTls)
        mTls.reset(new RawTlsPeer(*test.mCertificates, test.mServer->GetSpec()));
      else
        mPlain.reset(new RawPeer(test.mServer->GetSpec()));
    }
    bool Connected() const { return mTls ? mTls->Connected() : mPlain->Connected(); }
    bool Write(const std::string& bytes) { return mTls ? mTls->Write(bytes, 16384) : mPlain->Write(bytes); }
    int Fd() const { return mTls ? mTls->Fd() : mPlain->Fd(); }

   private:
    std::unique_ptr<RawPeer> mPlain;
    std::unique_ptr<RawTlsPeer> mTls;
  };
  std::unique_ptr<Hostile> Peer() {
    std::unique_ptr<Hostile> peer(new Hostile(*this));
    EXPECT_TRUE(peer->Connected());
    return peer;
  }
};

INSTANTIATE_TEST_SUITE_P(Families, SocketIsolation,
                         ::testing::Values(Family::kUnix, Family::kTcp, Family::kTls), FamilyName);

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

// Each peer of a tls: server is noted among the handshakes in progress until
// its handshake ends; a server that takes many short connections must not
// keep a note of every peer it ever had. Measured by the heap in use after
// rounds of peers that connect and go at once (each refused by its handshake).
TEST_P(SocketIsolation, PeersThatComeAndGoLeaveNothingBehind) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' heap is not the one measured";
#endif
  if (GetParam() != Family::kTls)
    GTEST_SKIP() << "handshakes are TLS's";
  SocketSettings settings = Settings(2);
  // Each handshake's timeout holds a little until it is due: short here, and
  // waited out, so that only what stays is measured.
  settings.tls.handshakeTimeout = std::chrono::milliseconds(50);
  Listen(settings);
  const std::size_t kPeers = 1500;
  const auto round = [&] {
    orvtest::TraceCapture trace("orvtransport", 5);
    // One at a time, as a server with light traffic sees them: never more
    // than one handshake in progress.
    for (std::size_t i = 1; i <= kPeers; ++i) {
      {
        RawPeer peer(RawSpec());
        ASSERT_TRUE(peer.Connected());
      }
      ASSERT_TRUE(WaitUntil([&] { return trace.Lines().size() >= i; }));
    }
    ASSERT_EQ(kPeers, trace.Matching("TLS session refused").size());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the timeouts fall due
  };
  round();  // the first round warms up what stays
  const std::size_t before = mallinfo2().uordblks;
  round();
  round();
  const std::size_t after = mallinfo2().uordblks;
  // A note kept per peer would be some tens of bytes each: 3000 peers, 150 KB.
  EXPECT_LT(after, before + (64u << 10)) << "grew by " << (after - before) << " bytes";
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

// The 4-byte header of a frame of length bytes.
std::string Header(std::uint32_t length) {
  return Frame(std::string()).replace(0, 4, Frame(std::string(length, 'x')).substr(0, 4));
}

SocketSettings SmallBudget() {
  SocketSettings settings = Settings(2, 1u << 20);
  settings.receiveMemoryLimit = 2u << 20;  // room for two frames of the largest size
  return settings;
}

TEST_P(SocketIsolation, HeadersThatAnnounceLargeFramesTakeNothingFromOthers) {
  Listen(SmallBudget());
  const SessionPtr client = Connect();
  // Enough announcements to claim the budget many times over.
  std::vector<std::unique_ptr<Hostile> > peers;
  for (int i = 0; i < 8; ++i) {
    peers.push_back(Peer());
    ASSERT_TRUE(peers.back()->Write(Header(1u << 20)));
  }
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(Echoes(client, "call " + std::to_string(i)));
}

TEST_P(SocketIsolation, PeersStalledMidBodyHoldUpNoOtherSession) {
  SocketSettings settings = SmallBudget();
  settings.frameTimeout = std::chrono::milliseconds(500);
  Listen(settings);
  const SessionPtr client = Connect();
  // Together they hold more than the budget's bytes; each then stalls.
  const std::string almost(1000u << 10, 'b');
  std::vector<std::unique_ptr<Hostile> > peers;
  for (int i = 0; i < 4; ++i) {
    peers.push_back(Peer());
    ASSERT_TRUE(peers.back()->Write(Header(1u << 20) + almost));
  }
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(Echoes(client, "call " + std::to_string(i)));
  // A large frame gets through too, once the stalled ones are dropped.
  EXPECT_TRUE(Echoes(client, std::string(600u << 10, 'L')));
}

TEST_P(SocketIsolation, ASessionWaitingForTheBudgetStillSeesItsPeerClose) {
  Journal closes;
  Listen(SmallBudget());
  mServer->RegisterSessionCloseHandler(Noting(&closes, "closed"));
  // Two stalled peers hold the budget, a third its one frame beyond it.
  const std::string almost(1000u << 10, 'b');
  std::vector<std::unique_ptr<Hostile> > holders;
  for (int i = 0; i < 3; ++i) {
    holders.push_back(Peer());
    ASSERT_TRUE(holders.back()->Write(Header(1u << 20) + almost));
  }
  // These wait for the budget with part of a large frame, then go away.
  const int waiting = 20;
  for (int i = 0; i < waiting; ++i) {
    std::unique_ptr<Hostile> peer = Peer();
    ASSERT_TRUE(peer->Write(Header(1u << 20) + std::string(64u << 10, 'w')));
  }
  EXPECT_TRUE(closes.WaitFor(waiting));
  EXPECT_EQ(static_cast<std::size_t>(waiting), closes.Size());
  mServerSide->Shutdown();  // the holders' close handlers run before closes goes
}

TEST_P(SocketIsolation, AFrameThatMakesNoProgressClosesItsSessionAndIdleSessionsStay) {
  orvtest::TraceCapture trace("orvtransport", 5);
  SocketSettings settings = Settings(2);
  settings.frameTimeout = std::chrono::milliseconds(300);
  Listen(settings);
  const SessionPtr idle = Connect();
  ASSERT_TRUE(Echoes(idle, "then nothing for a while"));
  struct Case {
    const char* label;
    std::string first;   // sent at once
    bool trickle;        // then a byte every 50 ms for 1.5 s
  };
  const Case cases[] = {
      {"part of a header", Header(100).substr(0, 2), false},
      {"a header and nothing", Header(100), false},
      {"half a body", Header(100) + std::string(50, 'h'), false},
      {"a body trickled a byte at a time", Header(100000), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::unique_ptr<Hostile> peer = Peer();
    ASSERT_TRUE(peer->Write(c.first));
    std::size_t closed = 0;
    if (c.trickle) {
      for (int i = 0; i < 30 && closed == 0; ++i) {
        peer->Write("t");
        closed = CountClosed({peer->Fd()}, std::chrono::steady_clock::now() +
                                               std::chrono::milliseconds(50));
      }
    }
    if (closed == 0)
      closed = CountClosed({peer->Fd()}, std::chrono::steady_clock::now() + kPrompt);
    EXPECT_EQ(1u, closed);
  }
  EXPECT_EQ(4u, trace.Matching("no progress").size());
  // The idle session outlived several periods and is served.
  EXPECT_TRUE(Echoes(idle, "still here"));
}

TEST(SocketIsolationTls, ATlsClientAtAPlainPortIsRefusedAtOnceWithTheReason) {
  orvtest::TraceCapture trace("orvtransport", 5);
  TlsTestCertificates certificates;
  ASSERT_TRUE(certificates.Made());
  boost::shared_ptr<SocketTransporter> serverSide = SocketTransporter::Create(Settings(2));
  ServerPtr server = serverSide->Listen("tcp:127.0.0.1:0");
  server->RegisterRequestHandler([](const SessionPtr& session, const BytesPtr& bytes) {
    return session->Send(bytes->data(), bytes->size(), SendCompletion());
  });
  {
    RawTlsPeer client(certificates, server->GetSpec());  // its hello read as a 33 MB frame
    EXPECT_FALSE(client.Connected());
  }
  EXPECT_EQ(1u, trace.Matching("a TLS client at a plain port").size());
  boost::shared_ptr<SocketTransporter> clientSide = SocketTransporter::Create(Settings(2));
  Journal echoes;
  const SessionPtr plain = clientSide->Connect(server->GetSpec());
  plain->RegisterDataHandler(NotingText(&echoes));
  ASSERT_EQ(TransportError_kNone, SendText(plain, "plain"));
  EXPECT_TRUE(echoes.WaitFor(1));
  clientSide->Shutdown();
  serverSide->Shutdown();
}

TEST_P(SocketIsolation, RandomPeersComingAndGoingFromManyThreadsLeaveNothingHeld) {
  // Well-behaved clients, partial frames, stalls and abrupt closes, at once
  // from several threads; afterwards every place among the sessions and the
  // budget must be free again.
  SocketSettings settings = SmallBudget();
  settings.maxSessions = 12;
  settings.frameTimeout = std::chrono::milliseconds(200);
  Listen(settings);
  const int workers = 6;
  const int rounds = GetParam() == Family::kTls ? 8 : 25;
  std::atomic<int> echoed{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      std::mt19937 random(static_cast<unsigned>(w * 7919 + 17));
      for (int r = 0; r < rounds; ++r) {
        switch (random() % 4) {
          case 0: {  // a client that calls, then leaves one way or another
            SessionPtr session;
            try {
              session = Connect();
            } catch (const TransportSetupError&) {
              break;  // refused at the most handshakes: fine
            }
            const std::size_t size = random() % 2 ? 10 + random() % 100 : 20000 + random() % 400000;
            // Shared with the handler, which may still run after the session is dropped.
            const std::shared_ptr<Journal> echo = std::make_shared<Journal>();
            session->RegisterDataHandler([echo](const SessionPtr&, const BytesPtr& bytes) {
              echo->Add(Text(bytes));
              return TransportError_kNone;
            });
            if (SendText(session, std::string(size, 'c')) == TransportError_kNone &&
                random() % 2 == 0 && echo->WaitFor(1))
              ++echoed;
            if (random() % 2)
              session->Disconnect();
            break;
          }
          case 1: {  // part of a large frame, then gone
            std::unique_ptr<Hostile> peer(new Hostile(*this));
            peer->Write(Header(1u << 20) + std::string(random() % 300000, 'p'));
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 30));
            break;
          }
          case 2: {  // a header only, stalled past the frame timeout now and then
            std::unique_ptr<Hostile> peer(new Hostile(*this));
            peer->Write(Header(static_cast<std::uint32_t>(random() % (1u << 20))));
            if (random() % 4 == 0)
              std::this_thread::sleep_for(std::chrono::milliseconds(250));
            break;
          }
          default: {  // connects and goes at once
            std::unique_ptr<Hostile> peer(new Hostile(*this));
            break;
          }
        }
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  // Every place is free again once the server has seen them all go: the
  // most sessions fit and are served, one more does not.
  std::vector<SessionPtr> sessions;
  ASSERT_TRUE(WaitUntil([&] {
    sessions.clear();
    for (std::size_t i = 0; i < settings.maxSessions; ++i) {
      sessions.push_back(Connect());
      if (!Echoes(sessions.back(), "fits " + std::to_string(i)))
        return false;
    }
    return true;
  }));
  RawPeer beyond(RawSpec());
  EXPECT_EQ(1u, CountClosed({beyond.Fd()}, std::chrono::steady_clock::now() + kPrompt));
  // And the budget is all there: a frame of the largest size comes back.
  EXPECT_TRUE(Echoes(sessions.front(), std::string((1u << 20) - 8, 'M')));
  mServerSide->Shutdown();
}

// ---- frames that wait for a data handler ----

// True once the other end of the Unix socket fd has read all that fd sent
// (the kernel counts a Unix socket's bytes against the sender until read).
bool PeerReadAll(int fd) {
  return WaitUntil([fd] {
    int unread = -1;
    return ::ioctl(fd, SIOCOUTQ, &unread) == 0 && unread == 0;
  });
}

// One Unix session of a transporter with a raw socket of the test at its
// other end: a raw peer of a listener (server side), or a listening socket
// of the test that a client session dialled (client side). Its data handler
// (the listener's request handler, or the client session's own) comes and
// goes through Register and Unregister.
class RawEnd {
 public:
  RawEnd(SocketTransporter& transporter, const std::string& path, bool clientSide) {
    if (!clientSide) {
      mServer = transporter.Listen("unix:" + path);
      return;
    }
    const int listening = ListenUnixSocket(path, SOCK_CLOEXEC);
    if (listening < 0)
      return;
    mClient = transporter.Connect("unix:" + path);
    mFd = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listening);
  }
  ~RawEnd() {
    if (mFd >= 0)
      ::close(mFd);
  }
  // A server's sessions start once it has a handler: its peer dials after
  // the first one.
  RegistrationId Register(const DataHandler& handler) {
    if (mClient)
      return mClient->RegisterDataHandler(handler);
    const RegistrationId id = mServer->RegisterRequestHandler(handler);
    if (!mPeer)
      mPeer.reset(new RawPeer(mServer->GetSpec()));
    return id;
  }
  void Unregister(RegistrationId id) {
    if (mClient)
      mClient->UnregisterHandler(&id);
    else
      mServer->UnregisterHandler(&id);
  }
  int Fd() const { return mPeer ? mPeer->Fd() : mFd; }
  bool Write(const std::string& bytes) { return Fd() >= 0 && WriteAll(Fd(), bytes); }

 private:
  ServerPtr mServer;
  std::unique_ptr<RawPeer> mPeer;
  SessionPtr mClient;
  int mFd = -1;
};

// A session's frames wait for a data handler when its last one went (its
// RPC server destroyed and not yet replaced, its RPC client gone, a handler
// that unregistered itself). Nobody gives back what such frames hold until
// a handler comes, so none of it may keep the large frames of other
// sessions out of the receive budget; and the waiting frames lose nothing.
TEST(SocketIsolationBudget, FramesWaitingForADataHandlerKeepNoOtherSessionsLargeFramesOut) {
  enum Loss {
    kBeforeItCame,  // the last handler went, then the frame came
    kMidBatch,      // the last handler went on the frame before it, read with it
    kMidFrame,      // the last handler went while the frame arrived
  };
  struct Case {
    const char* label;
    bool clientSide;
    Loss loss;
  };
  const Case cases[] = {
      {"its server's last request handler went", false, kBeforeItCame},
      {"its client session's data handler went", true, kBeforeItCame},
      {"the last handler went in the middle of a batch", false, kMidBatch},
      {"the last handler went while the frame arrived", true, kMidFrame},
  };
  // The budget's limit, and the largest frame. Each frame here is beyond a
  // session's own share (16 KiB), no two of them fit, and each reaches the
  // socket before a read that takes it whole.
  const std::size_t kLimit = 64u << 10;
  const std::string other(40u << 10, 'o');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir dir;
    SocketSettings settings = Settings(2, kLimit);
    settings.receiveMemoryLimit = kLimit;
    const auto transporter = SocketTransporter::Create(settings);
    ServerPtr served = transporter->Listen("unix:" + dir.Path() + "/served.sock");
    Journal received;
    served->RegisterRequestHandler([&received](const SessionPtr&, const BytesPtr& bytes) {
      received.Add(std::to_string(bytes->size()));
      return TransportError_kNone;
    });

    // The waiting session's first handler notes what it takes, holds the
    // session's run on "hold" until the gate opens, and goes on "go".
    Journal seen;
    std::mutex gateMutex;
    std::condition_variable gateChanged;
    bool gateOpen = false;  // under gateMutex
    const auto openGate = [&] {
      std::lock_guard<std::mutex> lock(gateMutex);  // guards gateOpen
      gateOpen = true;
      gateChanged.notify_all();
    };
    std::atomic<RegistrationId> first{0};
    RawEnd end(*transporter, dir.Path() + "/waiting.sock", c.clientSide);
    first = end.Register([&](const SessionPtr&, const BytesPtr& bytes) {
      const std::string text = Text(bytes);
      seen.Add(text);
      if (text == "hold") {
        std::unique_lock<std::mutex> lock(gateMutex);  // guards gateOpen
        gateChanged.wait_for(lock, kPatience, [&] { return gateOpen; });
      }
      if (text == "go")
        end.Unregister(first.load());
      return TransportError_kNone;
    });
    ASSERT_GE(end.Fd(), 0);
    std::string waiting(40u << 10, 'w');
    if (c.loss == kMidFrame) {
      waiting.assign(60u << 10, 'w');
      const std::size_t part = 30u << 10;
      ASSERT_TRUE(end.Write(Header(static_cast<std::uint32_t>(waiting.size())) +
                            waiting.substr(0, part)));
      ASSERT_TRUE(PeerReadAll(end.Fd()));
      end.Unregister(first.load());
      ASSERT_TRUE(end.Write(waiting.substr(part)));
    } else {
      // The frame reaches the socket while the first handler holds the run,
      // so one read takes it whole (with "go" before it).
      ASSERT_TRUE(end.Write(Frame("hold")));
      ASSERT_TRUE(seen.WaitFor(1));
      if (c.loss == kMidBatch) {
        ASSERT_TRUE(end.Write(Frame("go") + Frame(waiting)));
      } else {
        ASSERT_TRUE(end.Write(Frame(waiting)));
        end.Unregister(first.load());
      }
      openGate();
      ASSERT_TRUE(PeerReadAll(end.Fd()));
    }

    RawPeer peer(served->GetSpec());
    ASSERT_TRUE(peer.Write(Frame(other)));
    EXPECT_TRUE(received.WaitFor(1)) << "a frame waiting for a data handler held the budget";

    // The waiting frame is delivered once a handler comes, whole.
    Journal late;
    end.Register(NotingText(&late));
    EXPECT_TRUE(late.WaitFor(1));
    const std::vector<std::string> lateTexts = late.Entries();
    EXPECT_TRUE(lateTexts.size() == 1 && lateTexts[0] == waiting);
    openGate();
    transporter->Shutdown();
  }
}

// Request handlers come and go from several threads while peers send small
// and large frames from several others, and some peers go once they have
// sent: every frame reaches a handler once a handler stays, in its session's
// order, none twice (a frame goes to each handler registered, one after the
// other), and afterwards the whole budget is free again.
TEST(SocketIsolationBudget, HandlersComingAndGoingLoseNoFrameAndLeaveTheBudgetFree) {
  const std::size_t kLimit = 64u << 10;
  const int kPeers = 6, kSenders = 3, kFrames = 30, kTogglers = 2;
  const unsigned seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  ScratchDir dir;
  SocketSettings settings = Settings(2, kLimit);
  settings.receiveMemoryLimit = kLimit;
  const auto serverSide = SocketTransporter::Create(settings);
  const auto clientSide = SocketTransporter::Create(Settings(2, kLimit));
  ServerPtr server = serverSide->Listen("unix:" + dir.Path() + "/s.sock");

  std::mutex mutex;
  // Under mutex: the frame numbers each peer's frames brought, and one more
  // peer's at the end.
  std::vector<std::vector<int> > seen(kPeers + 1);
  const DataHandler note = [&](const SessionPtr&, const BytesPtr& bytes) {
    const std::string text = Text(bytes);
    const std::size_t colon = text.find(':');
    std::lock_guard<std::mutex> lock(mutex);  // guards seen
    seen.at(static_cast<std::size_t>(std::stoi(text))).push_back(std::stoi(text.substr(colon + 1)));
    return TransportError_kNone;
  };
  // A handler while the peers dial, so that their sessions start.
  RegistrationId opening = server->RegisterRequestHandler(note);
  std::vector<SessionPtr> peers;
  for (int p = 0; p < kPeers; ++p)
    peers.push_back(clientSide->Connect(server->GetSpec()));

  std::atomic<int> sending{kSenders};
  std::vector<std::thread> threads;
  for (int t = 0; t < kTogglers; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(seed + 100 + static_cast<unsigned>(t));
      while (sending.load() > 0) {
        RegistrationId id = server->RegisterRequestHandler(note);
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
        server->UnregisterHandler(&id);
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
      }
    });
  }
  server->UnregisterHandler(&opening);
  for (int t = 0; t < kSenders; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(seed + static_cast<unsigned>(t));
      for (int n = 0; n < kFrames; ++n) {
        for (int p = t; p < kPeers; p += kSenders) {
          const std::size_t size = random() % 3 == 0 ? 20 + random() % 2000
                                                     : (17u << 10) + random() % (43u << 10);
          std::string text = std::to_string(p) + ":" + std::to_string(n) + ":";
          text.resize(size, 'f');
          EXPECT_EQ(TransportError_kNone, SendText(peers[static_cast<std::size_t>(p)], text));
        }
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 1000));
      }
      for (int p = t; p < kPeers; p += kSenders) {
        if (random() % 2)
          peers[static_cast<std::size_t>(p)].reset();  // goes once its frames are written
      }
      --sending;
    });
  }
  for (std::thread& thread : threads)
    thread.join();

  // A handler that stays: everything that waited comes.
  server->RegisterRequestHandler(note);
  const auto collapsed = [&](int p) {
    std::lock_guard<std::mutex> lock(mutex);  // guards seen
    std::vector<int> numbers = seen[static_cast<std::size_t>(p)];
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    return numbers;
  };
  for (int p = 0; p < kPeers; ++p) {
    SCOPED_TRACE("peer " + std::to_string(p));
    EXPECT_TRUE(WaitUntil([&] { return collapsed(p).size() >= static_cast<std::size_t>(kFrames); }));
    std::vector<int> expected(kFrames);
    for (int n = 0; n < kFrames; ++n)
      expected[static_cast<std::size_t>(n)] = n;
    EXPECT_EQ(expected, collapsed(p));
  }
  // A frame of the whole budget's size fits only when nothing is held.
  Journal whole;
  const SessionPtr last = clientSide->Connect(server->GetSpec());
  server->RegisterRequestHandler([&whole](const SessionPtr&, const BytesPtr& bytes) {
    if (bytes->size() == kLimit)
      whole.Add("whole");
    return TransportError_kNone;
  });
  std::string large = std::to_string(kPeers) + ":0:";
  large.resize(kLimit, 'L');
  EXPECT_EQ(TransportError_kNone, SendText(last, large));
  EXPECT_TRUE(whole.WaitFor(1));
  clientSide->Shutdown();
  serverSide->Shutdown();
}

}  // namespace
