#include "orvtransport/SocketTransporter.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "orvtransport/MessageBuffers.h"
#include "support/SocketPlumbing.h"
#include "transport/SocketFamily.h"
#include "transport/TlsTestCertificates.h"

namespace {

using namespace orvtransport;
using namespace sockettest;
namespace fs = std::filesystem;

// ---- one server transporter and one client transporter over a socket family ----

class SocketTransport : public SocketFamilyTest {
 protected:
  // Both ends with the same settings; handlers are registered by the test.
  void Listen(SocketSettings settings = Settings(4)) { ListenWith(settings, settings); }
};

INSTANTIATE_TEST_SUITE_P(Families, SocketTransport,
                         ::testing::Values(Family::kUnix, Family::kTcp, Family::kTls), FamilyName);

// "uid=.. gid=.. pid=.. address=.. subject=.." with "-" for what is absent.
std::string Describe(const PeerInfo& peer) {
  const auto id = [](const auto& value) { return value ? std::to_string(*value) : "-"; };
  return "uid=" + id(peer.uid) + " gid=" + id(peer.gid) + " pid=" + id(peer.pid) +
         " address=" + peer.address + " subject=" + peer.certificateSubject;
}

// What a request handler of the StopReading tests shares with the test: a
// journal of the messages, the session, and a gate that holds the handler
// of "block" until Release.
struct StopState {
  Journal journal;
  std::mutex mutex;  // guards session, released
  std::condition_variable changed;
  SessionPtr session;
  bool released = false;

