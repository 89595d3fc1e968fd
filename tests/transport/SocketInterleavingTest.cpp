// The socket transport under random interleavings: several threads send,
// disconnect and drop sessions, replace the server, make and destroy client
// transporters, and register and unregister handlers, over unix:, tcp: and
// tls:, with handlers that block and handlers that throw, for a bounded
// time. Checked at the end: every close handler ran at most once (exactly
// once where the session was closed with its handle held, and for every
// server-side session), no handler of a session ran after its close handler,
// the echoes of each session came in order without a gap and whole (large
// frames are handed over to the transport whole, Session::SendBuffer, on
// both sides), a session that stayed open got all of them, and no thread
// was left stuck.
//
// The seed is printed; ORV_INTERLEAVING_SEED repeats a run and
// ORV_INTERLEAVING_SECONDS makes it longer (out of ctest).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "orvtransport/SocketTransporter.h"
#include "support/SocketPlumbing.h"
#include "transport/SocketFamily.h"
#include "transport/TlsTestCertificates.h"

namespace {

using namespace orvtransport;
using namespace sockettest;

std::uint64_t SeedFromEnvironment() {
  const char* given = std::getenv("ORV_INTERLEAVING_SEED");
  if (given != nullptr && *given != '\0')
    return std::strtoull(given, nullptr, 10);
  return static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
}

double SecondsFromEnvironment() {
  const char* given = std::getenv("ORV_INTERLEAVING_SECONDS");
  return given != nullptr && *given != '\0' ? std::atof(given) : 1.5;
}

// What one side saw of one session. Counts are atomic; the order check
// runs in the session's own handlers, one at a time.
struct Seen {
  std::atomic<int> closeCalls{0};
  std::atomic<int> callsAfterClose{0};
  std::atomic<int> echoed{0};    // echoes received in order
  std::atomic<int> disorder{0};  // echoes out of order or with a gap
  std::atomic<int> corrupt{0};   // echoes whose bytes changed
  std::atomic<int> sent{0};      // frames Send took
  std::atomic<bool> closed{false};
};

// A frame's body: "<seq>:<action>", action 'e' echo, 'b' block a while
// first, 't' echo, then throw; 'l' a large frame, "<seq>:" then filler
// bytes then "l", echoed too.
std::string Body(int seq, char action, std::size_t filler = 0) {
  return std::to_string(seq) + ":" + std::string(filler, '.') + action;
}

// A large frame's filler is intact.
bool Whole(const std::string& text) {
  if (text.empty() || text.back() != 'l')
    return true;
  const std::size_t start = text.find(':') + 1;
  return text.find_first_not_of('.', start) == text.size() - 1;
}

// Large frames, and every third small one, are handed over whole.
TransportError SendAny(const SessionPtr& session, const std::string& text, int seq) {
  if (text.size() >= (64u << 10) || seq % 3 == 0)
    return session->SendBuffer(std::string(text));
  return SendText(session, text);
}

class SocketInterleaving : public ::testing::TestWithParam<Family> {
 protected:
  SocketSettings With(SocketSettings settings, bool server) const {
    if (GetParam() == Family::kTls)
      settings.tls = server ? mCertificates->Server() : mCertificates->Client();
    settings.flushTimeout = std::chrono::milliseconds(500);
    return settings;
  }
  std::string ListenSpec() {
    return ListenSpecOf(GetParam(), mDir.Path(), "i" + std::to_string(++mServers));
  }

  ScratchDir mDir;
  std::unique_ptr<TlsTestCertificates> mCertificates;
  int mServers = 0;
};

INSTANTIATE_TEST_SUITE_P(Families, SocketInterleaving,
                         ::testing::Values(Family::kUnix, Family::kTcp, Family::kTls), FamilyName);

TEST_P(SocketInterleaving, EveryCloseOnceNothingAfterItAndNoFrameLostOrReordered) {
  const std::uint64_t seed = SeedFromEnvironment();
  std::printf("seed %llu (ORV_INTERLEAVING_SEED=%llu repeats this run)\n",
              static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed));
  std::fflush(stdout);
  SCOPED_TRACE("seed " + std::to_string(seed));
  if (GetParam() == Family::kTls) {
    mCertificates.reset(new TlsTestCertificates);
    ASSERT_TRUE(mCertificates->Made());
  }
  StuckGuard guard("the interleaving run did not end");
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(static_cast<long>(SecondsFromEnvironment() * 1000));

