// What a socket session makes only when it is asked for: its own handler
// lists (a server's sessions are served by the server's lists), its
// StopReading waiters, and a Unix peer's PeerInfo (kept as its ids until
// GetPeerInfo). Each is made once, by whichever thread asks first, and goes
// with the session.
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "orvtransport/SocketTransporter.h"
#include "support/SocketPlumbing.h"

namespace {

using namespace orvtransport;
using namespace sockettest;

// The server-side sessions as their start handler saw them.
struct Started {
  std::mutex mutex;
  std::vector<SessionPtr> sessions;  // under mutex
  std::atomic<int> closed{0};

  std::size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);  // guards sessions
    return sessions.size();
  }
};

ServerPtr ListenRecording(const boost::shared_ptr<SocketTransporter>& transporter,
                          const std::string& spec, const std::shared_ptr<Started>& started) {
  ServerPtr server = transporter->Listen(spec);
  server->RegisterSessionStartHandler([started](const SessionPtr& session) {
    std::lock_guard<std::mutex> lock(started->mutex);  // guards sessions
    started->sessions.push_back(session);
    return TransportError_kNone;
  });
  server->RegisterSessionCloseHandler([started](const SessionPtr&) {
    ++started->closed;
    return TransportError_kNone;
  });
  return server;
}

// Many threads at once make a fresh server-side session's parts: each
// registers a data handler and a close handler, asks for the peer, and some
// unregister theirs again, while the peer sends. Every thread must see the
// one PeerInfo (this process's own ids), every frame must reach each data
// handler that stayed registered once, in order, and every close handler
// that stayed registered must run exactly once when the peer goes.
TEST(SocketSessionParts, ThreadsThatMakeAFreshSessionsPartsAtOnceShareOneOfEach) {
  const unsigned seed = std::random_device()();
  std::printf("seed %u\n", seed);
  std::mt19937 random(seed);
  ScratchDir dir;
  auto transporter = SocketTransporter::Create(Settings(2));
  auto started = std::make_shared<Started>();
  ServerPtr server = ListenRecording(transporter, "unix:" + dir.Path() + "/parts.sock", started);
  // The server needs a request handler of its own: the sessions' own lists
  // are what is made here. It drops every frame.
  server->RegisterRequestHandler(
      [](const SessionPtr&, const BytesPtr&) { return TransportError_kNone; });

  const int kRounds = 8;
  const int kThreads = 6;
  const int kFrames = 40;
  for (int round = 0; round < kRounds; ++round) {
    const std::size_t before = started->Count();
    RawPeer peer(server->GetSpec());
    ASSERT_TRUE(peer.Connected());
    ASSERT_TRUE(WaitUntil([&] { return started->Count() > before; }));
    SessionPtr session;
    {
      std::lock_guard<std::mutex> lock(started->mutex);  // guards sessions
      session = started->sessions.back();
    }
    struct Seen {
      std::atomic<int> frames{0};
      std::atomic<bool> inOrder{true};
      std::atomic<int> closes{0};
      bool kept = true;  // set by its thread before the peer goes
      const PeerInfo* peer = nullptr;
    };
    std::vector<std::unique_ptr<Seen> > seen;
    for (int t = 0; t < kThreads; ++t)
      seen.emplace_back(new Seen);
    std::vector<bool> unregisters;
    for (int t = 0; t < kThreads; ++t)
      unregisters.push_back(random() % 3 == 0);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        Seen& mine = *seen[static_cast<std::size_t>(t)];
        ++ready;
        while (ready.load() < kThreads)
          std::this_thread::yield();
        const RegistrationId data =
            session->RegisterDataHandler([&mine](const SessionPtr&, const BytesPtr& bytes) {
              const int number = std::stoi(std::string(bytes->begin(), bytes->end()));
              if (number < mine.frames.load())
                mine.inOrder = false;
              mine.frames = number + 1;
              return TransportError_kNone;
            });
        const RegistrationId close = session->RegisterCloseHandler([&mine](const SessionPtr&) {
          ++mine.closes;
          return TransportError_kNone;
        });
        mine.peer = &session->GetPeerInfo();
        if (unregisters[static_cast<std::size_t>(t)]) {
          session->UnregisterHandler(&data);
          session->UnregisterHandler(&close);
          mine.kept = false;
        }
      });
    }
    // The frames race with the registrations; those sent after every thread
    // is done reach every data handler that stayed.
    bool written = true;
    for (int i = 0; i < kFrames / 2; ++i)
      written = peer.Write(Frame(std::to_string(i))) && written;
    for (std::thread& thread : threads)
      thread.join();
    ASSERT_TRUE(written);
    for (int i = kFrames / 2; i < kFrames; ++i)
      ASSERT_TRUE(peer.Write(Frame(std::to_string(i))));
    for (const auto& mine : seen) {
      if (mine->kept) {
        ASSERT_TRUE(WaitUntil([&] { return mine->frames.load() == kFrames; }))
            << "round " << round << " saw " << mine->frames.load() << " frames";
      }
    }
    const int closedBefore = started->closed.load();
    peer.Reset();
    ASSERT_TRUE(WaitUntil([&] { return started->closed.load() > closedBefore; }));
    for (const auto& mine : seen) {
      EXPECT_TRUE(mine->inOrder) << "round " << round;
      EXPECT_EQ(mine->peer, seen[0]->peer) << "two PeerInfo made for one session";
      if (mine->kept) {
        EXPECT_TRUE(WaitUntil([&] { return mine->closes.load() == 1; }));
      }
    }
    ASSERT_NE(seen[0]->peer, nullptr);
    ASSERT_TRUE(seen[0]->peer->uid.has_value());
    EXPECT_EQ(*seen[0]->peer->uid, ::geteuid());
    ASSERT_TRUE(seen[0]->peer->pid.has_value());
    EXPECT_EQ(*seen[0]->peer->pid, ::getpid());
    EXPECT_TRUE(seen[0]->peer->address.empty());
    // Released before the next round: every part goes with the session.
    session.reset();
    std::lock_guard<std::mutex> lock(started->mutex);  // guards sessions
    started->sessions.clear();
  }
  // Each close handler ran once: none more, even after everything settled.
  transporter->Shutdown();
}

