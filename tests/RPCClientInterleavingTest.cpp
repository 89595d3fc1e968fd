// The pending tables under every interleaving the host and the transport can
// make: host threads send "id" and "xid" requests, cancel and complete them,
// ask for ClearRequest, close the session and let go of the client, in an
// order drawn at random, while a real server answers on transport threads.
// The request IDs cross the counter's wrap (and its skip of 0) midway.
//
// At the end of every round: each "id" request ended exactly once (its
// result, its error, -10001, or a cancel that the host won), no callback ran
// for an ID the round never sent, and no "xid" request was answered more
// often than the server answers it.
//
// Bounded: ORV_INTERLEAVING_SECONDS (default 1) of rounds; the seed is
// printed and taken from ORV_INTERLEAVING_SEED when set.
#include "orvmarshal/RPCClient.h"

#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <future>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "detail/RPCClientGremlin.h"
#include "orvmarshal/MessageRegistrar.h"
#include "orvmarshal/RPCServer.h"
#include "support/ClientCallbacks.h"
#include "support/Handlers.h"
#include "support/LoopbackPair.h"

namespace {

using orvmarshal::RPCClient;

constexpr int kHosts = 4;
constexpr int kOperationsPerHost = 400;
// An "xid" request is answered this many times.
constexpr int kAnswersEx = 2;

// What happened to each request of one round, by request ID.
class Ledger {
 public:
  enum End { kResult, kError, kTerminated, kCancelled, kEnds };

  void SentId(std::int64_t id) {
    std::lock_guard<std::mutex> lock(mMutex);  // guards the tables
    mSentIds.push_back(id);
  }
  void SentEx(std::int64_t id) {
    std::lock_guard<std::mutex> lock(mMutex);  // guards the tables
    mSentEx[id];
  }
  void Ended(std::int64_t id, End how) {
    std::lock_guard<std::mutex> lock(mMutex);  // guards the tables
    mEnds[id][how] += 1;
  }
  // Every "id" request sent has ended at least once.
  bool AllEnded() const {
    std::lock_guard<std::mutex> lock(mMutex);  // guards the tables
    for (std::int64_t id : mSentIds) {
      if (mEnds.count(id) == 0)
        return false;
    }
    return true;
  }
  void AnsweredEx(std::int64_t id) {
    std::lock_guard<std::mutex> lock(mMutex);  // guards the tables
    mAnswersEx[id] += 1;
  }

  void Check(unsigned seed, int round) const {
    std::lock_guard<std::mutex> lock(mMutex);  // guards the tables
    for (std::int64_t id : mSentIds) {
      auto found = mEnds.find(id);
      ASSERT_NE(mEnds.end(), found) << "seed " << seed << " round " << round << ": request "
                                    << id << " never ended";
      int ends = 0;
      for (int count : found->second)
        ends += count;
      ASSERT_EQ(1, ends) << "seed " << seed << " round " << round << ": request " << id
                         << " ended " << ends << " times";
    }
    EXPECT_EQ(mSentIds.size(), mEnds.size())
        << "seed " << seed << " round " << round << ": a callback for an ID never sent";
    for (const auto& answered : mAnswersEx) {
      EXPECT_EQ(1u, mSentEx.count(answered.first))
          << "seed " << seed << " round " << round << ": an answer to xid " << answered.first
          << " that was never sent";
      EXPECT_LE(answered.second, kAnswersEx)
          << "seed " << seed << " round " << round << ": xid " << answered.first;
    }
  }

