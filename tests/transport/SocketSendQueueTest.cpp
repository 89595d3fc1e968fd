// The socket transport's send queue over a socket whose buffer is tiny, so
// that every frame is written in parts, and the store of large message
// buffers it hands written frames back to. (Large frames handed over whole
// to peers that read slowly, close or never read: SocketTransporterTest.)
#include "socket/SocketSendQueue.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvtransport/MessageBuffers.h"
#include "socket/SocketFraming.h"
#include "support/SocketPlumbing.h"

namespace {

using namespace orvtransport;
using namespace orvtransport::sockets;
using namespace sockettest;

// A body whose every byte tells which frame it belongs to, so a buffer
// reused too early (or a piece written twice or skipped) shows in the bytes.
std::string Body(std::size_t size, char mark) {
  std::string body(size, mark);
  for (std::size_t i = 0; i < size; i += 4096)
    body[i] = static_cast<char>(mark + 1);
  return body;
}

// A connected pair: `writer` non-blocking with the smallest send buffer the
// kernel allows, `reader` blocking.
class TinySocket {
 public:
  TinySocket() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
      return;
    writer = pair[0];
    reader = pair[1];
    const int smallest = 1;
    ::setsockopt(writer, SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest);
    ::setsockopt(reader, SOL_SOCKET, SO_RCVBUF, &smallest, sizeof smallest);
    ::fcntl(writer, F_SETFL, ::fcntl(writer, F_GETFL) | O_NONBLOCK);
  }
  ~TinySocket() {
    ::close(writer);
    ::close(reader);
  }
  // Reads what is there now, up to max bytes, waiting up to kPatience for
  // the first.
  bool ReadSome(std::size_t max, std::string* into) {
    pollfd entry{reader, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(kPatience.count() * 1000)) != 1)
      return false;
    std::string piece(max, '\0');
    const ssize_t n = ::recv(reader, &piece[0], max, 0);
    if (n <= 0)
      return false;
    into->append(piece, 0, static_cast<std::size_t>(n));
    return true;
  }
  int writer = -1;
  int reader = -1;
};

// Writes what q holds, reading a random share whenever the socket is full,
// until all is written; what was read comes back in *read.
void WriteAll(SocketSendQueue* q, TinySocket* socket, std::mt19937* random, std::string* read) {
  for (int turn = 0; turn < 100000; ++turn) {
    const SocketSendQueue::Result result = q->WriteTo(socket->writer, nullptr);
    ASSERT_NE(SocketSendQueue::Write_kFailed, result);
    if (result == SocketSendQueue::Write_kDone)
      return;
    ASSERT_TRUE(socket->ReadSome(1 + (*random)() % 20000, read));
  }
  FAIL() << "the queue was never written";
}

