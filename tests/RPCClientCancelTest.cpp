// Cancelling and completing pending requests, alone and through an initial
// request ID across clients, and a cancel racing an answer for one request.
#include "orvmarshal/RPCClient.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/ClientCallbacks.h"
#include "support/RecordingSession.h"

namespace {

using orvmarshal::RPCClient;
using orvtest::CallbackLog;
using orvtest::MakeCall;

// The key picks which of the client's two pending tables the answer is matched against:
// Answer("xid", 12) gives {"xid":12,"result":1}. The key goes in unescaped, so it has to be plain
// text.
std::string Answer(const char* key, std::int64_t id) {
  return "{\"" + std::string(key) + "\":" + std::to_string(id) + ",\"result\":1}";
}

// One client over a RecordingSession; answers are delivered on the test thread.
struct RecordedPeer {
  explicit RecordedPeer(std::uint64_t sessionID)
      : mSession(orvtest::MakeRecordingSession(sessionID)), mClient(mSession, u"peer") {}

  // SendRequest writes the ID it assigns into the message, which is why the message is a named
  // local that is read back after the call. An initial of 0 means the request is not nested under
  // another one.
  std::int64_t Send(CallbackLog& log, std::int64_t initial = 0) {
    orvcore::JSONValue message = MakeCall("work");
    mClient.SendRequest(message, log.Result(), log.Error(), initial);
    return orvtest::AddedID(message, "id");
  }
  std::int64_t SendEx(CallbackLog& log, std::int64_t initial = 0) {
    orvcore::JSONValue message = MakeCall("work");
    mClient.SendRequestEx(message, log.ResultEx(), log.ErrorEx(), initial);
    return orvtest::AddedID(message, "xid");
  }

