// What the socket transport keeps between messages: an idle session keeps
// nothing of the messages it sent, nor does a host's thread that sent them.
#include <malloc.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "orvtransport/MessageBuffers.h"
#include "orvtransport/SocketTransporter.h"
#include "socket/SocketFraming.h"
#include "support/SocketPlumbing.h"
#include "transport/TlsTestCertificates.h"

namespace {

using namespace orvtransport;
using namespace sockettest;

// An idle session costs about a kilobyte whatever it sent before: a send
// queue that had to hold an answer (its peer read slowly) gives its buffer
// back once written, so peers that each fetch a large answer and then stay
// idle cannot make the server keep those answers' room.
TEST(SocketMemory, AnIdleSessionKeepsNoRoomOfWhatItsQueueOnceHeld) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' heap is not the one measured";
#endif
  ScratchDir dir;
  auto transporter = SocketTransporter::Create(Settings(2));
  ServerPtr server = transporter->Listen("unix:" + dir.Path() + "/echo.sock");
  server->RegisterRequestHandler([](const SessionPtr& session, const BytesPtr& bytes) {
    return session->Send(bytes->data(), bytes->size(), SendCompletion());
  });
  const auto inUse = [] { return mallinfo2().uordblks + mallinfo2().hblkhd; };
  // Each answer is larger than the socket takes at once: the rest waits in
  // the session's queue until its peer reads.
  const std::string message(900u << 10, 'm');
  const auto fetch = [&](RawPeer& peer) {
    std::string echo;
    return peer.Write(Frame(message)) && peer.ReadFrame(&echo) && echo == message;
  };
  // What the process keeps for reuse is not what a session holds: the store
  // of message buffers and the kept bodies (bounded for the whole process,
  // given back once large frames stop) hold one or two buffers more or less
  // depending on which reactor thread each frame met, so they are emptied
  // before each measurement.
  const auto inUseBySessions = [&] {
    MessageBuffers::Release();
    sockets::ReleaseKeptBodies();
    return inUse();
  };
  for (int i = 0; i < 4; ++i) {
    // What the first sessions bring for good (each reactor thread's first use).
    RawPeer warm(server->GetSpec());
    ASSERT_TRUE(fetch(warm));
  }
  const std::size_t before = inUseBySessions();
  const std::size_t kPeers = 16;
  std::vector<std::unique_ptr<RawPeer> > idle;
  for (std::size_t i = 0; i < kPeers; ++i) {
    idle.emplace_back(new RawPeer(server->GetSpec()));
    ASSERT_TRUE(fetch(*idle.back()));
  }
  // Sixteen sessions of a few kilobytes each, not sixteen answers' room. A
  // peer may read its answer before the server's thread has let go of the
  // request it answered (the frame goes back after the batch's writes), so
  // the figure is looked at until that has happened.
  std::size_t after = 0;
  EXPECT_TRUE(WaitUntil([&] {
    after = inUseBySessions();
    return after < before + kPeers * (64u << 10);
  })) << "grew by " << (after - before) / 1024 << " KiB for " << kPeers << " idle sessions";
  transporter->Shutdown();
}

// A host's own threads keep nothing of what they sent: a tls: send goes
// through the session's queue and is often written whole on the sending
// thread, and that thread (which the transport neither bounds in number nor
// ends) must not keep the queue's buffer for later sends. What the senders
// keep is what their ends give back (a thread's own storage goes with it).
TEST(SocketMemory, HostThreadsThatSentLargeMessagesKeepNoBuffers) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' heap is not the one measured";
#endif
  TlsTestCertificates certificates;
  ASSERT_TRUE(certificates.Made());
  SocketSettings serverSettings = Settings(2);
  serverSettings.tls = certificates.Server();
  SocketSettings clientSettings = Settings(2);
  clientSettings.tls = certificates.Client();
  auto serverSide = SocketTransporter::Create(serverSettings);
  auto clientSide = SocketTransporter::Create(clientSettings);
  ServerPtr server = serverSide->Listen("tls:127.0.0.1:0");
  const auto received = std::make_shared<std::atomic<int> >(0);
  server->RegisterRequestHandler([received](const SessionPtr&, const BytesPtr&) {
    ++*received;
    return TransportError_kNone;
  });
  const auto inUse = [] { return mallinfo2().uordblks + mallinfo2().hblkhd; };
  const std::string message(3u << 19, 's');  // 1.5 MiB
  const int kThreads = 8;
  const int kSends = 10;
  std::vector<SessionPtr> sessions;
  for (int t = 0; t < kThreads; ++t)
    sessions.push_back(clientSide->Connect(server->GetSpec()));
  std::mutex mutex;
  std::condition_variable changed;
  int done = 0;           // under mutex: senders that have sent all
  bool measured = false;  // under mutex
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kSends; ++i) {
        const int expected = received->load() + 1;
        if (SendText(sessions[t], message) != TransportError_kNone)
          break;
        WaitUntil([&] { return received->load() >= expected; });
      }
      std::unique_lock<std::mutex> lock(mutex);  // guards done, measured
      ++done;
      changed.notify_all();
      changed.wait_for(lock, kPatience, [&] { return measured; });
    });
  }
  {
    std::unique_lock<std::mutex> lock(mutex);  // guards done
    ASSERT_TRUE(changed.wait_for(lock, 2 * kPatience, [&] { return done == kThreads; }));
  }
  ASSERT_TRUE(WaitUntil([&] { return received->load() == kThreads * kSends; }));
  const std::size_t whileAlive = inUse();
  {
    std::lock_guard<std::mutex> lock(mutex);  // guards measured
    measured = true;
  }
  changed.notify_all();
  for (std::thread& sender : senders)
    sender.join();
  const std::size_t afterTheirEnds = inUse();
  // A buffer kept by a sender would be 1.5 MiB or more apiece.
  EXPECT_LT(whileAlive, afterTheirEnds + (1u << 20))
      << kThreads << " idle senders held " << (whileAlive - afterTheirEnds) / 1024 << " KiB";
  clientSide->Shutdown();
  serverSide->Shutdown();
}

}  // namespace
