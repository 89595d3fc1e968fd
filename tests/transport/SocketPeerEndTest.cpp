// A session that reads no more still sees its peer's end. Reading pauses
// for good once a server stops reading (a draining server), and for a while
// when the frames read have no data handler to go to; the peer's end of the
// stream then comes as an event with no read behind it. The session must
// close (its close handlers run, its place among the server's sessions is
// given back) without delivering anything the peer sent after the stop, and
// a data handler that comes soon enough after the end still gets what was
// read before it.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "orvtransport/SocketTransporter.h"
#include "support/ClientCallbacks.h"
#include "support/SocketPlumbing.h"
#include "transport/SocketFamily.h"

namespace {

using namespace orvtransport;
using namespace sockettest;

// How long a session whose peer has ended keeps frames for a data handler
// in the cases that wait for it to give up: short, so the test ends soon.
const std::chrono::milliseconds kShortWait(100);

class SocketPeerEnd : public SocketFamilyTest {
 protected:
  // Both ends keep what waits for a handler for wait after the peer's end.
  void Listen(std::chrono::milliseconds wait) {
    SocketSettings settings = Settings(2);
    settings.flushTimeout = wait;
    ListenWith(settings, settings);
  }
  // The server's close handler notes "closed" in journal.
  void NoteServerCloses(Journal* journal) {
    mServer->RegisterSessionCloseHandler(Noting(journal, "closed"));
  }
  // Three threads (added to threads) take every third of clients each,
  // send it up to most frames ("m0", "m1", ...), wait a random moment and
  // let it go: a Disconnect, or its last reference.
  static void LeaveFromThreads(std::vector<SessionPtr>* clients, unsigned seed, int most,
                               std::vector<std::thread>* threads) {
    for (int t = 0; t < 3; ++t) {
      threads->emplace_back([clients, seed, most, t] {
        std::mt19937 random(seed + static_cast<unsigned>(t));
        for (std::size_t n = static_cast<std::size_t>(t); n < clients->size(); n += 3) {
          SessionPtr client;
          client.swap((*clients)[n]);
          const int count = static_cast<int>(random() % static_cast<unsigned>(most + 1));
          for (int k = 0; k < count; ++k)
            SendText(client, "m" + std::to_string(k));
          std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
          if (random() % 2 == 0)
            client->Disconnect();
          client.reset();  // the last reference disconnects too
        }
      });
    }
  }
};

INSTANTIATE_TEST_SUITE_P(Families, SocketPeerEnd,
                         ::testing::Values(Family::kUnix, Family::kTcp, Family::kTls), FamilyName);

// A draining server has stopped reading; a client that got its answers
// leaves. Its session closes at once (the drain must not hold it until its
// end), and what the client sent after the stop is never delivered.
TEST_P(SocketPeerEnd, ASessionThatStoppedReadingClosesWhenItsPeerLeaves) {
  for (const bool sendsAfterTheStop : {false, true}) {
    SCOPED_TRACE(sendsAfterTheStop ? "the peer sends after the stop" : "the peer sends nothing");
    Listen(std::chrono::seconds(10));
    Journal journal;
    NoteServerCloses(&journal);
    mServer->RegisterRequestHandler(NotingText(&journal));
    SessionPtr client = Connect();
    ASSERT_EQ(TransportError_kNone, SendText(client, "before"));
    ASSERT_TRUE(journal.WaitFor(1));
    ASSERT_TRUE(mServer->StopReading([&journal] { journal.Add("done"); }));
    ASSERT_TRUE(journal.WaitFor(2));
    if (sendsAfterTheStop) {
      ASSERT_EQ(TransportError_kNone, SendText(client, "after"));
    }
    client->Disconnect();
    EXPECT_TRUE(journal.WaitFor(3)) << "the server never saw its peer leave";
    EXPECT_EQ((std::vector<std::string>{"before", "done", "closed"}), journal.Entries());
    client.reset();
    TearDown();
  }
}

// Frames read with no data handler to take them wait for one; when the peer
// has ended meanwhile, they wait a bounded time (flushTimeout), then the
// session closes and its close handlers run, and the trace names the
// session's peer. A handler that comes within that time still gets them,
// then the close.
TEST_P(SocketPeerEnd, FramesWaitingForAHandlerAfterThePeerEndedWaitABoundedTime) {
  enum class Side { kClient, kServer };
  const struct {
    const char* name;
    Side waiting;       // whose session has no data handler
    bool handlerComes;  // one is registered after the peer's end
  } cases[] = {
      {"client without a data handler, none comes", Side::kClient, false},
      {"client without a data handler, one comes", Side::kClient, true},
      {"server without a request handler, none comes", Side::kServer, false},
      {"server without a request handler, one comes", Side::kServer, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orvtest::TraceCapture trace("orvtransport", 5);
    // The wait is long when a handler is to come within it.
    Listen(c.handlerComes ? std::chrono::milliseconds(std::chrono::seconds(10)) : kShortWait);
    Journal serverSide;
    Journal clientSide;
    Journal started;
    NoteServerCloses(&serverSide);
    SessionPtr served;  // the server's side, set by the start handler
    mServer->RegisterSessionStartHandler([&](const SessionPtr& session) {
      served = session;
      if (c.waiting == Side::kClient) {
        SendText(session, "hello");
        session->Disconnect();  // the client has no data handler yet
      }
      started.Add("started");
      return TransportError_kNone;
    });
    SessionPtr client = Connect();
    client->RegisterCloseHandler(Noting(&clientSide, "closed"));
    ASSERT_TRUE(started.WaitFor(1));
    if (c.waiting == Side::kServer) {
      ASSERT_EQ(TransportError_kNone, SendText(client, "hello"));
      client->Disconnect();
    }
    SessionPtr waiting = c.waiting == Side::kClient ? client : served;
    Journal& waitingSide = c.waiting == Side::kClient ? clientSide : serverSide;
    Journal& endedSide = c.waiting == Side::kClient ? serverSide : clientSide;
    if (c.handlerComes) {
      // Gives the frame and the end a moment to arrive first (should they
      // not have, the handler gets the frame all the same).
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      waiting->RegisterDataHandler(NotingText(&waitingSide));
    }
    const std::vector<std::string> expected =
        c.handlerComes ? std::vector<std::string>{"hello", "closed"}
                       : std::vector<std::string>{"closed"};
    EXPECT_TRUE(waitingSide.WaitFor(expected.size())) << "the waiting session never closed";
    EXPECT_TRUE(endedSide.WaitFor(1));
    EXPECT_EQ(expected, waitingSide.Entries());
    EXPECT_EQ(std::vector<std::string>{"closed"}, endedSide.Entries());
    EXPECT_TRUE(waiting->IsDisconnected());
    const std::vector<std::string> told = trace.Matching("no data handler came");
    if (c.handlerComes) {
      EXPECT_TRUE(told.empty());
    } else {
      // "session closed: PEER: reason", PEER what the session's GetSpec tells.
      const std::string peer = waiting->GetSpec();
      EXPECT_FALSE(peer.empty());
      ASSERT_EQ(1u, told.size());
      EXPECT_NE(std::string::npos, told[0].find("session closed: " + peer + ": ")) << told[0];
    }
    waiting.reset();
    served.reset();
    client.reset();
    TearDown();
  }
}

// Clients leave, send and drop their sessions from several threads while
// the server stops reading at a random moment: every server-side session
// still closes, its close handlers run once, done comes once, and nothing
// is delivered after done.
TEST_P(SocketPeerEnd, PeersLeavingAroundTheStopAllCloseOnceInAnyOrder) {
  const int kClients = 12;
  const unsigned seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  Listen(std::chrono::seconds(10));
  std::mutex mutex;  // guards closes, afterDone
  std::map<std::uint64_t, int> closes;
  int afterDone = 0;
  std::atomic<int> dones{0};
  std::atomic<int> started{0};
  mServer->RegisterSessionStartHandler([&](const SessionPtr&) {
    ++started;
    return TransportError_kNone;
  });
  mServer->RegisterSessionCloseHandler([&](const SessionPtr& session) {
    std::lock_guard<std::mutex> lock(mutex);  // guards closes
    ++closes[session->GetID()];
    return TransportError_kNone;
  });
  mServer->RegisterRequestHandler([&](const SessionPtr&, const BytesPtr&) {
    if (dones.load() != 0) {
      std::lock_guard<std::mutex> lock(mutex);  // guards afterDone
      ++afterDone;
    }
    return TransportError_kNone;
  });
  std::vector<SessionPtr> clients;
  for (int n = 0; n < kClients; ++n)
    clients.push_back(Connect());
  ASSERT_TRUE(WaitUntil([&] { return started.load() == kClients; }));
  std::vector<std::thread> threads;
  LeaveFromThreads(&clients, seed, 3, &threads);
  threads.emplace_back([&] {
    std::mt19937 random(seed);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 4000));
    mServer->StopReading([&] { ++dones; });
  });
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(mutex);  // guards closes
    return closes.size() == static_cast<std::size_t>(kClients);
  })) << "a server-side session never closed";
  EXPECT_TRUE(WaitUntil([&] { return dones.load() == 1; }));
  TearDown();
  EXPECT_EQ(1, dones.load());
  std::lock_guard<std::mutex> lock(mutex);  // guards closes, afterDone
  for (const auto& entry : closes)
    EXPECT_EQ(1, entry.second) << "session " << entry.first;
  EXPECT_EQ(0, afterDone);
}

