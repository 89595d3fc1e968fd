/*
 * Puts the demo methods as handler objects into the process-wide registrar, runs an RPC server
 * over the given transport and, when asked to, pushes ticks to the open sessions. Handlers answer
 * at once or leave a closure with the shared TimerQueue: sleep schedules one answer, count a chain
 * in which each step schedules the next, and Tick schedules itself again. note and notes meet in
 * one locked store. The timer has to stop before the server goes, because Tick uses both.
 */
#include "DemoService.h"

#include <cstdint>
#include <deque>
#include <limits>
#include <stdexcept>
#include <string>

#include <boost/make_shared.hpp>

#include "Output.h"
#include "orvcore/Unicode.h"
#include "orvmarshal/ErrorCodes.h"
#include "orvmarshal/JSONConvert.h"
#include "orvmarshal/MessageRegistrar.h"
#include "orvmarshal/Health.h"
#include "orvmarshal/MethodList.h"

namespace orvrpc {

// The extern declaration in DemoService.h gives this array external linkage; without that header a
// const at namespace scope would be local to this file.
const char16_t kServerName[] = u"orvrpc-server";

namespace {

// The names the destructor takes out of the registrar. A method newly registered in the
// constructor has to be added here too, or its handler outlives the service.
const char* const kMethods[] = {"echo",  "add",   "count", "fail",
                                "sleep", "note",  "notes", orvmarshal::kMethodListName,
                                orvmarshal::kHealthName};

// Parameter index (from 0) of method as an integer; any other kind raises the
// layer's ConversionError "add: parameter 1: expected an integer, got a
// string" (counting from 0, as every error text does), which AnswerTyped
// sends as the layer does.
std::int64_t IntegerParam(const char* method, const orvcore::JSONArray& params,
                          std::size_t index) {
  try {
    return orvmarshal::As<std::int64_t>(params.at(index));
  } catch (const orvmarshal::ConversionError& error) {
    // Must not return: on this path the function has no value to give back.
    orvmarshal::ThrowWithContext(std::string(method) + ": parameter " + std::to_string(index),
                                 error);
  }
}

// Runs answer(); a parameter of the wrong kind (ConversionError) is answered
// through refuse(code, text) as the layer answers it for RegisterFunction
// functions: -32602 with the text that names the parameter.
template <class Answer, class Refuse>
bool AnswerTyped(const Answer& answer, const Refuse& refuse) {
  try {
    // Only ConversionError is caught. The overflow_error of add and the invalid_argument of sleep
    // pass through to whoever called the handler.
    answer();
  } catch (const orvmarshal::ConversionError& error) {
    refuse(orvmarshal::ErrorCode_kInvalidParams, orvcore::utility::UTF8to16(error.what()));
  }
  // True on both paths, since a refusal is an answer too.
  return true;
}

// The refusal of AnswerTyped for an "id" request: an error answer.
auto Refusal(orvmarshal::Responder& responder) {
  // Holds the responder by reference, so the lambda must not outlive the handler call. AnswerTyped
  // uses it before returning and stores it nowhere.
  return [&responder](std::int32_t code, const std::u16string& text) {
    responder.SendError(code, text);
  };
}

// Answers one "id" or "xid" request on the tool's side of the interface.
class RequestMethod : public orvmarshal::MessageHandlerBase {
 public:
  // Subclasses pass the number of parameters they read. EchoMethod indexes params with no size
  // check of its own, so it relies on the array holding at least this many.
  explicit RequestMethod(std::uint32_t parameterCount) : mParameterCount(parameterCount) {}
  std::uint32_t GetParameterCount() const override { return mParameterCount; }
  bool IsNotification() const override { return false; }

 private:
  std::uint32_t mParameterCount;
};

// Sends the value back unconverted, so any JSON kind is accepted and there is nothing for
// AnswerTyped to refuse.
class EchoMethod : public RequestMethod {
 public:
  EchoMethod() : RequestMethod(1) {}
  bool HandleRequest(orvmarshal::Responder& responder,
                     const orvcore::JSONArray& params) const override {
    responder.SendGeneralResult(params[0]);
    return true;
  }
};

class AddMethod : public RequestMethod {
 public:
  AddMethod() : RequestMethod(2) {}
  bool HandleRequest(orvmarshal::Responder& responder,
                     const orvcore::JSONArray& params) const override {
    return AnswerTyped([&] { Add(responder, params); }, Refusal(responder));
  }

