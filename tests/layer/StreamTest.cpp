// Stream handles end to end over the loopback transport: answers and error
// answers, completed, cancelled and dropped handles, a client destroyed
// first, a failing "xid" function, and a request nested under a stream.
#include "orvmarshal/Stream.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "orvmarshal/Call.h"
#include "orvmarshal/JSONRead.h"
#include "orvmarshal/RegisterFunction.h"
#include "support/ServedClient.h"

namespace {

using namespace std::chrono_literals;

// What a stream's callbacks received, in order ("e<code>:<message>" for errors).
class Received {
 public:
  orvmarshal::AnswerFunction OnAnswer() {
    return [this](const orvcore::JSONValue& answer) { Add(orvmarshal::ToText(answer)); };
  }
  orvmarshal::AnswerErrorFunction OnError() {
    return [this](const orvmarshal::RPCError& error) {
      Add("e" + std::to_string(error.Code()) + ":" + error.Message());
    };
  }
  std::vector<std::string> WaitFor(std::size_t count) {
    orvtest::Eventually([&] { return Get().size() >= count; });
    return Get();
  }
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> lock(mMutex);  // guards mItems
    return mItems;
  }

 private:
  void Add(const std::string& item) {
    std::lock_guard<std::mutex> lock(mMutex);  // guards mItems
    mItems.push_back(item);
  }
  std::mutex mMutex;  // guards mItems
  std::vector<std::string> mItems;
};

// "later": an "xid" function that keeps its writer for the test to answer.
class StreamLayer : public orvtest::ServedClient {
 protected:
  StreamLayer() {
    orvmarshal::RegisterFunction("count", [](orvmarshal::StreamWriter out, std::int64_t n) {
      for (std::int64_t i = 1; i <= n; ++i)
        out.Write(i);
      out.Fail(5, "done");
    });
    orvmarshal::RegisterFunction("later", [this](orvmarshal::StreamWriter out) {
      std::lock_guard<std::mutex> lock(mMutex);  // guards mWriters
      mWriters.push_back(out);
    });
    Forget("count");
    Forget("later");
  }
  // The transport stops before mWriters goes: "later" may still be running.
  ~StreamLayer() override {
    mClient.reset();
    mServer.reset();
    mPair.Shutdown();
  }
  // Writes answer through every kept writer, once they are count.
  void WriteAll(std::size_t count, const orvcore::JSONValue& answer) {
    ASSERT_TRUE(orvtest::Eventually([&] {
      std::lock_guard<std::mutex> lock(mMutex);  // guards mWriters
      return mWriters.size() >= count;
    }));
    std::vector<orvmarshal::StreamWriter> writers;
    {
      std::lock_guard<std::mutex> lock(mMutex);  // guards mWriters
      writers = mWriters;
    }
    for (const orvmarshal::StreamWriter& writer : writers)
      writer.Write(answer);
  }
  // A request sent after the answers above has been answered: they have
  // arrived (one session delivers in order).
  void Flush() {
    try {
      orvmarshal::Call(mClient, "missing", {}, 5s);
    } catch (const orvmarshal::RPCError&) {
    }
  }

  Received mReceived;

 private:
  std::mutex mMutex;  // guards mWriters
  std::vector<orvmarshal::StreamWriter> mWriters;
};

TEST_F(StreamLayer, AnswersAndErrorAnswersArriveUntilCompleted) {
  orvmarshal::StreamHandle count =
      orvmarshal::Stream(mClient, "count", {3}, mReceived.OnAnswer(), mReceived.OnError());
  EXPECT_NE(0, count.GetRequestID());
  EXPECT_EQ((std::vector<std::string>{"1", "2", "3", "e5:done"}), mReceived.WaitFor(4));
  EXPECT_TRUE(count.Complete());
  EXPECT_FALSE(count.IsActive());
  EXPECT_FALSE(count.Complete());
  EXPECT_FALSE(count.Cancel());
}

