/*
 * Checks the process-wide table that maps the ID of a nested request to the initial request it was
 * sent for and to the client that sent it. Entries go in through StartNestedRequest, directly with
 * made-up IDs or through SendNested with a request that is really pending. They leave by a finish,
 * by clearing a client or by a cancel, and GetInitialRequestID then answers 0 for them. Several
 * tests also compare the trace lines, whose totals count the whole table, so those tests need it
 * to be empty when they start.
 */
#include "detail/NestedRequestRegistry.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>

#include "detail/RPCClientGremlin.h"
#include "orvcore/JSON.h"
#include "orvcore/Threads.h"
#include "orvcore/Trace.h"
#include "orvmarshal/RPCClient.h"
#include "support/ClientCallbacks.h"
#include "support/RecordingSession.h"

namespace {

using orvmarshal::GetInitialRequestID;
using orvmarshal::RPCClientGremlin;
using namespace orvmarshal::detail;

boost::shared_ptr<RPCClientGremlin> MakeClient() {
  return boost::make_shared<RPCClientGremlin>(orvtest::MakeRecordingSession(), u"nested");
}

// Sends a pending "id" (or "xid") request through client and registers it
// under initial, as RPCClient does.
std::int64_t SendNested(const boost::shared_ptr<RPCClientGremlin>& client, std::int64_t initial,
                        bool ex = false) {
  // The message carries no ID of its own; the client's send call returns the one it was given.
  orvcore::JSONValue message = orvcore::MakeObject();
  orvcore::serialization::AddToObject(*message, "method", orvcore::MakeString("m"));
  orvcore::serialization::AddToObject(*message, "params", orvcore::MakeArray());
  const std::int64_t id = ex ? client->SendRequestEx(message, orvmarshal::ResultCallbackEx(),
                                                     orvmarshal::ErrorCallbackEx(), initial)
                             : client->SendRequest(message, orvmarshal::ResultCallback(),
                                                   orvmarshal::ErrorCallback(), initial);
  // Registration has to follow the send, because the nested ID is known only from its return
  // value.
  StartNestedRequest(id, initial, client);
  return id;
}

// The "orvmarshal" trace at level, and the line a trace of this thread makes.
class TraceCapture : public orvtest::TraceCapture {
 public:
  explicit TraceCapture(long level) : orvtest::TraceCapture("orvmarshal", level) {}
  // Must be called on the thread that traced, since the current thread's ID is part of the text.
  // On thread 12, Line(5, "x") gives "<12> <orvmarshal> <5> x" and a CR LF.
  static std::string Line(long level, const std::string& body) {
    return "<" + std::to_string(orvcore::threads::GetCurrentThreadID()) + "> <orvmarshal> <" +
           std::to_string(level) + "> " + body + "\r\n";
  }
};

TEST(NestedRequestRegistry, AnEntryAnswersItsInitialIdFromStartUntilFinish) {
  auto client = MakeClient();
  EXPECT_EQ(GetInitialRequestID(101), 0) << "never registered";
  StartNestedRequest(101, 7, client);
  StartNestedRequest(102, 7, client);
  EXPECT_EQ(GetInitialRequestID(101), 7);
  EXPECT_EQ(GetInitialRequestID(102), 7);
  FinishNestedRequest(101);
  EXPECT_EQ(GetInitialRequestID(101), 0);
  EXPECT_EQ(GetInitialRequestID(102), 7);
  // 102 shares the initial ID 7 with 101, so this also shows that a finish goes by the nested ID
  // alone.
  FinishNestedRequest(101);
  EXPECT_EQ(GetInitialRequestID(102), 7) << "a second finish changes nothing";
}

TEST(NestedRequestRegistry, ASecondStartUnderOneNestedIdKeepsTheFirstEntry) {
  auto first = MakeClient();
  auto second = MakeClient();
  StartNestedRequest(5, 1, first);
  // The nested ID is the key: the second start neither replaces the initial ID 1 nor hands the
  // entry over to the second client.
  StartNestedRequest(5, 2, second);
  EXPECT_EQ(GetInitialRequestID(5), 1);
  ClearNestedRequests(second.get());
  EXPECT_EQ(GetInitialRequestID(5), 1) << "the dropped entry's client owns nothing";
  ClearNestedRequests(first.get());
  EXPECT_EQ(GetInitialRequestID(5), 0);
}

TEST(NestedRequestRegistry, StartAndFinishTraceTheirCountsAtTheirLevels) {
  auto client = MakeClient();
  {
    TraceCapture trace(10);
    StartNestedRequest(-4, 9, client);
    StartNestedRequest(6, -9, client);
    // A start reports the total with its own entry included (1, then 2), while a successful finish
    // reports it before removal, so still 2. The repeated finish finds nothing and shows the 1
    // that is left.
    FinishNestedRequest(-4);
    FinishNestedRequest(-4);
    EXPECT_EQ(trace.Lines(), (std::vector<std::string>{
                                 TraceCapture::Line(10,
                                                    "StartNestedRequest: init=9, nested=-4, "
                                                    "totalNestedRequests=1"),
                                 TraceCapture::Line(10,
                                                    "StartNestedRequest: init=-9, nested=6, "
                                                    "totalNestedRequests=2"),
                                 TraceCapture::Line(10,
                                                    "FinishNestedRequest: FOUND init=9, nested=-4, "
                                                    "totalNestedRequests=2"),
                                 TraceCapture::Line(5,
                                                    "FinishNestedRequest: NOT Found nested=-4, "
                                                    "totalNestedRequests=1"),
                             }));
  }
  {
    // At level 5 the level 10 "FOUND" line of the first finish is left out, so only the failed
    // second finish appears, with a total of 0.
    TraceCapture trace(5);
    FinishNestedRequest(6);
    FinishNestedRequest(6);
    EXPECT_EQ(
        trace.Lines(),
        (std::vector<std::string>{TraceCapture::Line(5,
                                                     "FinishNestedRequest: NOT Found nested=6, "
                                                     "totalNestedRequests=0")}));
  }
}

TEST(NestedRequestRegistry, ClearingAClientRemovesOnlyItsOwnLiveEntries) {
  auto mine = MakeClient();
  auto other = MakeClient();
  auto gone = MakeClient();
  StartNestedRequest(1, 10, mine);
  StartNestedRequest(2, 20, other);
  StartNestedRequest(3, 30, mine);
  StartNestedRequest(4, 40, gone);
  gone.reset();  // its own teardown cannot remove its entry any more
  // 0 is accepted as a nested ID like any other. The client now owns 0, 1 and 3, with another
  // client's 2 in between, so clearing has to look beyond the first match and the first foreign
  // entry.
  StartNestedRequest(0, 50, mine);

  ClearNestedRequests(mine.get());
  EXPECT_EQ(GetInitialRequestID(0), 0);
  EXPECT_EQ(GetInitialRequestID(1), 0);
  EXPECT_EQ(GetInitialRequestID(3), 0);
  EXPECT_EQ(GetInitialRequestID(2), 20);
  EXPECT_EQ(GetInitialRequestID(4), 40) << "an entry of a destroyed client stays";
}

TEST(NestedRequestRegistry, CancelReachesEveryLiveClientRegisteredUnderTheInitialId) {
  auto first = MakeClient();
  auto second = MakeClient();
  auto gone = MakeClient();
  const std::int64_t a = SendNested(first, 7);
  const std::int64_t b = SendNested(second, 7);
  const std::int64_t other = SendNested(second, 8);
  const std::int64_t stale = SendNested(gone, 7);
  gone.reset();

  // Started after the sends, so that the cancel's summary is the first line captured.
  TraceCapture trace(10);
  // One live client cancelled is enough for true, even though the entry of the destroyed client is
  // skipped.
  EXPECT_TRUE(CancelNestedRequest(7, false));
  EXPECT_EQ(GetInitialRequestID(a), 0);
  EXPECT_EQ(GetInitialRequestID(b), 0);
  EXPECT_EQ(GetInitialRequestID(other), 8);
  EXPECT_EQ(GetInitialRequestID(stale), 7) << "a destroyed client is passed over";
  EXPECT_FALSE(first->CancelRequest(a, false)) << "no longer pending";
  EXPECT_FALSE(second->CancelRequest(b, false));
  EXPECT_TRUE(second->CancelRequest(other, false));

  const std::vector<std::string> texts = trace.Lines();
  ASSERT_FALSE(texts.empty());
  // The total of 4 covers every entry. The 3 matches are a, b and stale: the count is by initial
  // ID, before it is known whether a client still lives.
  EXPECT_EQ(texts[0], TraceCapture::Line(10,
                                         "CancelNestedRequest: init=7, totalNestedRequests=4, "
                                         "matchedNestedRequests=3"));
  // The live clients in ascending order of nested ID; the destroyed one untraced.
  std::vector<std::string> cancels;
  // Other lines may be traced during the cancel, so only the per-request ones are compared.
  for (const std::string& text : texts) {
    if (text.find("CancelNestedRequest: nested=") != std::string::npos)
      cancels.push_back(text);
  }
  EXPECT_EQ(cancels, (std::vector<std::string>{
                         TraceCapture::Line(10, "CancelNestedRequest: nested=" + std::to_string(a)),
                         TraceCapture::Line(10, "CancelNestedRequest: nested=" + std::to_string(b)),
                     }));
}

TEST(NestedRequestRegistry, CancelOfAnInitialIdWithNothingUnderItGivesFalse) {
  auto client = MakeClient();
  SendNested(client, 3);
  TraceCapture trace(10);
  // The entry under 3 keeps the table from being empty, so false comes from the lack of a match: 1
  // in total, 0 matched.
  EXPECT_FALSE(CancelNestedRequest(4, false));
  EXPECT_EQ(trace.Lines(), (std::vector<std::string>{TraceCapture::Line(
                               10,
                               "CancelNestedRequest: init=4, totalNestedRequests=1, "
                               "matchedNestedRequests=0")}));
}

TEST(NestedRequestRegistry, AnExCancelReachesOnlyXidRequests) {
  auto client = MakeClient();
  const std::int64_t plain = SendNested(client, 7, false);
  const std::int64_t ex = SendNested(client, 7, true);
  EXPECT_TRUE(CancelNestedRequest(7, true));
  EXPECT_EQ(GetInitialRequestID(ex), 0);
  EXPECT_EQ(GetInitialRequestID(plain), 7) << "the \"id\" request stays registered";
  // The plain entry still matches initial ID 7, yet the result is false: it tells whether a
  // request was cancelled, not whether an entry was found.
  EXPECT_FALSE(CancelNestedRequest(7, true));
  EXPECT_TRUE(client->CancelRequest(plain, false)) << "and pending";
}

TEST(NestedRequestRegistry, ConcurrentUseFromManyThreadsLeavesNoEntryBehind) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  std::atomic<int> cancelled{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &cancelled] {
      for (int round = 0; round < kRounds; ++round) {
        // Clients die on this thread while others sweep and cancel, so the
        // registry must never run a client's teardown under its own lock.
        auto client = MakeClient();
        // Each thread has its own initial ID, so no thread can cancel another's request and every
        // cancel below must find exactly the one just sent.
        const std::int64_t initial = 1000 + t;
        const std::int64_t id = SendNested(client, initial);
        // The answer is dropped; the call is there to have lookups race with the other threads'
        // changes.
        GetInitialRequestID(id);
        switch (round % 3) {
          case 0:
            if (CancelNestedRequest(initial, false))
              ++cancelled;
            break;
          case 1:
            // Cancelling through the client must take the entry out of the registry as well, or
            // the check after the switch fails.
            client->CancelRequest(id, false);
            break;
          default:
            // Removes only the registry entry; the request itself is not cancelled before the
            // client goes at the end of the round.
            ClearNestedRequests(client.get());
            break;
        }
        EXPECT_EQ(GetInitialRequestID(id), 0);
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  // Rounds 0, 3, up to 297 cancel through the registry: (300 + 2) / 3 = 100 per thread, 800 for
  // the 8 threads.
  EXPECT_EQ(cancelled.load(), kThreads * ((kRounds + 2) / 3));
}

}  // namespace