  // Declared before mClient because members are initialized in declaration order and the client is
  // built from this pointer.
  boost::shared_ptr<orvtest::RecordingSession> mSession;
  RPCClient mClient;
};

TEST(ClientCancel, ACancelledRequestIsNeverCalledBackAndItsAnswerMatchesNothing) {
  CallbackLog log;
  RecordedPeer peer(1);
  const std::int64_t id = peer.Send(log);
  const std::int64_t xid = peer.SendEx(log);
  const std::int64_t nested = peer.Send(log, 3);

  EXPECT_TRUE(peer.mClient.CancelRequest(id, false));
  EXPECT_FALSE(peer.mClient.CancelRequest(id, false));
  // The failed attempts with the wrong kind must leave the entry in place, which the successful
  // CancelRequestEx(xid) below confirms.
  EXPECT_FALSE(peer.mClient.CancelRequest(xid, false));  // the other kind's table
  EXPECT_FALSE(peer.mClient.CancelRequestEx(id, false));
  EXPECT_TRUE(peer.mClient.CancelRequestEx(xid, false));
  // A cancelled nested request leaves the registry too.
  EXPECT_EQ(3, orvmarshal::GetInitialRequestID(nested));
  EXPECT_TRUE(peer.mClient.CancelRequest(nested, false));
  EXPECT_EQ(0, orvmarshal::GetInitialRequestID(nested));

  EXPECT_EQ(orvtransport::TransportError_kNone, peer.mSession->Deliver(Answer("id", id)));
  peer.mSession->Deliver(Answer("xid", xid));
  peer.mSession->Deliver(Answer("id", nested));
  // Closing fails whatever is still pending, so a count of zero after it shows that the cancelled
  // entries had left the tables, not just that their answers were dropped.
  peer.mSession->Close();
  EXPECT_EQ(0u, log.Count());
  // Nothing was sent for the cancels.
  EXPECT_EQ(3u, peer.mSession->Sent().size());
}

TEST(ClientCancel, CompleteRequestExEndsAnXidRequestAndNeverReachesNestedOnes) {
  CallbackLog log;
  RecordedPeer peer(1);
  const std::int64_t xid = peer.SendEx(log);
  const std::int64_t nestedEx = peer.SendEx(log, xid + 1000);
  // A result does not end an "xid" request: its entry stays, so CompleteRequestEx still finds it
  // afterwards.
  peer.mSession->Deliver(Answer("xid", xid));

  EXPECT_TRUE(peer.mClient.CompleteRequestEx(xid));
  EXPECT_FALSE(peer.mClient.CompleteRequestEx(xid));
  // With xid 40, nestedEx is registered under 1040. Completing looks up a request's own ID only,
  // so 1040 matches nothing and nestedEx keeps its registration, as the last check shows.
  EXPECT_FALSE(peer.mClient.CompleteRequestEx(xid + 1000));
  peer.mSession->Deliver(Answer("xid", xid));
  // Only the answer delivered before completion was counted; the one after it found no entry.
  EXPECT_EQ(1u, log.Count());
  EXPECT_EQ(xid + 1000, orvmarshal::GetInitialRequestID(nestedEx));
}

TEST(ClientCancel, CancellingAnInitialIDReachesTheNestedRequestsOfEveryClient) {
  CallbackLog log;
  RecordedPeer first(1);
  RecordedPeer second(2);
  const std::int64_t a = first.Send(log, 7);
  const std::int64_t b = second.Send(log, 7);
  const std::int64_t other = second.Send(log, 8);

  // Through CancelRequestEx the nested "id" requests are not found.
  EXPECT_FALSE(first.mClient.CancelRequestEx(7, true));
  EXPECT_EQ(7, orvmarshal::GetInitialRequestID(a));

  // 7 is not pending in first itself, so the cancel falls back to the registry of initial IDs,
  // which all clients share. It therefore removes b from second as well, while the request under 8
  // stays.
  EXPECT_TRUE(first.mClient.CancelRequest(7, true));
  EXPECT_FALSE(first.mClient.CancelRequest(a, false));
  EXPECT_FALSE(second.mClient.CancelRequest(b, false));
  EXPECT_EQ(0, orvmarshal::GetInitialRequestID(a));
  EXPECT_EQ(0, orvmarshal::GetInitialRequestID(b));
  EXPECT_EQ(8, orvmarshal::GetInitialRequestID(other));
  EXPECT_FALSE(second.mClient.CancelRequest(7, true));  // nothing left under 7

  first.mSession->Deliver(Answer("id", a));
  second.mSession->Deliver(Answer("id", b));
  EXPECT_EQ(0u, log.Count());
}

TEST(ClientCancel, AnIDPendingHereIsCancelledAloneAndNotItsNestedRequests) {
  CallbackLog log;
  RecordedPeer peer(1);
  const std::int64_t initial = peer.Send(log);
  const std::int64_t nested = peer.Send(log, initial);
  const std::int64_t nestedEx = peer.SendEx(log, initial);

  // The client's own table is searched first, and a hit there ends the cancel even with true
  // passed. That nested can still be cancelled on the next line proves it was not reached.
  EXPECT_TRUE(peer.mClient.CancelRequest(initial, true));
  EXPECT_TRUE(peer.mClient.CancelRequest(nested, false));
  EXPECT_TRUE(peer.mClient.CancelRequestEx(initial, true));  // one level: finds nestedEx
  // False here shows that the cancel by initial ID above really took nestedEx out.
  EXPECT_FALSE(peer.mClient.CompleteRequestEx(nestedEx));
}

TEST(ClientCancel, CancelsFromInsideCallbacksReachOtherClientsWithoutDeadlock) {
  CallbackLog log;
  RecordedPeer first(1);
  RecordedPeer second(2);
  const std::int64_t nested = second.Send(log, 99);
  bool cancelled = false;
  orvcore::JSONValue message = MakeCall("work");
  first.mClient.SendRequest(message,
                            [&](const orvcore::JSONValue&, std::int64_t) {
                              // Runs inside first's own result callback, re-entering that client
                              // and going on to second's table. A lock still held across the
                              // callback could block here.
                              cancelled = first.mClient.CancelRequest(99, true);
                            },
                            {});
  first.mSession->Deliver(Answer("id", orvtest::AddedID(message, "id")));
  EXPECT_TRUE(cancelled);
  EXPECT_FALSE(second.mClient.CancelRequest(nested, false));
}

TEST(ClientCancel, ACancelAndAnAnswerRacingForOneRequestHaveExactlyOneWinner) {
  const int kRequests = 30000;
  std::unique_ptr<std::atomic<int>[]> answered(new std::atomic<int>[kRequests]);
  std::unique_ptr<std::atomic<int>[]> cancelled(new std::atomic<int>[kRequests]);
  RecordedPeer peer(1);  // its destructor may still call back into `answered`
  std::vector<std::int64_t> ids;
  for (int i = 0; i < kRequests; ++i) {
    // Both counters are zeroed before the request is sent, since its callbacks increment
    // answered[i].
    answered[i] = 0;
    cancelled[i] = 0;
    orvcore::JSONValue message = MakeCall("work");
    peer.mClient.SendRequest(
        message, [&answered, i](const orvcore::JSONValue&, std::int64_t) { ++answered[i]; },
        [&answered, i](std::int32_t, const std::u16string&, std::int64_t) { ++answered[i]; });
    ids.push_back(orvtest::AddedID(message, "id"));
  }

  std::atomic<int> ready{0};
  // Each thread counts itself in and spins until both have arrived. Both then walk the IDs in the
  // same order, so they keep meeting at the same requests.
  auto startTogether = [&ready] {
    ++ready;
    while (ready < 2) {
    }
  };
  std::thread answering([&] {
    startTogether();
    for (int i = 0; i < kRequests; ++i)
      peer.mSession->Deliver(Answer("id", ids[i]));
  });
  std::thread cancelling([&] {
    startTogether();
    for (int i = 0; i < kRequests; ++i)
      cancelled[i] += peer.mClient.CancelRequest(ids[i], false) ? 1 : 0;
  });
  answering.join();
  cancelling.join();

  int answers = 0;
  for (int i = 0; i < kRequests; ++i) {
    // Both threads are joined, so the counts are final. A sum of 0 would be a request that was
    // lost, and 2 one that was both called back and reported as cancelled.
    ASSERT_EQ(1, answered[i] + cancelled[i]) << "request " << ids[i];
    answers += answered[i];
  }
  // How many answers win depends on scheduling, so the number is recorded and not checked; even 0
  // or all 30000 would pass.
  RecordProperty("answersWon", answers);
}

}  // namespace
