// The read side of a socket connection on its own, over a Unix socket pair:
// a stream of large and small frames cut in two at chosen places, each part
// written while the reader waits for it, read the way a connection's runs
// read it (until reading pauses). Large bodies are read straight into
// place, and a read that can end one goes on into the thread's buffer with
// what follows: the frames must come out whole and in order wherever the
// reads are cut, with the receive budget given back in full.
#include "socket/SocketReader.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "support/SocketPlumbing.h"

namespace {

using namespace orvtransport;
using namespace orvtransport::sockets;
using sockettest::Frame;
using sockettest::Pattern;

// A SocketReader reading one end of a socket pair that the test writes to.
class ReaderOverSocket {
 public:
  // hold: frames delivered are held (with their budget) until reading waits
  // for the budget, as frames whose handlers have not returned.
  ReaderOverSocket(std::size_t budgetLimit, bool hold)
      : mBudget(budgetLimit), mReader(64u << 20, &mBudget, false), mHold(hold) {
    mMade = ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, mEnds) == 0;
    if (!mMade)
      return;
    ::fcntl(mEnds[0], F_SETFL, ::fcntl(mEnds[0], F_GETFL) | O_NONBLOCK);
    ::fcntl(mEnds[1], F_SETFL, ::fcntl(mEnds[1], F_GETFL) | O_NONBLOCK);
    const int bytes = 1 << 20;  // room for most of a stream between two reads
    ::setsockopt(mEnds[1], SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
  }
  ~ReaderOverSocket() {
    mReader.Release(mHeld);
    if (mMade) {
      ::close(mEnds[0]);
      ::close(mEnds[1]);
    }
  }
  bool Made() const { return mMade; }

  // Writes bytes, letting the reader read whenever the socket is full (a
  // part larger than the socket holds is then cut further).
  void Write(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t sent = ::send(mEnds[1], bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (sent > 0) {
        done += static_cast<std::size_t>(sent);
        continue;
      }
      ASSERT_TRUE(sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
      ReadAvailable();
    }
  }

  // Reads while the reader can (as a connection's run does) until it
  // pauses with nothing left to read; frames held for the budget are given
  // back when it makes reading wait. Returns the number of reads made.
  int ReadAvailable() {
    mReader.OnReadEvents(false);  // the edge a write brings
    int reads = 0;
    for (;;) {
      if (!mReader.CanRead()) {
        if (!mReader.HoldsBackBytes())
          return reads;
        // Reading waits for the budget: the held frames' handlers return.
        EXPECT_FALSE(mHeld.empty()) << "waits for a budget nothing holds";
        if (mHeld.empty())
          return reads;
        mWoken = false;
        mReader.Release(mHeld);
        mHeld.clear();
        EXPECT_TRUE(mWoken);
        mReader.OnBudget();
        continue;
      }
      std::vector<BytesPtr> frames;
      bool wantsWrite = false;
      ++reads;
      const SocketReader::Result result =
          mReader.ReadOnce(mEnds[0], nullptr, [this] { mWoken = true; }, true, &frames, &wantsWrite);
      for (const BytesPtr& frame : frames) {
        EXPECT_GE(frame->capacity(), frame->size() + kBodyPadding);
        mTexts.emplace_back(frame->begin(), frame->end());
      }
      if (mHold)
        mHeld.insert(mHeld.end(), frames.begin(), frames.end());
      else
        mReader.Release(frames);
      EXPECT_NE(SocketReader::Read_kEnded, result);
      if (result == SocketReader::Read_kEnded)
        return reads;
    }
  }

  // The frames read so far, given back to the budget.
  std::vector<std::string> Take() {
    mReader.Release(mHeld);
    mHeld.clear();
    std::vector<std::string> texts;
    texts.swap(mTexts);
    return texts;
  }

  ReceiveBudget mBudget;
  SocketReader mReader;

 private:
  const bool mHold;
  bool mMade = false;
  int mEnds[2] = {-1, -1};
  bool mWoken = false;
  std::vector<BytesPtr> mHeld;
  std::vector<std::string> mTexts;
};

TEST(SocketReader, FramesCutInTwoAtEveryBoundaryArriveWholeAndInOrder) {
  // A body kept for reuse after its first frame (read in as few reads as
  // the socket allows), a small frame, a body grown as it arrives, and an
  // empty frame.
  const std::vector<std::string> bodies = {Pattern(300000, 7), "between", Pattern(70000, 11), ""};
  std::string stream;
  std::vector<std::size_t> edges = {0, 65536};  // and the thread buffer's edge
  for (const std::string& body : bodies) {
    stream += Frame(body);
    edges.push_back(stream.size());
  }
  // Every cut near a frame's start or end, or the buffer's edge, and cuts
  // all through the stream.
  std::set<std::size_t> cuts;
  for (const std::size_t edge : edges) {
    for (std::size_t near = edge >= 24 ? edge - 24 : 0; near <= edge + 24; ++near)
      cuts.insert(near);
  }
  for (std::size_t cut = 0; cut < stream.size(); cut += 4099)
    cuts.insert(cut);
  struct Case {
    const char* name;
    std::size_t budget;
    bool hold;
  };
  const Case cases[] = {
      {"frames given back as they come", 64u << 20, false},
      // The second large body waits until the first is given back, with
      // what one read brought beyond the first held back meanwhile.
      {"a budget smaller than both bodies, frames held", 320000, true},
  };
  for (const Case& c : cases) {
    for (const std::size_t cut : cuts) {
      if (cut > stream.size())
        continue;
      SCOPED_TRACE(std::string(c.name) + ", cut at " + std::to_string(cut));
      ReaderOverSocket reader(c.budget, c.hold);
      ASSERT_TRUE(reader.Made());
      reader.Write(stream.substr(0, cut));
      reader.ReadAvailable();
      reader.Write(stream.substr(cut));
      reader.ReadAvailable();
      const std::vector<std::string> got = reader.Take();
      ASSERT_EQ(bodies.size(), got.size());
      for (std::size_t i = 0; i < bodies.size(); ++i)
        EXPECT_TRUE(got[i] == bodies[i]) << "frame " << i << " (" << got[i].size() << " bytes)";
      EXPECT_FALSE(reader.mReader.InFrame());
      EXPECT_EQ(0u, reader.mBudget.Held());
      if (::testing::Test::HasFailure())
        return;
    }
  }
}

// A large frame whose body a kept one serves, there whole in the socket
// with a small frame after it: one read through the thread's buffer for its
// start, one straight into the body that takes its rest and the small frame
// and finds the socket empty (four when a read into place was bounded by
// what had arrived: 64 KiB, 64 KiB, 128 KiB and the rest).
TEST(SocketReader, AFrameTheSocketHoldsWholeIsReadIntoAKeptBodyInTwoReads) {
  const std::string body = Pattern(300000, 5);
  const std::string stream = Frame(body) + Frame("after");
  ReaderOverSocket reader(64u << 20, false);
  ASSERT_TRUE(reader.Made());
  reader.Write(stream);  // its body, once let go, is kept for the next
  reader.ReadAvailable();
  ASSERT_EQ(2u, reader.Take().size());
  reader.Write(stream);
  EXPECT_EQ(2, reader.ReadAvailable());
  const std::vector<std::string> got = reader.Take();
  ASSERT_EQ(2u, got.size());
  EXPECT_TRUE(got[0] == body);
  EXPECT_EQ("after", got[1]);
}

}  // namespace