  auto serverSide = SocketTransporter::Create(With(Settings(2), true));
  auto clientSide = SocketTransporter::Create(With(Settings(2), false));

  // The server side: what each of its sessions saw, by id.
  std::mutex serverMutex;
  std::map<std::uint64_t, std::shared_ptr<Seen> > serverSeen;  // under serverMutex
  const auto seenOf = [&](const SessionPtr& session) {
    std::lock_guard<std::mutex> lock(serverMutex);  // guards serverSeen
    std::shared_ptr<Seen>& seen = serverSeen[session->GetID()];
    if (!seen)
      seen = std::make_shared<Seen>();
    return seen;
  };
  std::atomic<int> thrown{0};
  // The current server and its spec; replaced now and then.
  std::mutex specMutex;
  ServerPtr server;   // under specMutex
  std::string spec;   // under specMutex
  RegistrationId extra = 0;  // under specMutex: a handler registered and unregistered
  const auto serve = [&] {
    ServerPtr made = serverSide->Listen(ListenSpec());
    made->RegisterSessionStartHandler([&](const SessionPtr& session) {
      seenOf(session);
      return TransportError_kNone;
    });
    made->RegisterRequestHandler([&](const SessionPtr& session, const BytesPtr& bytes) {
      const std::shared_ptr<Seen> seen = seenOf(session);
      if (seen->closed)
        ++seen->callsAfterClose;
      const std::string text = Text(bytes);
      const char action = text.empty() ? 'e' : text.back();
      if (action == 'b')
        std::this_thread::sleep_for(std::chrono::milliseconds(12));  // longer than a tick
      SendAny(session, text, std::atoi(text.c_str()));
      if (action == 't') {
        ++thrown;
        throw std::runtime_error("a handler that throws");
      }
      return TransportError_kNone;
    });
    made->RegisterSessionCloseHandler([&](const SessionPtr& session) {
      const std::shared_ptr<Seen> seen = seenOf(session);
      seen->closed = true;
      ++seen->closeCalls;
      return TransportError_kNone;
    });
    std::lock_guard<std::mutex> lock(specMutex);  // guards server, spec
    ServerPtr old = server;
    server = made;
    spec = made->GetSpec();
    return old;  // dropped by the caller, after the lock
  };
  serve();

  // Client sessions, each with what it saw. A session may be disconnected
  // or dropped by any thread; only its owner sends on it.
  struct Client {
    SessionPtr session;
    std::shared_ptr<Seen> seen;
    bool disconnected = false;  // by us, with the handle held
    bool dropped = false;       // its handle let go (its close handlers may not run)
  };
  std::mutex clientMutex;
  std::vector<std::shared_ptr<Client> > clients;  // under clientMutex: all ever made
  std::atomic<int> connectFailures{0};

  const auto connect = [&](const boost::shared_ptr<SocketTransporter>& through,
                           const SessionPtr& holdThis) -> std::shared_ptr<Client> {
    std::string target;
    {
      std::lock_guard<std::mutex> lock(specMutex);  // guards spec
      target = spec;
    }
    auto client = std::make_shared<Client>();
    client->seen = std::make_shared<Seen>();
    try {
      client->session = through->Connect(target);
    } catch (const TransportSetupError&) {
      ++connectFailures;  // the server was being replaced
      return nullptr;
    }
    const std::shared_ptr<Seen> seen = client->seen;
    client->session->RegisterDataHandler([seen](const SessionPtr&, const BytesPtr& bytes) {
      if (seen->closed)
        ++seen->callsAfterClose;
      const std::string text = Text(bytes);
      if (!Whole(text))
        ++seen->corrupt;
      const int seq = std::atoi(text.c_str());
      if (seq == seen->echoed)
        ++seen->echoed;
      else
        ++seen->disorder;
      return TransportError_kNone;
    });
    // A close handler that holds another session: its destruction closes that one.
    client->session->RegisterCloseHandler([seen, holdThis](const SessionPtr&) {
      seen->closed = true;
      ++seen->closeCalls;
      return TransportError_kNone;
    });
    std::lock_guard<std::mutex> lock(clientMutex);  // guards clients
    clients.push_back(client);
    return client;
  };

