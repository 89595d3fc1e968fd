// The client's accounting under load: many host threads send "id" requests
// to a real server over the loopback transport, cancel some at random, and the
// session closes in the middle. At the end every request has ended exactly
// once: by its result, its error, -10001, or a cancel the host won.
#include "orvmarshal/RPCClient.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "orvmarshal/MessageRegistrar.h"
#include "orvmarshal/RPCServer.h"
#include "support/ClientCallbacks.h"
#include "support/Handlers.h"
#include "support/LoopbackPair.h"

namespace {

using orvmarshal::RPCClient;

constexpr int kRequestsPerThread = 10000;
constexpr int kThreads = 8;
// Host threads wait while more requests than this are in flight, so that the
// load is answered rather than only queued before the close.
constexpr int kWindow = 256;

// How each request ended, by request ID.
class Ledger {
 public:
  enum End { kResult, kError, kTerminated, kCancelled, kEnds };
  static constexpr const char* kEndNames[kEnds] = {"results", "errors", "terminated", "cancelled"};

  void Sent(std::int64_t id) {
    {
      std::lock_guard<std::mutex> lock(mMutex);  // guards mSent
      mSent.push_back(id);
    }
    ++mSentCount;
  }
  void Ended(std::int64_t id, End how) {
    {
      std::lock_guard<std::mutex> lock(mMutex);  // guards mEnds
      mEnds[id][how] += 1;
    }
    ++mEndedCount;
  }
  // Requests sent and not ended yet.
  int InFlight() const { return mSentCount - mEndedCount; }
  // Every request sent ended once, and nothing else ended.
  void ExpectEachEndedOnce(int expectedRequests) const {
    std::lock_guard<std::mutex> lock(mMutex);  // guards mSent and mEnds
    ASSERT_EQ(static_cast<std::size_t>(expectedRequests), mSent.size());
    int totals[kEnds] = {};
    for (std::int64_t id : mSent) {
      auto found = mEnds.find(id);
      ASSERT_NE(mEnds.end(), found) << "request " << id << " never ended";
      int ends = 0;
      for (int how = 0; how < kEnds; ++how) {
        ends += found->second[how];
        totals[how] += found->second[how];
      }
      ASSERT_EQ(1, ends) << "request " << id << " ended " << ends << " times";
    }
    EXPECT_EQ(mSent.size(), mEnds.size()) << "a callback ran for an ID never sent";
    // Each way of ending was exercised.
    for (int how = 0; how < kEnds; ++how) {
      EXPECT_GT(totals[how], 0) << "no request ended as kind " << how;
      ::testing::Test::RecordProperty(kEndNames[how], totals[how]);
    }
  }

 private:
  std::atomic<int> mSentCount{0};
  std::atomic<int> mEndedCount{0};
  mutable std::mutex mMutex;  // guards mSent and mEnds
  std::vector<std::int64_t> mSent;
  std::map<std::int64_t, std::array<int, kEnds> > mEnds;
};

// "work" [i]: a result for even i, error 9 for odd i, no answer when i % 1000 == 0.
boost::shared_ptr<orvtest::TestHandler> MakeWorkHandler() {
  auto handler = boost::make_shared<orvtest::TestHandler>(1);
  handler->OnRequest([](orvmarshal::Responder& responder, const orvcore::JSONArray& params) {
    const std::int64_t i = boost::any_cast<std::int64_t>(*params[0]);
    if (i % 1000 == 0)
      return;
    if (i % 2 == 0)
      responder.SendGeneralResult(orvcore::MakeInt(i));
    else
      responder.SendError(9, u"odd");
  });
  return handler;
}

TEST(ClientAccounting, EveryIdRequestEndsExactlyOnceUnderLoadWithCancelsAndACloseMidway) {
  Ledger ledger;  // outlives everything that calls back into it
  orvmarshal::MessageRegistrar::Instance()->Register("work", MakeWorkHandler());
  orvtest::LoopbackPair pair("client-stress");
  std::unique_ptr<orvmarshal::RPCServer> server(
      new orvmarshal::RPCServer(pair.Server(), u"server"));
  std::unique_ptr<RPCClient> client(
      new RPCClient(pair.Transporter()->Connect(pair.Spec()), u"client"));

  const orvmarshal::ResultCallback onResult =
      [&ledger](const orvcore::JSONValue&, std::int64_t id) { ledger.Ended(id, Ledger::kResult); };
  const orvmarshal::ErrorCallback onError = [&ledger](std::int32_t code, const std::u16string&,
                                                      std::int64_t id) {
    ledger.Ended(id, code == -10001 ? Ledger::kTerminated : Ledger::kError);
  };

  std::atomic<int> sentSoFar{0};
  auto host = [&](unsigned seed) {
    std::mt19937 random(seed);
    std::vector<std::int64_t> mine;
    for (int i = 0; i < kRequestsPerThread; ++i) {
      orvcore::JSONValue message = orvtest::MakeCall("work", {orvcore::MakeInt(i)});
      client->SendRequest(message, onResult, onError);
      const std::int64_t id = orvtest::AddedID(message, "id");
      ledger.Sent(id);
      mine.push_back(id);
      if (random() % 8 == 0) {
        // A recent request, so that the cancel often races its answer.
        const std::size_t recent = std::min<std::size_t>(mine.size(), 16);
        const std::int64_t victim = mine[mine.size() - 1 - random() % recent];
        if (client->CancelRequest(victim, false))
          ledger.Ended(victim, Ledger::kCancelled);
      }
      // Halfway through the whole load, the session goes.
      if (++sentSoFar == kThreads * kRequestsPerThread / 2)
        client->GetSession()->Disconnect();
      while (ledger.InFlight() > kWindow)
        std::this_thread::yield();
    }
  };
  std::vector<std::thread> hosts;
  for (int t = 0; t < kThreads; ++t)
    hosts.emplace_back(host, 1000u + static_cast<unsigned>(t));
  for (std::thread& thread : hosts)
    thread.join();

  client.reset();   // fails whatever is still pending
  pair.Shutdown();  // no handler or posted routine runs after this
  server.reset();
  orvmarshal::MessageRegistrar::Instance()->UnRegister("work");
  ledger.ExpectEachEndedOnce(kThreads * kRequestsPerThread);
}

}  // namespace
