// Where the socket transport puts its sessions: how many reactors it makes
// for accepted and for connected sessions, and that each new session goes to
// the reactor that watches the fewest, so sessions stay spread when others
// close, also while threads place and let go of them at once.
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <random>
#include <set>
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

struct IdleEndpoint : sockets::ReactorEndpoint {
  bool ClaimRun(std::uint32_t /*events*/) override { return false; }
  void Run() override {}
};

// An endpoint watched on the reactor it was placed on.
struct Placed {
  sockets::SocketReactor* reactor = nullptr;
  int descriptor = -1;
  std::uint64_t token = 0;
};

Placed Place(sockets::SocketCore& core, bool accepted) {
  Placed placed;
  placed.reactor = &core.ReactorForConnection(accepted);
  placed.descriptor = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  placed.token =
      placed.reactor->Add(placed.descriptor, false, boost::make_shared<IdleEndpoint>());
  return placed;
}

void LetGo(const Placed& placed) {
  placed.reactor->Remove(placed.descriptor, placed.token);
  ::close(placed.descriptor);
}

TEST(SocketPlacement, ReactorsForAcceptedAndConnectedSessions) {
  struct Case {
    unsigned threads;
    unsigned cores;
    unsigned accepted;
    unsigned connected;
  };
  const Case cases[] = {
      {0, 15, 30, 15},  // twice the cores for accepted sessions
      {0, 16, 32, 16},  {0, 64, 32, 16},  // each at its cap
      {0, 1, 4, 2},     {0, 0, 4, 2},     // at least two for connected ones
      {3, 15, 3, 3},    {40, 8, 40, 40},  // set: the same for both
  };
  for (const Case& c : cases) {
    SocketSettings settings;
    settings.threads = c.threads;
    const sockets::SocketCore::ReactorCounts counts =
        sockets::SocketCore::CountReactors(settings, c.cores);
    EXPECT_EQ(c.accepted, counts.accepted) << c.threads << " threads, " << c.cores << " cores";
    EXPECT_EQ(c.connected, counts.connected) << c.threads << " threads, " << c.cores << " cores";
  }
}

// Sessions dealt out while none closes share the reactors evenly; once all
// of two reactors' sessions have gone, the next ones go there (dealt out in
// turn, two reactors would hold three each and two one each).
TEST(SocketPlacement, ANewSessionGoesWhereTheFewestAreWatched) {
  const boost::shared_ptr<sockets::SocketCore> core = sockets::SocketCore::Create(Settings(4));
  std::map<sockets::SocketReactor*, std::vector<Placed> > byReactor;
  for (int i = 0; i < 8; ++i) {
    const Placed placed = Place(*core, i % 2 == 0);
    ASSERT_NE(0u, placed.token);
    byReactor[placed.reactor].push_back(placed);
  }
  ASSERT_EQ(4u, byReactor.size());
  for (const auto& entry : byReactor)
    EXPECT_EQ(2u, entry.first->Watched());
  auto emptied = byReactor.begin();
  std::set<sockets::SocketReactor*> empty;
  for (int i = 0; i < 2; ++i, ++emptied) {
    for (const Placed& placed : emptied->second)
      LetGo(placed);
    emptied->second.clear();
    empty.insert(emptied->first);
  }
  for (int i = 0; i < 4; ++i) {
    const Placed placed = Place(*core, true);
    EXPECT_EQ(1u, empty.count(placed.reactor)) << "session " << i << " went to a fuller reactor";
    byReactor[placed.reactor].push_back(placed);
  }
  for (const auto& entry : byReactor) {
    EXPECT_EQ(2u, entry.first->Watched());
    for (const Placed& placed : entry.second)
      LetGo(placed);
  }
  core->Shutdown();
}

// Threads place, watch and let go of sessions at once, in random order:
// the counts the placement reads stay true (what each reactor holds at the
// end, and zero once all have gone).
TEST(SocketPlacement, CountsStayTrueWhileThreadsPlaceAndLetGoAtOnce) {
  const unsigned seed = std::random_device()();
  std::printf("seed %u\n", seed);
  const boost::shared_ptr<sockets::SocketCore> core = sockets::SocketCore::Create(Settings(4));
  const int kThreads = 6;
  const int kHeld = 8;  // per thread, at the end
  std::vector<std::vector<Placed> > held(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(seed + static_cast<unsigned>(t));
      std::vector<Placed>& mine = held[static_cast<std::size_t>(t)];
      for (int step = 0; step < 400; ++step) {
        if (!mine.empty() && random() % 2 == 0) {
          const std::size_t which = random() % mine.size();
          LetGo(mine[which]);
          mine.erase(mine.begin() + static_cast<std::ptrdiff_t>(which));
        } else {
          mine.push_back(Place(*core, random() % 2 == 0));
        }
      }
      while (mine.size() > kHeld) {
        LetGo(mine.back());
        mine.pop_back();
      }
      while (mine.size() < kHeld)
        mine.push_back(Place(*core, true));
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  std::map<sockets::SocketReactor*, std::size_t> counted;
  for (const auto& mine : held) {
    for (const Placed& placed : mine)
      ++counted[placed.reactor];
  }
  for (const auto& entry : counted) {
    EXPECT_EQ(entry.second, entry.first->Watched());
  }
  for (const auto& mine : held) {
    for (const Placed& placed : mine)
      LetGo(placed);
  }
  for (const auto& entry : counted)
    EXPECT_EQ(0u, entry.first->Watched());
  core->Shutdown();
}

}  // namespace
