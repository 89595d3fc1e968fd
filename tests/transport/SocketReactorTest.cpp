// What the socket transport's reactors must keep true beyond the transport
// promises: a blocking handler does not stall the other sessions of its
// reactor, frames are found whatever the reads cut, a large frame allocates
// only what arrived, the receive budget holds back reading instead of
// memory, a flush close gives up after its time limit, every descriptor is
// close-on-exec, and a listening socket can be handed over (fd:N).
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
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

std::string UnixSpec(const ScratchDir& dir) {
  return "unix:" + dir.Path() + "/r.sock";
}

// Reads what arrives until the peer closes; returns the byte count, or -1
// when the close does not come within kPatience.
long DrainUntilClosed(int fd) {
  long total = 0;
  std::vector<char> buffer(1u << 16);
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(kPatience.count() * 1000)) != 1)
      return -1;
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0)
      return total;
    total += n;
  }
}

// A server of two reactors that notes the text of every frame it receives.
struct NotingServer {
  NotingServer() { listening->RegisterRequestHandler(NotingText(&received)); }
  ~NotingServer() { transporter->Shutdown(); }

  ScratchDir dir;
  boost::shared_ptr<SocketTransporter> transporter = SocketTransporter::Create(Settings(2));
  ServerPtr listening = transporter->Listen(UnixSpec(dir));
  Journal received;
};

TEST(SocketReactor, ABlockingHandlerLetsTheOtherSessionsOfItsReactorGoOn) {
  // One reactor: every session shares its thread until a handler blocks.
  ScratchDir dir;
  auto server = SocketTransporter::Create(Settings(1));
  auto client = SocketTransporter::Create(Settings(1));
  ServerPtr listening = server->Listen(UnixSpec(dir));
  std::mutex mutex;
  std::condition_variable changed;
  int echoed = 0;  // under mutex
  std::atomic<bool> blockedWaitedForOthers{false};
  listening->RegisterRequestHandler([&](const SessionPtr& session, const BytesPtr& bytes) {
    if (Text(bytes) == "block") {
      std::unique_lock<std::mutex> lock(mutex);  // guards echoed
      blockedWaitedForOthers = changed.wait_for(lock, kPatience, [&] { return echoed >= 50; });
      return TransportError_kNone;
    }
    session->Send(bytes->data(), bytes->size(), SendCompletion());
    std::lock_guard<std::mutex> lock(mutex);  // guards echoed
    ++echoed;
    changed.notify_all();
    return TransportError_kNone;
  });
  SessionPtr blocking = client->Connect(listening->GetSpec());
  ASSERT_EQ(TransportError_kNone, SendText(blocking, "block"));
  // Another session makes round trips one at a time while the handler blocks.
  SessionPtr other = client->Connect(listening->GetSpec());
  Journal answers;
  other->RegisterDataHandler(NotingText(&answers));
  for (std::size_t n = 1; n <= 50; ++n) {
    ASSERT_EQ(TransportError_kNone, SendText(other, "ping " + std::to_string(n)));
    ASSERT_TRUE(answers.WaitFor(n)) << n;
  }
  EXPECT_TRUE(WaitUntil([&] { return blockedWaitedForOthers.load(); }));
  client->Shutdown();
  server->Shutdown();
}

// The threads of this process, from /proc (0 when it cannot tell).
int ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string word;
  while (status >> word) {
    if (word == "Threads:") {
      int count = 0;
      status >> count;
      return count;
    }
  }
  return 0;
}

// In a process of its own (as a user of its own, whose thread limit it is
// at): a handler blocks, the watchdog cannot start a new leader, and the
// reactor must go on with its old one once the handler returns. Exit codes:
// 0 the other session was served, 2 no such user, 3 the setup failed, 4 the
// other session was never served.
int ServeWithoutANewThread() {
  if (::setgid(61717) != 0 || ::setuid(61717) != 0)
    return 2;
  ScratchDir dir;
  auto server = SocketTransporter::Create(Settings(1));
  ServerPtr listening = server->Listen(UnixSpec(dir));
  std::mutex mutex;
  std::condition_variable changed;
  bool pinged = false;  // under mutex
  listening->RegisterRequestHandler([&](const SessionPtr& session, const BytesPtr& bytes) {
    std::unique_lock<std::mutex> lock(mutex);  // guards pinged
    if (Text(bytes) == "block") {
      // Long enough for the watchdog to try to hand the reactor over.
      changed.wait_for(lock, std::chrono::seconds(1), [&] { return pinged; });
      return TransportError_kNone;
    }
    pinged = true;
    changed.notify_all();
    return session->Send(bytes->data(), bytes->size(), SendCompletion());
  });
  RawPeer blocking(listening->GetSpec());
  RawPeer other(listening->GetSpec());
  const int threads = ThreadCount();
  const rlimit limit{static_cast<rlim_t>(threads), static_cast<rlim_t>(threads)};
  if (!blocking.Connected() || !other.Connected() || threads == 0 ||
      ::setrlimit(RLIMIT_NPROC, &limit) != 0)
    return 3;
  if (!blocking.Write(Frame("block")))
    return 3;
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the watchdog's turn
  std::string body;
  const bool served = other.Write(Frame("ping")) && other.ReadFrame(&body) && body == "ping";
  server->Shutdown();
  return served ? 0 : 4;
}