TEST(SocketSendQueue, FramesOfEveryKindWrittenInPartsArriveWholeAndInOrder) {
  // Each step queues one frame; `direct` bytes of it went to the socket
  // before it was queued (the rest of a frame written straight).
  enum Kind { kCopied, kOwned, kRest };
  struct Step {
    Kind kind;
    std::size_t size;
    std::size_t direct;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::size_t big = 1u << 20;
  const std::size_t edge = SocketSendQueue::kOwnedFrameSize;
  const std::vector<Case> cases = {
      {"small frames gathered", {{kCopied, 10, 0}, {kCopied, 0, 0}, {kCopied, 3000, 0}}},
      {"owned between gathered",
       {{kCopied, 10, 0}, {kOwned, big, 0}, {kCopied, 20, 0}, {kOwned, edge, 0}, {kCopied, 1, 0}}},
      {"large copied frames", {{kCopied, big, 0}, {kCopied, edge, 0}, {kCopied, edge - 1, 0}}},
      {"a small owned frame is gathered", {{kOwned, 100, 0}, {kCopied, 5, 0}, {kOwned, 0, 0}}},
      {"rest of a frame cut in its header", {{kRest, big, 2}, {kOwned, big, 0}}},
      {"rest of a frame cut in its body", {{kRest, 5000, 100}, {kCopied, 7, 0}}},
      {"rest of a large frame", {{kRest, big, 70000}, {kCopied, 7, 0}, {kOwned, big, 0}}},
      {"owned frame cut in its header", {{kOwned, big, 3}, {kCopied, 9, 0}}},
      {"owned frame cut in its body", {{kOwned, big, 4 + 1000}, {kOwned, big, 0}}},
  };
  std::mt19937 random(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TinySocket socket;
    ASSERT_GE(socket.writer, 0);
    SocketSendQueue q;
    std::string expected;
    std::string read;
    char mark = 'a';
    for (const Step& step : c.steps) {
      const std::string body = Body(step.size, mark);
      mark = static_cast<char>(mark + 2);
      const std::string frame = Frame(body);
      expected += frame;
      // What went out straight reaches the reader first.
      read += frame.substr(0, step.direct);
      const std::uint32_t size = static_cast<std::uint32_t>(body.size());
      switch (step.kind) {
        case kCopied:
          q.Append(body.data(), size);
          break;
        case kRest:
          q.AppendRest(body.data(), size, step.direct);
          break;
        case kOwned: {
          std::string buffer = MessageBuffers::Take();
          buffer.assign(body);
          q.AppendOwned(std::move(buffer), step.direct);
          break;
        }
      }
    }
    WriteAll(&q, &socket, &random, &read);
    EXPECT_TRUE(q.Empty());
    while (read.size() < expected.size() && socket.ReadSome(1u << 16, &read)) {
    }
    ASSERT_EQ(expected.size(), read.size());
    EXPECT_TRUE(expected == read) << "the bytes differ from " << [&] {
      std::size_t i = 0;
      while (expected[i] == read[i])
        ++i;
      return i;
    }();
  }
}

// The buffer of a frame still being written must not come back for the
// next message: written into again, it would change what the peer reads.
TEST(SocketSendQueue, AnOwnedBufferComesBackOnlyOnceAllOfItIsWritten) {
  MessageBuffers::Release();
  TinySocket socket;
  ASSERT_GE(socket.writer, 0);
  std::mt19937 random(11);
  SocketSendQueue q;
  const std::string first = Body(1u << 20, 'f');
  std::string buffer = MessageBuffers::Take();
  buffer.assign(first);
  q.AppendOwned(std::move(buffer), 0);
  ASSERT_EQ(SocketSendQueue::Write_kBlocked, q.WriteTo(socket.writer, nullptr));

  // Written in part: what the next large message takes is another buffer.
  std::string next = MessageBuffers::Take();
  EXPECT_LT(next.capacity(), SocketSendQueue::kOwnedFrameSize);
  const std::string second = Body(1u << 20, 's');
  next.assign(second);
  q.AppendOwned(std::move(next), 0);

  std::string read;
  WriteAll(&q, &socket, &random, &read);
  while (read.size() < 2 * (4 + first.size()) && socket.ReadSome(1u << 16, &read)) {
  }
  EXPECT_TRUE(read == Frame(first) + Frame(second));
  // Both written: both came back for the messages after them.
  EXPECT_GE(MessageBuffers::KeptBytes(), 2 * first.size());
  MessageBuffers::Release();
}

TEST(SocketSendQueue, ClearingLetsQueuedBuffersGoBackToTheStore) {
  MessageBuffers::Release();
  {
    SocketSendQueue q;
    for (char mark : {'x', 'y'}) {
      std::string buffer = MessageBuffers::Take();
      buffer.assign(Body(1u << 20, mark));
      q.AppendOwned(std::move(buffer), 0);
    }
    q.Append("small", 5);
    EXPECT_EQ(2 * (4 + (1u << 20)) + 9, q.Queued());
  }  // the destructor clears
  EXPECT_GE(MessageBuffers::KeptBytes(), 2u << 20);
  MessageBuffers::Release();
  EXPECT_EQ(0u, MessageBuffers::KeptBytes());
}

// Blocks above 32 MiB are always mappings of their own that the allocator
// gives back when they are freed: an answer of 40 MiB whose buffer was not
// kept faulted in 10,240 pages at each message.
TEST(MessageBuffers, KeepsTheBufferOfAFrameUpToTheDefaultFrameLimit) {
  MessageBuffers::Release();
  std::string buffer;
  buffer.reserve(40u << 20);
  const std::size_t capacity = buffer.capacity();
  MessageBuffers::Give(std::move(buffer));
  EXPECT_EQ(capacity, MessageBuffers::KeptBytes());
  EXPECT_EQ(capacity, MessageBuffers::Take().capacity());
  EXPECT_EQ(0u, MessageBuffers::KeptBytes());
}

TEST(MessageBuffers, KeepsOnlyLargeBuffersWithinItsBound) {
  MessageBuffers::Release();
  std::string small;
  small.reserve(MessageBuffers::kSmallest - 1);
  MessageBuffers::Give(std::move(small));
  std::string huge;
  huge.reserve(MessageBuffers::kLargest + 1);
  MessageBuffers::Give(std::move(huge));
  EXPECT_EQ(0u, MessageBuffers::KeptBytes());

  const std::size_t each = 16u << 20;
  for (std::size_t n = 0; n < MessageBuffers::kKeptLimit / each + 3; ++n) {
    std::string buffer;
    buffer.reserve(each);
    MessageBuffers::Give(std::move(buffer));
  }
  EXPECT_LE(MessageBuffers::KeptBytes(), MessageBuffers::kKeptLimit);
  EXPECT_GE(MessageBuffers::KeptBytes(), MessageBuffers::kKeptLimit - each);
  const std::string taken = MessageBuffers::Take();
  EXPECT_GE(taken.capacity(), each);
  EXPECT_TRUE(taken.empty());
  MessageBuffers::Release();
  EXPECT_EQ(0u, MessageBuffers::KeptBytes());
  EXPECT_LT(MessageBuffers::Take().capacity(), MessageBuffers::kSmallest);
}

// The trim after a stream of large frames stops the keeping: a buffer that
// comes back after it would have no trim left to let it go.
TEST(MessageBuffers, KeepsNothingFromStopKeepingToStartKeeping) {
  const auto giveOne = [] {
    std::string buffer;
    buffer.reserve(1u << 20);
    MessageBuffers::Give(std::move(buffer));
  };
  MessageBuffers::StartKeeping();
  giveOne();
  EXPECT_GE(MessageBuffers::KeptBytes(), 1u << 20);
  MessageBuffers::StopKeeping();
  EXPECT_EQ(0u, MessageBuffers::KeptBytes());
  giveOne();
  EXPECT_EQ(0u, MessageBuffers::KeptBytes());
  MessageBuffers::Release();  // changes nothing of the keeping
  giveOne();
  EXPECT_EQ(0u, MessageBuffers::KeptBytes());
  MessageBuffers::StartKeeping();
  giveOne();
  EXPECT_GE(MessageBuffers::KeptBytes(), 1u << 20);
  MessageBuffers::Release();
  giveOne();
  EXPECT_GE(MessageBuffers::KeptBytes(), 1u << 20);
  MessageBuffers::Release();
}

}  // namespace
