// The soak's client process. Each thread keeps up to kWindow requests in
// flight over a session of its own ("echo" "id" requests; every tenth an
// "xid" "count" request; now and then a notification or a cancel) and lives
// through epochs: one RPCClient each, ended by a drain (wait until every
// request has ended), by destroying the client with requests pending, or by
// the server going away (then it reconnects). Every callback is checked
// against the thread's ledger; a broken check is counted as a violation and
// described on stderr.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "Soak.h"
#include "orvcore/JSON.h"
#include "orvmarshal/MessageRegistrar.h"
#include "orvmarshal/RPCClient.h"
#include "orvtransport/SocketTransporter.h"

namespace orvsoak {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int64_t kWindow = 32;
const std::chrono::seconds kEndLimit{15};  // for a request to end once its epoch ends

std::atomic<std::int64_t> gPushes{0};
std::atomic<std::int64_t> gViolations{0};

void Violation(const std::string& what) {
  if (gViolations.fetch_add(1) < 20)
    std::fprintf(stderr, "soak client: %s\n", what.c_str());
}

class TickHandler : public orvmarshal::MessageHandlerBase {
 public:
  bool HandleNotification(const orvtransport::SessionPtr&, const orvcore::JSONArray&) const override {
    gPushes.fetch_add(1);
    return true;
  }
  std::uint32_t GetParameterCount() const override { return 1; }
  bool IsNotification() const override { return true; }
};

orvcore::JSONValue Call(const char* method, std::int64_t param) {
  orvcore::JSONValue message = orvcore::MakeObject();
  orvcore::JSONValue params = orvcore::MakeArray();
  orvcore::AsArray(params)->push_back(orvcore::MakeInt(param));
  orvcore::serialization::AddToObject(*message, "method", orvcore::MakeString(method));
  orvcore::serialization::AddToObject(*message, "params", params);
  return message;
}

std::int64_t AddedID(const orvcore::JSONValue& message, const char* key) {
  const orvcore::JSONValue id = orvcore::serialization::GetVariantInObject(message, key);
  const std::int64_t* value = id ? boost::any_cast<std::int64_t>(id.get()) : nullptr;
  return value == nullptr ? 0 : *value;
}

struct IdEntry {
  std::int64_t param = 0;
  bool sent = false;       // SendRequest has returned
  bool cancelled = false;  // CancelRequest returned true
  int ends = 0;            // callbacks
};

struct XidEntry {
  std::int64_t answers = 0;  // the server sends 1..answers
  std::int64_t stopAfter = 0;  // the callback ends the request after this answer
  bool cancelInstead = false;  // ended by CancelRequestEx instead of CompleteRequestEx
  std::int64_t got = 0;
  bool ended = false;  // set by the callback before it ends the request
  bool endedByApi = true;  // false when the client was already being destroyed
};

// One RPCClient and what its thread sent on it. Callbacks run on transport
// threads and hold the epoch; mMutex guards every field below it.
class Epoch : public std::enable_shared_from_this<Epoch> {
 public:
  Epoch() = default;

  std::shared_ptr<orvmarshal::RPCClient> mClient;  // reset by the thread only
  std::weak_ptr<orvmarshal::RPCClient> mWeakClient;
  std::shared_ptr<std::atomic<bool> > mClientGone;  // set once its destructor has returned

  void SendId(std::int64_t param) {
    orvcore::JSONValue message = Call("echo", param);
    std::weak_ptr<Epoch> weak = shared_from_this();
    mClient->SendRequest(
        message,
        [weak](const orvcore::JSONValue& result, std::int64_t id) {
          if (auto self = weak.lock())
            self->IdEnded(id, result, 0);
        },
        [weak](std::int32_t code, const std::u16string&, std::int64_t id) {
          if (auto self = weak.lock())
            self->IdEnded(id, orvcore::JSONValue(), code);
        });
    const std::int64_t id = AddedID(message, "id");
    std::lock_guard<std::mutex> lock(mMutex);  // guards mIds
    IdEntry& entry = mIds[id];
    entry.param = param;
    entry.sent = true;
    ++mSentIds;
  }