 private:
  static void Add(orvmarshal::Responder& responder, const orvcore::JSONArray& params) {
    std::int64_t a = IntegerParam("add", params, 0);
    std::int64_t b = IntegerParam("add", params, 1);
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    const std::int64_t min = std::numeric_limits<std::int64_t>::min();
    // Tested before adding, because signed overflow is undefined behaviour. max - b cannot
    // overflow for a positive b, nor min - b for a negative one. With b = 1, a = max throws, while
    // a = max - 1 passes and gives exactly max.
    if ((b > 0 && a > max - b) || (b < 0 && a < min - b))
      throw std::overflow_error("add: " + std::to_string(a) + " + " + std::to_string(b) +
                                " does not fit in 64 bits");
    responder.SendGeneralResult(orvcore::MakeInt(a + b));
  }
};

// Sends nothing itself: the exception leaves HandleRequest, and the error answer is up to the
// calling layer.
class FailMethod : public RequestMethod {
 public:
  FailMethod() : RequestMethod(0) {}
  bool HandleRequest(orvmarshal::Responder&, const orvcore::JSONArray&) const override {
    throw std::runtime_error("fail: this method always fails");
  }
};

// HandleRequest returns as soon as the answer is scheduled, so a long sleep does not hold the
// calling thread.
class SleepMethod : public RequestMethod {
 public:
  explicit SleepMethod(std::shared_ptr<TimerQueue> timers)
      : RequestMethod(1), mTimers(std::move(timers)) {}
  bool HandleRequest(orvmarshal::Responder& responder,
                     const orvcore::JSONArray& params) const override {
    return AnswerTyped(
        [&] {
          std::int64_t ms = IntegerParam("sleep", params, 0);
          // Zero is accepted and still goes through the queue, so that answer comes from the timer
          // thread as well.
          if (ms < 0)
            throw std::invalid_argument("sleep: needs 0 or more milliseconds, got " +
                                        std::to_string(ms));
          // The closure runs after this call has returned, so it needs its own copy of the
          // responder, not the reference. mutable lets it call non-const members on that copy.
          orvmarshal::Responder later(responder);
          mTimers->Schedule(std::chrono::milliseconds(ms), [later, ms]() mutable {
            later.SendGeneralResult(orvcore::MakeInt(ms));
          });
        },
        Refusal(responder));
  }

 private:
  std::shared_ptr<TimerQueue> mTimers;
};

// Sends answer `next` of `last` for one count request, then schedules the one
// after; a session that no longer takes answers ends the chain.
void CountStep(const std::shared_ptr<TimerQueue>& timers, std::chrono::milliseconds interval,
               const boost::shared_ptr<orvmarshal::Pusher>& pusher, std::int64_t xid,
               std::int64_t next, std::int64_t last) {
  // A refused answer (the client cancelled, or left) ends the chain; the
  // last one ends the stream.
  if (!pusher->SendResponseExGeneral(xid, orvcore::MakeInt(next)))
    return;
  // With last = 3 the steps send 1, 2 and 3, and the third ends the stream and schedules nothing.
  // This needs next <= last on entry, which Start ensures by beginning at 1 with n at least 1.
  if (next == last) {
    pusher->EndResponseEx(xid);
    return;
  }
  // The queue holds the closure, so a strong pointer back to the queue would keep both alive in a
  // cycle. Once the queue is gone, lock() gives null and the chain stops.
  std::weak_ptr<TimerQueue> weakTimers = timers;
  timers->Schedule(interval, [weakTimers, interval, pusher, xid, next, last] {
    if (std::shared_ptr<TimerQueue> alive = weakTimers.lock())
      CountStep(alive, interval, pusher, xid, next + 1, last);
  });
}

// Answers one request with a stream: HandleRequestEx only checks n and schedules the first step,
// and CountStep sends from the timer thread. GetMethodKind is what marks it as "xid", since
// IsNotification can only tell requests from notifications.
class CountMethod : public RequestMethod, public orvmarshal::MethodKindSource {
 public:
  CountMethod(std::shared_ptr<TimerQueue> timers, std::chrono::milliseconds interval)
      : RequestMethod(1), mTimers(std::move(timers)), mInterval(interval) {}
  bool HandleRequestEx(const boost::shared_ptr<orvmarshal::Pusher>& pusher, std::int64_t xid,
                       const orvcore::JSONArray& params) const override {
    return AnswerTyped([&] { Start(pusher, xid, IntegerParam("count", params, 0)); },
                       [&](std::int32_t code, const std::u16string& text) {
                         pusher->SendResponseEx(xid, code, text);
                       });
  }
  orvmarshal::MethodKind GetMethodKind() const override { return orvmarshal::MethodKind_kRequestEx; }

