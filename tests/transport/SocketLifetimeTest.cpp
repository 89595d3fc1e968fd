// What may outlive a socket session: the deadline that watches a frame in
// progress and the wake a session left with the receive budget. Both hold
// the session weakly: once it has closed, it is let go at once although they
// are still pending, and when they come due they touch nothing of it, nor
// the session that took over its descriptor. And what a listener accepts
// while its transporter shuts down: no descriptor is left open and every
// session that started is closed once.
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "orvtransport/SocketTransporter.h"
#include "support/SocketPlumbing.h"

namespace {

using namespace orvtransport;
using namespace sockettest;

// True once the Unix peer at the other end of fd has read everything fd
// sent (the kernel charges a Unix socket's bytes to the sender until read).
bool PeerReadAll(int fd) {
  return WaitUntil([fd] {
    int unread = -1;
    return ::ioctl(fd, SIOCOUTQ, &unread) == 0 && unread == 0;
  });
}

// The 4-byte header of a frame of length bytes.
std::string Header(std::uint32_t length) {
  return Frame(std::string(length, 'x')).substr(0, 4);
}

// A server whose every session gets a data handler of its own that holds a
// token: the token goes when the session's connection is let go (its
// handlers go with it), which the test watches through a weak pointer.
class TokenServer {
 public:
  explicit TokenServer(const SocketSettings& settings)
      : mTransporter(SocketTransporter::Create(settings)),
        mServer(mTransporter->Listen("unix:" + mDir.Path() + "/t.sock")),
        mState(std::make_shared<State>()) {
    const std::shared_ptr<State> state = mState;
    mServer->RegisterSessionStartHandler([state](const SessionPtr& session) {
      const auto token = std::make_shared<int>(0);
      {
        std::lock_guard<std::mutex> lock(state->mutex);  // guards tokens
        state->tokens.push_back(token);
      }
      session->RegisterDataHandler([token, state](const SessionPtr&, const BytesPtr& bytes) {
        state->frames.Add(Text(bytes).substr(0, 4));
        return TransportError_kNone;
      });
      return TransportError_kNone;
    });
    mServer->RegisterSessionCloseHandler(Noting(&mState->closes, "closed"));
  }
  ~TokenServer() { mTransporter->Shutdown(); }

  ServerPtr Server() const { return mServer; }
  Journal& Frames() { return mState->frames; }
  Journal& Closes() { return mState->closes; }
  // The token of the n-th session started (0 first), once it has started.
  std::weak_ptr<int> Token(std::size_t n) {
    std::weak_ptr<int> token;
    WaitUntil([&] {
      std::lock_guard<std::mutex> lock(mState->mutex);  // guards tokens
      if (mState->tokens.size() > n)
        token = mState->tokens[n];
      return mState->tokens.size() > n;
    });
    return token;
  }