  void Hold(const SessionPtr& from, const std::string& text) {
    {
      std::lock_guard<std::mutex> lock(mutex);  // guards session
      session = from;
    }
    journal.Add(text);
    if (text != "block")
      return;
    std::unique_lock<std::mutex> lock(mutex);  // guards released
    changed.wait_for(lock, kPatience, [this] { return released; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex);  // guards released
    released = true;
    changed.notify_all();
  }
  SessionPtr Session() {
    std::lock_guard<std::mutex> lock(mutex);  // guards session
    return session;
  }
  // The handlers hold this state and the session holds its transport: the
  // test lets the session go so that nothing keeps the transport alive.
  void Forget() {
    SessionPtr held;  // released after the lock
    std::lock_guard<std::mutex> lock(mutex);  // guards session
    held.swap(session);
  }
};

// ---- the peer ----

TEST_P(SocketTransport, EachEndKnowsItsPeerFromTheStartOn) {
  Listen();
  Journal seen;  // what the server's start handler saw
  mServer->RegisterSessionStartHandler([&](const SessionPtr& session) {
    seen.Add(Describe(session->GetPeerInfo()));
    return TransportError_kNone;
  });
  EchoRequests();
  SessionPtr client = Connect();
  Journal echoes;
  client->RegisterDataHandler(NotingText(&echoes));
  ASSERT_EQ(TransportError_kNone, SendText(client, "x"));
  ASSERT_TRUE(echoes.WaitFor(1));
  ASSERT_TRUE(seen.WaitFor(1));

  const std::string self = "uid=" + std::to_string(::geteuid()) +
                           " gid=" + std::to_string(::getegid()) +
                           " pid=" + std::to_string(::getpid());
  const std::string serverAddress = mServer->GetSpec().substr(4);  // past "tcp:" or "tls:"
  const std::string subjectOfClient = GetParam() == Family::kTls ? "CN=client" : "";
  const std::string subjectOfServer = GetParam() == Family::kTls ? "CN=server" : "";
  const std::string serverSaw = seen.Entries()[0];
  if (GetParam() == Family::kUnix) {
    EXPECT_EQ(self + " address= subject=", serverSaw);
    EXPECT_EQ(self + " address= subject=", Describe(client->GetPeerInfo()));
    return;
  }
  // The client's own port, as the server saw it: another port of 127.0.0.1.
  const std::string prefix = "uid=- gid=- pid=- address=127.0.0.1:";
  ASSERT_EQ(0u, serverSaw.rfind(prefix, 0)) << serverSaw;
  const std::string port = serverSaw.substr(prefix.size(), serverSaw.find(' ', prefix.size()) -
                                                               prefix.size());
  EXPECT_NE(serverAddress, "127.0.0.1:" + port);
  EXPECT_EQ(prefix + port + " subject=" + subjectOfClient, serverSaw);
  EXPECT_EQ("uid=- gid=- pid=- address=" + serverAddress + " subject=" + subjectOfServer,
            Describe(client->GetPeerInfo()));
}

// ---- delivery ----

TEST_P(SocketTransport, MessagesMakeTheRoundTripIntactAndInOrder) {
  Listen();
  EchoRequests();
  std::string large(3u << 20, '\0');  // read straight into its message, in many pieces
  for (std::size_t i = 0; i < large.size(); ++i)
    large[i] = static_cast<char>(i * 7 + i / 251);
  const std::vector<std::string> messages = {"", "hello", std::string(1, '\0'), large, "last"};

  SessionPtr client = Connect();
  Journal echoes;
  client->RegisterDataHandler(NotingText(&echoes));
  for (const std::string& message : messages)
    ASSERT_EQ(TransportError_kNone, SendText(client, message));

  ASSERT_TRUE(echoes.WaitFor(messages.size()));
  EXPECT_EQ(messages, echoes.Entries());
  EXPECT_FALSE(client->IsDisconnected());
  EXPECT_NE(0u, client->GetID());
  EXPECT_EQ(mClientSide, client->GetTransporter());
  if (GetParam() != Family::kUnix) {
    const std::string prefix = GetParam() == Family::kTcp ? "tcp:127.0.0.1:" : "tls:127.0.0.1:";
    EXPECT_EQ(0u, mServer->GetSpec().rfind(prefix, 0));
    EXPECT_NE(prefix + "0", mServer->GetSpec());
    EXPECT_EQ(0u, client->GetSpec().rfind(prefix, 0));
  }
}

TEST_P(SocketTransport, EachSessionKeepsItsOrderOneMessageAtATimeUnderConcurrentSenders) {
  const int kSessions = 8;
  const int kMessages = 400;
  Listen();
  std::mutex mutex;
  std::map<std::uint64_t, std::vector<int> > received;  // under mutex
  std::map<std::uint64_t, int> inHandler;               // under mutex
  std::atomic<int> overlaps{0};
  std::atomic<int> total{0};
  mServer->RegisterRequestHandler([&](const SessionPtr& session, const BytesPtr& bytes) {
    {
      std::lock_guard<std::mutex> lock(mutex);  // guards inHandler
      if (++inHandler[session->GetID()] > 1)
        ++overlaps;
    }
    std::this_thread::yield();
    std::lock_guard<std::mutex> lock(mutex);  // guards received, inHandler
    received[session->GetID()].push_back(std::stoi(Text(bytes)));
    --inHandler[session->GetID()];
    ++total;
    return TransportError_kNone;
  });

  std::vector<SessionPtr> clients;
  for (int i = 0; i < kSessions; ++i)
    clients.push_back(Connect());
  std::vector<std::thread> senders;
  for (const SessionPtr& client : clients) {
    senders.emplace_back([client] {
      for (int n = 0; n < kMessages; ++n)
        SendText(client, std::to_string(n));
    });
  }
  for (std::thread& sender : senders)
    sender.join();

  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (total < kSessions * kMessages && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::lock_guard<std::mutex> lock(mutex);  // guards received
  ASSERT_EQ(static_cast<std::size_t>(kSessions), received.size());
  std::vector<int> expected(kMessages);
  for (int n = 0; n < kMessages; ++n)
    expected[static_cast<std::size_t>(n)] = n;
  for (const auto& entry : received)
    EXPECT_EQ(expected, entry.second) << "session " << entry.first;
  EXPECT_EQ(0, overlaps.load());
}

TEST_P(SocketTransport, ASlowHandlerHoldsUpOnlyItsOwnSession) {
  Listen(Settings(2));
  std::mutex mutex;
  std::condition_variable changed;
  bool otherDelivered = false;  // under mutex
  std::atomic<bool> waitedForOther{false};
  mServer->RegisterRequestHandler([&](const SessionPtr&, const BytesPtr& bytes) {
    std::unique_lock<std::mutex> lock(mutex);  // guards otherDelivered
    if (Text(bytes) == "slow") {
      waitedForOther = changed.wait_for(lock, kPatience, [&] { return otherDelivered; });
    } else {
      otherDelivered = true;
      changed.notify_all();
    }
    return TransportError_kNone;
  });
  Journal closed;
  mServer->RegisterSessionCloseHandler(Noting(&closed, "closed"));
  SessionPtr slow = Connect();
  SendText(slow, "slow");
  SessionPtr other = Connect();
  SendText(other, "other");
  slow->Disconnect();
  other->Disconnect();
  ASSERT_TRUE(closed.WaitFor(2));
  EXPECT_TRUE(waitedForOther);
}

TEST_P(SocketTransport, CloseHandlersRunOnceAfterEveryMessageSentBeforeTheClose) {
  const int kMessages = 50;
  Listen();
  std::atomic<int> handled{0};
  mServer->RegisterRequestHandler([&](const SessionPtr&, const BytesPtr&) {
    if (handled < 5)
      std::this_thread::sleep_for(
          std::chrono::milliseconds(2));  // the close overtakes a fast reader
    ++handled;
    return TransportError_kNone;
  });
  Journal closes;
  mServer->RegisterSessionCloseHandler([&](const SessionPtr&) {
    closes.Add(std::to_string(handled.load()));
    return TransportError_kNone;
  });
  SessionPtr client = Connect();
  Journal clientCloses;
  client->RegisterCloseHandler([&](const SessionPtr& session) {
    clientCloses.Add(session == client ? "same" : "other");
    return TransportError_kNone;
  });
  const std::string message(64u << 10, 'm');  // more in all than the socket buffers hold
  for (int n = 0; n < kMessages; ++n)
    ASSERT_EQ(TransportError_kNone, SendText(client, message));
  client->Disconnect();  // what Send took is still written
  EXPECT_EQ(TransportError_kSendFailed, SendText(client, "late"));
  EXPECT_TRUE(client->IsDisconnected());

  ASSERT_TRUE(closes.WaitFor(1));
  ASSERT_TRUE(clientCloses.WaitFor(1));
  mServerSide->Shutdown();
  mClientSide->Shutdown();
  EXPECT_EQ(std::vector<std::string>{std::to_string(kMessages)}, closes.Entries());
  EXPECT_EQ(std::vector<std::string>{"same"}, clientCloses.Entries());
}

TEST_P(SocketTransport, ADisconnectInsideAHandlerRunsTheCloseHandlersOnlyAfterItReturns) {
  Listen();
  std::atomic<bool> handlerDone{false};
  mServer->RegisterRequestHandler([&](const SessionPtr& session, const BytesPtr&) {
    session->Disconnect();
    EXPECT_TRUE(session->IsDisconnected());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // time for a wrong close to run
    handlerDone = true;
    return TransportError_kNone;
  });
  Journal closes;
  mServer->RegisterSessionCloseHandler([&](const SessionPtr&) {
    closes.Add(handlerDone ? "after" : "during");
    return TransportError_kNone;
  });
  SessionPtr client = Connect();
  SendText(client, "one");
  SendText(client, "two");  // never delivered: the session closed before it
  ASSERT_TRUE(closes.WaitFor(1));
  mServerSide->Shutdown();
  EXPECT_EQ(std::vector<std::string>{"after"}, closes.Entries());
}

TEST_P(SocketTransport, ACloseHandlerRegisteredAfterTheCloseIsCalledOnce) {
  Listen();
  SessionPtr client = Connect();
  Journal closes;
  client->RegisterCloseHandler(Noting(&closes, "first"));
  client->Disconnect();
  ASSERT_TRUE(closes.WaitFor(1));
  client->RegisterCloseHandler(Noting(&closes, "late"));
  ASSERT_TRUE(closes.WaitFor(2));
  mClientSide->Shutdown();
  EXPECT_EQ((std::vector<std::string>{"first", "late"}), closes.Entries());
}

// Close handlers registered by another thread while the close runs: each is
// called by the close itself or by a late call of its own, never by both.
TEST_P(SocketTransport, CloseHandlersRegisteredDuringTheCloseAreCalledExactlyOnce) {
  Listen(Settings(2));
  constexpr int kRounds = 150;
  constexpr int kMaxHandlers = 256;
  // Kept to the end: a second call may come after its round is over.
  std::vector<std::unique_ptr<std::atomic<int>[]> > calls;
  std::vector<int> registered(kRounds, 0);
  for (int round = 0; round < kRounds; ++round) {
    calls.emplace_back(new std::atomic<int>[kMaxHandlers]());
    std::atomic<int>* counts = calls.back().get();
    SessionPtr client = Connect();
    auto closing = std::make_shared<std::atomic<bool> >(false);
    client->RegisterCloseHandler([closing](const SessionPtr&) {
      *closing = true;
      return TransportError_kNone;
    });
    std::atomic<bool> go{false};
    int& count = registered[static_cast<std::size_t>(round)];
    std::thread registrar([&] {
      while (!go) {
      }
      // Keeps registering until a few registrations land after the close began.
      for (int after = 0; count < kMaxHandlers && after < 4; ++count) {
        std::atomic<int>* mine = &counts[count];
        client->RegisterCloseHandler([mine](const SessionPtr&) {
          ++*mine;
          return TransportError_kNone;
        });
        if (*closing)
          ++after;
      }
    });
    go = true;
    client->Disconnect();
    registrar.join();
    for (int i = 0; i < count; ++i) {
      ASSERT_TRUE(WaitUntil([&] { return counts[i] > 0; }))
          << "round " << round << ", handler " << i;
    }
  }
  mClientSide->Shutdown();
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < registered[static_cast<std::size_t>(round)]; ++i)
      ASSERT_EQ(calls[static_cast<std::size_t>(round)][i], 1)
          << "round " << round << ", handler " << i;
  }
}

TEST_P(SocketTransport, ARefusedSessionIsClosedAndNoneOfItsMessagesDelivered) {
  Listen();
  std::atomic<int> starts{0};
  std::atomic<int> requests{0};
  mServer->RegisterSessionStartHandler([&](const SessionPtr&) {
    ++starts;
    return TransportError_kSessionRefused;
  });
  mServer->RegisterRequestHandler([&](const SessionPtr&, const BytesPtr&) {
    ++requests;
    return TransportError_kNone;
  });
  SessionPtr client = Connect();
  Journal closes;
  client->RegisterCloseHandler(Noting(&closes, "closed"));
  SendText(client, "ignored");
  ASSERT_TRUE(closes.WaitFor(1));
  mServerSide->Shutdown();
  EXPECT_EQ(1, starts.load());
  EXPECT_EQ(0, requests.load());
}

TEST_P(SocketTransport, AHandlerThatUnregistersItselfIsNotCalledAgain) {
  Listen();
  RegistrationId selfId = 0;
  std::atomic<int> selfCalls{0};
  Journal others;
  selfId = mServer->RegisterRequestHandler([&](const SessionPtr&, const BytesPtr&) {
    ++selfCalls;
    mServer->UnregisterHandler(&selfId);
    return TransportError_kNone;
  });
  mServer->RegisterRequestHandler(NotingText(&others));
  SessionPtr client = Connect();
  for (const char* text : {"a", "b", "c", "d"})
    SendText(client, text);
  ASSERT_TRUE(others.WaitFor(4));
  mServerSide->Shutdown();
  EXPECT_EQ(1, selfCalls.load());
  EXPECT_EQ((std::vector<std::string>{"a", "b", "c", "d"}), others.Entries());
}

TEST_P(SocketTransport, AThrowingHandlerLosesOnlyThatMessage) {
  Listen(Settings(2));  // more throws than threads: none may end a thread
  Journal kept;
  mServer->RegisterRequestHandler([&](const SessionPtr&, const BytesPtr& bytes) {
    if (Text(bytes) == "throw")
      throw std::runtime_error("handler failed");
    kept.Add(Text(bytes));
    return TransportError_kNone;
  });
  Journal alsoSeen;
  mServer->RegisterRequestHandler(NotingText(&alsoSeen));
  SessionPtr client = Connect();
  std::vector<std::string> expected;
  for (int n = 0; n < 10; ++n) {
    SendText(client, "throw");
    SendText(client, std::to_string(n));
    expected.push_back(std::to_string(n));
  }
  ASSERT_TRUE(kept.WaitFor(expected.size()));
  ASSERT_TRUE(alsoSeen.WaitFor(2 * expected.size()));
  EXPECT_EQ(expected, kept.Entries());
}

// The only handler goes while a batch of frames read together is delivered:
// the rest of the batch waits for the next handler instead of being lost.
TEST_P(SocketTransport, FramesLeftInABatchWhenTheLastHandlerGoesWaitForTheNext) {
  if (GetParam() == Family::kTls)
    GTEST_SKIP() << "the raw peer speaks no TLS";
  Listen();
  Journal first;
  RegistrationId only = 0;
  only = mServer->RegisterRequestHandler([&](const SessionPtr&, const BytesPtr& bytes) {
    first.Add(Text(bytes));
    mServer->UnregisterHandler(&only);
    return TransportError_kNone;
  });
  RawPeer peer(mServer->GetSpec());
  ASSERT_TRUE(peer.Connected());
  ASSERT_TRUE(peer.Write(Frame("one") + Frame("two") + Frame("three")));  // one read
  ASSERT_TRUE(first.WaitFor(1));
  Journal next;
  mServer->RegisterRequestHandler(NotingText(&next));
  ASSERT_TRUE(next.WaitFor(2));
  EXPECT_EQ(std::vector<std::string>{"one"}, first.Entries());
  EXPECT_EQ((std::vector<std::string>{"two", "three"}), next.Entries());
}

TEST_P(SocketTransport, MessagesThatArriveBeforeTheFirstDataHandlerWaitForIt) {
  Listen();
  Journal started;
  mServer->RegisterSessionStartHandler([&](const SessionPtr& session) {
    SendText(session, "welcome");  // may arrive before the client registers
    started.Add("started");
    return TransportError_kNone;
  });
  SessionPtr client = Connect();
  ASSERT_TRUE(started.WaitFor(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let it arrive first
  Journal received;
  client->RegisterDataHandler(NotingText(&received));
  ASSERT_TRUE(received.WaitFor(1));
  EXPECT_EQ(std::vector<std::string>{"welcome"}, received.Entries());
}

// A peer that came before the server had any handler (one in a handed-over
// socket's backlog, or one between Listen and the first registration) is
// started by the first handler, and a start handler decides on it like on
// any other: refused, it is closed unanswered.
TEST(SocketListen, APeerThatCameBeforeAnyHandlerIsStartedOnceTheFirstIsRegistered) {
  enum class Where { kBacklog, kUnix, kTcp };
  const struct {
    const char* name;
    Where where;
  } cases[] = {{"fd: backlog", Where::kBacklog}, {"unix", Where::kUnix}, {"tcp", Where::kTcp}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir scratch;
    const std::string path = scratch.Path() + "/early.sock";
    boost::shared_ptr<SocketTransporter> transporter = SocketTransporter::Create(Settings(2));
    std::unique_ptr<RawPeer> peer;
    ServerPtr server;
    int listening = -1;
    if (c.where == Where::kBacklog) {
      listening = ListenUnixSocket(path, SOCK_CLOEXEC);
      ASSERT_GE(listening, 0);
      peer.reset(new RawPeer("unix:" + path));  // waits in the backlog
      server = transporter->Listen("fd:" + std::to_string(::dup(listening)));
    } else {
      server = transporter->Listen(c.where == Where::kUnix ? "unix:" + path : "tcp:127.0.0.1:0");
      peer.reset(new RawPeer(server->GetSpec()));
    }
    ASSERT_TRUE(peer->Connected());
    ASSERT_TRUE(peer->Write(Frame("early")));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a host taking its time
    Journal journal;
    server->RegisterSessionStartHandler([&journal](const SessionPtr&) {
      journal.Add("start");
      return TransportError_kSessionRefused;
    });
    server->RegisterRequestHandler(NotingText(&journal));
    EXPECT_TRUE(journal.WaitFor(1));
    EXPECT_TRUE(peer->SeesClose());
    EXPECT_EQ(std::vector<std::string>{"start"}, journal.Entries()) << "its message was delivered";
    server.reset();
    transporter->Shutdown();
    if (listening >= 0)
      ::close(listening);
  }
}

// StopReading: what a session had read is still delivered, frames behind a
// handler that holds the session included; what the peer sends after is
// never read; done comes once, after the last of those handlers returned.
TEST(SocketStopReading, WhatWasReadIsDeliveredThenDoneAndNothingMoreIsRead) {
  for (const char* family : {"unix", "tcp"}) {
    SCOPED_TRACE(family);
    ScratchDir scratch;
    boost::shared_ptr<SocketTransporter> transporter = SocketTransporter::Create(Settings(2));
    ServerPtr server = transporter->Listen(std::string(family) == "unix"
                                               ? "unix:" + scratch.Path() + "/stop.sock"
                                               : "tcp:127.0.0.1:0");
    auto state = std::make_shared<StopState>();  // shared with the handlers
    server->RegisterSessionCloseHandler([state](const SessionPtr&) {
      state->journal.Add("closed");
      return TransportError_kNone;
    });
    server->RegisterRequestHandler([state](const SessionPtr& session, const BytesPtr& bytes) {
      state->Hold(session, Text(bytes));
      return TransportError_kNone;
    });
    RawPeer peer(server->GetSpec());
    ASSERT_TRUE(peer.Connected());
    ASSERT_TRUE(peer.Write(Frame("block") + Frame("b1") + Frame("b2")));  // read in one go
    ASSERT_TRUE(state->journal.WaitFor(1));
    ASSERT_TRUE(server->StopReading([state] { state->journal.Add("done"); }));
    ASSERT_TRUE(peer.Write(Frame("late")));
    EXPECT_EQ(std::vector<std::string>{"block"}, state->journal.Entries())
        << "done came while a handler still held the session";
    state->Release();
    ASSERT_TRUE(state->journal.WaitFor(4));
    state->Session()->Disconnect();
    ASSERT_TRUE(state->journal.WaitFor(5));
    EXPECT_EQ((std::vector<std::string>{"block", "b1", "b2", "done", "closed"}),
              state->journal.Entries());
    state->Forget();
    server.reset();
    transporter->Shutdown();
  }
}

// Frames a session had read but could give no handler (none was there) are
// dropped when reading stops and done comes: a handler registered after done
// never sees them.
TEST(SocketStopReading, FramesWaitingForAHandlerAreDroppedWithTheStop) {
  ScratchDir scratch;
  boost::shared_ptr<SocketTransporter> transporter = SocketTransporter::Create(Settings(2));
  ServerPtr server = transporter->Listen("unix:" + scratch.Path() + "/stop-parked.sock");
  auto state = std::make_shared<StopState>();  // shared with the handlers
  server->RegisterSessionStartHandler([state](const SessionPtr& session) {
    state->Hold(session, "started");
    return TransportError_kNone;
  });
  server->RegisterSessionCloseHandler([state](const SessionPtr&) {
    state->journal.Add("closed");
    return TransportError_kNone;
  });
  RawPeer peer(server->GetSpec());
  ASSERT_TRUE(peer.Connected());
  ASSERT_TRUE(state->journal.WaitFor(1));
  ASSERT_TRUE(peer.Write(Frame("parked")));
  // The frame is read and parked by the session's next run; nothing tells
  // the test when, so it gives the run a moment. Should the stop come first
  // the frame is never read: never delivered either way.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(server->StopReading([state] { state->journal.Add("done"); }));
  ASSERT_TRUE(state->journal.WaitFor(2));
  server->RegisterRequestHandler([state](const SessionPtr& session, const BytesPtr& bytes) {
    state->Hold(session, Text(bytes));
    return TransportError_kNone;
  });
  // The handler's registration resumes the session; a frame still parked
  // would reach the handler in that run, which the test again gives a moment.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  state->Session()->Disconnect();  // its peer stays: the server ends the session
  ASSERT_TRUE(state->journal.WaitFor(3));
  EXPECT_EQ((std::vector<std::string>{"started", "done", "closed"}), state->journal.Entries());
  state->Forget();
  server.reset();
  transporter->Shutdown();
}

// ---- lifetime ----

TEST_P(SocketTransport, DroppingTheLastClientReferenceDisconnects) {
  Listen();
  Journal closes;
  mServer->RegisterSessionCloseHandler(Noting(&closes, "closed"));
  SessionPtr client = Connect();
  client.reset();
  EXPECT_TRUE(closes.WaitFor(1));
}

TEST_P(SocketTransport, DroppingTheServerStopsListeningAndClosesItsSessions) {
  Listen();
  SessionPtr client = Connect();
  Journal closes;
  client->RegisterCloseHandler(Noting(&closes, "closed"));
  const std::string spec = mServer->GetSpec();
  mServer.reset();
  ASSERT_TRUE(closes.WaitFor(1));
  EXPECT_THROW(mClientSide->Connect(spec), TransportSetupError);
  if (GetParam() == Family::kUnix) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(spec.substr(5))));
  }
}