 private:
  void Start(const boost::shared_ptr<orvmarshal::Pusher>& pusher, std::int64_t xid,
             std::int64_t n) const {
    if (n < 0) {
      pusher->SendResponseEx(xid, 1, u"count: needs 0 or more answers");
      pusher->EndResponseEx(xid);
      return;
    }
    // An empty stream is ended at once. Going on would start CountStep at 1 with last = 0, and
    // next would move away from last instead of reaching it.
    if (n == 0) {
      pusher->EndResponseEx(xid);
      return;
    }
    std::shared_ptr<TimerQueue> timers = mTimers;
    std::chrono::milliseconds interval = mInterval;
    boost::shared_ptr<orvmarshal::Pusher> keep = pusher;
    std::weak_ptr<TimerQueue> weakTimers = timers;
    // The first answer also waits one interval: with n = 3 and the default 100 ms, answers are due
    // at about 100, 200 and 300 ms. keep holds the pusher alive until then.
    timers->Schedule(interval, [weakTimers, interval, keep, xid, n] {
      if (std::shared_ptr<TimerQueue> alive = weakTimers.lock())
        CountStep(alive, interval, keep, xid, 1, n);
    });
  }

  std::shared_ptr<TimerQueue> mTimers;
  std::chrono::milliseconds mInterval;
};

// The notes received, oldest first, at most kKept of them.
class NoteStore {
 public:
  void Add(const orvcore::JSONValue& note) {
    std::lock_guard<std::mutex> lock(mMutex);  // guards mNotes
    mNotes.push_back(note);
    // The size is at most kKept before the push, so dropping one entry restores the limit: the
    // 101st note pushes out the first.
    if (mNotes.size() > kKept)
      mNotes.pop_front();
  }
  // Fills a new array under the lock and returns it with the lock released, so sending the answer
  // does not hold up Add.
  orvcore::JSONValue All() const {
    orvcore::JSONValue all = orvcore::MakeArray();
    std::lock_guard<std::mutex> lock(mMutex);  // guards mNotes
    orvcore::AsArray(all)->assign(mNotes.begin(), mNotes.end());
    return all;
  }

 private:
  static constexpr std::size_t kKept = 100;
  mutable std::mutex mMutex;  // guards mNotes
  std::deque<orvcore::JSONValue> mNotes;
};

// A notification has no Responder, so storing the value is the whole effect; NotesMethod reads it
// back through the shared store.
class NoteMethod : public orvmarshal::MessageHandlerBase {
 public:
  explicit NoteMethod(std::shared_ptr<NoteStore> notes) : mNotes(std::move(notes)) {}
  bool HandleNotification(const orvtransport::SessionPtr&,
                          const orvcore::JSONArray& params) const override {
    mNotes->Add(params[0]);
    return true;
  }
  std::uint32_t GetParameterCount() const override { return 1; }
  bool IsNotification() const override { return true; }

 private:
  std::shared_ptr<NoteStore> mNotes;
};

class NotesMethod : public RequestMethod {
 public:
  explicit NotesMethod(std::shared_ptr<NoteStore> notes)
      : RequestMethod(0), mNotes(std::move(notes)) {}
  bool HandleRequest(orvmarshal::Responder& responder, const orvcore::JSONArray&) const override {
    responder.SendGeneralResult(mNotes->All());
    return true;
  }