TEST(SocketReactor, AReactorWhoseNewLeaderCannotStartGoesOnWithTheOldOne) {
  if (::geteuid() != 0)
    GTEST_SKIP() << "needs root to become a user of its own";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(ServeWithoutANewThread()), ::testing::ExitedWithCode(0), "");
}

TEST(SocketReactor, FramesAreFoundWhereverTheReadsCutTheStream) {
  NotingServer server;

  std::mt19937 random(7);
  std::vector<std::string> bodies;
  std::string stream;
  for (int n = 0; n < 600; ++n) {
    // Empty, small, and now and then larger than a read.
    const std::size_t size = n % 97 == 0 ? (100u << 10) + static_cast<std::size_t>(n)
                                         : random() % 300;
    bodies.push_back(std::string(size, static_cast<char>('a' + n % 26)) + std::to_string(n));
    stream += Frame(bodies.back());
  }
  // The whole stream coalesced in one write, and again cut at random places
  // into pieces of 1 byte to 5 KiB.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "coalesced" : "split");
    RawPeer peer(server.listening->GetSpec());
    ASSERT_TRUE(peer.Connected());
    if (pass == 0) {
      ASSERT_TRUE(peer.Write(stream));
    } else {
      for (std::size_t at = 0; at < stream.size();) {
        const std::size_t piece = std::min<std::size_t>(1 + random() % 5120, stream.size() - at);
        ASSERT_TRUE(peer.Write(stream.substr(at, piece)));
        at += piece;
      }
    }
    ASSERT_TRUE(server.received.WaitFor(bodies.size() * static_cast<std::size_t>(pass + 1)));
  }
  server.transporter->Shutdown();
  std::vector<std::string> expected = bodies;
  expected.insert(expected.end(), bodies.begin(), bodies.end());
  EXPECT_TRUE(expected == server.received.Entries());
}

// A large frame cut in two around its header, the edges of a read of the
// thread's buffer (64 KiB), its end and the next frame's header, each piece
// read on its own.
TEST(SocketReactor, ALargeFrameCutInTwoAnywhereArrivesWhole) {
  NotingServer server;

  std::string large(300u << 10, '\0');
  for (std::size_t i = 0; i < large.size(); ++i)
    large[i] = static_cast<char>('a' + (i * 7) % 26);
  const std::string stream = Frame(large) + Frame("after");
  const std::size_t body = 4, end = 4 + large.size();
  const std::size_t cuts[] = {1,           3,           body,          body + 1,
                              body + 4095, body + 65535, body + 65536, body + 65537,
                              body + 262144, end - 65537, end - 65536, end - 1,
                              end,         end + 1,     end + 4,       stream.size() - 1};
  std::size_t expected = 0;
  for (const std::size_t cut : cuts) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    RawPeer peer(server.listening->GetSpec());
    ASSERT_TRUE(peer.Connected());
    ASSERT_TRUE(peer.Write(stream.substr(0, cut)));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // read on its own
    ASSERT_TRUE(peer.Write(stream.substr(cut)));
    expected += 2;
    ASSERT_TRUE(server.received.WaitFor(expected));
    const std::vector<std::string> entries = server.received.Entries();
    EXPECT_TRUE(entries[expected - 2] == large);
    EXPECT_EQ("after", entries[expected - 1]);
  }
}

