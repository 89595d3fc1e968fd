#include "orvtransport/LoopbackTransporter.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace orvtransport;

// Waits (bounded, so a broken promise fails instead of hanging) until pred holds.
bool Eventually(const std::function<bool()>& pred) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A one-shot gate: Wait blocks until Open.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(mMutex);  // guards mOpen
    mOpen = true;
    mChanged.notify_all();
  }
  bool Wait() {
    std::unique_lock<std::mutex> lock(mMutex);  // guards mOpen
    return mChanged.wait_for(lock, std::chrono::seconds(20), [this] { return mOpen; });
  }
  bool IsOpen() {
    std::lock_guard<std::mutex> lock(mMutex);  // guards mOpen
    return mOpen;
  }

 private:
  std::mutex mMutex;
  std::condition_variable mChanged;
  bool mOpen = false;
};

std::string Text(const BytesPtr& bytes) {
  return std::string(bytes->begin(), bytes->end());
}

TransportError SendText(const SessionPtr& session, const std::string& text) {
  return session->Send(text.data(), text.size(), SendCompletion());
}

LoopbackSettings Threads(unsigned threads) {
  LoopbackSettings settings;
  settings.threads = threads;
  return settings;
}

// A transporter with one server that echoes every request back on its session.
struct EchoFixture {
  explicit EchoFixture(const LoopbackSettings& settings = Threads(4))
      : transporter(LoopbackTransporter::Create(settings)), server(transporter->Listen("echo")) {
    server->RegisterRequestHandler([](const SessionPtr& session, const BytesPtr& bytes) {
      return session->Send(bytes->data(), bytes->size(), SendCompletion());
    });
  }
  boost::shared_ptr<LoopbackTransporter> transporter;
  ServerPtr server;
};

TEST(LoopbackConnect, StartHandlersSeeTheServerSessionBeforeConnectReturns) {
  EchoFixture fixture;
  std::mutex mutex;
  std::vector<SessionPtr> started;  // guarded by mutex
  fixture.server->RegisterSessionStartHandler([&](const SessionPtr& session) {
    std::lock_guard<std::mutex> lock(mutex);  // guards started
    started.push_back(session);
    return TransportError_kNone;
  });

  SessionPtr first = fixture.transporter->Connect("echo");
  SessionPtr second = fixture.transporter->Connect("echo");
  std::lock_guard<std::mutex> lock(mutex);  // guards started
  ASSERT_EQ(started.size(), 2u);
  EXPECT_FALSE(first->IsDisconnected());
  EXPECT_EQ(first->GetSpec(), "echo");
  EXPECT_NE(started[0]->GetSpec(), "");
  std::vector<std::uint64_t> ids = {first->GetID(), second->GetID(), started[0]->GetID(),
                                    started[1]->GetID()};
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_NE(ids[i], 0u);
    for (size_t j = i + 1; j < ids.size(); ++j)
      EXPECT_NE(ids[i], ids[j]);
  }
  EXPECT_EQ(first->GetTransporter().get(), fixture.transporter.get());
  EXPECT_EQ(started[0]->GetTransporter().get(), fixture.transporter.get());
}

// The bytes, NUL included, reach the server session's own data handler and
// the server's request handler, and the echo reaches the client.
TEST(LoopbackConnect, ARoundTripCarriesTheBytesBothWays) {
  EchoFixture fixture;
  std::mutex mutex;
  std::string atServerSession;  // guarded by mutex
  std::string atClient;         // guarded by mutex
  fixture.server->RegisterSessionStartHandler([&](const SessionPtr& session) {
    session->RegisterDataHandler([&](const SessionPtr&, const BytesPtr& bytes) {
      std::lock_guard<std::mutex> lock(mutex);  // guards atServerSession
      atServerSession = Text(bytes);
      return TransportError_kNone;
    });
    return TransportError_kNone;
  });
  SessionPtr client = fixture.transporter->Connect("echo");
  client->RegisterDataHandler([&](const SessionPtr&, const BytesPtr& bytes) {
    std::lock_guard<std::mutex> lock(mutex);  // guards atClient
    atClient = Text(bytes);
    return TransportError_kNone;
  });
  std::string text("with\0nul", 8);
  ASSERT_EQ(SendText(client, text), TransportError_kNone);
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(mutex);  // guards both
    return atClient == text && atServerSession == text;
  }));
}