TEST_P(SocketTransport, ShutdownWithTrafficInFlightClosesEverySessionAndEndsTheCalls) {
  const int kSessions = 4;
  Listen();
  std::atomic<bool> shutDown{false};
  std::atomic<int> callsAfterShutdown{0};
  std::atomic<int> starts{0};
  std::mutex mutex;
  std::map<std::uint64_t, int> serverCloses;  // under mutex
  mServer->RegisterSessionStartHandler([&](const SessionPtr&) {
    ++starts;
    return TransportError_kNone;
  });
  mServer->RegisterSessionCloseHandler([&](const SessionPtr& session) {
    if (shutDown)
      ++callsAfterShutdown;
    std::lock_guard<std::mutex> lock(mutex);  // guards serverCloses
    ++serverCloses[session->GetID()];
    return TransportError_kNone;
  });
  std::atomic<int> received{0};
  mServer->RegisterRequestHandler([&](const SessionPtr& session, const BytesPtr& bytes) {
    if (shutDown)
      ++callsAfterShutdown;
    ++received;
    return session->Send(bytes->data(), bytes->size(), SendCompletion());
  });

  std::atomic<int> clientCloses{0};
  std::vector<SessionPtr> clients;
  for (int i = 0; i < kSessions; ++i) {
    clients.push_back(Connect());
    clients.back()->RegisterDataHandler(
        [](const SessionPtr&, const BytesPtr&) { return TransportError_kNone; });
    clients.back()->RegisterCloseHandler([&](const SessionPtr&) {
      ++clientCloses;
      return TransportError_kNone;
    });
  }
  std::vector<std::thread> senders;
  for (const SessionPtr& client : clients) {
    senders.emplace_back([client] {
      const std::string payload(512, 'x');
      while (SendText(client, payload) == TransportError_kNone || !client->IsDisconnected())
        std::this_thread::yield();
    });
  }
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while ((received < 200 || starts < kSessions) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  mServerSide->Shutdown();
  shutDown = true;
  for (std::thread& sender : senders)
    sender.join();  // each ends once its session has seen the close
  mClientSide->Shutdown();

  EXPECT_EQ(0, callsAfterShutdown.load());
  EXPECT_EQ(kSessions, starts.load());
  std::lock_guard<std::mutex> lock(mutex);  // guards serverCloses
  EXPECT_EQ(static_cast<std::size_t>(kSessions), serverCloses.size());
  for (const auto& entry : serverCloses)
    EXPECT_EQ(1, entry.second);
  EXPECT_EQ(kSessions, clientCloses.load());
}

// A handler that holds another session of the same reactor: dropping the
// last reference to the first session destroys its handlers on a transport
// thread, and the second session's handle then closes from there. That
// destruction must not run under the reactor's lock, which the close needs.
TEST_P(SocketTransport, DestroyingAHandlerThatHoldsAnotherSessionOfItsReactorDoesNotDeadlock) {
  Listen(Settings(1));  // one reactor a side: both sessions share it
  Journal serverCloses;
  mServer->RegisterSessionCloseHandler(Noting(&serverCloses, "closed"));
  EchoRequests();
  SessionPtr holder = Connect();
  SessionPtr held = Connect();
  Journal echoes;
  held->RegisterDataHandler(NotingText(&echoes));
  // Only the holder's handlers keep the held session now.
  holder->RegisterDataHandler([held](const SessionPtr&, const BytesPtr&) {
    return TransportError_kNone;
  });
  holder->RegisterCloseHandler([held](const SessionPtr&) { return TransportError_kNone; });
  held.reset();
  StuckGuard guard("a reactor destroyed a session's handlers under its own lock");
  holder.reset();  // its run closes it; the reactor lets go of it last
  ASSERT_TRUE(serverCloses.WaitFor(2));
  // The reactor still runs: a new session makes a round trip.
  SessionPtr after = Connect();
  Journal answers;
  after->RegisterDataHandler(NotingText(&answers));
  SendText(after, "still here");
  ASSERT_TRUE(answers.WaitFor(1));
  mClientSide->Shutdown();
  mServerSide->Shutdown();
  guard.Disarm();
}

// Connects race with the client transporter's Shutdown: each either fails
// as a setup error or gives a session whose close handler is called once.
TEST_P(SocketTransport, ASessionConnectedDuringShutdownIsClosedOnce) {
  Listen(Settings(2));
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto clientSide = SocketTransporter::Create(Settings(1));
    std::vector<std::shared_ptr<std::atomic<int> > > calls;
    std::vector<SessionPtr> sessions;  // held: a dropped one runs no close handler
    std::mutex mutex;                  // guards calls, sessions
    std::atomic<bool> go{false};
    std::vector<std::thread> connecting;
    for (int t = 0; t < 3; ++t) {
      connecting.emplace_back([&] {
        while (!go) {
        }
        for (;;) {
          SessionPtr session;
          try {
            session = clientSide->Connect(mServer->GetSpec());
          } catch (const TransportSetupError&) {
            return;  // shut down
          }
          auto count = std::make_shared<std::atomic<int> >(0);
          session->RegisterCloseHandler([count](const SessionPtr&) {
            ++*count;
            return TransportError_kNone;
          });
          std::lock_guard<std::mutex> lock(mutex);  // guards calls, sessions
          calls.push_back(count);
          sessions.push_back(session);
          if (calls.size() > 200)
            return;
        }
      });
    }
    go = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
    clientSide->Shutdown();
    for (std::thread& thread : connecting)
      thread.join();
    std::lock_guard<std::mutex> lock(mutex);  // guards calls
    for (std::size_t i = 0; i < calls.size(); ++i)
      ASSERT_TRUE(WaitUntil([&] { return *calls[i] == 1; })) << "session " << i;
  }
}