  const int kWorkers = 4;
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      std::mt19937_64 random(seed + static_cast<std::uint64_t>(w) * 7919);
      std::vector<std::shared_ptr<Client> > own;
      std::vector<int> next;  // per own session: the next seq to send
      while (std::chrono::steady_clock::now() < deadline) {
        const unsigned roll = static_cast<unsigned>(random() % 100);
        if (own.size() < 3 || roll < 10) {
          SessionPtr hold;
          if (!own.empty() && random() % 4 == 0)
            hold = own[random() % own.size()]->session;
          if (std::shared_ptr<Client> client = connect(clientSide, hold)) {
            own.push_back(client);
            next.push_back(0);
          }
        } else if (own.empty()) {
          continue;
        } else if (roll < 80) {
          const std::size_t i = static_cast<std::size_t>(random() % own.size());
          const int burst = 1 + static_cast<int>(random() % 8);
          for (int n = 0; n < burst; ++n) {
            const unsigned kind = static_cast<unsigned>(random() % 100);
            const char action = kind < 3 ? 'b' : kind < 10 ? 't' : kind < 15 ? 'l' : 'e';
            const std::size_t filler = action == 'l' ? (64u << 10) + random() % (256u << 10) : 0;
            if (SendAny(own[i]->session, Body(next[i], action, filler), next[i]) ==
                TransportError_kNone) {
              ++next[i];
              ++own[i]->seen->sent;
            }
          }
        } else if (roll < 88) {
          // Disconnect a session of any worker.
          std::shared_ptr<Client> victim;
          {
            std::lock_guard<std::mutex> lock(clientMutex);  // guards clients
            if (!clients.empty())
              victim = clients[static_cast<std::size_t>(random() % clients.size())];
          }
          if (victim) {
            std::lock_guard<std::mutex> lock(clientMutex);  // guards the victim's flags
            if (victim->session && !victim->dropped) {
              victim->disconnected = true;
              victim->session->Disconnect();
            }
          }
        } else if (roll < 94) {
          // Drop one of our own sessions: its handle goes.
          const std::size_t i = static_cast<std::size_t>(random() % own.size());
          SessionPtr last;
          {
            std::lock_guard<std::mutex> lock(clientMutex);  // guards the flags
            own[i]->dropped = true;
            last.swap(own[i]->session);
          }
          last.reset();  // outside the lock: may close the session here
          own.erase(own.begin() + static_cast<std::ptrdiff_t>(i));
          next.erase(next.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
          std::this_thread::yield();
        }
      }
    });
  }

  // The chaos thread: replaces the server, makes and destroys a client
  // transporter with live sessions, registers and unregisters a handler.
  std::thread chaos([&] {
    std::mt19937_64 random(seed ^ 0x9e3779b97f4a7c15ull);
    while (std::chrono::steady_clock::now() < deadline) {
      const unsigned roll = static_cast<unsigned>(random() % 100);
      if (roll < 15) {
        ServerPtr old = serve();
        old.reset();  // stops it: its sessions close
      } else if (roll < 30) {
        auto shortLived = SocketTransporter::Create(With(Settings(1), false));
        std::vector<std::shared_ptr<Client> > made;
        for (int i = 0; i < 3; ++i) {
          if (std::shared_ptr<Client> client = connect(shortLived, SessionPtr())) {
            SendText(client->session, Body(0, 'e'));
            ++client->seen->sent;
            made.push_back(client);
          }
        }
        {
          std::lock_guard<std::mutex> lock(clientMutex);  // guards the flags
          for (const auto& client : made)
            client->disconnected = true;  // the transporter's end closes them
        }
        shortLived.reset();  // the last reference: closes its sessions, joins its threads
      } else {
        std::lock_guard<std::mutex> lock(specMutex);  // guards server, extra
        if (extra != 0) {
          server->UnregisterHandler(&extra);
          extra = 0;
        } else {
          extra = server->RegisterRequestHandler(
              [](const SessionPtr&, const BytesPtr&) { return TransportError_kNone; });
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 20));
    }
  });
  for (std::thread& worker : workers)
    worker.join();
  chaos.join();

  // Sessions still open got every echo (the throwing handler sent before it
  // threw); give them the time to arrive.
  std::vector<std::shared_ptr<Client> > all;
  {
    std::lock_guard<std::mutex> lock(clientMutex);  // guards clients
    all = clients;
  }
  for (const auto& client : all) {
    if (client->session && !client->disconnected && !client->seen->closed) {
      EXPECT_TRUE(WaitUntil([&] {
        return client->seen->closed || client->seen->echoed >= client->seen->sent;
      })) << "an open session lost echoes: " << client->seen->echoed << " of "
          << client->seen->sent;
    }
  }
  clientSide->Shutdown();
  {
    std::lock_guard<std::mutex> lock(specMutex);  // guards server
    server.reset();
  }
  serverSide->Shutdown();
  guard.Disarm();

  int closedWithHandle = 0;
  for (const auto& client : all) {
    const Seen& seen = *client->seen;
    EXPECT_LE(seen.closeCalls, 1);
    EXPECT_EQ(0, seen.callsAfterClose);
    EXPECT_EQ(0, seen.disorder);
    EXPECT_EQ(0, seen.corrupt);
    EXPECT_LE(seen.echoed, seen.sent);
    if (!client->dropped) {
      // Closed by Disconnect, by its server, or by the Shutdown above.
      EXPECT_EQ(1, seen.closeCalls);
      ++closedWithHandle;
    }
  }
  std::lock_guard<std::mutex> lock(serverMutex);  // guards serverSeen
  for (const auto& entry : serverSeen) {
    EXPECT_EQ(1, entry.second->closeCalls) << "server session " << entry.first;
    EXPECT_EQ(0, entry.second->callsAfterClose) << "server session " << entry.first;
  }
  std::printf("%zu client sessions (%d kept their handle), %zu server sessions, %d throws, "
              "%d connects refused by a server being replaced\n",
              all.size(), closedWithHandle, serverSeen.size(), thrown.load(),
              connectFailures.load());
}