// Both ends are this process: each tells this process's ids, and no address
// or certificate.
TEST(LoopbackConnect, EachEndTellsThisProcessAsItsPeer) {
  EchoFixture fixture;
  std::mutex mutex;
  SessionPtr serverSide;  // guarded by mutex
  fixture.server->RegisterSessionStartHandler([&](const SessionPtr& session) {
    std::lock_guard<std::mutex> lock(mutex);  // guards serverSide
    serverSide = session;
    return TransportError_kNone;
  });
  SessionPtr client = fixture.transporter->Connect("echo");
  std::lock_guard<std::mutex> lock(mutex);  // guards serverSide
  ASSERT_TRUE(serverSide);
  for (const SessionPtr& session : {client, serverSide}) {
    const PeerInfo& peer = session->GetPeerInfo();
    EXPECT_EQ(std::optional<std::uint32_t>(::geteuid()), peer.uid);
    EXPECT_EQ(std::optional<std::uint32_t>(::getegid()), peer.gid);
    EXPECT_EQ(std::optional<std::int32_t>(::getpid()), peer.pid);
    EXPECT_EQ("", peer.address);
    EXPECT_EQ("", peer.certificateSubject);
  }
}

// Connect from a task, and from handlers that hold every worker, must not
// wait for the pool it is on; the start handlers have still run first.
TEST(LoopbackConnect, ConnectFromTransportThreadsRunsTheStartHandlersFirst) {
  constexpr unsigned kThreads = 2;
  EchoFixture fixture(Threads(kThreads));
  std::atomic<int> starts{0};
  fixture.server->RegisterSessionStartHandler([&](const SessionPtr&) {
    ++starts;
    return TransportError_kNone;
  });
  std::atomic<int> unstarted{0};
  std::atomic<unsigned> connected{0};
  auto connect = [&] {
    int before = starts;
    SessionPtr session = fixture.transporter->Connect("echo");
    if (starts == before)
      ++unstarted;
    ++connected;
  };
  fixture.transporter->GetTaskQueue()->Post(connect, 0);
  ASSERT_TRUE(Eventually([&] { return connected == 1; }));

  std::atomic<unsigned> inside{0};
  std::vector<SessionPtr> clients;
  for (unsigned i = 0; i < kThreads; ++i) {
    clients.push_back(fixture.transporter->Connect("echo"));
    clients.back()->RegisterDataHandler([&](const SessionPtr&, const BytesPtr&) {
      ++inside;
      Eventually([&] { return inside == kThreads; });  // every worker is in here
      connect();
      return TransportError_kNone;
    });
  }
  for (const SessionPtr& client : clients)
    SendText(client, "connect");
  EXPECT_TRUE(Eventually([&] { return connected == 1 + kThreads; }));
  EXPECT_EQ(unstarted, 0);
}

TEST(LoopbackConnect, BadSpecsRaiseSetupErrors) {
  auto transporter = LoopbackTransporter::Create(Threads(2));
  ServerPtr server = transporter->Listen("taken");
  EXPECT_EQ(server->GetSpec(), "taken");
  EXPECT_THROW(transporter->Listen(""), TransportSetupError);
  EXPECT_THROW(transporter->Listen("taken"), TransportSetupError);
  EXPECT_THROW(transporter->Connect("nobody"), TransportSetupError);
}

struct RefusalCase {
  const char* name;
  std::function<TransportError()> result;
};

TEST(LoopbackConnect, ARefusedSessionComesBackClosedAndTheServerSeesItClose) {
  const RefusalCase cases[] = {
      {"result 3", [] { return TransportError_kSessionRefused; }},
      {"throws", []() -> TransportError { throw std::runtime_error("no"); }},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    EchoFixture fixture;
    std::atomic<int> closes{0};
    std::atomic<int> laterStarts{0};
    fixture.server->RegisterSessionStartHandler([&](const SessionPtr&) { return c.result(); });
    fixture.server->RegisterSessionStartHandler([&](const SessionPtr&) {
      ++laterStarts;
      return TransportError_kNone;
    });
    fixture.server->RegisterSessionCloseHandler([&](const SessionPtr&) {
      ++closes;
      return TransportError_kNone;
    });
    SessionPtr client = fixture.transporter->Connect("echo");
    EXPECT_TRUE(client->IsDisconnected());
    EXPECT_EQ(SendText(client, "x"), TransportError_kSendFailed);
    EXPECT_TRUE(Eventually([&] { return closes == 1; }));
    EXPECT_EQ(laterStarts, 0);
  }
}