 private:
  // Shared with the handlers, which may run until the transporter's Shutdown.
  struct State {
    std::mutex mutex;
    std::vector<std::weak_ptr<int> > tokens;  // under mutex
    Journal frames;
    Journal closes;
  };
  ScratchDir mDir;
  boost::shared_ptr<SocketTransporter> mTransporter;
  ServerPtr mServer;
  std::shared_ptr<State> mState;
};

TEST(SocketLifetime, AFrameDeadlineStillPendingKeepsNothingOfAClosedSessionNorTouchesItsSuccessor) {
  SocketSettings settings = Settings(2);
  settings.frameTimeout = std::chrono::minutes(1);  // pending for the whole test
  TokenServer server(settings);
  std::weak_ptr<int> first;
  {
    RawPeer peer(server.Server()->GetSpec());
    ASSERT_TRUE(peer.Write(Header(100) + "part"));  // a frame begins: its deadline is set
    first = server.Token(0);
    ASSERT_TRUE(PeerReadAll(peer.Fd()));
  }  // gone mid-frame
  ASSERT_TRUE(server.Closes().WaitFor(1));
  EXPECT_TRUE(WaitUntil([&] { return first.expired(); }))
      << "the pending deadline kept the closed session";
  // Likely on the same descriptor number: served as any other, its own
  // frame timed only by its own deadline.
  RawPeer next(server.Server()->GetSpec());
  ASSERT_TRUE(next.Write(Header(100) + "part"));
  const std::weak_ptr<int> second = server.Token(1);
  ASSERT_TRUE(next.Write(std::string(96, 'r')));
  ASSERT_TRUE(server.Frames().WaitFor(1));
  EXPECT_FALSE(second.expired());
  EXPECT_EQ(1u, server.Closes().Size());
}

TEST(SocketLifetime, AWakeLeftWithTheBudgetByAClosedSessionKeepsNothingOfItAndFiresIntoNothing) {
  SocketSettings settings = Settings(2, 1u << 20);
  settings.receiveMemoryLimit = 1u << 20;
  TokenServer server(settings);
  // A handler that holds its frame, and with it the whole budget, until let go.
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;  // under mutex
  server.Server()->RegisterRequestHandler([&](const SessionPtr&, const BytesPtr& bytes) {
    if (Text(bytes).rfind("hold", 0) == 0) {
      std::unique_lock<std::mutex> lock(mutex);  // guards release
      changed.wait_for(lock, kPatience, [&] { return release; });
    }
    return TransportError_kNone;
  });
  RawPeer holder(server.Server()->GetSpec());
  ASSERT_TRUE(holder.Write(Frame("hold" + std::string((1u << 20) - 100, 'h'))));
  ASSERT_TRUE(server.Frames().WaitFor(1));
  std::weak_ptr<int> waiter;
  {
    RawPeer peer(server.Server()->GetSpec());
    // Its body's first bytes do not fit: the session waits for the budget.
    ASSERT_TRUE(peer.Write(Header(200u << 10) + std::string(32u << 10, 'w')));
    waiter = server.Token(1);
    ASSERT_TRUE(PeerReadAll(peer.Fd()));
  }  // gone while it waits
  ASSERT_TRUE(server.Closes().WaitFor(1));
  EXPECT_TRUE(WaitUntil([&] { return waiter.expired(); }))
      << "the wake left with the budget kept the closed session";
  {
    std::lock_guard<std::mutex> lock(mutex);  // guards release
    release = true;
  }
  changed.notify_all();  // the budget is given back: the stale wake comes due
  RawPeer next(server.Server()->GetSpec());
  ASSERT_TRUE(next.Write(Frame("next" + std::string(200u << 10, 'n'))));
  EXPECT_TRUE(server.Frames().WaitFor(2));
  EXPECT_EQ(1u, server.Closes().Size());
}

// The descriptors this process holds now.
std::size_t OpenDescriptors() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

// Peers connect and send from several threads while the transporter shuts
// down at a random moment: whatever the listener had accepted, queued or
// was refused by a cleared reactor, no descriptor stays open once the peers
// are gone, and every session that started had its close handlers run once.
TEST(SocketLifetime, PeersArrivingWhileTheTransporterShutsDownLeaveNothingOpenAndEachStartedSessionCloses) {
  const unsigned seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  for (int round = 0; round < 6; ++round) {
    const std::size_t before = OpenDescriptors();
    {
      ScratchDir scratch;
      boost::shared_ptr<SocketTransporter> transporter = SocketTransporter::Create(Settings(2));
      ServerPtr server = transporter->Listen("unix:" + scratch.Path() + "/arrive.sock");
      std::atomic<int> starts{0};
      std::atomic<int> closes{0};
      server->RegisterSessionStartHandler([&](const SessionPtr&) {
        ++starts;
        return TransportError_kNone;
      });
      server->RegisterSessionCloseHandler([&](const SessionPtr&) {
        ++closes;
        return TransportError_kNone;
      });
      server->RegisterRequestHandler([](const SessionPtr&, const BytesPtr&) {
        return TransportError_kNone;
      });
      const std::string spec = server->GetSpec();
      std::vector<std::thread> peers;
      for (int t = 0; t < 4; ++t) {
        peers.emplace_back([spec] {
          std::vector<std::unique_ptr<RawPeer> > mine;
          for (int n = 0; n < 40; ++n) {
            std::unique_ptr<RawPeer> peer(new RawPeer(spec));
            if (!peer->Connected())
              break;  // the listener is gone
            peer->Write(Frame("hello"));
            mine.push_back(std::move(peer));
          }
        });  // its peers close as it ends
      }
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
      transporter->Shutdown();
      for (std::thread& peer : peers)
        peer.join();
      EXPECT_EQ(starts.load(), closes.load()) << "round " << round;
      server.reset();
      transporter.reset();
    }
    EXPECT_EQ(before, OpenDescriptors()) << "round " << round << ": a descriptor was left open";
  }
}

}  // namespace