 private:
  std::shared_ptr<NoteStore> mNotes;
};

}  // namespace

DemoService::DemoService(orvtransport::ServerPtr server, const ServeSettings& settings)
    : mSettings(settings),
      mTimers(std::make_shared<TimerQueue>()),
      mSessions(std::make_shared<SessionList>()),
      mTicks(0) {
  orvmarshal::MessageRegistrar* registrar = orvmarshal::MessageRegistrar::Instance();
  // Owned by the two handlers alone; the service keeps no pointer to it.
  auto notes = std::make_shared<NoteStore>();
  registrar->Register("echo", boost::make_shared<EchoMethod>());
  registrar->Register("add", boost::make_shared<AddMethod>());
  registrar->Register("count", boost::make_shared<CountMethod>(mTimers, settings.interval));
  registrar->Register("fail", boost::make_shared<FailMethod>());
  registrar->Register("sleep", boost::make_shared<SleepMethod>(mTimers));
  registrar->Register("note", boost::make_shared<NoteMethod>(notes));
  registrar->Register("notes", boost::make_shared<NotesMethod>(notes));
  // Pushes have no handler in the registrar, so the method list learns of them only from this
  // vector. It stays empty when there are no ticks.
  std::vector<orvmarshal::MethodDescription> pushes;
  if (mSettings.pushInterval.count() > 0) {
    pushes.emplace_back();
    pushes.back().mName = "tick";
    pushes.back().mParameterCount = 1;
  }
  registrar->Register(orvmarshal::kMethodListName,
                      boost::make_shared<orvmarshal::MethodListHandler>(pushes));

  // A session is kept only when pushes go out. The listener is the server's
  // from its construction on, so it sees every session, those a handed-over
  // socket's backlog held included.
  orvmarshal::SessionStartListener keep;
  if (mSettings.pushInterval.count() > 0) {
    // Both closures hold the list weakly and do not capture this, so they may still run while the
    // service is being destroyed. Once the list is gone they do nothing.
    std::weak_ptr<SessionList> sessions = mSessions;
    keep = [sessions](const orvtransport::SessionPtr& session) {
      const std::shared_ptr<SessionList> list = sessions.lock();
      if (!list)
        return true;
      const std::uint64_t id = session->GetID();
      {
        // The block ends before RegisterCloseHandler is called. The close handler takes this same
        // non-recursive mutex, so running it with the lock held here would deadlock.
        std::lock_guard<std::mutex> lock(list->mMutex);  // guards mSessions
        list->mSessions[id] = session;
      }
      // Registered after the entry, so a close that comes first still finds it.
      session->RegisterCloseHandler([sessions, id](const orvtransport::SessionPtr&) {
        if (const std::shared_ptr<SessionList> open = sessions.lock()) {
          std::lock_guard<std::mutex> lock(open->mMutex);  // guards mSessions
          open->mSessions.erase(id);
        }
        return orvtransport::TransportError_kNone;
      });
      return true;
    };
  }
  // The methods above are registered first, so they are in place when the server meets its first
  // session. Health has to follow, because its handler takes the probe from the server.
  mServer.reset(new orvmarshal::RPCServer(std::move(server), kServerName, keep));
  registrar->Register(orvmarshal::kHealthName,
                      boost::make_shared<orvmarshal::HealthHandler>(mServer->GetHealthProbe()));
  if (mSettings.pushInterval.count() <= 0)
    return;  // no pushes: nothing of a session needs keeping
  // Captures this, which relies on the destructor stopping the queue before any member goes.
  mTimers->Schedule(mSettings.pushInterval, [this] { Tick(); });
}

DemoService::~DemoService() {
  // First, so that no Tick touches mServer or the session list during teardown. The methods go
  // last, when the server that calls them has ended.
  mTimers->Stop();
  mServer.reset();
  orvmarshal::MessageRegistrar* registrar = orvmarshal::MessageRegistrar::Instance();
  if (registrar != nullptr) {
    for (const char* method : kMethods)
      registrar->UnRegister(method);
  }
}

bool DemoService::Drain(std::chrono::milliseconds grace) {
  return mServer->Drain(grace);
}

std::int64_t DemoService::RequestsInFlight() const {
  return mServer->GetRequestsInFlight();
}

// Counts entries without checking that their sessions are still alive. Without pushes it stays 0,
// as no listener fills the list.
std::size_t DemoService::KeptSessions() const {
  std::lock_guard<std::mutex> lock(mSessions->mMutex);  // guards mSessions
  return mSessions->mSessions.size();
}

// Collects strong pointers under the lock and sends after releasing it, so a close handler that
// runs during a send can take the mutex.
void DemoService::Tick() {
  std::vector<orvtransport::SessionPtr> open;
  {
    std::lock_guard<std::mutex> lock(mSessions->mMutex);  // guards mSessions
    for (const auto& entry : mSessions->mSessions) {
      orvtransport::SessionPtr session = entry.second.lock();
      // A dead or disconnected session is only skipped; its close handler removes the entry.
      if (session && !session->IsDisconnected())
        open.push_back(std::move(session));
    }
  }
  // Counts rounds, not sends: every session of a round gets the same number, and a session that
  // joins before round 3 sees 3 first.
  ++mTicks;
  for (const orvtransport::SessionPtr& session : open) {
    orvcore::JSONValue params = orvcore::MakeArray();
    orvcore::AsArray(params)->push_back(orvcore::MakeInt(mTicks));
    boost::shared_ptr<orvmarshal::Pusher> pusher = mServer->GetPusher(session);
    if (pusher)
      pusher->SendPushNotification(MakeCallObject("tick", params));
  }
  // Scheduled after the sends, so the time they take adds to the gap between rounds.
  mTimers->Schedule(mSettings.pushInterval, [this] { Tick(); });
}

}  // namespace orvrpc
