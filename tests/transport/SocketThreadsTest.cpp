// The socket transport's threads: a thread that cannot start ends neither
// the process nor a reactor's lead, the watchdog never sleeps through a
// leader that blocks, threads taken for long handlers are given back and
// capped, a peer that keeps its socket full takes no thread of its own, and
// what reaches a reactor as its threads end is run or refused, never dropped.
// The seams (a thread-start hook, a hook as the watchdog goes to sleep) are
// the transport's own, for tests.
#include <dirent.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "orvtransport/SocketTransporter.h"
#include "socket/SocketCore.h"
#include "support/SocketPlumbing.h"

namespace {

using namespace orvtransport;
using namespace sockettest;

// The threads of this process now.
int ThreadCount() {
  int count = 0;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(tasks)) {
      if (entry->d_name[0] != '.')
        ++count;
    }
    ::closedir(tasks);
  }
  return count;
}

// A gate handlers wait at until it opens (bounded by kPatience).
class Gate {
 public:
  void Wait() {
    std::unique_lock<std::mutex> lock(mMutex);  // guards mOpen
    ++mWaiting;
    mChanged.notify_all();
    mChanged.wait_for(lock, kPatience * 2, [this] { return mOpen; });  // longer than any check
  }
  bool WaitForWaiters(int count) {
    std::unique_lock<std::mutex> lock(mMutex);  // guards mWaiting
    return mChanged.wait_for(lock, kPatience, [&] { return mWaiting >= count; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mMutex);  // guards mOpen
    mOpen = true;
    mChanged.notify_all();
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  bool mOpen = false;  // under mMutex
  int mWaiting = 0;    // under mMutex
};

class SocketThreads : public ::testing::Test {
 protected:
  // One reactor a side; "block" requests wait at mGate, short others are
  // echoed.
  void Serve(SocketSettings settings = Settings(1)) {
    mServerSide = SocketTransporter::Create(settings);
    mClientSide = SocketTransporter::Create(Settings(1));
    mServer = mServerSide->Listen("unix:" + mDir.Path() + "/t.sock");
    mServer->RegisterRequestHandler([this](const SessionPtr& session, const BytesPtr& bytes) {
      if (Text(bytes) == "block")
        mGate.Wait();
      else if (bytes->size() < 1000)  // a flood is not echoed
        session->Send(bytes->data(), bytes->size(), SendCompletion());
      return TransportError_kNone;
    });
  }
  // A round trip on a new session.
  bool RoundTrip(const std::string& text) {
    SessionPtr session = mClientSide->Connect(mServer->GetSpec());
    Journal answers;
    session->RegisterDataHandler(NotingText(&answers));
    SendText(session, text);
    return answers.WaitFor(1);
  }
  void TearDown() override {
    mGate.Open();
    if (mClientSide)
      mClientSide->Shutdown();
    if (mServerSide)
      mServerSide->Shutdown();
    sockets::SetThreadStartHook(nullptr);
    sockets::SetWatchdogIdleHook(nullptr);
  }

  ScratchDir mDir;
  Gate mGate;
  boost::shared_ptr<SocketTransporter> mServerSide;
  boost::shared_ptr<SocketTransporter> mClientSide;
  ServerPtr mServer;
};

TEST_F(SocketThreads, AThreadThatCannotStartEndsNeitherTheProcessNorTheReactorsLead) {
  // Shared with the hook, which the transport may call until TearDown.
  auto refuse = std::make_shared<std::atomic<bool> >(false);
  sockets::SetThreadStartHook([refuse] {
    if (*refuse)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  });
  Serve();
  *refuse = true;
  SessionPtr blocking = mClientSide->Connect(mServer->GetSpec());
  SendText(blocking, "block");
  ASSERT_TRUE(mGate.WaitForWaiters(1));
  // The watchdog wants another leader and gets no thread: the lead waits
  // for the blocked one, which takes it once its handler returns.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  mGate.Open();
  EXPECT_TRUE(RoundTrip("after the refusal"));
  *refuse = false;
  EXPECT_TRUE(RoundTrip("threads again"));
}

TEST_F(SocketThreads, TheWatchdogNeverSleepsThroughALeaderThatBlocks) {
  // The watchdog is held just before it sleeps while a leader takes a
  // blocking request; the other sessions of that reactor must still go on.
  // The hook's state is shared with it: watchdogs may call it until
  // TearDown has shut them down, after this body has returned.
  struct Hold {
    std::mutex mutex;
    std::condition_variable changed;
    int holding = 0;        // under mutex
    bool release = false;   // under mutex
    std::atomic<bool> armed{false};
  };
  const auto hold = std::make_shared<Hold>();
  sockets::SetWatchdogIdleHook([hold] {
    if (!hold->armed)
      return;
    std::unique_lock<std::mutex> lock(hold->mutex);  // guards holding, release
    ++hold->holding;
    hold->changed.notify_all();
    hold->changed.wait_for(lock, kPatience, [&] { return hold->release; });
  });
  // Lets the watchdogs go on whichever way the body ends.
  struct Release {
    std::shared_ptr<Hold> hold;
    ~Release() {
      hold->armed = false;
      {
        std::lock_guard<std::mutex> lock(hold->mutex);  // guards release
        hold->release = true;
      }
      hold->changed.notify_all();
    }
  };
  Serve();
  SessionPtr blocking = mClientSide->Connect(mServer->GetSpec());
  SessionPtr other = mClientSide->Connect(mServer->GetSpec());
  Journal answers;
  other->RegisterDataHandler(NotingText(&answers));
  SendText(other, "warm");
  ASSERT_TRUE(answers.WaitFor(1));
  {
    Release release{hold};
    hold->armed = true;
    {
      std::unique_lock<std::mutex> lock(hold->mutex);  // guards holding
      // Both transporters' watchdogs, the server's among them.
      ASSERT_TRUE(hold->changed.wait_for(lock, kPatience, [&] { return hold->holding == 2; }));
    }
    SendText(blocking, "block");
    ASSERT_TRUE(mGate.WaitForWaiters(1));
  }
  SendText(other, "meanwhile");
  EXPECT_TRUE(answers.WaitFor(2)) << "the reactor's other session waited for the blocked one";
}

TEST_F(SocketThreads, ThreadsTakenForLongHandlersAreCappedAndGivenBack) {
  SocketSettings settings = Settings(1);
  settings.maxThreads = 3;
  Serve(settings);
  const int before = ThreadCount();
  std::vector<SessionPtr> blocking;
  for (int i = 0; i < 6; ++i) {
    blocking.push_back(mClientSide->Connect(mServer->GetSpec()));
    SendText(blocking.back(), "block");
  }
  // Two more threads lead at most; the handlers waiting for them are held
  // up, not run on a thread beyond the cap.
  ASSERT_TRUE(mGate.WaitForWaiters(3));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_LE(ThreadCount(), before + 2);
  mGate.Open();
  ASSERT_TRUE(mGate.WaitForWaiters(6));
  EXPECT_TRUE(RoundTrip("all handled"));
  // Spares end after a second without work.
  EXPECT_TRUE(WaitUntil([&] { return ThreadCount() <= before; })) << ThreadCount() << " threads";
}

// With one thread for the whole reactor, nothing but the end of each run
// lets its other sessions in: peers that keep their sockets full must not
// keep them out.
TEST_F(SocketThreads, PeersThatKeepTheirSocketsFullDoNotKeepTheReactorsOtherSessionsOut) {
  const int kFlooders = 4;
  SocketSettings settings = Settings(1);
  settings.maxThreads = 1;
  Serve(settings);
  // Shared with the handler, which the server may still run after this body
  // has returned (the server goes at TearDown).
  const auto flooded = std::make_shared<std::atomic<long> >(0);
  mServer->RegisterRequestHandler([flooded](const SessionPtr&, const BytesPtr& bytes) {
    if (bytes->size() == 4000)
      ++*flooded;
    return TransportError_kNone;
  });
  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<RawPeer> > flooders;
  std::vector<std::thread> writers;
  std::string frames;
  for (int i = 0; i < 64; ++i)
    frames += Frame(std::string(4000, 'f'));
  for (int i = 0; i < kFlooders; ++i) {
    flooders.emplace_back(new RawPeer(mServer->GetSpec()));
    ASSERT_TRUE(flooders.back()->Connected());
    RawPeer* peer = flooders.back().get();
    writers.emplace_back([&stop, &frames, peer] {
      while (!stop && peer->Write(frames)) {
      }
    });
  }
  const bool flooding = WaitUntil([&] { return *flooded > 5000; });
  bool served = flooding;
  for (int i = 0; served && i < 10; ++i)
    served = RoundTrip("beside the flood " + std::to_string(i));
  stop = true;
  for (auto& peer : flooders)
    ::shutdown(peer->Fd(), SHUT_RDWR);
  for (std::thread& writer : writers)
    writer.join();
  EXPECT_TRUE(flooding);
  EXPECT_TRUE(served) << "a flooding session kept the reactor's other sessions out";
}


// ---- a reactor's queue as its threads end ----

// An endpoint that counts its runs.
struct CountingEndpoint : sockets::ReactorEndpoint {
  bool ClaimRun(std::uint32_t /*events*/) override { return true; }
  void Run() override { ++runs; }
  std::atomic<int> runs{0};
};

// Once the last leader of a stopping reactor has left, no leader takes
// anything from its queue again: what still comes (a connection that a
// Connect started, or Shutdown closed, as the threads ended) must be run
// by the clear or refused (the caller then runs it itself), never dropped:
// such a session's close handlers never ran.
TEST(SocketReactorQueue, WorkComingAfterTheLastLeaderLeftIsRunOrRefused) {
  sockets::SocketReactor reactor([] {});
  reactor.Stop();
  reactor.Lead(reactor.Epoch());  // nothing queued: the leader leaves at once
  auto endpoint = boost::make_shared<CountingEndpoint>();
  const bool queued = reactor.Enqueue(endpoint);
  std::atomic<int> tasks{0};
  const bool posted = reactor.Post([&tasks] { ++tasks; });
  reactor.Clear();
  EXPECT_EQ(queued ? 1 : 0, endpoint->runs.load()) << "queued, then dropped unrun";
  EXPECT_EQ(posted ? 1 : 0, tasks.load()) << "posted, then dropped unrun";
  EXPECT_FALSE(reactor.Enqueue(endpoint)) << "queued after the clear";
}

// Posters race with a reactor's stop, its leader's leaving and its clear:
// every post is either run or refused, whatever the interleaving.
TEST(SocketReactorQueue, EveryPostIsRunOrRefusedWhileTheReactorStops) {
  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    sockets::SocketReactor reactor([] {});
    std::atomic<int> attempted{0};
    std::atomic<int> refused{0};
    std::atomic<int> ran{0};
    std::thread leader([&reactor] { reactor.Lead(reactor.Epoch()); });
    std::vector<std::thread> posters;
    for (int t = 0; t < 3; ++t) {
      posters.emplace_back([&] {
        for (int n = 0; n < 2000; ++n) {
          ++attempted;
          if (!reactor.Post([&ran] { ++ran; })) {
            ++refused;
            return;
          }
          if (n % 16 == 0)
            std::this_thread::yield();
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
    reactor.Stop();
    leader.join();
    for (std::thread& poster : posters)
      poster.join();
    reactor.Clear();
    EXPECT_EQ(attempted.load(), ran.load() + refused.load()) << "posts dropped unrun";
  }
}

// A leader the watchdog replaced finishes its long item and may take one
// more look at the epoll set on its way out, while the new leader waits in
// it: a wake it takes there (here the stop's) is not its own, and must reach
// the leader that waits. Taken and dropped, the new leader slept on, and the
// transporter's Shutdown waited for it for good (SocketTransport's
// ASessionConnectedDuringShutdownIsClosedOnce hung so under ASan). When the
// old leader looks is a matter of how many items it ran, so the stalled
// item comes after each count of quick ones up to twice the look's period.
TEST(SocketReactorQueue, AWakeTheReplacedLeaderTakesReachesTheLeaderThatWaits) {
  for (int before = 0; before < 32; ++before) {
    SCOPED_TRACE(std::to_string(before) + " items before the long one");
    sockets::SocketReactor reactor([] {});
    Gate longItem;  // the item the old leader runs for more than a tick
    std::promise<void> oldLeft;
    const std::shared_future<void> oldLeftSeen = oldLeft.get_future().share();
    std::atomic<bool> newWaits{false};
    // Only the new leader waits: the old one has its items queued before it leads.
    reactor.SetBeforeWaitHook([&newWaits, oldLeftSeen] {
      newWaits = true;
      oldLeftSeen.wait_for(kPatience);
    });
    for (int n = 0; n < before; ++n)
      ASSERT_TRUE(reactor.Post([] {}));
    ASSERT_TRUE(reactor.Post([&longItem] { longItem.Wait(); }));
    std::thread old([&reactor] { reactor.Lead(reactor.Epoch()); });
    ASSERT_TRUE(longItem.WaitForWaiters(1));
    // As the watchdog does: the same item at two ticks, and a new leader.
    std::uint64_t promoteTo = 0;
    boost::shared_ptr<sockets::ReactorEndpoint> stalled;
    reactor.Tick(&promoteTo, &stalled);
    reactor.Tick(&promoteTo, &stalled);
    ASSERT_NE(0u, promoteTo);
    std::atomic<bool> newLeft{false};
    std::thread next([&reactor, &newLeft, promoteTo] {
      reactor.Lead(promoteTo);
      newLeft = true;
    });
    ASSERT_TRUE(WaitUntil([&] { return newWaits.load(); }));
    reactor.Stop();
    longItem.Open();
    old.join();
    oldLeft.set_value();  // the new leader goes on into its wait
    EXPECT_TRUE(WaitUntil([&] { return newLeft.load(); })) << "the new leader slept through the stop";
    if (!newLeft)
      reactor.Post([] {});  // a wake of its own, so that the test ends
    next.join();
    reactor.Clear();
  }
}

}  // namespace
