// The frame decoder on its own, driven the way a connection's reads drive
// it: large bodies read straight into place beside pieces fed through a
// buffer, the receive budget's count at each step, a body dropped midway,
// how often a growing body moves, and the room every delivered body leaves
// past its end.
#include "socket/SocketFraming.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/SocketPlumbing.h"

namespace {

using namespace orvtransport;
using namespace orvtransport::sockets;
using sockettest::Frame;
using sockettest::Pattern;

// A stream read the way SocketReader reads it: straight into a large body
// whenever the decoder offers room there, else through a buffer. Each read
// takes at most `read` bytes of the stream (what the socket holds).
class Reader {
 public:
  Reader(std::size_t budgetLimit, std::size_t maxFrame = 64u << 20)
      : mBudget(budgetLimit), mDecoder(maxFrame, &mBudget) {}

  // Reads all of stream in reads of at most `read` bytes; false when the
  // budget made the decoder wait.
  bool ReadAll(const std::string& stream, std::size_t read) {
    std::size_t at = 0;
    while (at < stream.size()) {
      const std::size_t available = std::min(read, stream.size() - at);
      std::size_t room = 0;
      if (unsigned char* body = mDecoder.BodyRoom(&room)) {
        const std::size_t got = std::min(room, available);
        std::memcpy(body, stream.data() + at, got);
        mDecoder.BodyFilled(got, room, &mFrames);
        at += got;
        ++mDirectReads;
        continue;
      }
      // The reader's buffer takes 64 KiB at a time.
      std::size_t used = 0;
      const FrameDecoder::Status status = mDecoder.Feed(
          reinterpret_cast<const unsigned char*>(stream.data() + at),
          std::min<std::size_t>(available, 64u << 10), &mFrames, &used, [this] { ++mWakes; },
          true);
      at += used;
      if (status != FrameDecoder::Status_kOk)
        return false;
    }
    return true;
  }

  std::vector<std::string> Take() {
    std::vector<std::string> texts;
    for (const BytesPtr& frame : mFrames) {
      EXPECT_GE(frame->capacity(), frame->size() + kBodyPadding);
      texts.emplace_back(frame->begin(), frame->end());
      mDecoder.Release(frame->size());
    }
    mFrames.clear();
    return texts;
  }