// A session connected before the server had any handler waits to start:
// the first start handler decides on it (here refuses it), and what it sent
// is never delivered. One that closed before any handler never starts.
TEST(LoopbackConnect, ASessionConnectedBeforeAnyHandlerIsStartedOnceTheFirstIsRegistered) {
  auto transporter = LoopbackTransporter::Create(Threads(2));
  ServerPtr server = transporter->Listen("bare");
  SessionPtr early = transporter->Connect("bare");
  SessionPtr gone = transporter->Connect("bare");
  EXPECT_FALSE(early->IsDisconnected());
  EXPECT_EQ(TransportError_kNone, SendText(early, "early"));
  gone->Disconnect();
  std::atomic<int> starts{0};
  std::atomic<int> messages{0};
  server->RegisterSessionStartHandler([&](const SessionPtr&) {
    ++starts;
    return TransportError_kSessionRefused;
  });
  server->RegisterRequestHandler([&](const SessionPtr&, const BytesPtr&) {
    ++messages;
    return TransportError_kNone;
  });
  EXPECT_TRUE(Eventually([&] { return early->IsDisconnected(); }));
  EXPECT_EQ(1, starts.load());
  EXPECT_EQ(0, messages.load());
}

// StopReading: the messages a session had taken are still delivered, those
// behind a handler that holds it included; what comes after is dropped;
// done comes once, after the last of those handlers returned.
TEST(LoopbackStopReading, WhatWasTakenIsDeliveredThenDoneAndNothingMore) {
  auto transporter = LoopbackTransporter::Create(Threads(2));
  ServerPtr server = transporter->Listen("stop");
  std::mutex mutex;
  std::vector<std::string> seen;  // guarded by mutex
  Gate gate;
  std::atomic<bool> blocked{false};
  server->RegisterRequestHandler([&](const SessionPtr&, const BytesPtr& bytes) {
    {
      std::lock_guard<std::mutex> lock(mutex);  // guards seen
      seen.push_back(Text(bytes));
    }
    if (Text(bytes) == "block") {
      blocked = true;
      gate.Wait();
    }
    return TransportError_kNone;
  });
  std::atomic<int> closes{0};
  server->RegisterSessionCloseHandler([&](const SessionPtr&) {
    std::lock_guard<std::mutex> lock(mutex);  // guards seen
    seen.push_back("closed");
    ++closes;
    return TransportError_kNone;
  });
  SessionPtr client = transporter->Connect("stop");
  EXPECT_EQ(TransportError_kNone, SendText(client, "block"));
  ASSERT_TRUE(Eventually([&] { return blocked.load(); }));
  EXPECT_EQ(TransportError_kNone, SendText(client, "b1"));
  EXPECT_EQ(TransportError_kNone, SendText(client, "b2"));
  std::atomic<int> done{0};
  ASSERT_TRUE(server->StopReading([&] {
    std::lock_guard<std::mutex> lock(mutex);  // guards seen
    seen.push_back("done");
    ++done;
  }));
  EXPECT_EQ(TransportError_kNone, SendText(client, "late"));  // taken, never delivered
  EXPECT_EQ(0, done.load()) << "done came while a handler still held the session";
  gate.Open();
  ASSERT_TRUE(Eventually([&] { return done == 1; }));
  client->Disconnect();
  ASSERT_TRUE(Eventually([&] { return closes == 1; }));
  std::lock_guard<std::mutex> lock(mutex);  // guards seen
  EXPECT_EQ((std::vector<std::string>{"block", "b1", "b2", "done", "closed"}), seen);
}

// A session that still waits for its server's first handler has delivered
// nothing: StopReading counts it as done (it does not wait behind a start
// that may never come).
TEST(LoopbackStopReading, ASessionWaitingToStartIsDone) {
  auto transporter = LoopbackTransporter::Create(Threads(2));
  ServerPtr server = transporter->Listen("stop-waiting");
  SessionPtr client = transporter->Connect("stop-waiting");
  EXPECT_EQ(TransportError_kNone, SendText(client, "early"));
  std::atomic<int> done{0};
  ASSERT_TRUE(server->StopReading([&] { ++done; }));
  EXPECT_TRUE(Eventually([&] { return done == 1; }))
      << "done never came: the stop waited behind a start that had not come";
  client->Disconnect();
  EXPECT_EQ(1, done.load());
}

