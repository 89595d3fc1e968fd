// A session whose read or delivery fails (an allocation that fails while its
// frames are decoded or handed on, a handler that throws) gives back every
// frame it held of the receive budget. The budget is the transporter's: what
// one failure kept from it would be kept from every session after it, until
// large frames could no longer arrive at all.
//
// Allocations are made to fail by this binary's own operator new: the next
// one of a given size (any thread), or the next one of the thread that asks.
#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "orvtransport/SocketTransporter.h"
#include "socket/SocketFraming.h"
#include "support/SocketPlumbing.h"

namespace {

// ---- failing allocations ----

// gFailSize: the next allocation of this many bytes fails (0: none).
// gFailThread: the next allocation of the thread whose mark this is fails
// (null: none). gFailures: how many were made to fail.
std::atomic<std::size_t> gFailSize{0};
std::atomic<const void*> gFailThread{nullptr};
std::atomic<int> gFailures{0};
thread_local char tThreadMark;
// While set, every allocation of a body whose length ends in 777 (see
// FailingBody) fails, but on the threads that write the frames (tWriter).
std::atomic<bool> gFailBodies{false};
thread_local bool tWriter = false;
const std::size_t kFailingBodyEnd = 777;

bool FailsNow(std::size_t size) {
  if (gFailBodies.load(std::memory_order_relaxed) && !tWriter &&
      size > orvtransport::sockets::kBodyPadding &&
      (size - orvtransport::sockets::kBodyPadding) % 1000 == kFailingBodyEnd) {
    gFailures.fetch_add(1);
    return true;
  }
  std::size_t armedSize = size;
  if (gFailSize.load(std::memory_order_relaxed) == size &&
      gFailSize.compare_exchange_strong(armedSize, 0)) {
    gFailures.fetch_add(1);
    return true;
  }
  const void* armedThread = &tThreadMark;
  if (gFailThread.load(std::memory_order_relaxed) == &tThreadMark &&
      gFailThread.compare_exchange_strong(armedThread, nullptr)) {
    gFailures.fetch_add(1);
    return true;
  }
  return false;
}

void* Allocate(std::size_t size) {
  if (FailsNow(size))
    throw std::bad_alloc();
  if (void* block = std::malloc(size == 0 ? 1 : size))
    return block;
  throw std::bad_alloc();
}

void* AllocateOrNull(std::size_t size) noexcept {
  try {
    return Allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

void* operator new(std::size_t size) {
  return Allocate(size);
}
void* operator new[](std::size_t size) {
  return Allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return AllocateOrNull(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return AllocateOrNull(size);
}
void operator delete(void* block) noexcept {
  std::free(block);
}
void operator delete[](void* block) noexcept {
  std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
  std::free(block);
}
void operator delete[](void* block, std::size_t) noexcept {
  std::free(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
  std::free(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
  std::free(block);
}

namespace {

using namespace orvtransport;
using namespace sockettest;

// Bodies above 16 KiB take from the budget (at least the frame limit).
const std::size_t kBudget = 256u << 10;
const std::size_t kLarge = 100u << 10;

SocketSettings SmallBudget() {
  SocketSettings settings = Settings(2, kBudget);
  settings.receiveMemoryLimit = kBudget;
  return settings;
}

// A count of frames, shared with the handlers that count: a handler may
// still be called after the case's round has gone on (unregistering, or
// letting the server go, does not wait for a call already started), so the
// count is not on the round's stack.
typedef std::shared_ptr<std::atomic<int> > Count;

Count NewCount() {
  return std::make_shared<std::atomic<int> >(0);
}

// Counts the frames a handler was given, allocating nothing (a failure may
// be armed on the handler's thread).
DataHandler Counting(const Count& count) {
  return [count](const SessionPtr&, const BytesPtr&) {
    count->fetch_add(1);
    return TransportError_kNone;
  };
}

class SocketFaults : public ::testing::Test {
 protected:
  void SetUp() override { mTransporter = SocketTransporter::Create(SmallBudget()); }
  void TearDown() override {
    gFailSize.store(0);
    gFailThread.store(nullptr);
    mTransporter->Shutdown();
  }

  // A server of its own, that has no handler yet: a peer's bytes wait
  // unread in its socket until the test registers one, so the first read
  // takes all that was written.
  ServerPtr NewServer() {
    return mTransporter->Listen("unix:" + mDir.Path() + "/s" + std::to_string(mServers++) +
                                ".sock");
  }

  // Frames that take from the budget still arrive, one after another, at a
  // new server: none would if failures had kept the budget's bytes (the
  // largest might, through the overdraft one frame may take).
  void ExpectLargeFramesStillArrive() {
    const ServerPtr server = NewServer();
    const Count received = NewCount();
    server->RegisterRequestHandler(Counting(received));
    RawPeer peer(server->GetSpec());
    int sent = 0;
    for (const std::size_t size : {20u << 10, 60u << 10, 100u << 10, 200u << 10}) {
      ASSERT_TRUE(peer.Write(Frame(Pattern(size, ++sent))));
      ASSERT_TRUE(WaitUntil([&] { return received->load() == sent; }))
          << "a frame of " << size << " bytes never arrived: the budget is short of what "
          << "failed sessions held";
    }
  }

  ScratchDir mDir;
  boost::shared_ptr<SocketTransporter> mTransporter;
  int mServers = 0;
};

// Where the failure strikes, each time with counted frames in the batch.
enum Strike {
  // The body of a frame that follows a complete one in the same read.
  Strike_kNextBody,
  // The list of the frames left for the next handler, once the batch's
  // only handler has gone in the middle of it.
  Strike_kFramesLeft,
};

class SocketDeliveryFault : public SocketFaults, public ::testing::WithParamInterface<Strike> {};

TEST_P(SocketDeliveryFault, AnAllocationThatFailsMidBatchGivesBackWhatItsFramesHeld) {
  // Enough rounds to have kept the budget's bytes from everybody after.
  for (int round = 0; round < 4; ++round) {
    const ServerPtr server = NewServer();
    RawPeer peer(server->GetSpec());
    // A round's handlers may still be called in the next round (its frames
    // left go to the last handler registered, which the round does not
    // wait for): each round counts apart.
    const Count received = NewCount();
    if (GetParam() == Strike_kNextBody) {
      // A complete frame, then the first part of one whose body cannot be
      // allocated: all of it within one read of the session's.
      const std::size_t next = (150u << 10) + 7;
      const std::string first = Frame(Pattern(17u << 10, round));
      ASSERT_TRUE(peer.Write(first + Frame(std::string(next, 'n')).substr(0, 4 + (46u << 10))));
      const int failures = gFailures.load();
      gFailSize.store(next + sockets::kBodyPadding);
      server->RegisterRequestHandler(Counting(received));
      EXPECT_TRUE(peer.SeesClose());
      EXPECT_EQ(0, received->load());  // the batch failed before its delivery
      EXPECT_EQ(failures + 1, gFailures.load()) << "the body's allocation did not fail";
    } else {
      // Three frames in one read; the handler of the first goes, and the
      // next allocation of its thread fails.
      std::string frames;
      for (int i = 0; i < 3; ++i)
        frames += Frame(Pattern(20u << 10, round * 3 + i));
      ASSERT_TRUE(peer.Write(frames));
      std::atomic<RegistrationId> id{0};
      const ServerPtr* self = &server;
      const RegistrationId made = server->RegisterRequestHandler(
          [received, &id, self](const SessionPtr&, const BytesPtr&) {
            while (id.load() == 0) {
            }
            const RegistrationId mine = id.load();
            (*self)->UnregisterHandler(&mine);
            gFailThread.store(&tThreadMark);
            received->fetch_add(1);
            return TransportError_kNone;
          });
      id.store(made);
      ASSERT_TRUE(WaitUntil([&] { return received->load() == 1; }));
      // The frames left go to the next handler, if the session still
      // stands; either way none is kept from the budget.
      server->RegisterRequestHandler(Counting(received));
      gFailThread.store(nullptr);
      peer.Reset();
    }
  }
  ExpectLargeFramesStillArrive();
}

INSTANTIATE_TEST_SUITE_P(Strikes, SocketDeliveryFault,
                         ::testing::Values(Strike_kNextBody, Strike_kFramesLeft),
                         [](const ::testing::TestParamInfo<Strike>& param) {
                           return param.param == Strike_kNextBody ? "NextBody" : "FramesLeft";
                         });

// Randomized: peers on several threads send frames that take from the
// budget, some of whose bodies cannot be allocated (their sessions close)
// and some of which the handler refuses by throwing; peers go at once or
// after a while. Once all have gone, the budget is whole again.
TEST_F(SocketFaults, FailuresOnManySessionsAtOnceLeaveTheBudgetWhole) {
  const ServerPtr server = NewServer();
  server->RegisterRequestHandler([](const SessionPtr&, const BytesPtr& bytes) {
    if (bytes->back() % 3 == 0)
      throw std::runtime_error("refused");
    if (bytes->back() % 3 == 1)
      throw std::bad_alloc();
    return TransportError_kNone;
  });
  const unsigned seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  gFailBodies.store(true);
  std::vector<std::thread> peers;
  for (unsigned t = 0; t < 4; ++t) {
    peers.emplace_back([&server, seed, t] {
      tWriter = true;
      std::mt19937 random(seed + t);
      for (int session = 0; session < 8; ++session) {
        RawPeer peer(server->GetSpec());
        std::string frames;
        for (int i = 0; i < 4; ++i) {
          // 17-97 KiB; one in four cannot be allocated.
          std::size_t length = 17000 + random() % 80 * 1000;
          length += random() % 4 == 0 ? kFailingBodyEnd : random() % 700;
          std::string body = Pattern(length, i);
          body.back() = static_cast<char>(random() % 3);
          frames += Frame(body);
        }
        if (peer.Write(frames) && random() % 2 == 0)
          std::this_thread::sleep_for(std::chrono::milliseconds(random() % 3));
      }
    });
  }
  for (std::thread& peer : peers)
    peer.join();
  gFailBodies.store(false);
  EXPECT_GT(gFailures.load(), 0);
  ExpectLargeFramesStillArrive();
}

// The decoder alone: a body whose room cannot be allocated gives back what
// its piece took from the budget, so the session's close (Reset, as its
// reader's Discard does) leaves nothing held.
TEST(SocketDecoderFault, ABodyWithoutRoomGivesBackWhatItsPieceTook) {
  sockets::ReceiveBudget budget(1u << 20);
  sockets::FrameDecoder decoder(1u << 20, &budget);
  const std::size_t length = (150u << 10) + 11;
  const std::string piece = Frame(std::string(length, 'b')).substr(0, 4 + (40u << 10));
  std::vector<BytesPtr> frames;
  std::size_t used = 0;
  gFailSize.store(length + sockets::kBodyPadding);
  EXPECT_THROW(decoder.Feed(reinterpret_cast<const unsigned char*>(piece.data()), piece.size(),
                            &frames, &used, [] {}, true),
               std::bad_alloc);
  gFailSize.store(0);
  decoder.Reset();
  EXPECT_EQ(0u, budget.Held());
  // Nothing of it is counted as arriving either: a frame that needs all the
  // budget takes it without the overdraft.
  EXPECT_TRUE(budget.TakeForFrame(1u << 20, 1u << 20, &decoder, [] {}));
}

// A handler's exception abandons its own call only: the session reads on,
// the frame goes back to the budget, other sessions are served.
TEST_F(SocketFaults, AHandlerThatThrowsGivesBackItsFrameAndItsSessionGoesOn) {
  const std::vector<std::function<void()> > throws = {
      [] { throw std::runtime_error("refused"); },
      [] { throw std::bad_alloc(); },
      [] { throw 7; },
  };
  for (std::size_t kind = 0; kind < throws.size(); ++kind) {
    SCOPED_TRACE("throw kind " + std::to_string(kind));
    const ServerPtr server = NewServer();
    std::atomic<int> calls{0};
    const std::function<void()> raise = throws[kind];
    server->RegisterRequestHandler([&calls, raise](const SessionPtr&, const BytesPtr&) {
      calls.fetch_add(1);
      raise();
      return TransportError_kNone;
    });
    RawPeer peer(server->GetSpec());
    // More than the budget holds, so frames whose bytes stayed held would
    // stop the later ones.
    const int frames = static_cast<int>(3 * kBudget / kLarge);
    for (int i = 1; i <= frames; ++i) {
      ASSERT_TRUE(peer.Write(Frame(Pattern(kLarge, i))));
      ASSERT_TRUE(WaitUntil([&] { return calls.load() == i; })) << "frame " << i;
    }
    ExpectLargeFramesStillArrive();
  }
}

}  // namespace