TEST_F(StreamLayer, CancelledAndDroppedStreamsGetNoFurtherAnswers) {
  orvmarshal::StreamHandle cancelled =
      orvmarshal::Stream(mClient, "later", {}, mReceived.OnAnswer());
  {
    orvmarshal::StreamHandle dropped =
        orvmarshal::Stream(mClient, "later", {}, mReceived.OnAnswer());
    orvmarshal::StreamHandle moved = std::move(dropped);  // the move keeps it going
    EXPECT_FALSE(dropped.IsActive());
    WriteAll(2, orvcore::MakeInt(1));
    EXPECT_EQ(2u, mReceived.WaitFor(2).size());
  }  // cancels the moved request
  const std::int64_t id = cancelled.GetRequestID();
  EXPECT_TRUE(cancelled.Cancel());
  EXPECT_FALSE(mClient->CancelRequestEx(id, false));  // no longer pending
  WriteAll(2, orvcore::MakeInt(2));
  Flush();
  EXPECT_EQ((std::vector<std::string>{"1", "1"}), mReceived.Get());
}

TEST_F(StreamLayer, AHandleThatOutlivesItsClientEndsNothing) {
  orvmarshal::StreamHandle completed = orvmarshal::Stream(mClient, "later", {}, mReceived.OnAnswer());
  orvmarshal::StreamHandle dropped = orvmarshal::Stream(mClient, "later", {}, mReceived.OnAnswer());
  WriteAll(2, orvcore::MakeInt(1));
  mReceived.WaitFor(2);
  mClient.reset();
  EXPECT_FALSE(completed.Complete());
  WriteAll(2, orvcore::MakeInt(2));  // to a client that is gone
}  // `dropped` goes after the client

TEST_F(StreamLayer, AFunctionThatFailsBeforeAnsweringSendsOneErrorAnswer) {
  orvmarshal::RegisterFunction("throws", [](orvmarshal::StreamWriter, std::int64_t) {
    throw orvmarshal::HandlerError(9, "nope");
  });
  Forget("throws");
  orvmarshal::StreamHandle wrongKind =
      orvmarshal::Stream(mClient, "count", {"x"}, mReceived.OnAnswer(), mReceived.OnError());
  orvmarshal::StreamHandle own =
      orvmarshal::Stream(mClient, "throws", {1}, mReceived.OnAnswer(), mReceived.OnError());
  std::vector<std::string> got = mReceived.WaitFor(2);
  std::sort(got.begin(), got.end());
  EXPECT_EQ((std::vector<std::string>{
                "e-32602:count: parameter 0: expected an integer, got a string",
                "e9:nope"}),
            got);
}

TEST_F(StreamLayer, ARequestNestedUnderAStreamIsCancelledThroughIt) {
  orvmarshal::RegisterFunction("never", [](std::int64_t) -> std::int64_t {
    std::this_thread::sleep_for(50ms);
    throw orvmarshal::HandlerError(1, "too late");
  });
  Forget("never");
  orvmarshal::StreamHandle outer = orvmarshal::Stream(mClient, "later", {}, mReceived.OnAnswer());
  std::future<orvcore::JSONValue> nested =
      orvmarshal::CallAsync(mClient, "never", {1}, 10s, outer.GetRequestID());
  EXPECT_TRUE(mClient->CancelRequest(outer.GetRequestID(), true));
  EXPECT_THROW(nested.get(), orvmarshal::CancelledError);
  EXPECT_TRUE(outer.Complete());  // the stream itself is untouched
}

TEST_F(StreamLayer, AStreamThatCannotBeSentRaisesAndLeavesNothingPending) {
  auto unconnected = boost::make_shared<orvmarshal::RPCClient>(orvtransport::SessionPtr(), u"none");
  try {
    orvmarshal::Stream(unconnected, "count", {1}, mReceived.OnAnswer());
    FAIL() << "no RPCError";
  } catch (const orvmarshal::RPCError& error) {
    EXPECT_EQ(-10001, error.Code());
    const std::int64_t xid =
        orvmarshal::GetAs<std::int64_t>(orvmarshal::ParseText(error.Request()), "xid");
    EXPECT_FALSE(unconnected->CancelRequestEx(xid, false));
  }
  EXPECT_THROW(orvmarshal::Stream(boost::shared_ptr<orvmarshal::RPCClient>(), "count", {1},
                                  mReceived.OnAnswer()),
               std::invalid_argument);
}

}  // namespace