  void SendXid(std::int64_t answers, std::int64_t stopAfter, bool cancelInstead) {
    orvcore::JSONValue message = Call("count", answers);
    std::weak_ptr<Epoch> weak = shared_from_this();
    // The plan is set first: answers may arrive before SendRequestEx returns.
    {
      std::lock_guard<std::mutex> lock(mMutex);  // guards mPendingXid
      mPendingXid = XidEntry{answers, stopAfter, cancelInstead, 0, false};
    }
    mClient->SendRequestEx(
        message,
        [weak](std::int64_t xid, const orvcore::JSONValue& result) {
          if (auto self = weak.lock())
            self->XidAnswered(xid, result, 0);
        },
        [weak](std::int64_t xid, std::int32_t code, const std::u16string&) {
          if (auto self = weak.lock())
            self->XidAnswered(xid, orvcore::JSONValue(), code);
        });
    const std::int64_t xid = AddedID(message, "xid");
    std::lock_guard<std::mutex> lock(mMutex);  // guards mXids, mPendingXid
    XidEntry& entry = mXids[xid];
    const std::int64_t early = entry.got;  // answers that came before the send returned
    const bool endedEarly = entry.ended;
    entry = mPendingXid;
    entry.got = early;
    entry.ended = endedEarly;
    ++mSentXids;
  }

  // Cancels the id request sent `back` requests ago when it is still pending.
  void CancelRecent(std::size_t back) {
    std::int64_t id = 0;
    {
      std::lock_guard<std::mutex> lock(mMutex);  // guards mIds
      if (mIds.empty())
        return;
      auto it = mIds.end();
      for (std::size_t i = 0; i <= back % mIds.size() && it != mIds.begin(); ++i)
        --it;
      id = it->first;
    }
    if (!mClient->CancelRequest(id, false))
      return;
    std::lock_guard<std::mutex> lock(mMutex);  // guards mIds
    IdEntry& entry = mIds[id];
    if (entry.ends != 0)
      Violation("CancelRequest returned true for a request already called back");
    entry.cancelled = true;
    mTally.Add("id.cancelled", 1);
    ++mEndedIds;
    mChanged.notify_all();
  }

