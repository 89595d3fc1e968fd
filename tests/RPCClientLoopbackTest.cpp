// The client against a real server over the loopback transport: answers and
// errors end to end, pushes, ClearRequest on the task queue's thread, a closed
// session, and callbacks that send or destroy the client on a transport thread.
#include "orvmarshal/RPCClient.h"

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "orvcore/Unicode.h"
#include "orvmarshal/MessageRegistrar.h"
#include "orvmarshal/RPCServer.h"
#include "support/ClientCallbacks.h"
#include "support/Handlers.h"
#include "support/LoopbackPair.h"
#include "support/ServedClient.h"

namespace {

using orvtest::MakeCall;
using orvtest::Outcome;

// The callback log, as a base before ServedClient, so that it outlives the
// client, the server and the transport threads that write it.
struct WithCallbackLog {
  orvtest::CallbackLog mLog;
};

class LoopbackClient : protected WithCallbackLog, public orvtest::ServedClient {
 protected:
  // The task queue's thread, learnt by running a task on it.
  std::thread::id TaskThread() {
    std::promise<std::thread::id> thread;
    mPair.Transporter()->GetTaskQueue()->Post(
        [&thread] { thread.set_value(std::this_thread::get_id()); }, 0);
    return thread.get_future().get();
  }
  std::int64_t Send(orvcore::JSONValue message) {
    mClient->SendRequest(message, mLog.Result(), mLog.Error());
    return orvtest::AddedID(message, "id");
  }
};

TEST_F(LoopbackClient, LibraryErrorsNameTheOriginalRequestAndHandlerErrorsDoNot) {
  auto refusing = boost::make_shared<orvtest::TestHandler>(0);
  refusing->OnRequest([](orvmarshal::Responder& responder, const orvcore::JSONArray&) {
    responder.SendError(7, u"mine");
  });
  Register("pair", orvtest::MakeCountingHandler(2));
  Register("refuse", refusing);
  Register("raise", orvtest::MakeRaisingHandler(0, orvtest::Raise::kStdException));

  struct Case {
    const char* name;
    orvcore::JSONValue message;
    std::int32_t code;
    std::u16string text;
    bool suffix;
  };
  const Case cases[] = {
      {"no handler", MakeCall("nobody"), -10002, u"Unknown request", true},
      {"wrong parameter count", MakeCall("pair", {orvcore::MakeInt(1)}), -10003,
       u"Expected 2 parameters, got 1 , for: pair", true},
      {"the handler's own code", MakeCall("refuse"), 7, u"mine", false},
      {"the handler raised", MakeCall("raise"), -10000, u"Got std::exception 'handler failed'",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = mLog.Count();
    const std::int64_t id = Send(c.message);
    std::vector<Outcome> outcomes = mLog.WaitFor(before + 1);
    ASSERT_EQ(before + 1, outcomes.size());
    const Outcome& outcome = outcomes[before];
    EXPECT_EQ(id, outcome.id);
    EXPECT_EQ(c.code, outcome.code);
    std::u16string expected = c.text;
    if (c.suffix) {
      // The server reports the request as it decoded it, terminating NUL included.
      const orvcore::Utf8String sent = orvcore::serialization::GetJSONUTF8String(*c.message);
      expected += u" - Original request: '" + orvcore::utility::UTF8to16(sent) + u'\0' + u"'";
    }
    EXPECT_EQ(expected, outcome.message);
  }
}

TEST_F(LoopbackClient, AnXidRequestGetsEveryAnswerInOrderUntilCompleted) {
  auto counting = boost::make_shared<orvtest::TestHandler>(1);
  counting->OnRequestEx([](const boost::shared_ptr<orvmarshal::Pusher>& pusher, std::int64_t xid,
                           const orvcore::JSONArray& params) {
    const std::int64_t n = boost::any_cast<std::int64_t>(*params[0]);
    for (std::int64_t i = 1; i <= n; ++i)
      pusher->SendResponseExGeneral(xid, orvcore::MakeInt(i));
    pusher->SendResponseEx(xid, -10003, u"done");
  });
  Register("count", counting);

  const std::int64_t xid = mClient->SendRequestEx(MakeCall("count", {orvcore::MakeInt(3)}),
                                                  mLog.ResultEx(), mLog.ErrorEx());
  std::vector<Outcome> outcomes = mLog.WaitFor(4);
  ASSERT_EQ(4u, outcomes.size());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(xid, outcomes[i].id);
    EXPECT_EQ(std::to_string(i + 1), outcomes[i].result);
  }
  // An "xid" answer carries no original request: the suffix quotes nothing.
  EXPECT_EQ(-10003, outcomes[3].code);
  EXPECT_EQ(u"done - Original request: ''", outcomes[3].message);
  EXPECT_TRUE(mClient->CompleteRequestEx(xid));
}

TEST_F(LoopbackClient, APushReachesTheHandlerWithTheClientsOwnSession) {
  std::mutex mutex;  // guards pushedOn and pushedValue
  orvtransport::SessionPtr pushedOn;
  std::int64_t pushedValue = 0;
  auto tick = boost::make_shared<orvtest::TestHandler>(1, true);
  tick->OnNotification(
      [&](const orvtransport::SessionPtr& session, const orvcore::JSONArray& params) {
        std::lock_guard<std::mutex> lock(mutex);  // guards pushedOn and pushedValue
        pushedOn = session;
        pushedValue = boost::any_cast<std::int64_t>(*params[0]);
      });
  Register("tick", tick);

  ASSERT_TRUE(mServer->GetPusher(ServerSession())
                  ->SendPushNotification(MakeCall("tick", {orvcore::MakeInt(5)})));
  // The handler counts before its hook runs: wait for what the hook wrote.
  ASSERT_TRUE(orvtest::Eventually([&] {
    std::lock_guard<std::mutex> lock(mutex);  // guards pushedOn
    return pushedOn != nullptr;
  }));
  EXPECT_EQ(1, tick->Notifications());
  std::lock_guard<std::mutex> lock(mutex);  // guards pushedOn and pushedValue
  EXPECT_EQ(mClient->GetSession(), pushedOn);
  EXPECT_EQ(5, pushedValue);
}

TEST_F(LoopbackClient, ClearRequestFailsPendingIdRequestsLaterOnTheTaskQueuesThread) {
  auto silent = orvtest::MakeCountingHandler(0);
  Register("silent", silent);
  const std::int64_t first = Send(MakeCall("silent"));
  const std::int64_t second = Send(MakeCall("silent"));
  const std::int64_t xid =
      mClient->SendRequestEx(MakeCall("silent"), mLog.ResultEx(), mLog.ErrorEx());
  ASSERT_TRUE(orvtest::Eventually([&] { return silent->Calls() == 3; }));

  // Hold the task queue so that the posted routine cannot have run yet.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<std::thread::id> taskThread;
  mPair.Transporter()->GetTaskQueue()->Post(
      [released, &taskThread] {
        taskThread.set_value(std::this_thread::get_id());
        released.wait();
      },
      0);
  mClient->ClearRequest();
  EXPECT_EQ(0u, mLog.Count());
  release.set_value();

  std::vector<Outcome> outcomes = mLog.WaitFor(2);
  const std::thread::id expectedThread = taskThread.get_future().get();
  ASSERT_EQ(2u, outcomes.size());
  EXPECT_EQ(first, outcomes[0].id);
  EXPECT_EQ(second, outcomes[1].id);
  for (const Outcome& outcome : outcomes) {
    EXPECT_EQ(-10001, outcome.code);
    EXPECT_EQ(u"RPC connection terminated", outcome.message);
    EXPECT_EQ(expectedThread, outcome.thread);
  }
  EXPECT_TRUE(mClient->CompleteRequestEx(xid));
}

TEST_F(LoopbackClient, ARequestSentAfterThePeerClosedFailsLaterOnTheTaskQueuesThread) {
  Register("silent", orvtest::MakeCountingHandler(0));
  const std::int64_t pending = Send(MakeCall("silent"));
  ServerSession()->Disconnect();
  // The close handler fails what was pending, on a transport thread.
  std::vector<Outcome> outcomes = mLog.WaitFor(1);
  ASSERT_EQ(1u, outcomes.size());
  EXPECT_EQ(pending, outcomes[0].id);
  EXPECT_EQ(-10001, outcomes[0].code);
  ASSERT_TRUE(mClient->GetSession()->IsDisconnected());

  const std::thread::id taskThread = TaskThread();
  orvcore::JSONValue late = MakeCall("silent");
  EXPECT_EQ(0, mClient->SendRequest(late, mLog.Result(), mLog.Error()));
  outcomes = mLog.WaitFor(2);
  ASSERT_EQ(2u, outcomes.size());
  EXPECT_EQ(orvtest::AddedID(late, "id"), outcomes[1].id);
  EXPECT_EQ(-10001, outcomes[1].code);
  EXPECT_EQ(taskThread, outcomes[1].thread);

  // An "xid" request on the closed session posts nothing and stays pending.
  orvcore::JSONValue lateEx = MakeCall("silent");
  EXPECT_EQ(0, mClient->SendRequestEx(lateEx, mLog.ResultEx(), mLog.ErrorEx()));
  TaskThread();  // whatever was posted has run
  EXPECT_EQ(2u, mLog.Count());
  EXPECT_TRUE(mClient->CompleteRequestEx(orvtest::AddedID(lateEx, "xid")));
}

TEST_F(LoopbackClient, CallbacksMaySendTheNextRequestAndDestroyTheClientOnATransportThread) {
  Register("echo", orvtest::MakeAnsweringHandler(0));
  Register("silent", orvtest::MakeCountingHandler(0));
  const std::int64_t pending = Send(MakeCall("silent"));

  const int kChain = 20;
  std::atomic<int> answered{0};
  std::atomic<bool> started{false};  // the test thread's own send has returned
  std::atomic<bool> destroyed{false};
  std::thread::id destroyingThread;
  std::function<void()> sendNext = [&] {
    mClient->SendRequest(
        MakeCall("echo"),
        [&](const orvcore::JSONValue&, std::int64_t) {
          if (++answered < kChain) {
            sendNext();
            return;
          }
          while (!started)
            std::this_thread::yield();
          destroyingThread = std::this_thread::get_id();
          mClient.reset();  // from inside its own callback
          destroyed = true;
        },
        mLog.Error());
  };
  sendNext();
  started = true;
  ASSERT_TRUE(orvtest::Eventually([&] { return destroyed.load(); }));
  EXPECT_EQ(kChain, answered);
  std::vector<Outcome> outcomes = mLog.Outcomes();
  ASSERT_EQ(1u, outcomes.size());
  EXPECT_EQ(pending, outcomes[0].id);
  EXPECT_EQ(-10001, outcomes[0].code);
  EXPECT_EQ(destroyingThread, outcomes[0].thread);
  EXPECT_NE(std::this_thread::get_id(), destroyingThread);
}

}  // namespace