// Clients send a few frames and leave from several threads while other
// threads give the server's sessions (the server has no request handler)
// a data handler of their own and take it away again at random moments, so
// that frames wait for a handler, are taken by one that came, or are
// dropped when none came within flushTimeout after the peer's end. Every
// session still closes once; what each delivered is the start of what its
// peer sent, in order, and nothing is delivered after its close.
TEST_P(SocketPeerEnd, HandlersComingAndGoingAroundThePeersEndAllCloseOnceInOrder) {
  const int kClients = 12;
  const int kFrames = 6;
  const unsigned seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  Listen(std::chrono::milliseconds(20));
  struct Served {
    SessionPtr session;
    std::vector<std::string> delivered;
    int closes = 0;
    bool afterClose = false;  // a frame came after the close
  };
  std::mutex mutex;  // guards served
  std::map<std::uint64_t, Served> served;
  std::vector<std::uint64_t> order;  // the sessions' ids as they started; under mutex
  mServer->RegisterSessionStartHandler([&](const SessionPtr& session) {
    std::lock_guard<std::mutex> lock(mutex);  // guards served, order
    served[session->GetID()].session = session;
    order.push_back(session->GetID());
    return TransportError_kNone;
  });
  mServer->RegisterSessionCloseHandler([&](const SessionPtr& session) {
    std::lock_guard<std::mutex> lock(mutex);  // guards served
    ++served[session->GetID()].closes;
    return TransportError_kNone;
  });
  const DataHandler noting = [&](const SessionPtr& session, const BytesPtr& bytes) {
    std::lock_guard<std::mutex> lock(mutex);  // guards served
    Served& entry = served[session->GetID()];
    entry.delivered.push_back(Text(bytes));
    if (entry.closes != 0)
      entry.afterClose = true;
    return TransportError_kNone;
  };
  std::vector<SessionPtr> clients;
  for (int n = 0; n < kClients; ++n)
    clients.push_back(Connect());
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(mutex);  // guards order
    return order.size() == static_cast<std::size_t>(kClients);
  }));
  std::vector<std::thread> threads;
  LeaveFromThreads(&clients, seed, kFrames, &threads);
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(seed + 100 + static_cast<unsigned>(t));
      std::map<std::uint64_t, RegistrationId> registered;  // this thread's, by session
      for (int step = 0; step < 40; ++step) {
        SessionPtr session;
        {
          std::lock_guard<std::mutex> lock(mutex);  // guards served, order
          // Each thread serves its own half of the sessions.
          const std::size_t pick = static_cast<std::size_t>(random() % (kClients / 2)) * 2 +
                                   static_cast<std::size_t>(t);
          session = served[order[pick]].session;
        }
        auto found = registered.find(session->GetID());
        if (found == registered.end()) {
          registered[session->GetID()] = session->RegisterDataHandler(noting);
        } else {
          session->UnregisterHandler(&found->second);
          registered.erase(found);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 1000));
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(mutex);  // guards served
    for (const auto& entry : served) {
      if (entry.second.closes == 0)
        return false;
    }
    return true;
  })) << "a server-side session never closed";
  TearDown();
  std::lock_guard<std::mutex> lock(mutex);  // guards served
  for (auto& entry : served) {
    SCOPED_TRACE("session " + std::to_string(entry.first));
    EXPECT_EQ(1, entry.second.closes);
    EXPECT_FALSE(entry.second.afterClose);
    for (std::size_t k = 0; k < entry.second.delivered.size(); ++k)
      EXPECT_EQ("m" + std::to_string(k), entry.second.delivered[k]);
    entry.second.session.reset();
  }
}