  // Requests in flight: id requests not ended, xid requests not ended.
  std::int64_t InFlight() {
    std::lock_guard<std::mutex> lock(mMutex);  // guards the tables
    return mSentIds + mSentXids - mEndedIds - mEndedXids;
  }
  // The requests that have not ended, for a report.
  std::string Unended() {
    std::lock_guard<std::mutex> lock(mMutex);  // guards the tables
    std::string text;
    for (const auto& item : mIds) {
      if (item.second.ends == 0 && !item.second.cancelled)
        text += " id " + std::to_string(item.first);
    }
    for (const auto& item : mXids) {
      if (!item.second.ended)
        text += " xid " + std::to_string(item.first) + " (" + std::to_string(item.second.got) +
                " of " + std::to_string(item.second.answers) + ", stop after " +
                std::to_string(item.second.stopAfter) + ")";
    }
    return text;
  }
  // What the epoch counted, once it is over.
  Tally TakeTally() {
    std::lock_guard<std::mutex> lock(mMutex);  // guards mTally
    return mTally;
  }
  bool WaitForRoom(std::int64_t window, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mMutex);  // guards the tables
    return mChanged.wait_for(lock, limit, [&] {
      return mSentIds + mSentXids - mEndedIds - mEndedXids < window;
    });
  }
  // Waits until every id request has ended (and, with xidsToo, every xid
  // request); false at the limit.
  bool WaitForEnds(bool xidsToo, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mMutex);  // guards the tables
    return mChanged.wait_for(lock, limit, [&] {
      return mEndedIds == mSentIds && (!xidsToo || mEndedXids == mSentXids);
    });
  }

  // After the epoch: every id request ended once unless cancelled; an xid
  // request that did not end lost its remaining answers to a close or to the
  // client's destruction (closed tells which are allowed).
  void Settle(bool closed, bool destroyed, const char* how) {
    std::lock_guard<std::mutex> lock(mMutex);  // guards the tables
    for (const auto& item : mIds) {
      const IdEntry& entry = item.second;
      if (!entry.sent)
        Violation("a callback for an id request never sent: " + std::to_string(item.first));
      else if (entry.cancelled ? entry.ends != 0 : entry.ends != 1)
        Violation("id request " + std::to_string(item.first) + " ended " +
                  std::to_string(entry.ends) + " times" + (entry.cancelled ? " after a cancel" : "") +
                  " (epoch " + how + ")");
    }
    for (const auto& item : mXids) {
      const XidEntry& entry = item.second;
      if (entry.ended)
        continue;
      if (closed || destroyed)
        mTally.Add(closed ? "xid.cut_by_close" : "xid.cut_by_destroy", 1);
      else
        Violation("xid request " + std::to_string(item.first) + " got " +
                  std::to_string(entry.got) + " of " + std::to_string(entry.answers) +
                  " answers on an open session");
    }
    mTally.Add("id.sent", mSentIds);
    mTally.Add("xid.sent", mSentXids);
  }

 private:
  void IdEnded(std::int64_t id, const orvcore::JSONValue& result, std::int32_t code) {
    std::lock_guard<std::mutex> lock(mMutex);  // guards mIds
    IdEntry& entry = mIds[id];
    if (entry.cancelled)
      Violation("a callback after CancelRequest returned true: " + std::to_string(id));
    if (++entry.ends > 1) {
      Violation("id request called back twice: " + std::to_string(id));
      return;
    }
    if (code == -10001) {
      mTally.Add("id.terminated", 1);
    } else if (code != 0) {
      Violation("id request " + std::to_string(id) + " failed with " + std::to_string(code));
      mTally.Add("id.error", 1);
    } else {
      const std::int64_t* value = result ? boost::any_cast<std::int64_t>(result.get()) : nullptr;
      if (entry.sent && (value == nullptr || *value != entry.param))
        Violation("id request " + std::to_string(id) + " answered with another value");
      mTally.Add("id.result", 1);
    }
    ++mEndedIds;
    mChanged.notify_all();
  }

  void XidAnswered(std::int64_t xid, const orvcore::JSONValue& result, std::int32_t code) {
    bool end = false;
    bool cancel = false;
    {
      std::lock_guard<std::mutex> lock(mMutex);  // guards mXids
      XidEntry& entry = mXids.count(xid) ? mXids[xid] : (mXids[xid] = mPendingXid);
      if (entry.ended) {
        if (entry.endedByApi)
          Violation("an xid callback after the request was ended: " + std::to_string(xid));
        return;  // else the client was being destroyed when the request ended
      }
      const std::int64_t* value = result ? boost::any_cast<std::int64_t>(result.get()) : nullptr;
      if (code != 0 || value == nullptr || *value != entry.got + 1)
        Violation("xid " + std::to_string(xid) + " answer out of order after " +
                  std::to_string(entry.got));
      ++entry.got;
      mTally.Add("xid.answers", 1);
      if (entry.got == entry.answers || entry.got == entry.stopAfter) {
        end = entry.ended = true;
        cancel = entry.cancelInstead;
      }
    }
    if (!end)
      return;
    // Ended from its own callback: the session's later answers come after
    // this returns, so none of them may call back.
    bool ok = false;
    if (std::shared_ptr<orvmarshal::RPCClient> client = mWeakClient.lock())
      ok = cancel ? client->CancelRequestEx(xid, false) : client->CompleteRequestEx(xid);
    const bool dying = !ok && mWeakClient.expired();  // the client is being destroyed
    std::lock_guard<std::mutex> lock(mMutex);  // guards the counts, mXids
    if (dying) {
      mXids[xid].endedByApi = false;
      ok = true;
    }
    if (!ok)
      Violation("ending xid " + std::to_string(xid) + " from its callback returned false");
    mTally.Add(cancel ? "xid.cancelled" : "xid.completed", 1);
    ++mEndedXids;
    mChanged.notify_all();
  }

  std::mutex mMutex;
  Tally mTally;
  std::condition_variable mChanged;
  std::map<std::int64_t, IdEntry> mIds;
  std::map<std::int64_t, XidEntry> mXids;
  XidEntry mPendingXid;  // the plan of the xid request being sent
  // Ends may be counted before their send returns, so the counts are signed.
  std::int64_t mSentIds = 0;
  std::int64_t mSentXids = 0;
  std::int64_t mEndedIds = 0;
  std::int64_t mEndedXids = 0;
};

// Drops the thread's reference to the client and waits until no callback
// holds one either, so that its destructor has run (and failed what was
// pending) before the epoch is settled.
void ReleaseClient(Epoch& epoch) {
  epoch.mClient.reset();
  const Clock::time_point limit = Clock::now() + kEndLimit;
  while (!epoch.mClientGone->load() && Clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!epoch.mClientGone->load())
    Violation("a callback kept the client alive for 15 s");
}