 private:
  mutable std::mutex mMutex;  // guards the tables below
  std::vector<std::int64_t> mSentIds;
  std::map<std::int64_t, int> mSentEx;
  std::map<std::int64_t, std::array<int, kEnds> > mEnds;
  std::map<std::int64_t, int> mAnswersEx;
};

// "work" [i]: a result for even i, error 9 for odd i, no answer when i % 16
// == 0 (those end by a cancel, the close or the client's end).
boost::shared_ptr<orvtest::TestHandler> MakeWorkHandler() {
  auto handler = boost::make_shared<orvtest::TestHandler>(1);
  handler->OnRequest([](orvmarshal::Responder& responder, const orvcore::JSONArray& params) {
    const std::int64_t i = boost::any_cast<std::int64_t>(*params[0]);
    if (i % 16 == 0)
      return;
    if (i % 2 == 0)
      responder.SendGeneralResult(orvcore::MakeInt(i));
    else
      responder.SendError(9, u"odd");
  });
  handler->OnRequestEx([](const boost::shared_ptr<orvmarshal::Pusher>& pusher, std::int64_t xid,
                          const orvcore::JSONArray&) {
    for (int answer = 0; answer < kAnswersEx; ++answer)
      pusher->SendResponseExGeneral(xid, orvcore::MakeInt(answer));
  });
  return handler;
}

unsigned SeedFromEnvironment() {
  if (const char* seed = std::getenv("ORV_INTERLEAVING_SEED"))
    return static_cast<unsigned>(std::strtoul(seed, nullptr, 10));
  return std::random_device()();
}

double SecondsFromEnvironment() {
  if (const char* seconds = std::getenv("ORV_INTERLEAVING_SECONDS"))
    return std::atof(seconds);
  return 1.0;
}

// One round: a fresh client; the hosts work on it at random; one of them,
// at a random point, closes the session or lets go of the client (each host
// drops its own reference at a random point after that, so the last one,
// on whichever thread, destroys it while answers still arrive).
void RunRound(orvtest::LoopbackPair& pair, unsigned seed, int round) {
  // Shared with the callbacks: one that runs late finds it still there.
  auto shared = std::make_shared<Ledger>();
  Ledger& ledger = *shared;
  auto client = std::make_shared<RPCClient>(pair.Transporter()->Connect(pair.Spec()), u"client");
  const orvmarshal::ResultCallback onResult = [shared](const orvcore::JSONValue&,
                                                       std::int64_t id) {
    shared->Ended(id, Ledger::kResult);
  };
  const orvmarshal::ErrorCallback onError = [shared](std::int32_t code, const std::u16string&,
                                                     std::int64_t id) {
    shared->Ended(id, code == -10001 ? Ledger::kTerminated : Ledger::kError);
  };
  const orvmarshal::ResultCallbackEx onResultEx =
      [shared](std::int64_t id, const orvcore::JSONValue&) { shared->AnsweredEx(id); };

  std::atomic<bool> chaosDone{false};
  std::mt19937 chooser(seed + static_cast<unsigned>(round));
  const int chaosHost = static_cast<int>(chooser() % kHosts);
  const int chaosAt = static_cast<int>(chooser() % kOperationsPerHost);
  const bool chaosDestroys = chooser() % 2 == 0;

  auto host = [&](int index, std::shared_ptr<RPCClient> mine) {
    std::mt19937 random(seed * 31u + static_cast<unsigned>(round * kHosts + index));
    std::vector<std::int64_t> ids, xids;
    for (int op = 0; op < kOperationsPerHost && mine; ++op) {
      if (index == chaosHost && op == chaosAt) {
        if (chaosDestroys)
          mine.reset();  // the client goes once the others let go too
        else
          mine->GetSession()->Disconnect();
        chaosDone = true;
        continue;
      }
      // After the chaos, a host lets go of the client now and then.
      if (chaosDone && random() % 32 == 0) {
        mine.reset();
        break;
      }
      switch (random() % 10) {
        case 0:
        case 1:
        case 2:
        case 3: {
          orvcore::JSONValue message = orvtest::MakeCall("work", {orvcore::MakeInt(op)});
          mine->SendRequest(message, onResult, onError);
          const std::int64_t id = orvtest::AddedID(message, "id");
          ledger.SentId(id);
          ids.push_back(id);
          break;
        }
        case 4: {
          orvcore::JSONValue message = orvtest::MakeCall("work", {orvcore::MakeInt(op)});
          mine->SendRequestEx(message, onResultEx, orvmarshal::ErrorCallbackEx());
          const std::int64_t xid = orvtest::AddedID(message, "xid");
          ledger.SentEx(xid);
          xids.push_back(xid);
          break;
        }
        case 5:
        case 6:
          // A recent request, so that the cancel often races its answer.
          if (!ids.empty()) {
            const std::int64_t victim = ids[ids.size() - 1 - random() % std::min<std::size_t>(
                                                                  ids.size(), 8)];
            if (mine->CancelRequest(victim, false))
              ledger.Ended(victim, Ledger::kCancelled);
          }
          break;
        case 7:
          if (!xids.empty()) {
            const std::int64_t xid = xids[random() % xids.size()];
            if (random() % 2 == 0)
              mine->CompleteRequestEx(xid);
            else
              mine->CancelRequestEx(xid, false);
          }
          break;
        case 8:
          if (random() % 8 == 0)
            mine->ClearRequest();
          break;
        default:
          std::this_thread::yield();
          break;
      }
    }
  };
  std::vector<std::thread> hosts;
  for (int index = 0; index < kHosts; ++index)
    hosts.emplace_back(host, index, client);
  client.reset();  // the hosts hold the only references
  for (std::thread& thread : hosts)
    thread.join();
  // Every reference is gone: the client failed what was still pending, save
  // what a close handler or a ClearRequest routine took out just before and
  // is still failing on its own thread. The routines run in order: once a
  // marker posted now has run, every earlier one has.
  ASSERT_TRUE(orvtest::Eventually([&] { return ledger.AllEnded(); }))
      << "seed " << seed << " round " << round << ": requests never ended";
  auto drained = std::make_shared<std::promise<void> >();
  std::future<void> marker = drained->get_future();
  pair.Transporter()->GetTaskQueue()->Post([drained] { drained->set_value(); }, 0);
  ASSERT_EQ(std::future_status::ready, marker.wait_for(orvtest::kWaitLimit));
  ledger.Check(seed, round);
}

TEST(ClientInterleaving, EveryIdRequestEndsOnceWhateverTheOrderOfSendsAnswersCancelsClosesAndEnds) {
  const unsigned seed = SeedFromEnvironment();
  std::cout << "ORV_INTERLEAVING_SEED=" << seed << std::endl;
  ::testing::Test::RecordProperty("seed", static_cast<int>(seed));
  orvmarshal::MessageRegistrar::Instance()->Register("work", MakeWorkHandler());
  orvtest::LoopbackPair pair("client-interleaving");
  auto server = std::make_unique<orvmarshal::RPCServer>(pair.Server(), u"server");
  // IDs run across the wrap from INT32_MAX to INT32_MIN, skipping 0 later on.
  orvmarshal::detail::SetRequestIDCounter(INT32_MAX - 700);

  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                       std::chrono::duration<double>(SecondsFromEnvironment()));
  int rounds = 0;
  do {
    RunRound(pair, seed, rounds);
    if (::testing::Test::HasFatalFailure())
      break;
    ++rounds;
  } while (std::chrono::steady_clock::now() < end);
  ::testing::Test::RecordProperty("rounds", rounds);

  pair.Shutdown();  // no handler or posted routine runs after this
  server.reset();
  orvmarshal::MessageRegistrar::Instance()->UnRegister("work");
}

}  // namespace