// Send buffers pass between sessions and threads: a queue that was written
// lets its buffer go to the thread that emptied it, and the next queue that
// thread fills takes it. Frames of sizes on both sides of every step (a
// direct write, a partial one, a queue grown past the buffer taken) from
// several host threads on shared sessions, echoed from the server's
// reactors, while sessions are closed and replaced: every echo must come
// back byte for byte, so no buffer is ever taken while a write still points
// into it or shared by two queues.
TEST_P(SocketInterleaving, SendBuffersHandedBetweenSessionsAndThreadsNeverMixFrames) {
  const std::uint64_t seed = SeedFromEnvironment();
  SCOPED_TRACE("seed " + std::to_string(seed));
  if (GetParam() == Family::kTls) {
    mCertificates.reset(new TlsTestCertificates);
    ASSERT_TRUE(mCertificates->Made());
  }
  StuckGuard sending("the send buffer run's senders did not end");
  auto serverSide = SocketTransporter::Create(With(Settings(2), true));
  auto clientSide = SocketTransporter::Create(With(Settings(2), false));
  ServerPtr server = serverSide->Listen(ListenSpec());
  // Each frame is echoed twice: the second send finds the first still
  // queued whenever its peer reads slower than it answers.
  server->RegisterRequestHandler([](const SessionPtr& session, const BytesPtr& bytes) {
    session->Send(bytes->data(), bytes->size(), SendCompletion());
    return session->Send(bytes->data(), bytes->size(), SendCompletion());
  });
  // A frame's bytes: its 8-byte tag, then the tag's low byte over and over.
  const auto makeFrame = [](std::uint64_t tag, std::size_t size) {
    std::string frame(size, static_cast<char>(tag & 0xff));
    for (int i = 0; i < 8; ++i)
      frame[static_cast<std::size_t>(i)] = static_cast<char>((tag >> (8 * i)) & 0xff);
    return frame;
  };
  static const std::uint64_t kLastTag = 6;  // even: no random tag is
  struct Counts {
    std::atomic<int> echoed{0};
    std::atomic<int> mixed{0};  // an echo whose bytes are not its tag's
    std::atomic<int> last{0};   // echoes of the last frame each open session is sent
  };
  const auto counts = std::make_shared<Counts>();  // shared with the handlers
  const auto connect = [&] {
    SessionPtr session = clientSide->Connect(server->GetSpec());
    session->RegisterDataHandler([counts](const SessionPtr&, const BytesPtr& bytes) {
      bool intact = bytes->size() >= 8;
      std::uint64_t tag = 0;
      for (int i = 0; intact && i < 8; ++i)
        tag |= static_cast<std::uint64_t>((*bytes)[static_cast<std::size_t>(i)]) << (8 * i);
      const unsigned char fill = static_cast<unsigned char>(tag & 0xff);
      for (std::size_t i = 8; intact && i < bytes->size(); ++i)
        intact = (*bytes)[i] == fill;
      ++counts->echoed;
      if (!intact)
        ++counts->mixed;
      else if (tag == kLastTag)
        ++counts->last;
      return TransportError_kNone;
    });
    return session;
  };
  const std::size_t kSizes[] = {100, 20u << 10, 300u << 10, 900u << 10, 1300u << 10};
  const int kSessions = 3;
  std::mutex mutex;
  std::vector<SessionPtr> sessions;  // under mutex; replaced now and then
  for (int i = 0; i < kSessions; ++i)
    sessions.push_back(connect());
  const int kThreads = 5;
  const int kRounds = GetParam() == Family::kTls ? 12 : 24;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 random(seed + static_cast<std::uint64_t>(t));
      for (int r = 0; r < kRounds; ++r) {
        const std::size_t pick = static_cast<std::size_t>(random() % kSessions);
        SessionPtr session;
        {
          std::lock_guard<std::mutex> lock(mutex);  // guards sessions
          if (t == 0 && r % 4 == 3) {
            // Closed and replaced while the others send on it.
            sessions[pick]->Disconnect();
            sessions[pick] = connect();
            continue;
          }
          session = sessions[pick];
        }
        const std::uint64_t tag = random() | 1;
        const std::string frame = makeFrame(tag, kSizes[random() % 5]);
        SendText(session, frame);  // refused once its session is closed
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  sending.Disarm();
  {
    // The sessions still open get every echo; those closed may lose theirs.
    std::lock_guard<std::mutex> lock(mutex);  // guards sessions
    for (const SessionPtr& session : sessions)
      EXPECT_EQ(TransportError_kNone, SendText(session, makeFrame(kLastTag, 64)));
  }
  // The last frames come back behind all that the sessions queued (up to a
  // few hundred megabytes of echoes): the wait ends when echoes stop coming,
  // not after a fixed time (a loaded ThreadSanitizer build took longer).
  EXPECT_TRUE(WaitWhileMoving([&] { return counts->last.load() == 2 * kSessions; },
                              [&] { return static_cast<long long>(counts->echoed.load()); }))
      << counts->last.load() << " of " << 2 * kSessions << " last echoes";
  EXPECT_GT(counts->echoed.load(), kSessions);  // some frames beside the last ones came back
  EXPECT_EQ(0, counts->mixed.load()) << "echoes whose bytes were another frame's";
  StuckGuard closing("the send buffer run's transporters did not shut down");
  clientSide->Shutdown();
  serverSide->Shutdown();
  closing.Disarm();
}

}  // namespace