  ReceiveBudget mBudget;
  FrameDecoder mDecoder;
  std::vector<BytesPtr> mFrames;
  int mDirectReads = 0;
  int mWakes = 0;
};

// Give is how frames go back, also on the way out of a failed run: a wake
// that raises (its session's run could not be queued) neither leaves the
// other waiters unwoken nor raises out of Give.
TEST(SocketFraming, EveryWaiterIsWokenWhenAWakeRaises) {
  ReceiveBudget budget(100);
  ASSERT_TRUE(budget.TakeForFrame(100, 100, &budget, [] {}));
  budget.FrameDone(100, &budget);  // a frame in a handler: these two wait for it
  int woken = 0;
  const char owners[2] = {};
  ASSERT_FALSE(budget.TakeForFrame(50, 50, &owners[0], [&woken] {
    ++woken;
    throw std::bad_alloc();
  }));
  ASSERT_FALSE(budget.TakeForFrame(50, 50, &owners[1], [&woken] { ++woken; }));
  EXPECT_NO_THROW(budget.Give(100));
  EXPECT_EQ(2, woken);
  EXPECT_EQ(0u, budget.Held());
}

TEST(SocketFraming, LargeFramesArriveWholeHoweverTheReadsCutThem) {
  const std::string first = Pattern((2u << 20) + 333, 7);
  const std::string second = Pattern(300u << 10, 11);
  const std::string stream = Frame(first) + Frame("between") + Frame(second) + Frame("");
  // Read sizes around the decoder's own edges: its first body allocation
  // (64 KiB), a read straight into place (1 MiB), and odd sizes that put
  // headers and body ends inside reads.
  const std::size_t reads[] = {1, 4093, 65536 - 4, 65536, 65537, 200000, 1u << 20,
                               (1u << 20) + 5, 8u << 20};
  for (const std::size_t read : reads) {
    SCOPED_TRACE("reads of " + std::to_string(read));
    Reader reader(64u << 20);
    ASSERT_TRUE(reader.ReadAll(stream, read));
    const std::vector<std::string> frames = reader.Take();
    ASSERT_EQ(4u, frames.size());
    EXPECT_TRUE(frames[0] == first);
    EXPECT_EQ("between", frames[1]);
    EXPECT_TRUE(frames[2] == second);
    EXPECT_EQ("", frames[3]);
    EXPECT_EQ(0u, reader.mBudget.Held());
    if (read >= 65536) {
      EXPECT_GT(reader.mDirectReads, 0);
    }
    EXPECT_FALSE(reader.mDecoder.InFrame());
  }
}

// Reads straight into place take their room from the budget before the
// bytes come; what a read leaves unfilled goes back, so at every step the
// budget holds exactly what has arrived.
TEST(SocketFraming, TheBudgetHoldsWhatArrivedWhileReadsGoStraightIntoTheBody) {
  Reader reader(64u << 20);
  const std::string body = Pattern(3u << 20, 5);
  const std::string stream = Frame(body);
  std::size_t at = 0;
  std::size_t arrived = 0;
  while (at < stream.size()) {
    const std::size_t piece = std::min<std::size_t>(150000, stream.size() - at);
    ASSERT_TRUE(reader.ReadAll(stream.substr(at, piece), piece));
    at += piece;
    arrived = at - kFrameHeaderSize;
    if (at < stream.size()) {
      EXPECT_EQ(arrived, reader.mBudget.Held());
      EXPECT_EQ(stream.size() - at, reader.mDecoder.FrameRest());
    }
  }
  EXPECT_EQ(body.size(), reader.mBudget.Held());  // the whole frame, until released
  EXPECT_TRUE(reader.Take()[0] == body);
  EXPECT_EQ(0u, reader.mBudget.Held());
}

// With the budget at its limit a read straight into place is not offered:
// the bytes go through the buffer and wait as before, and the frame goes on
// once the frame holding the budget is given back.
TEST(SocketFraming, ABodyThatDoesNotFitTheBudgetWaitsAndGoesOnWhenItIsGivenBack) {
  const std::size_t limit = 512u << 10;
  Reader holder(limit);
  // The same budget for a second stream.
  FrameDecoder second(64u << 20, &holder.mBudget);
  const std::string held = Pattern(400u << 10, 3);
  ASSERT_TRUE(holder.ReadAll(Frame(held), 1u << 20));
  ASSERT_EQ(1u, holder.mFrames.size());  // delivered, not yet given back

  const std::string body = Pattern(300u << 10, 9);
  const std::string stream = Frame(body);
  std::vector<BytesPtr> frames;
  int wakes = 0;
  std::size_t at = 0;
  bool waited = false;
  while (at < stream.size()) {
    std::size_t room = 0;
    if (unsigned char* place = second.BodyRoom(&room)) {
      const std::size_t got = std::min(room, stream.size() - at);
      std::memcpy(place, stream.data() + at, got);
      second.BodyFilled(got, room, &frames);
      at += got;
      continue;
    }
    std::size_t used = 0;
    const std::size_t piece = std::min<std::size_t>(65536, stream.size() - at);
    const FrameDecoder::Status status =
        second.Feed(reinterpret_cast<const unsigned char*>(stream.data() + at), piece, &frames,
                    &used, [&] { ++wakes; }, true);
    at += used;
    if (status == FrameDecoder::Status_kWait) {
      ASSERT_FALSE(waited);
      waited = true;
      EXPECT_LE(holder.mBudget.Held(), limit);
      EXPECT_EQ(0, wakes);
      holder.Take();  // the first frame's handler returns
      EXPECT_EQ(1, wakes);
    }
  }
  EXPECT_TRUE(waited);
  ASSERT_EQ(1u, frames.size());
  EXPECT_TRUE(std::string(frames[0]->begin(), frames[0]->end()) == body);
  second.Release(frames[0]->size());
  EXPECT_EQ(0u, holder.mBudget.Held());
}

// A peer that goes away in the middle of a large body (the connection drops
// its decoder's frame) leaves nothing held, whichever way the body came.
TEST(SocketFraming, ABodyDroppedMidwayGivesBackAllItTook) {
  const std::string stream = Frame(Pattern(5u << 20, 13));
  const std::size_t cuts[] = {kFrameHeaderSize + 10, 70000, 1u << 20, (3u << 20) + 17,
                              stream.size() - 1};
  for (const std::size_t cut : cuts) {
    SCOPED_TRACE("dropped after " + std::to_string(cut));
    Reader reader(64u << 20);
    ASSERT_TRUE(reader.ReadAll(stream.substr(0, cut), 200000));
    EXPECT_EQ(cut - kFrameHeaderSize, reader.mBudget.Held());
    reader.mDecoder.Reset();
    EXPECT_EQ(0u, reader.mBudget.Held());
    EXPECT_FALSE(reader.mDecoder.InFrame());
  }
}

// A body that grows as it arrives (no kept one fits it) is moved into a
// larger buffer at most once, whatever its length: a move copies what has
// arrived into fresh pages. Lengths just past a growth step were moved
// twice, the second time all but their last bytes (a 16 MiB body first
// grew to 16 x 1 MiB, 1 KiB short of its whole length and padding).
TEST(SocketFraming, AGrowingBodyIsMovedAtMostOnceWhateverItsLength) {
  struct Case {
    const char* name;
    std::size_t size;
  };
  const Case cases[] = {{"1 MiB", 1u << 20},
                        {"1 MiB and a request's head", (1u << 20) + 40},
                        {"3 MiB", 3u << 20},
                        {"16 MiB", 16u << 20},
                        {"16 MiB and an answer's head", (16u << 20) + 30}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReleaseKeptBodies();  // a body of its own, grown as it arrives
    ReceiveBudget budget(64u << 20);
    FrameDecoder decoder(64u << 20, &budget);
    const std::string stream = Frame(std::string(c.size, 'g'));
    const auto bytes = [&](std::size_t at) {
      return reinterpret_cast<const unsigned char*>(stream.data()) + at;
    };
    // Its start through a buffer, as a read between frames brings it; then
    // reads straight into place as long as they are offered, and the last
    // bytes through a buffer again.
    std::vector<BytesPtr> frames;
    std::size_t used = 0;
    std::size_t at = 64u << 10;
    ASSERT_EQ(FrameDecoder::Status_kOk,
              decoder.Feed(bytes(0), at, &frames, &used, [] {}, true));
    std::set<const unsigned char*> buffers;
    while (at < stream.size()) {
      std::size_t room = 0;
      unsigned char* const body = decoder.BodyRoom(&room);
      if (body == nullptr) {
        ASSERT_EQ(FrameDecoder::Status_kOk,
                  decoder.Feed(bytes(at), stream.size() - at, &frames, &used, [] {}, true));
        break;
      }
      buffers.insert(body - (at - kFrameHeaderSize));
      std::memcpy(body, bytes(at), room);
      decoder.BodyFilled(room, room, &frames);
      at += room;
    }
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(c.size, frames[0]->size());
    buffers.insert(frames[0]->data());
    EXPECT_LE(buffers.size(), 2u) << "moved " << buffers.size() - 1 << " times";
    decoder.Release(frames[0]->size());
  }
}

// A large body let go is kept and serves a later frame: that frame gets
// exactly its own bytes, none of the earlier, longer one.
TEST(SocketFraming, AKeptBodyServesALaterFrameWithOnlyItsOwnBytes) {
  const std::string sizes[] = {Pattern(3u << 20, 3), Pattern((1u << 20) + 1, 17),
                               Pattern(600u << 10, 19), Pattern(3u << 20, 23)};
  Reader reader(64u << 20);
  for (const std::string& body : sizes) {
    SCOPED_TRACE(std::to_string(body.size()) + " bytes");
    ASSERT_TRUE(reader.ReadAll(Frame(body), 256u << 10));
    const std::vector<std::string> frames = reader.Take();  // let go: kept
    ASSERT_EQ(1u, frames.size());
    EXPECT_TRUE(frames[0] == body);
  }
}

// Decoders on several threads at once, the bodies they deliver let go on
// random other threads in random order (the last holder of a body may be
// any thread), so kept bodies move between threads while others take them
// and the kept ones are now and then all freed:
// every frame still arrives with exactly its own bytes, and every budget
// ends holding nothing.
TEST(SocketFraming, BodiesLetGoOnOtherThreadsInAnyOrderServeLaterFramesIntact) {
  const unsigned seed = std::random_device()();
  std::printf("seed %u\n", seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  constexpr int kThreads = 4;
  constexpr int kFrames = 12;
  std::mutex mutex;
  std::vector<BytesPtr> loose;  // under mutex: bodies delivered, not yet let go
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::size_t> held(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(seed + static_cast<unsigned>(t));
      Reader reader(64u << 20);
      for (int n = 0; n < kFrames; ++n) {
        const std::size_t size = (200u << 10) + random() % (3u << 20);
        const std::string body = Pattern(size, t * kFrames + n + 1);
        if (!reader.ReadAll(Frame(body), 1 + random() % (1u << 20))) {
          ++wrong[static_cast<std::size_t>(t)];
          continue;
        }
        for (const BytesPtr& frame : reader.mFrames) {
          if (frame->size() != body.size() || std::memcmp(frame->data(), body.data(), size) != 0 ||
              frame->capacity() < frame->size() + kBodyPadding)
            ++wrong[static_cast<std::size_t>(t)];
          reader.mDecoder.Release(frame->size());
        }
        std::vector<BytesPtr> mine;
        mine.swap(reader.mFrames);
        BytesPtr drop;
        {
          std::lock_guard<std::mutex> lock(mutex);  // guards loose
          loose.insert(loose.end(), mine.begin(), mine.end());
          if (!loose.empty() && random() % 3 != 0) {
            const std::size_t at = random() % loose.size();
            drop = loose[at];
            loose.erase(loose.begin() + static_cast<std::ptrdiff_t>(at));
          }
        }
        mine.clear();
        drop.reset();  // perhaps the last holder of another thread's body, after the lock
        if (random() % 8 == 0)
          ReleaseKeptBodies();  // as the trim does once large frames stop
      }
      held[static_cast<std::size_t>(t)] = reader.mBudget.Held();
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  loose.clear();
  EXPECT_EQ(std::vector<int>(kThreads, 0), wrong);
  EXPECT_EQ(std::vector<std::size_t>(kThreads, 0), held);
}

// One stream's decoder on a shared budget, fed by hand: whether its session
// has a data handler (served) is the caller's to say.
class Stream {
 public:
  Stream(ReceiveBudget* budget, const std::string& bytes) : mDecoder(1u << 20, budget), mBytes(bytes) {}
  // Feeds the next `size` bytes (or what is left); the status of the feed.
  FrameDecoder::Status Feed(std::size_t size, bool served) {
    size = std::min(size, mBytes.size() - mAt);
    std::size_t used = 0;
    const FrameDecoder::Status status =
        mDecoder.Feed(reinterpret_cast<const unsigned char*>(mBytes.data() + mAt), size,
                      &mFrames, &used, [this] { ++mWakes; }, served);
    mAt += used;
    return status;
  }
  bool Done() const { return mAt == mBytes.size() && !mDecoder.InFrame(); }
  void ReleaseAll() {
    for (const BytesPtr& frame : mFrames)
      mDecoder.Release(frame->size());
    mFrames.clear();
  }

  FrameDecoder mDecoder;
  std::vector<BytesPtr> mFrames;
  int mWakes = 0;

 private:
  const std::string mBytes;
  std::size_t mAt = 0;
};

// Without a data handler a large body takes nothing (its bytes wait to be
// fed again); the small frames before it are the session's own and are
// decoded. With a handler again it goes on where it stopped.
TEST(SocketFraming, WithoutADataHandlerALargeBodyTakesNothingAndWaits) {
  ReceiveBudget budget(1u << 20);
  const std::string large = Pattern(40u << 10, 3);
  Stream stream(&budget, Frame("small") + Frame(large));
  EXPECT_EQ(FrameDecoder::Status_kUnserved, stream.Feed(1u << 20, false));
  ASSERT_EQ(1u, stream.mFrames.size());
  EXPECT_EQ("small", std::string(stream.mFrames[0]->begin(), stream.mFrames[0]->end()));
  EXPECT_EQ(0u, budget.Held());
  EXPECT_EQ(FrameDecoder::Status_kOk, stream.Feed(1u << 20, true));
  ASSERT_TRUE(stream.Done());
  ASSERT_EQ(2u, stream.mFrames.size());
  EXPECT_TRUE(std::string(stream.mFrames[1]->begin(), stream.mFrames[1]->end()) == large);
  stream.ReleaseAll();
  EXPECT_EQ(0u, budget.Held());
}

// Frames that took bytes before their session's last data handler went are
// not given back until a handler comes. A frame waiting for the budget must
// then be let beyond the limit, whichever way they wait: the frame that held
// the overdraft stops arriving (and gives it up), or a complete frame parks.
TEST(SocketFraming, FramesWaitingForADataHandlerLetAnotherFrameBeyondTheLimit) {
  const std::size_t limit = 256u << 10;
  const std::size_t piece = 128u << 10;
  for (const bool parked : {false, true}) {
    SCOPED_TRACE(parked ? "a complete frame parks" : "the overdraft's owner stops arriving");
    ReceiveBudget budget(limit);
    Stream first(&budget, Frame(Pattern(200u << 10, 5)));
    Stream second(&budget, Frame(Pattern(200u << 10, 7)));
    if (parked) {
      // The first frame is whole and held (in a handler); the second waits
      // for it to be given back.
      ASSERT_EQ(FrameDecoder::Status_kOk, first.Feed(1u << 20, true));
      ASSERT_EQ(1u, first.mFrames.size());
      ASSERT_EQ(FrameDecoder::Status_kWait, second.Feed(1u << 20, true));
      // Its handler goes before the frame is handed over: it parks.
      first.mDecoder.Park(first.mFrames[0]->size());
    } else {
      // Together they fill the budget; the first goes on with the
      // overdraft, the second waits for it.
      ASSERT_EQ(FrameDecoder::Status_kOk, first.Feed(piece, true));
      ASSERT_EQ(FrameDecoder::Status_kOk, second.Feed(piece, true));
      ASSERT_EQ(FrameDecoder::Status_kOk, first.Feed(piece / 2, true));
      EXPECT_GT(budget.Held(), limit);
      ASSERT_EQ(FrameDecoder::Status_kWait, second.Feed(1u << 20, true));
      // The first session's handler goes: it reads its frame no further.
      ASSERT_EQ(FrameDecoder::Status_kUnserved, first.Feed(1u << 20, false));
    }
    EXPECT_EQ(1, second.mWakes);
    ASSERT_EQ(FrameDecoder::Status_kOk, second.Feed(1u << 20, true));
    EXPECT_TRUE(second.Done());
    second.ReleaseAll();
    // A handler comes for the first: it is delivered and given back.
    if (parked)
      first.mDecoder.Unpark(first.mFrames[0]->size());
    ASSERT_EQ(FrameDecoder::Status_kOk, first.Feed(1u << 20, true));
    EXPECT_TRUE(first.Done());
    ASSERT_EQ(1u, first.mFrames.size());
    first.ReleaseAll();
    EXPECT_EQ(0u, budget.Held());
  }
}

}  // namespace