// A large answer to a peer that reads a little at a time goes out in many
// partial writes; its send buffer then serves the next large answers (kept
// by the reactor's thread), which must carry nothing of the earlier one.
TEST(SocketReactor, LargeAnswersToAPeerThatReadsSlowlyArriveWholeOneAfterAnother) {
  ScratchDir dir;
  auto server = SocketTransporter::Create(Settings(1));
  ServerPtr listening = server->Listen(UnixSpec(dir));
  listening->RegisterRequestHandler([](const SessionPtr& session, const BytesPtr& bytes) {
    return session->Send(bytes->data(), bytes->size(), SendCompletion());
  });
  RawPeer peer(listening->GetSpec());
  ASSERT_TRUE(peer.Connected());
  const std::size_t sizes[] = {1u << 20, 700u << 10, (1u << 20) + 100, 20};
  for (std::size_t n = 0; n < sizeof sizes / sizeof sizes[0]; ++n) {
    SCOPED_TRACE("answer " + std::to_string(n));
    std::string body(sizes[n], '\0');
    for (std::size_t i = 0; i < body.size(); ++i)
      body[i] = static_cast<char>('A' + (i * (n + 3)) % 26);
    ASSERT_TRUE(peer.Write(Frame(body)));
    std::string answer, piece;
    while (answer.size() < 4 + body.size()) {
      ASSERT_TRUE(peer.Read(std::min<std::size_t>(16u << 10, 4 + body.size() - answer.size()),
                            &piece));
      answer += piece;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    EXPECT_TRUE(answer == Frame(body));
  }
  server->Shutdown();
}

TEST(SocketReactor, AHeaderClaimingALargeBodyAllocatesOnlyWhatArrived) {
  ScratchDir dir;
  auto server = SocketTransporter::Create(Settings(2));
  ServerPtr listening = server->Listen(UnixSpec(dir));
  Journal received;
  listening->RegisterRequestHandler(NotingText(&received));
  Journal started;
  listening->RegisterSessionStartHandler(Noting(&started, "started"));

  // Blocks in the arenas and blocks mapped on their own (a large one is).
  const auto held = [] { return mallinfo2().uordblks + mallinfo2().hblkhd; };
  const std::size_t before = held();
  std::vector<std::unique_ptr<RawPeer> > peers;
  for (int n = 0; n < 8; ++n) {
    peers.emplace_back(new RawPeer(listening->GetSpec()));
    std::string header = Frame(std::string());
    const std::uint32_t claimed = 60u << 20;  // under the 64 MiB limit
    for (int i = 0; i < 4; ++i)
      header[static_cast<std::size_t>(i)] = static_cast<char>((claimed >> (8 * i)) & 0xff);
    ASSERT_TRUE(peers.back()->Write(header + "only these bytes"));
  }
  ASSERT_TRUE(started.WaitFor(peers.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the bytes are read
  // Then a second piece each, which the bodies grow by.
  for (auto& peer : peers)
    ASSERT_TRUE(peer->Write(std::string(32u << 10, 'p')));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::size_t after = held();
  // Eight peers claiming 60 MiB each hold what they sent, not 480 MiB.
  EXPECT_LT(after, before + (8u << 20));
  EXPECT_EQ(0u, received.Size());
  server->Shutdown();
}

TEST(SocketReactor, TheReceiveBudgetHoldsBackReadingUntilHandlersReturn) {
  ScratchDir dir;
  SocketSettings settings = Settings(2, 64u << 10);
  settings.receiveMemoryLimit = 64u << 10;  // one frame of the largest size at a time
  auto server = SocketTransporter::Create(settings);
  ServerPtr listening = server->Listen(UnixSpec(dir));
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;  // under mutex
  Journal received;
  listening->RegisterRequestHandler([&](const SessionPtr&, const BytesPtr& bytes) {
    received.Add(Text(bytes).substr(0, 5));
    if (Text(bytes).rfind("first", 0) == 0) {
      std::unique_lock<std::mutex> lock(mutex);  // guards release
      changed.wait_for(lock, kPatience, [&] { return release; });
    }
    return TransportError_kNone;
  });
  RawPeer first(listening->GetSpec());
  ASSERT_TRUE(first.Write(Frame("first" + std::string(50u << 10, 'f'))));
  ASSERT_TRUE(received.WaitFor(1));
  // The first frame's bytes are held while its handler runs: the second
  // frame, which does not fit beside it, waits on the socket.
  RawPeer second(listening->GetSpec());
  ASSERT_TRUE(second.Write(Frame("secnd" + std::string(50u << 10, 's'))));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(1u, received.Size());
  {
    std::lock_guard<std::mutex> lock(mutex);  // guards release
    release = true;
  }
  changed.notify_all();
  ASSERT_TRUE(received.WaitFor(2));
  EXPECT_EQ((std::vector<std::string>{"first", "secnd"}), received.Entries());
  server->Shutdown();
}

TEST(SocketReactor, AFlushCloseGivesUpOnAPeerThatNeverReads) {
  ScratchDir dir;
  SocketSettings settings = Settings(2);
  settings.flushTimeout = std::chrono::milliseconds(100);
  auto server = SocketTransporter::Create(settings);
  ServerPtr listening = server->Listen(UnixSpec(dir));
  SessionPtr serverSide;
  std::mutex mutex;  // guards serverSide
  Journal started;
  Journal closed;
  listening->RegisterSessionStartHandler([&](const SessionPtr& session) {
    {
      std::lock_guard<std::mutex> lock(mutex);  // guards serverSide
      serverSide = session;
    }
    started.Add("started");
    return TransportError_kNone;
  });
  listening->RegisterSessionCloseHandler(Noting(&closed, "closed"));
  RawPeer peer(listening->GetSpec());  // reads nothing yet
  ASSERT_TRUE(started.WaitFor(1));
  SessionPtr session;
  {
    std::lock_guard<std::mutex> lock(mutex);  // guards serverSide
    session.swap(serverSide);
  }
  // More than the kernel's buffers hold, so some of it waits in the queue.
  const std::string chunk(64u << 10, 'q');
  long accepted = 0;
  for (int n = 0; n < 64; ++n) {
    if (SendText(session, chunk) == TransportError_kNone)
      accepted += static_cast<long>(chunk.size() + 4);
  }
  session->Disconnect();
  ASSERT_TRUE(closed.WaitFor(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // past the time limit
  // The peer reads only now: the socket was closed with the rest unwritten.
  const long got = DrainUntilClosed(peer.Fd());
  ASSERT_GE(got, 0) << "the session was never closed";
  EXPECT_LT(got, accepted);
  server->Shutdown();
}

TEST(SocketReactor, EveryDescriptorOfTheTransportIsCloseOnExec) {
  ScratchDir dir;
  auto server = SocketTransporter::Create(Settings(2));
  auto client = SocketTransporter::Create(Settings(2));
  ServerPtr unixServer = server->Listen(UnixSpec(dir));
  ServerPtr tcpServer = server->Listen("tcp:127.0.0.1:0");
  Journal started;
  unixServer->RegisterSessionStartHandler(Noting(&started, "unix"));
  tcpServer->RegisterSessionStartHandler(Noting(&started, "tcp"));
  SessionPtr a = client->Connect(unixServer->GetSpec());
  SessionPtr b = client->Connect(tcpServer->GetSpec());
  ASSERT_TRUE(started.WaitFor(2));
  // Sockets, epoll sets and eventfds alike: a child started now inherits none.
  int checked = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    std::error_code ec;
    const std::string target = fs::read_symlink(entry.path(), ec).string();
    if (ec || (target.rfind("socket:", 0) != 0 && target.rfind("anon_inode:", 0) != 0))
      continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0)
      continue;  // the directory listing's own descriptor, closed meanwhile
    EXPECT_NE(0, flags & FD_CLOEXEC) << target;
    ++checked;
  }
  EXPECT_GE(checked, 6);  // two listeners, two sessions each side, epoll sets
  client->Shutdown();
  server->Shutdown();
}

TEST(SocketReactor, ListensOnADescriptorItWasHandedAndRefusesOneThatIsNot) {
  ScratchDir dir;
  const std::string path = dir.Path() + "/handed.sock";
  const int fd = ListenUnixSocket(path);
  ASSERT_GE(fd, 0);

  auto server = SocketTransporter::Create(Settings(2));
  auto client = SocketTransporter::Create(Settings(2));
  ServerPtr listening = server->Listen("fd:" + std::to_string(fd));
  listening->RegisterRequestHandler([](const SessionPtr& session, const BytesPtr& bytes) {
    return session->Send(bytes->data(), bytes->size(), SendCompletion());
  });
  SessionPtr session = client->Connect("unix:" + path);
  Journal answers;
  session->RegisterDataHandler(NotingText(&answers));
  ASSERT_EQ(TransportError_kNone, SendText(session, "through a handed socket"));
  ASSERT_TRUE(answers.WaitFor(1));
  EXPECT_EQ(std::vector<std::string>{"through a handed socket"}, answers.Entries());

  // A descriptor that is not a listening socket, and one that is not open.
  int pipeFds[2];
  ASSERT_EQ(0, ::pipe(pipeFds));
  for (const std::string& spec : {"fd:" + std::to_string(pipeFds[0]), std::string("fd:999"),
                                 std::string("fd:x")}) {
    SCOPED_TRACE(spec);
    EXPECT_THROW(server->Listen(spec), TransportSetupError);
  }
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
  client->Shutdown();
  server->Shutdown();
}

}  // namespace