TEST_P(SocketTransport, TheLastReferenceMayGoOnATransportThread) {
  Listen();
  struct Held {
    std::mutex mutex;
    boost::shared_ptr<SocketTransporter> transporter;  // under mutex
  };
  auto held = std::make_shared<Held>();
  held->transporter = mServerSide;
  mServer->RegisterRequestHandler([held](const SessionPtr&, const BytesPtr&) {
    boost::shared_ptr<SocketTransporter> last;
    {
      std::lock_guard<std::mutex> lock(held->mutex);  // guards transporter
      last.swap(held->transporter);
    }
    last.reset();  // destroys the transporter on this thread: must not join itself
    return TransportError_kNone;
  });
  SessionPtr client = Connect();
  Journal closes;
  client->RegisterCloseHandler(Noting(&closes, "closed"));
  mServerSide.reset();  // the handler holds the last reference now
  SendText(client, "go");
  EXPECT_TRUE(closes.WaitFor(1));
}

TEST_P(SocketTransport, SendRefusesWhatGoesOverTheQueueLimitAndLosesNothingItTook) {
  const std::size_t kLimit = 64u << 10;
  const std::string payload(8u << 10, 'p');
  if (GetParam() == Family::kTls)
    GTEST_SKIP() << "the raw peer speaks no TLS";
  Listen(Settings(2, 64u << 20, kLimit));
  ServerSideSession served;
  served.Watch(mServer);
  RawPeer peer(mServer->GetSpec());  // reads nothing until told
  ASSERT_TRUE(peer.Connected());
  const SessionPtr session = served.Take();
  ASSERT_TRUE(session);

  int accepted = 0;
  TransportError result = TransportError_kNone;
  // The kernel's buffers take some megabytes at most; the queue then fills.
  for (int n = 0; n < 100000 && result == TransportError_kNone; ++n) {
    result = SendText(session, std::to_string(n) + payload);
    if (result == TransportError_kNone)
      ++accepted;
  }
  EXPECT_EQ(TransportError_kSendFailed, result);
  EXPECT_FALSE(session->IsDisconnected());

  for (int n = 0; n < accepted; ++n) {
    std::string body;
    ASSERT_TRUE(peer.ReadFrame(&body)) << n;
    ASSERT_EQ(std::to_string(n) + payload, body);
  }
  // Drained: the queue takes bytes again.
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (SendText(session, "again") != TransportError_kNone &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::string body;
  ASSERT_TRUE(peer.ReadFrame(&body));
  EXPECT_EQ("again", body);
}

// ---- large frames handed over whole (Session::SendBuffer) ----

// The socket transport takes frames this large into its queue as they are.
const std::size_t kHandedOver = 64u << 10;

// A body whose every byte tells which frame it belongs to, so a buffer
// reused too early (or a piece written twice or skipped) shows in the bytes.
std::string Marked(std::size_t size, char mark) {
  std::string body(size, mark);
  for (std::size_t i = 0; i < size; i += 4096)
    body[i] = static_cast<char>(mark + 1);
  return body;
}

// Answers to "go": large frames handed over and small ones copied, from the
// handler (gathered with its batch) and from another thread (written
// straight, the rest queued), each marked with its place.
std::vector<std::string> Answers() {
  std::vector<std::string> answers;
  for (int n = 0; n < 6; ++n)
    answers.push_back(n % 2 == 0 ? Marked((1u << 20) + 25 * n, static_cast<char>('A' + 2 * n))
                                 : "small " + std::to_string(n));
  return answers;
}

void SendAnswers(const SessionPtr& session, const std::vector<std::string>& answers) {
  for (const std::string& answer : answers) {
    if (answer.size() >= kHandedOver)
      EXPECT_EQ(TransportError_kNone, session->SendBuffer(std::string(answer)));
    else
      EXPECT_EQ(TransportError_kNone, SendText(session, answer));
  }
}

TEST_P(SocketTransport, LargeAnswersToAPeerThatReadsSlowlyArriveWholeAndInOrder) {
  Listen();
  const std::vector<std::string> answers = Answers();
  std::mutex mutex;
  std::vector<std::thread> senders;  // under mutex
  mServer->RegisterRequestHandler([&](const SessionPtr& session, const BytesPtr&) {
    SendAnswers(session, answers);  // gathered with the batch
    std::lock_guard<std::mutex> lock(mutex);  // guards senders
    senders.emplace_back([session, &answers] { SendAnswers(session, answers); });
    return TransportError_kNone;
  });
  Journal received;
  std::atomic<int> slowed{0};
  SessionPtr client = mClientSide->Connect(mServer->GetSpec());
  client->RegisterDataHandler([&](const SessionPtr&, const BytesPtr& bytes) {
    // The first answers are taken slowly: the server's queue and the
    // socket fill, and the frames wait there written in part.
    if (slowed++ < 3)
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    received.Add(Text(bytes));
    return TransportError_kNone;
  });
  ASSERT_EQ(TransportError_kNone, SendText(client, "go"));
  ASSERT_TRUE(received.WaitFor(2 * answers.size()));
  {
    std::lock_guard<std::mutex> lock(mutex);  // guards senders
    for (std::thread& sender : senders)
      sender.join();
  }
  const std::vector<std::string> got = received.Entries();
  ASSERT_EQ(2 * answers.size(), got.size());
  for (std::size_t i = 0; i < got.size(); ++i)
    EXPECT_TRUE(got[i] == answers[i % answers.size()]) << "answer " << i << " is not whole";
  mServerSide->Shutdown();  // its handler is done with what it uses here
}

TEST_P(SocketTransport, ARawPeerReadingInSmallPiecesGetsEveryByte) {
  if (GetParam() == Family::kTls)
    GTEST_SKIP() << "the raw peer speaks no TLS";
  Listen();
  const auto answers = std::make_shared<const std::vector<std::string> >(Answers());
  mServer->RegisterRequestHandler([answers](const SessionPtr& session, const BytesPtr&) {
    SendAnswers(session, *answers);
    return TransportError_kNone;
  });
  RawPeer peer(mServer->GetSpec());
  ASSERT_TRUE(peer.Connected());
  ASSERT_TRUE(peer.Write(Frame("go")));
  std::string stream;
  std::string expected;
  for (const std::string& answer : *answers)
    expected += Frame(answer);
  std::mt19937 random(3);
  while (stream.size() < expected.size()) {
    std::string piece;
    const std::size_t want = std::min<std::size_t>(1 + random() % 3000, expected.size() - stream.size());
    ASSERT_TRUE(peer.Read(want, &piece)) << "after " << stream.size() << " bytes";
    stream += piece;
    if (random() % 64 == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(stream == expected);
}

// Large frames wait in the queue of a peer that never reads; the session
// then ends in each way it can. Each close handler runs once, later sends
// are refused, and the queued buffers are let go (the sanitizer's leak
// check sees any that is not).
TEST_P(SocketTransport, FramesQueuedForAPeerThatNeverReadsAreLetGoWhateverEndsTheSession) {
  if (GetParam() == Family::kTls)
    GTEST_SKIP() << "the raw peer speaks no TLS";
  enum End { kDisconnect, kPeerGoes, kDropHandleAndShutDown };
  struct Case {
    const char* name;
    End end;
  };
  const std::vector<Case> cases = {{"disconnected", kDisconnect},
                                   {"the peer goes", kPeerGoes},
                                   {"the transporter shuts down", kDropHandleAndShutDown}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketSettings settings = Settings(2);
    settings.flushTimeout = std::chrono::milliseconds(100);
    Listen(settings);
    Journal closed;
    ServerSideSession served;
    served.Watch(mServer);
    mServer->RegisterSessionCloseHandler(Noting(&closed, "closed"));
    auto peer = std::make_unique<RawPeer>(mServer->GetSpec());
    ASSERT_TRUE(peer->Connected());
    SessionPtr session = served.Take();
    ASSERT_TRUE(session);
    for (int n = 0; n < 12; ++n)
      ASSERT_EQ(TransportError_kNone, session->SendBuffer(Marked(1u << 20, 'q')));
    switch (c.end) {
      case kDisconnect:
        session->Disconnect();
        break;
      case kPeerGoes:
        peer.reset();
        break;
      case kDropHandleAndShutDown:
        break;
    }
    if (c.end != kDropHandleAndShutDown) {
      ASSERT_TRUE(closed.WaitFor(1));
      EXPECT_EQ(TransportError_kSendFailed, session->SendBuffer(Marked(1u << 20, 'z')));
    }
    session.reset();
    mClientSide->Shutdown();
    mServerSide->Shutdown();
    EXPECT_EQ(1u, closed.Size());
    EXPECT_LE(MessageBuffers::KeptBytes(), MessageBuffers::kKeptLimit);
    mServer.reset();
    mServerSide.reset();
    mClientSide.reset();
  }
}

// The buffers that large frames came back in are kept for the next ones
// only while such frames go on: once they stop, the store lets them go,
// also in a process that only sends large messages (the frames here are
// below the size whose arrival gives freed memory back).
TEST_P(SocketTransport, TheBuffersOfLargeSendsAreLetGoOnceTheyStop) {
  Listen();
  mServer->RegisterRequestHandler([](const SessionPtr& session, const BytesPtr& bytes) {
    return session->SendBuffer(std::string(bytes->begin(), bytes->end()));
  });
  Journal received;
  SessionPtr client = Connect();
  client->RegisterDataHandler(NotingText(&received));
  for (char mark : {'a', 'b', 'c'})
    ASSERT_EQ(TransportError_kNone, client->SendBuffer(Marked(1u << 20, mark)));
  ASSERT_TRUE(received.WaitFor(3));
  EXPECT_TRUE(received.Entries()[2] == Marked(1u << 20, 'c'));
  EXPECT_TRUE(WaitUntil([] { return MessageBuffers::KeptBytes() == 0; }))
      << MessageBuffers::KeptBytes() << " bytes still kept";
}

// A transporter shut down while its quiet-time trim is still due takes that
// deadline with it; the buffers of a later stream on another transporter
// must still be let go once it stops (the trim was left marked as armed, with
// no deadline behind it, and nothing was let go again).
TEST_P(SocketTransport, TheBuffersOfLargeSendsAreLetGoAfterAnotherTransporterShutDownWithItsTrimDue) {
  Listen();
  mServer->RegisterRequestHandler([](const SessionPtr& session, const BytesPtr& bytes) {
    return session->SendBuffer(std::string(bytes->begin(), bytes->end()));
  });
  {
    SocketSettings settings = Settings(1);
    if (mCertificates)
      settings.tls = mCertificates->Client();
    auto gone = SocketTransporter::Create(settings);
    SessionPtr session = gone->Connect(mServer->GetSpec());
    ASSERT_EQ(TransportError_kNone, session->SendBuffer(Marked(1u << 20, 'g')));
    gone->Shutdown();  // well within the quiet time: its trim was still due
  }
  Journal received;
  SessionPtr client = Connect();
  client->RegisterDataHandler(NotingText(&received));
  for (char mark : {'a', 'b'})
    ASSERT_EQ(TransportError_kNone, client->SendBuffer(Marked(1u << 20, mark)));
  ASSERT_TRUE(received.WaitFor(2));
  EXPECT_TRUE(WaitUntil([] { return MessageBuffers::KeptBytes() == 0; }))
      << MessageBuffers::KeptBytes() << " bytes still kept";
}

// A large frame still queued for a slow reader when the quiet time is up:
// its buffer comes back to the store once the peer has read it, after the
// trim of that quiet time, and must be let go too (the trim went by the time
// the frame was handed over, and nothing let the buffer go after it came
// back; under load a frame written straight away met the same end when its
// sender was descheduled between the handing over and the buffer's return).
TEST_P(SocketTransport, TheBufferOfALargeFrameWrittenAfterTheQuietTimeIsLetGoToo) {
  if (GetParam() == Family::kTls)
    GTEST_SKIP() << "the raw peer speaks no TLS";
  Listen();
  ServerSideSession served;
  served.Watch(mServer);
  RawPeer peer(mServer->GetSpec());
  ASSERT_TRUE(peer.Connected());
  const SessionPtr session = served.Take();
  ASSERT_TRUE(session);
  // A kept buffer that only the trim lets go: it tells when the trim ran
  // (a trim of an earlier case may have stopped the store's keeping; the
  // large frame below starts it again anyway).
  MessageBuffers::StartKeeping();
  std::string marker;
  marker.reserve(1u << 20);
  MessageBuffers::Give(std::move(marker));
  ASSERT_GE(MessageBuffers::KeptBytes(), std::size_t{1} << 20);
  // Larger than the socket's buffers (TCP's on the loopback included): most
  // of it waits in the queue while the peer does not read.
  const std::string large = Marked(24u << 20, 'q');
  ASSERT_EQ(TransportError_kNone, session->SendBuffer(std::string(large)));
  ASSERT_TRUE(WaitUntil([] { return MessageBuffers::KeptBytes() == 0; }))
      << "the trim did not run while the frame waited";
  std::string body;
  ASSERT_TRUE(peer.ReadFrame(&body));
  EXPECT_TRUE(body == large);
  EXPECT_TRUE(WaitUntil([] { return MessageBuffers::KeptBytes() == 0; }))
      << MessageBuffers::KeptBytes() << " bytes still kept";
}

// ---- framing, from a raw peer ----

class RawFraming : public SocketTransport {
 protected:
  void SetUp() override {
    Listen(Settings(2, 16));
    mServer->RegisterRequestHandler(NotingText(&mReceived));
    mServer->RegisterSessionCloseHandler(Noting(&mCloses, "closed"));
  }
  // Waits for the close, then lets the transport finish before checking.
  std::vector<std::string> ReceivedAfterClose() {
    EXPECT_TRUE(mCloses.WaitFor(1));
    mServerSide->Shutdown();
    EXPECT_EQ(1u, mCloses.Size());
    return mReceived.Entries();
  }
  Journal mReceived;
  Journal mCloses;
};

INSTANTIATE_TEST_SUITE_P(Families, RawFraming, ::testing::Values(Family::kUnix, Family::kTcp),
                         FamilyName);

TEST_P(RawFraming, FramesSplitAtEveryByteAreStillDelivered) {
  const std::vector<std::string> bodies = {"", "a", "sixteen bytes..!", "x"};
  std::string stream;
  for (const std::string& body : bodies)
    stream += Frame(body);
  RawPeer peer(mServer->GetSpec());
  ASSERT_TRUE(peer.Connected());
  for (char byte : stream) {
    ASSERT_TRUE(peer.Write(std::string(1, byte)));
    std::this_thread::sleep_for(std::chrono::microseconds(300));  // one read per byte, mostly
  }
  ASSERT_TRUE(mReceived.WaitFor(bodies.size()));
  peer.Reset();
  EXPECT_EQ(bodies, ReceivedAfterClose());
}

TEST_P(RawFraming, AFrameOverTheSizeLimitClosesTheSessionUnread) {
  RawPeer peer(mServer->GetSpec());
  ASSERT_TRUE(peer.Connected());
  // 16 bytes is the limit: that frame passes, the 17-byte one ends the session.
  ASSERT_TRUE(peer.Write(Frame("exactly 16 bytes") + Frame("seventeen bytes!!") + Frame("after")));
  EXPECT_TRUE(peer.SeesClose());
  EXPECT_EQ(std::vector<std::string>{"exactly 16 bytes"}, ReceivedAfterClose());
}

// The session ends on the peer's oversized frame while the peer is still
// reading a large answer, with the rest of that frame unread: closing must
// not reset the connection, which would drop what the peer had not read yet.
TEST_P(RawFraming, ClosingWithUnreadInputLosesNoneOfTheAnswersSent) {
  const auto answer = std::make_shared<const std::string>(4u << 20, 'a');
  mServer->RegisterRequestHandler([answer](const SessionPtr& session, const BytesPtr& bytes) {
    if (Text(bytes) == "big")
      SendText(session, *answer);
    return TransportError_kNone;
  });
  RawPeer peer(mServer->GetSpec());
  ASSERT_TRUE(peer.Connected());
  ASSERT_TRUE(peer.Write(Frame("big")));
  ASSERT_TRUE(mReceived.WaitFor(1));
  std::string oversized = Frame(std::string(100u << 10, 'o'));  // over the 16-byte limit
  ASSERT_TRUE(peer.Write(oversized));
  ASSERT_TRUE(mCloses.WaitFor(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a reset would have come by now
  std::string header;
  std::string body;
  ASSERT_TRUE(peer.Read(4, &header));
  ASSERT_EQ(answer->size(), FrameLength(header));
  ASSERT_TRUE(peer.Read(answer->size(), &body)) << "the answer was cut";
  EXPECT_TRUE(body == *answer);
  EXPECT_TRUE(peer.SeesClose());
}

TEST_P(RawFraming, AStreamThatEndsMidFrameIsACloseNotAMessage) {
  struct Case {
    const char* name;
    std::string tail;
  };
  const std::vector<Case> cases = {{"mid header", Frame("whole").substr(0, 2)},
                                   {"mid body", Frame("whole").substr(0, 7)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Journal received;
    Journal closes;
    RegistrationId data = mServer->RegisterRequestHandler(NotingText(&received));
    RegistrationId close = mServer->RegisterSessionCloseHandler(Noting(&closes, "closed"));
    {
      RawPeer peer(mServer->GetSpec());
      ASSERT_TRUE(peer.Connected());
      ASSERT_TRUE(peer.Write(Frame("first") + c.tail));
      ASSERT_TRUE(received.WaitFor(1));
    }
    ASSERT_TRUE(closes.WaitFor(1));
    mServer->UnregisterHandler(&data);
    mServer->UnregisterHandler(&close);
    EXPECT_EQ(std::vector<std::string>{"first"}, received.Entries());
  }
}

// ---- Unix socket files and peers ----

class UnixSocketFile : public ::testing::Test {
 protected:
  std::string Path(const char* name) const { return mDir.Path() + "/" + name; }
  ScratchDir mDir;
  boost::shared_ptr<SocketTransporter> mTransporter = SocketTransporter::Create(Settings(2));
};

// Leaves a socket file behind as a server that died would.
void MakeStaleSocket(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
  ::close(fd);
}

// A plain connected Unix socket to path (for a child process, which uses no
// transporter), or -1.
int ConnectUnixRaw(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(UnixSocketFile, IsCreatedOwnerOnlyWhateverTheUmask) {
  const mode_t old = ::umask(0);
  ServerPtr server = mTransporter->Listen("unix:" + Path("s.sock"));
  ::umask(old);
  struct stat status;
  ASSERT_EQ(0, ::lstat(Path("s.sock").c_str(), &status));
  EXPECT_TRUE(S_ISSOCK(status.st_mode));
  EXPECT_EQ(0600u, status.st_mode & 07777u);
}

TEST_F(UnixSocketFile, AStaleOneIsReplacedAndALiveOneIsNotStolen) {
  MakeStaleSocket(Path("s.sock"));
  const std::string spec = "unix:" + Path("s.sock");
  ServerPtr server = mTransporter->Listen(spec);
  Journal started;
  server->RegisterSessionStartHandler(Noting(&started, "started"));

  boost::shared_ptr<SocketTransporter> other = SocketTransporter::Create(Settings(2));
  ExpectSetupError([&] { other->Listen(spec); }, "address in use", spec);
  SessionPtr client = other->Connect(spec);  // the first server still serves
  // Two starts: the second Listen's probe, then this client.
  EXPECT_TRUE(started.WaitFor(2));
  mTransporter->Shutdown();
}

TEST_F(UnixSocketFile, WhatIsNotASocketIsLeftAlone) {
  std::ofstream(Path("file")) << "keep me";
  fs::create_directory(Path("dir"));
  fs::create_symlink(Path("file"), Path("link"));
  MakeStaleSocket(Path("stale.sock"));
  fs::create_symlink(Path("stale.sock"), Path("link-to-socket"));
  for (const char* name : {"file", "dir", "link", "link-to-socket"}) {
    SCOPED_TRACE(name);
    const fs::file_type before = fs::symlink_status(Path(name)).type();
    EXPECT_THROW(mTransporter->Listen("unix:" + Path(name)), TransportSetupError);
    EXPECT_EQ(before, fs::symlink_status(Path(name)).type());
  }
  std::ifstream in(Path("file"));
  std::string text;
  std::getline(in, text);
  EXPECT_EQ("keep me", text);
}

TEST_F(UnixSocketFile, IsRemovedWhenTheServerGoesOrTheTransporterShutsDown) {
  ServerPtr dropped = mTransporter->Listen("unix:" + Path("dropped.sock"));
  ServerPtr kept = mTransporter->Listen("unix:" + Path("kept.sock"));
  ASSERT_TRUE(fs::exists(fs::symlink_status(Path("dropped.sock"))));
  dropped.reset();
  EXPECT_FALSE(fs::exists(fs::symlink_status(Path("dropped.sock"))));
  mTransporter->Shutdown();
  EXPECT_FALSE(fs::exists(fs::symlink_status(Path("kept.sock"))));
}

TEST_F(UnixSocketFile, SetupErrorsSayWhatWentWrongWithWhichSpec) {
  MakeStaleSocket(Path("stale.sock"));
  boost::shared_ptr<SocketTransporter> closedPort = SocketTransporter::Create(Settings(2));
  std::string freedTcp;
  {
    ServerPtr server = closedPort->Listen("tcp:127.0.0.1:0");
    freedTcp = server->GetSpec();
  }
  const std::string tooLong = "unix:" + mDir.Path() + "/" + std::string(120, 'n');
  struct Case {
    bool listen;
    std::string spec;
    const char* words;
  };
  const std::vector<Case> cases = {
      {false, "unix:" + Path("missing.sock"), "no such socket"},
      {false, "unix:" + Path("stale.sock"), "connection refused"},
      {false, freedTcp, "connection refused"},
      {true, tooLong, "too long"},
      {false, tooLong, "too long"},
      {true, "unix:" + Path("no-dir/s.sock"), "no such directory"},
      {true, "", "bad transport spec"},
      {true, "unix:", "bad transport spec"},
      {false, "udp:127.0.0.1:1", "bad transport spec"},
      {true, "tcp:127.0.0.1", "bad transport spec"},
      {true, "tcp:127.0.0.1:65536", "bad transport spec"},
      {false, "tcp:::1:80", "bad transport spec"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spec);
    if (c.listen)
      ExpectSetupError([&] { mTransporter->Listen(c.spec); }, c.words, c.spec);
    else
      ExpectSetupError([&] { mTransporter->Connect(c.spec); }, c.words, c.spec);
  }
  mTransporter->Shutdown();
  ExpectSetupError([&] { mTransporter->Listen("unix:" + Path("late.sock")); }, "shut down",
                   "late.sock");
}

TEST_F(UnixSocketFile, APeerOfAnotherUserIsRefusedEvenWhenTheFileWouldAllowIt) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to connect as another user";
  ASSERT_EQ(0, ::chmod(mDir.Path().c_str(), 0755));
  const std::string path = Path("s.sock");
  ServerPtr server = mTransporter->Listen("unix:" + path);
  std::atomic<int> starts{0};
  server->RegisterSessionStartHandler([&](const SessionPtr&) {
    ++starts;
    return TransportError_kNone;
  });
  ASSERT_EQ(0, ::chmod(path.c_str(), 0777));  // only the peer check stands in the way

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Exit codes: 0 closed by the server, 2 setuid failed, 3 connect failed,
    // 4 the server kept the connection open.
    ::alarm(10);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0)
      ::_exit(2);
    const int fd = ConnectUnixRaw(path);
    if (fd < 0)
      ::_exit(3);
    pollfd entry{fd, POLLIN, 0};
    char byte;
    if (::poll(&entry, 1, 5000) == 1 && ::recv(fd, &byte, 1, 0) <= 0)
      ::_exit(0);
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));

  // A peer of our own user still gets in.
  SessionPtr own = mTransporter->Connect("unix:" + path);
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (starts == 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  mTransporter->Shutdown();
  EXPECT_EQ(1, starts.load());
}

// A server that takes other users' peers sees each process's own ids: ours,
// and (as root) those of a child that became nobody before it connected.
TEST_F(UnixSocketFile, TheServerSeesTheCredentialsOfTheProcessThatConnected) {
  SocketSettings settings = Settings(2);
  settings.acceptOtherUsers = true;
  mTransporter = SocketTransporter::Create(settings);
  ASSERT_EQ(0, ::chmod(mDir.Path().c_str(), 0755));
  const std::string path = Path("s.sock");
  ServerPtr server = mTransporter->Listen("unix:" + path);
  ASSERT_EQ(0, ::chmod(path.c_str(), 0777));
  Journal seen;
  server->RegisterSessionStartHandler([&](const SessionPtr& session) {
    seen.Add(Describe(session->GetPeerInfo()));
    return TransportError_kNone;
  });
  std::vector<std::uint32_t> ids = {static_cast<std::uint32_t>(::geteuid())};
  if (::geteuid() == 0)
    ids.push_back(65534);
  for (std::size_t n = 0; n < ids.size(); ++n) {
    const std::uint32_t id = ids[n];
    SCOPED_TRACE(id);
    int ready[2];
    ASSERT_EQ(0, ::pipe(ready));
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Connects, tells the parent and ends (the credentials are the ones
      // it had when it connected). Exit codes: 2 setuid failed, 3 connect
      // failed, 4 the pipe failed.
      ::alarm(10);
      ::close(ready[0]);
      if (id != ::geteuid() && (::setgid(id) != 0 || ::setuid(id) != 0))
        ::_exit(2);
      const int fd = ConnectUnixRaw(path);
      if (fd < 0)
        ::_exit(3);
      char byte = 1;
      ::_exit(::write(ready[1], &byte, 1) == 1 ? 0 : 4);
    }
    ::close(ready[1]);
    char byte = 0;
    EXPECT_EQ(1, ::read(ready[0], &byte, 1));
    const bool started = seen.WaitFor(n + 1);
    ::close(ready[0]);
    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(0, WEXITSTATUS(status));
    ASSERT_TRUE(started);
    const std::string gid = std::to_string(n == 0 ? ::getegid() : id);
    EXPECT_EQ("uid=" + std::to_string(id) + " gid=" + gid + " pid=" + std::to_string(child) +
                  " address= subject=",
              seen.Entries()[n]);
  }
}

// ---- connecting ----

// A signal handler that takes its time: the connection it interrupted
// completes in the kernel meanwhile.
void SlowSignalHandler(int) {
  const timespec pause{1, 500000000};
  ::nanosleep(&pause, nullptr);
}

// A signal lands while connect() waits for a listener whose queue was full,
// and the connection completes while its handler runs: the interrupted
// connect is not to be started again (that fails with EISCONN, or EALREADY
// for a non-blocking socket).
TEST(SocketConnect, ASignalDuringATcpConnectDoesNotFailIt) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address));
  ASSERT_EQ(0, ::listen(listener, 0));
  socklen_t length = sizeof address;
  ASSERT_EQ(0, ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length));
  const std::string spec = "tcp:127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  // Fill the listener's queue (one connection with a backlog of 0): the
  // next SYN is dropped and retried a second later.
  RawPeer filler(spec);
  ASSERT_TRUE(filler.Connected());
  struct sigaction action {};
  action.sa_handler = SlowSignalHandler;  // no SA_RESTART: connect() sees EINTR
  struct sigaction previous {};
  ASSERT_EQ(0, ::sigaction(SIGUSR1, &action, &previous));

  auto transporter = SocketTransporter::Create(Settings(1));
  std::atomic<bool> done{false};
  std::string failure;
  SessionPtr session;
  std::thread connecting([&] {
    try {
      session = transporter->Connect(spec);
    } catch (const TransportSetupError& error) {
      failure = error.what();
    }
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // its SYN was dropped
  // Room again: the SYN retried a second after the first gets in, while
  // the handler of this signal still runs.
  std::vector<int> accepted{::accept(listener, nullptr, nullptr)};
  ::pthread_kill(connecting.native_handle(), SIGUSR1);
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (!done && std::chrono::steady_clock::now() < until) {
    pollfd entry{listener, POLLIN, 0};
    if (::poll(&entry, 1, 10) == 1)
      accepted.push_back(::accept(listener, nullptr, nullptr));
  }
  connecting.join();
  ::sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_EQ("", failure);
  EXPECT_TRUE(session);
  session.reset();
  transporter->Shutdown();
  for (int fd : accepted)
    ::close(fd);
  ::close(listener);
}

// ---- the task queue ----

TEST(SocketTaskQueue, RunsPostedTasksOneAtATimeInOrderOnOneThread) {
  boost::shared_ptr<SocketTransporter> transporter = SocketTransporter::Create(Settings(2));
  TaskQueuePtr queue = transporter->GetTaskQueue();
  ASSERT_TRUE(queue);
  std::mutex mutex;
  std::vector<int> order;            // under mutex
  std::vector<std::thread::id> ran;  // under mutex
  std::atomic<int> running{0};
  std::atomic<int> overlaps{0};
  for (int n = 0; n < 200; ++n) {
    queue->Post(
        [&, n] {
          if (++running > 1)
            ++overlaps;
          if (n % 50 == 0) {
            --running;
            throw std::runtime_error("task failed");  // dropped; the queue goes on
          }
          std::lock_guard<std::mutex> lock(mutex);  // guards order, ran
          order.push_back(n);
          ran.push_back(std::this_thread::get_id());
          --running;
        },
        0);
  }
  transporter->Shutdown();                       // runs what was posted first
  queue->Post([&] { order.push_back(-1); }, 0);  // dropped after Shutdown

  std::vector<int> expected;
  for (int n = 0; n < 200; ++n) {
    if (n % 50 != 0)
      expected.push_back(n);
  }
  EXPECT_EQ(expected, order);
  EXPECT_EQ(0, overlaps.load());
  ASSERT_FALSE(ran.empty());
  for (const std::thread::id& id : ran) {
    EXPECT_EQ(ran.front(), id);
    EXPECT_NE(std::this_thread::get_id(), id);
  }
}

}  // namespace