// A server-side Unix session tells its server's spec (it keeps no copy of
// its own); a tcp: one tells its peer's address.
TEST(SocketSessionParts, AServerSideSessionTellsItsPeersSpec) {
  ScratchDir dir;
  auto transporter = SocketTransporter::Create(Settings(2));
  struct Case {
    const char* name;
    std::string spec;
    bool sameAsServer;
  };
  const std::vector<Case> cases = {
      {"unix", "unix:" + dir.Path() + "/spec.sock", true},
      {"tcp", "tcp:127.0.0.1:0", false},
  };
  for (const Case& c : cases) {
    auto started = std::make_shared<Started>();
    ServerPtr server = ListenRecording(transporter, c.spec, started);
    RawPeer peer(server->GetSpec());
    ASSERT_TRUE(peer.Connected()) << c.name;
    ASSERT_TRUE(WaitUntil([&] { return started->Count() == 1; })) << c.name;
    SessionPtr session;
    {
      // Taken out: the session holds its server, whose start handler holds
      // started, which must not hold the session in turn once the case ends.
      std::lock_guard<std::mutex> lock(started->mutex);  // guards sessions
      session.swap(started->sessions[0]);
      started->sessions.clear();
    }
    if (c.sameAsServer) {
      EXPECT_EQ(session->GetSpec(), server->GetSpec()) << c.name;
    } else {
      EXPECT_EQ(session->GetSpec().rfind("tcp:127.0.0.1:", 0), 0u) << session->GetSpec();
      EXPECT_NE(session->GetSpec(), server->GetSpec()) << c.name;
      EXPECT_EQ("tcp:" + session->GetPeerInfo().address, session->GetSpec()) << c.name;
    }
  }
  transporter->Shutdown();
}

// Sessions that made every part and closed give all of it back: many peers
// come, make their sessions' handler lists, waiters and PeerInfo, and go;
// the heap in use then is what it was after the first such wave.
TEST(SocketSessionParts, SessionsThatMadeTheirPartsGiveThemBackWhenTheyGo) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' heap is not the one measured";
#endif
  ScratchDir dir;
  auto transporter = SocketTransporter::Create(Settings(2));
  auto started = std::make_shared<Started>();
  ServerPtr server = transporter->Listen("unix:" + dir.Path() + "/back.sock");
  server->RegisterSessionStartHandler([started](const SessionPtr& session) {
    session->RegisterDataHandler(
        [](const SessionPtr&, const BytesPtr&) { return TransportError_kNone; });
    session->RegisterCloseHandler([started](const SessionPtr&) {
      ++started->closed;
      return TransportError_kNone;
    });
    (void)session->GetPeerInfo();
    std::lock_guard<std::mutex> lock(started->mutex);  // guards sessions
    started->sessions.push_back(session);
    return TransportError_kNone;
  });
  const auto inUse = [] { return mallinfo2().uordblks + mallinfo2().hblkhd; };
  const std::size_t kPeers = 200;
  const auto wave = [&] {
    const int closedBefore = started->closed.load();
    std::vector<std::unique_ptr<RawPeer> > peers;
    for (std::size_t i = 0; i < kPeers; ++i) {
      peers.emplace_back(new RawPeer(server->GetSpec()));
      if (!peers.back()->Connected())
        return false;
    }
    if (!WaitUntil([&] { return started->Count() == kPeers; }))
      return false;
    {
      std::lock_guard<std::mutex> lock(started->mutex);  // guards sessions
      started->sessions.clear();
    }
    peers.clear();
    return WaitUntil([&] {
      return started->closed.load() == closedBefore + static_cast<int>(kPeers);
    });
  };
  ASSERT_TRUE(wave());  // what the threads and pools keep for good
  // The close handler's count is raised before the session's last
  // references go: give them a moment.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::size_t before = inUse();
  ASSERT_TRUE(wave());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::size_t after = inUse();
  // Each session held about a kilobyte: 200 kept would be 200 KB.
  EXPECT_LT(after, before + 32u * 1024)
      << "grew by " << (after - before) << " bytes over " << kPeers << " sessions gone";
  transporter->Shutdown();
}

}  // namespace