// A session waiting for the receive budget (another session's handler holds
// all of it) whose peer sent a whole frame and ended: reading on, the frame
// is delivered once the budget is given back, then the session closes; once
// reading has stopped, what was read and held back is fed when the budget
// lets it (the rest of the frame, never read, cannot finish it) and the
// session closes then.
TEST(SocketPeerEndBudget, ASessionWaitingForTheBudgetClosesOnceItIsGivenBack) {
  for (const bool stops : {false, true}) {
    SCOPED_TRACE(stops ? "reading stopped" : "reading on");
    ScratchDir scratch;
    SocketSettings settings = Settings(2, 1u << 20);
    settings.receiveMemoryLimit = 1u << 20;
    boost::shared_ptr<SocketTransporter> transporter = SocketTransporter::Create(settings);
    ServerPtr server = transporter->Listen("unix:" + scratch.Path() + "/budget.sock");
    std::mutex mutex;
    std::condition_variable changed;
    bool release = false;  // under mutex
    Journal journal;
    server->RegisterSessionCloseHandler(Noting(&journal, "closed"));
    server->RegisterRequestHandler([&](const SessionPtr&, const BytesPtr& bytes) {
      const std::string head = Text(bytes).substr(0, 4);
      journal.Add(head);
      if (head == "hold") {
        // Holds its frame, and with it the whole budget, until let go.
        std::unique_lock<std::mutex> lock(mutex);  // guards release
        changed.wait_for(lock, kPatience, [&] { return release; });
      }
      return TransportError_kNone;
    });
    RawPeer holder(server->GetSpec());
    ASSERT_TRUE(holder.Write(Frame("hold" + std::string((1u << 20) - 100, 'h'))));
    ASSERT_TRUE(journal.WaitFor(1));
    RawPeer peer(server->GetSpec());
    ASSERT_TRUE(peer.Write(Frame("wait" + std::string(100u << 10, 'w'))));
    ASSERT_EQ(0, ::shutdown(peer.Fd(), SHUT_WR));  // its end, with the frame in the socket
    // Its first read finds no room for the body: it waits for the budget.
    // Nothing tells the test when; it gives the session a moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (stops) {
      ASSERT_TRUE(server->StopReading(boost::function<void()>()));
    }
    {
      std::lock_guard<std::mutex> lock(mutex);  // guards release
      release = true;
    }
    changed.notify_all();
    const std::vector<std::string> expected =
        stops ? std::vector<std::string>{"hold", "closed"}
              : std::vector<std::string>{"hold", "wait", "closed"};
    EXPECT_TRUE(journal.WaitFor(expected.size())) << "the waiting session never closed";
    EXPECT_TRUE(peer.SeesClose());
    EXPECT_EQ(expected, journal.Entries());
    server.reset();
    transporter->Shutdown();
  }
}

}  // namespace