void RunThread(const boost::shared_ptr<orvtransport::SocketTransporter>& transporter,
               const std::string& spec, Clock::time_point deadline, unsigned seed, Tally* out) {
  std::mt19937 random(seed);
  Tally tally;
  std::int64_t param = 0;
  while (Clock::now() < deadline) {
    orvtransport::SessionPtr session;
    try {
      session = transporter->Connect(spec);
    } catch (const std::exception&) {
      tally.Add("connect.retries", 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    auto epoch = std::make_shared<Epoch>();
    epoch->mClientGone = std::make_shared<std::atomic<bool> >(false);
    epoch->mClient.reset(new orvmarshal::RPCClient(session, u"soak-client"),
                         [gone = epoch->mClientGone](orvmarshal::RPCClient* client) {
                           delete client;
                           gone->store(true);
                         });
    epoch->mWeakClient = epoch->mClient;
    tally.Add("epochs", 1);
    // How this epoch ends: 0 drain, 1 destroy with requests pending.
    const int ending = random() % 4 == 0 ? 1 : 0;
    const Clock::time_point epochEnd =
        std::min(deadline, Clock::now() + std::chrono::milliseconds(300 + random() % 2500));
    while (Clock::now() < epochEnd && !session->IsDisconnected()) {
      if (!epoch->WaitForRoom(kWindow, std::chrono::milliseconds(50)))
        continue;
      const unsigned pick = random() % 100;
      if (pick < 88) {
        epoch->SendId(++param);
      } else if (pick < 97) {
        const std::int64_t answers = 1 + random() % 6;
        const std::int64_t stopAfter = random() % 4 == 0 ? 1 + random() % answers : 0;
        epoch->SendXid(answers, stopAfter, random() % 2 == 0);
      } else if (pick < 99) {
        epoch->mClient->SendNotification(Call("note", ++param));
        tally.Add("notifications", 1);
      } else {
        epoch->CancelRecent(random() % 8);
      }
    }
    const bool closed = session->IsDisconnected();
    if (closed) {
      tally.Add("epochs.closed", 1);
      if (!epoch->WaitForEnds(false, kEndLimit))
        Violation("id requests did not end within 15 s of the session's close");
      ReleaseClient(*epoch);
      epoch->Settle(true, true, "closed");
    } else if (ending == 1) {
      tally.Add("epochs.destroyed_pending", 1);
      tally.Add("destroyed_with_pending", epoch->InFlight());
      ReleaseClient(*epoch);  // pending id requests fail before its destructor returns
      // An answer whose callback had already started may still finish.
      if (!epoch->WaitForEnds(false, kEndLimit))
        Violation("id requests did not end within 15 s of destroying their client");
      epoch->Settle(session->IsDisconnected(), true, "destroyed with requests pending");
    } else {
      const bool drained = epoch->WaitForEnds(true, kEndLimit);
      const bool closedMeanwhile = session->IsDisconnected();
      if (!drained && !closedMeanwhile)
        Violation("requests did not end within 15 s on an open session: " + epoch->Unended());
      ReleaseClient(*epoch);
      epoch->Settle(closedMeanwhile, !drained, closedMeanwhile ? "drained, closed meanwhile" : "drained");
    }
    tally.Merge(epoch->TakeTally());
  }
  *out = tally;
}

}  // namespace

int RunClient(const std::string& spec, int threads, double seconds, unsigned seed) {
  orvmarshal::MessageRegistrar::Instance()->Register("tick", boost::make_shared<TickHandler>());
  auto transporter = orvtransport::SocketTransporter::Create();
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  std::vector<Tally> tallies(static_cast<std::size_t>(std::max(threads, 1)));
  std::vector<std::thread> workers;
  for (std::size_t i = 0; i < tallies.size(); ++i)
    workers.emplace_back(RunThread, transporter, spec, deadline,
                         seed * 977u + static_cast<unsigned>(i), &tallies[i]);
  for (std::thread& worker : workers)
    worker.join();
  transporter->Shutdown();
  Tally total;
  for (const Tally& tally : tallies)
    total.Merge(tally);
  total.Add("pushes", gPushes.load());
  total.Add("violations", gViolations.load());
  std::printf("%s\n", total.Line().c_str());
  std::fflush(stdout);
  return gViolations.load() == 0 ? 0 : 1;
}

}  // namespace orvsoak