TEST(LoopbackDelivery, MessagesWaitForTheFirstDataHandlerOrTheClose) {
  auto transporter = LoopbackTransporter::Create(Threads(2));
  ServerPtr server = transporter->Listen("early");
  server->RegisterSessionStartHandler([](const SessionPtr& session) {
    SendText(session, "welcome");  // before the client can have a data handler
    return TransportError_kNone;
  });
  std::mutex mutex;
  std::vector<std::string> atClient;  // guarded by mutex
  std::vector<std::string> atServer;  // guarded by mutex
  SessionPtr client = transporter->Connect("early");
  SendText(client, "hello");  // before the server has a request handler
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  client->RegisterDataHandler([&](const SessionPtr&, const BytesPtr& bytes) {
    std::lock_guard<std::mutex> lock(mutex);  // guards atClient
    atClient.push_back(Text(bytes));
    return TransportError_kNone;
  });
  server->RegisterRequestHandler([&](const SessionPtr&, const BytesPtr& bytes) {
    std::lock_guard<std::mutex> lock(mutex);  // guards atServer
    atServer.push_back(Text(bytes));
    return TransportError_kNone;
  });
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(mutex);  // guards both
    return atClient == std::vector<std::string>{"welcome"} &&
           atServer == std::vector<std::string>{"hello"};
  }));

  // A session that never gets a data handler still closes.
  SessionPtr silent = transporter->Connect("early");
  std::atomic<int> closes{0};
  silent->RegisterCloseHandler([&](const SessionPtr&) {
    ++closes;
    return TransportError_kNone;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  silent->Disconnect();
  EXPECT_TRUE(Eventually([&] { return closes == 1; }));
}

// Eight sessions, each fed by its own thread: every session's messages arrive
// complete, in order, and never two at a time.
TEST(LoopbackDelivery, MessagesOfEachSessionArriveInOrderOneAtATimeUnderConcurrentSenders) {
  constexpr int kSessions = 8;
  constexpr int kMessages = 2000;
  auto transporter = LoopbackTransporter::Create(Threads(4));
  ServerPtr server = transporter->Listen("order");
  struct PerSession {
    std::atomic<int> inside{0};
    int next = 0;  // touched only by the session's strand
    bool inOrder = true;
    bool overlapped = false;
  };
  std::mutex mutex;
  std::map<std::uint64_t, PerSession> sessions;  // map guarded by mutex; entries by their strand
  std::atomic<int> total{0};
  server->RegisterRequestHandler([&](const SessionPtr& session, const BytesPtr& bytes) {
    PerSession* state;
    {
      std::lock_guard<std::mutex> lock(mutex);  // guards sessions
      state = &sessions[session->GetID()];
    }
    if (state->inside.fetch_add(1) != 0)
      state->overlapped = true;
    if (std::stoi(Text(bytes)) != state->next)
      state->inOrder = false;
    ++state->next;
    state->inside.fetch_sub(1);
    ++total;
    return TransportError_kNone;
  });

  std::vector<SessionPtr> clients;
  for (int i = 0; i < kSessions; ++i)
    clients.push_back(transporter->Connect("order"));
  std::vector<std::thread> senders;
  for (int i = 0; i < kSessions; ++i) {
    senders.emplace_back([&, i] {
      for (int n = 0; n < kMessages; ++n)
        EXPECT_EQ(SendText(clients[i], std::to_string(n)), TransportError_kNone);
    });
  }
  for (std::thread& sender : senders)
    sender.join();
  ASSERT_TRUE(Eventually([&] { return total == kSessions * kMessages; }));
  std::lock_guard<std::mutex> lock(mutex);  // guards sessions
  ASSERT_EQ(sessions.size(), static_cast<size_t>(kSessions));
  for (auto& entry : sessions) {
    EXPECT_EQ(entry.second.next, kMessages);
    EXPECT_TRUE(entry.second.inOrder);
    EXPECT_FALSE(entry.second.overlapped);
  }
}

// All workers but one are held by slow handlers of other sessions: the last
// worker must still be woken for the one session that can go on.
TEST(LoopbackDelivery, SlowHandlersStallOnlyTheirOwnSessions) {
  constexpr unsigned kThreads = 4;
  auto transporter = LoopbackTransporter::Create(Threads(kThreads));
  ServerPtr server = transporter->Listen("slow");
  Gate release;
  std::atomic<unsigned> blocked{0};
  std::atomic<int> fastDelivered{0};
  std::atomic<int> slowDelivered{0};
  server->RegisterRequestHandler([&](const SessionPtr&, const BytesPtr& bytes) {
    if (Text(bytes) == "block") {
      ++blocked;
      release.Wait();
      ++slowDelivered;
    } else {
      ++fastDelivered;
    }
    return TransportError_kNone;
  });
  std::vector<SessionPtr> slow;
  for (unsigned i = 0; i + 1 < kThreads; ++i) {
    slow.push_back(transporter->Connect("slow"));
    SendText(slow.back(), "block");
    SendText(slow.back(), "queued behind the slow one");
  }
  ASSERT_TRUE(Eventually([&] { return blocked == kThreads - 1; }));
  SessionPtr fast = transporter->Connect("slow");
  for (int round = 0; round < 20; ++round) {
    SendText(fast, "go");
    ASSERT_TRUE(Eventually([&] { return fastDelivered == round + 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // let the worker fall asleep
  }
  EXPECT_EQ(slowDelivered, 0);
  release.Open();
  EXPECT_TRUE(Eventually([&] { return slowDelivered == 3 && fastDelivered == 23; }));
}

TEST(LoopbackDelivery, AThrowingHandlerLosesOnlyItsOwnCallAndTheThreadGoesOn) {
  EchoFixture fixture(Threads(2));
  SessionPtr client = fixture.transporter->Connect("echo");
  std::atomic<int> thrower{0};
  std::atomic<int> other{0};
  client->RegisterDataHandler([&](const SessionPtr&, const BytesPtr& bytes) -> TransportError {
    ++thrower;
    if (Text(bytes) == "std")
      throw std::runtime_error("handler failed");
    if (Text(bytes) == "int")
      throw 42;
    return TransportError_kNone;
  });
  client->RegisterDataHandler([&](const SessionPtr&, const BytesPtr&) {
    ++other;
    return TransportError_kNone;
  });
  client->RegisterCloseHandler([](const SessionPtr&) -> TransportError { throw 1; });
  for (const char* text : {"std", "int", "plain"})
    SendText(client, text);
  EXPECT_TRUE(Eventually([&] { return thrower == 3 && other == 3; }));
  SendText(client, "after");
  EXPECT_TRUE(Eventually([&] { return other == 4; }));
}

// Close handlers of both sides run once, and only after every message that
// was sent before the close has been handled, even by a slow handler.
TEST(LoopbackClose, CloseHandlersRunOnceAfterEveryEarlierMessageWasHandled) {
  for (bool serverDisconnects : {false, true}) {
    SCOPED_TRACE(serverDisconnects ? "server side disconnects" : "client disconnects");
    auto transporter = LoopbackTransporter::Create(Threads(4));
    ServerPtr server = transporter->Listen("close");
    constexpr int kMessages = 200;
    std::atomic<int> handled{0};
    std::atomic<int> handledAtServerClose{-1};
    std::atomic<int> serverCloses{0};
    std::atomic<int> clientCloses{0};
    server->RegisterRequestHandler([&](const SessionPtr& session, const BytesPtr&) {
      if (handled == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (++handled == kMessages && serverDisconnects)
        session->Disconnect();  // from inside a handler
      return TransportError_kNone;
    });
    server->RegisterSessionCloseHandler([&](const SessionPtr& session) {
      handledAtServerClose = handled.load();
      EXPECT_TRUE(session->IsDisconnected());
      ++serverCloses;
      return TransportError_kNone;
    });
    SessionPtr client = transporter->Connect("close");
    client->RegisterCloseHandler([&](const SessionPtr&) {
      ++clientCloses;
      return TransportError_kNone;
    });
    for (int i = 0; i < kMessages; ++i)
      SendText(client, "m");
    if (!serverDisconnects) {
      client->Disconnect();
      EXPECT_TRUE(client->IsDisconnected());
      EXPECT_EQ(SendText(client, "late"), TransportError_kSendFailed);
      client->Disconnect();
    }
    ASSERT_TRUE(Eventually([&] { return serverCloses == 1 && clientCloses == 1; }));
    EXPECT_EQ(handledAtServerClose, kMessages);
    EXPECT_TRUE(client->IsDisconnected());
    transporter->Shutdown();
    EXPECT_EQ(serverCloses, 1);
    EXPECT_EQ(clientCloses, 1);
  }
}

TEST(LoopbackClose, DroppingTheServerClosesItsSessionsAndFreesTheName) {
  auto transporter = LoopbackTransporter::Create(Threads(2));
  ServerPtr server = transporter->Listen("gone");
  SessionPtr client = transporter->Connect("gone");
  std::atomic<int> closes{0};
  client->RegisterCloseHandler([&](const SessionPtr&) {
    ++closes;
    return TransportError_kNone;
  });
  server.reset();
  EXPECT_TRUE(Eventually([&] { return closes == 1; }));
  EXPECT_TRUE(client->IsDisconnected());
  EXPECT_THROW(transporter->Connect("gone"), TransportSetupError);
  EXPECT_NO_THROW(transporter->Listen("gone"));
}

TEST(LoopbackClose, ACloseHandlerRegisteredAfterTheCloseStillRunsOnce) {
  auto transporter = LoopbackTransporter::Create(Threads(2));
  ServerPtr server = transporter->Listen("refuse");
  server->RegisterSessionStartHandler(
      [](const SessionPtr&) { return TransportError_kSessionRefused; });
  SessionPtr client = transporter->Connect("refuse");
  std::atomic<int> closes{0};
  std::atomic<int> firstClose{0};
  client->RegisterCloseHandler([&](const SessionPtr&) {
    ++firstClose;
    return TransportError_kNone;
  });
  ASSERT_TRUE(Eventually([&] { return firstClose == 1; }));
  client->RegisterCloseHandler([&](const SessionPtr&) {
    ++closes;
    return TransportError_kNone;
  });
  EXPECT_TRUE(Eventually([&] { return closes == 1; }));
  transporter->Shutdown();
  EXPECT_EQ(closes, 1);
  EXPECT_EQ(firstClose, 1);
}

// Close handlers registered by another thread while the close is being
// delivered: each must be called by the close itself or by a late call of its
// own, never by both.
TEST(LoopbackClose, CloseHandlersRegisteredDuringTheCloseRunExactlyOnce) {
  auto transporter = LoopbackTransporter::Create(Threads(2));
  ServerPtr server = transporter->Listen("racing");
  constexpr int kRounds = 400;
  constexpr int kMaxHandlers = 256;
  for (int round = 0; round < kRounds; ++round) {
    SessionPtr client = transporter->Connect("racing");
    std::vector<std::atomic<int> > calls(kMaxHandlers);
    std::atomic<bool> closing{false};
    client->RegisterCloseHandler([&](const SessionPtr&) {
      closing = true;
      return TransportError_kNone;
    });
    std::atomic<bool> go{false};
    int registered = 0;
    std::thread registrar([&] {
      while (!go) {
      }
      // Keeps registering until a few registrations land after the close began.
      int after = 0;
      for (; registered < kMaxHandlers && after < 4; ++registered) {
        std::atomic<int>* count = &calls[static_cast<size_t>(registered)];
        client->RegisterCloseHandler([count](const SessionPtr&) {
          ++*count;
          return TransportError_kNone;
        });
        if (closing)
          ++after;
      }
    });
    go = true;
    client->Disconnect();
    registrar.join();
    // A last late handler runs after every call queued before it.
    Gate drained;
    client->RegisterCloseHandler([&](const SessionPtr&) {
      drained.Open();
      return TransportError_kNone;
    });
    ASSERT_TRUE(drained.Wait());
    for (int i = 0; i < registered; ++i)
      ASSERT_EQ(calls[static_cast<size_t>(i)], 1) << "round " << round << ", handler " << i;
  }
}

TEST(LoopbackUnregister, AHandlerUnregisteringItselfIsNeverCalledAgain) {
  EchoFixture fixture(Threads(2));
  SessionPtr client = fixture.transporter->Connect("echo");
  std::atomic<int> selfRemoving{0};
  std::atomic<int> witness{0};
  // Assigned before the first send, so the handler reads it after it was written.
  RegistrationId id = 0;
  id = client->RegisterDataHandler([&](const SessionPtr& session, const BytesPtr&) {
    ++selfRemoving;
    session->UnregisterHandler(&id);
    return TransportError_kNone;
  });
  client->RegisterDataHandler([&](const SessionPtr&, const BytesPtr&) {
    ++witness;
    return TransportError_kNone;
  });
  for (int i = 0; i < 50; ++i)
    SendText(client, "m");
  EXPECT_TRUE(Eventually([&] { return witness == 50; }));
  EXPECT_EQ(selfRemoving, 1);
}

// The message being delivered was already on its way to the later handler:
// unregistering it from the earlier one still stops that call.
TEST(LoopbackUnregister, AHandlerUnregisteredByAnEarlierOneMissesTheSameMessage) {
  EchoFixture fixture(Threads(2));
  SessionPtr client = fixture.transporter->Connect("echo");
  std::atomic<int> later{0};
  std::atomic<int> earlier{0};
  RegistrationId laterID = 0;
  client->RegisterDataHandler([&](const SessionPtr& session, const BytesPtr&) {
    session->UnregisterHandler(&laterID);
    ++earlier;
    return TransportError_kNone;
  });
  laterID = client->RegisterDataHandler([&](const SessionPtr&, const BytesPtr&) {
    ++later;
    return TransportError_kNone;
  });
  SendText(client, "m");
  SendText(client, "m");
  ASSERT_TRUE(Eventually([&] { return earlier == 2; }));
  EXPECT_EQ(later, 0);
}

TEST(LoopbackUnregister, UnregisteringStopsServerHandlersAndIgnoresUnknownIds) {
  EchoFixture fixture(Threads(2));
  std::atomic<int> starts{0};
  RegistrationId start = fixture.server->RegisterSessionStartHandler([&](const SessionPtr&) {
    ++starts;
    return TransportError_kNone;
  });
  SessionPtr first = fixture.transporter->Connect("echo");
  fixture.server->UnregisterHandler(&start);
  RegistrationId none = 0;
  RegistrationId unknown = 999999;
  fixture.server->UnregisterHandler(&none);
  fixture.server->UnregisterHandler(&unknown);
  fixture.server->UnregisterHandler(nullptr);
  first->UnregisterHandler(nullptr);
  first->UnregisterHandler(&unknown);
  SessionPtr second = fixture.transporter->Connect("echo");
  EXPECT_EQ(starts, 1);
}

TEST(LoopbackSend, SendFailsOverTheQueueLimitAndRecoversOnceTheQueueDrains) {
  LoopbackSettings settings = Threads(2);
  settings.sendQueueLimit = 100;
  auto transporter = LoopbackTransporter::Create(settings);
  ServerPtr server = transporter->Listen("limit");
  Gate entered;
  Gate release;
  std::atomic<int> delivered{0};
  server->RegisterRequestHandler([&](const SessionPtr&, const BytesPtr&) {
    if (!entered.IsOpen()) {
      entered.Open();
      release.Wait();
    }
    ++delivered;
    return TransportError_kNone;
  });
  SessionPtr client = transporter->Connect("limit");
  const std::string sixty(60, 'x');
  ASSERT_EQ(SendText(client, sixty), TransportError_kNone);
  ASSERT_TRUE(entered.Wait());  // the first message is out of the queue, in the handler
  EXPECT_EQ(SendText(client, sixty), TransportError_kNone);
  EXPECT_EQ(SendText(client, sixty), TransportError_kSendFailed);
  EXPECT_EQ(SendText(client, std::string(101, 'y')), TransportError_kSendFailed);
  release.Open();
  ASSERT_TRUE(Eventually([&] { return delivered == 2; }));
  EXPECT_EQ(SendText(client, sixty), TransportError_kNone);
  EXPECT_TRUE(Eventually([&] { return delivered == 3; }));
  EXPECT_FALSE(client->IsDisconnected());
}

// The host drops its client session while the server's messages to it are
// still queued: they are dropped, nothing touches the freed session, and the
// server sees the session close.
TEST(LoopbackLifetime, ASessionDroppedWithMessagesQueuedForItClosesCleanly) {
  auto transporter = LoopbackTransporter::Create(Threads(4));
  ServerPtr server = transporter->Listen("drop");
  constexpr int kMessages = 500;
  std::atomic<int> serverCloses{0};
  SessionPtr serverSide;
  server->RegisterSessionStartHandler([&](const SessionPtr& session) {
    serverSide = session;
    return TransportError_kNone;
  });
  server->RegisterSessionCloseHandler([&](const SessionPtr&) {
    ++serverCloses;
    return TransportError_kNone;
  });
  SessionPtr client = transporter->Connect("drop");
  Gate inHandler;
  Gate dropped;
  std::atomic<int> received{0};
  client->RegisterDataHandler([&](const SessionPtr&, const BytesPtr&) {
    if (++received == 1) {
      inHandler.Open();
      dropped.Wait();
    }
    return TransportError_kNone;
  });
  for (int i = 0; i < kMessages; ++i)
    ASSERT_EQ(SendText(serverSide, "m"), TransportError_kNone);
  ASSERT_TRUE(inHandler.Wait());
  client.reset();  // the running handler's argument is now the last owner
  dropped.Open();
  EXPECT_TRUE(Eventually([&] { return serverCloses == 1; }));
  EXPECT_TRUE(serverSide->IsDisconnected());
  transporter->Shutdown();
  EXPECT_LT(received, kMessages);
}

TEST(LoopbackTaskQueue, TasksRunInOrderOnOneThreadAndSurviveThrowingTasks) {
  auto transporter = LoopbackTransporter::Create(Threads(2));
  TaskQueuePtr queue = transporter->GetTaskQueue();
  ASSERT_TRUE(queue);
  std::vector<int> order;  // touched only by the task thread until `finished`
  std::vector<std::thread::id> threads;
  std::atomic<bool> finished{false};
  for (int i = 0; i < 1000; ++i) {
    queue->Post(
        [&, i] {
          order.push_back(i);
          threads.push_back(std::this_thread::get_id());
          if (i % 100 == 0)
            throw std::runtime_error("task failed");
        },
        0);
  }
  queue->Post([&] { finished = true; }, 0);
  ASSERT_TRUE(Eventually([&] { return finished.load(); }));
  ASSERT_EQ(order.size(), 1000u);
  for (int i = 0; i < 1000; ++i)
    ASSERT_EQ(order[i], i);
  for (const std::thread::id& id : threads) {
    EXPECT_EQ(id, threads[0]);
    EXPECT_NE(id, std::this_thread::get_id());
  }
}

// Shutdown in the middle of traffic: every session closes on both sides
// exactly once, no handler runs after Shutdown returns, and the transporter
// refuses new work.
TEST(LoopbackShutdown, ShutdownWithTrafficInFlightClosesEverySessionOnceAndStopsHandlers) {
  constexpr int kSessions = 8;
  EchoFixture fixture(Threads(4));
  std::atomic<int> serverCloses{0};
  std::atomic<int> clientCloses{0};
  std::atomic<long> calls{0};
  fixture.server->RegisterSessionCloseHandler([&](const SessionPtr&) {
    ++serverCloses;
    ++calls;
    return TransportError_kNone;
  });
  std::vector<SessionPtr> clients;
  for (int i = 0; i < kSessions; ++i) {
    SessionPtr client = fixture.transporter->Connect("echo");
    client->RegisterDataHandler([&](const SessionPtr& session, const BytesPtr& bytes) {
      ++calls;
      return session->Send(bytes->data(), bytes->size(), SendCompletion());  // ping-pong forever
    });
    client->RegisterCloseHandler([&](const SessionPtr&) {
      ++clientCloses;
      ++calls;
      return TransportError_kNone;
    });
    for (int n = 0; n < 4; ++n)
      SendText(client, "ping");
    clients.push_back(client);
  }
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    while (!stop)
      SendText(clients[0], "more");
  });
  ASSERT_TRUE(Eventually([&] { return calls > 1000; }));
  fixture.transporter->Shutdown();
  long after = calls;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(calls, after);
  stop = true;
  sender.join();
  EXPECT_EQ(serverCloses, kSessions);
  EXPECT_EQ(clientCloses, kSessions);
  for (const SessionPtr& client : clients) {
    EXPECT_TRUE(client->IsDisconnected());
    EXPECT_EQ(SendText(client, "x"), TransportError_kSendFailed);
  }
  EXPECT_THROW(fixture.transporter->Connect("echo"), TransportSetupError);
  EXPECT_THROW(fixture.transporter->Listen("other"), TransportSetupError);
  fixture.transporter->Shutdown();  // a second time is harmless
}

// The last owner of the transporter lets go on one of its own threads: no
// self-join, the sessions close, and the thread finishes its session's queue.
TEST(LoopbackShutdown, TheLastReferenceMayBeDroppedOnATransportThread) {
  for (bool fromTask : {true, false}) {
    SCOPED_TRACE(fromTask ? "from a task" : "from a data handler");
    std::atomic<bool> released{false};
    std::atomic<int> closes{0};
    auto holder = std::make_shared<boost::shared_ptr<LoopbackTransporter> >(
        LoopbackTransporter::Create(Threads(2)));
    ServerPtr server = (*holder)->Listen("self");
    server->RegisterRequestHandler([](const SessionPtr& session, const BytesPtr&) {
      return session->Send("x", 1, SendCompletion());
    });
    SessionPtr client = (*holder)->Connect("self");
    client->RegisterCloseHandler([&](const SessionPtr&) {
      ++closes;
      return TransportError_kNone;
    });
    std::function<void()> release = [holder, &released] {
      holder->reset();  // the only reference to the transporter
      released = true;
    };
    if (fromTask) {
      (*holder)->GetTaskQueue()->Post(release, 0);
    } else {
      client->RegisterDataHandler([release](const SessionPtr&, const BytesPtr&) {
        release();
        return TransportError_kNone;
      });
      SendText(client, "go");
    }
    ASSERT_TRUE(Eventually([&] { return released.load(); }));
    EXPECT_TRUE(Eventually([&] { return closes == 1; }));
    EXPECT_TRUE(client->IsDisconnected());
    EXPECT_EQ(client->GetTransporter().get(), nullptr);
  }
}

}  // namespace
