#include "LoopbackState.h"

#include <algorithm>
#include <utility>

#include "LoopbackSession.h"

namespace orvtransport {
namespace loopback {

namespace {

// The State whose worker or task thread this is; null on other threads.
thread_local const State* tCurrentState = nullptr;

// An idle worker watches the queue for a while before it sleeps, since waking
// a sleeping thread costs more than a short spin when the next message is
// close behind; only a few spin at a time, so an idle pool stays cheap.
constexpr int kSpinRounds = 200;
constexpr unsigned kMaxSpinners = 2;

unsigned WorkerCount(unsigned requested) {
  unsigned count = requested != 0 ? requested : std::thread::hardware_concurrency();
  return count < 2 ? 2 : count;
}

}  // namespace

State::State(const LoopbackSettings& settings) : mSettings(settings) {}

State::~State() = default;

void State::Start() {
  std::shared_ptr<State> self = shared_from_this();
  unsigned count = WorkerCount(mSettings.threads);
  {
    std::lock_guard<std::mutex> lock(mRunMutex);  // guards mLiveWorkers
    mLiveWorkers = count;
  }
  for (unsigned i = 0; i < count; ++i)
    mWorkers.emplace_back([self] { self->WorkerLoop(); });
  mTaskThread.emplace_back([self] { self->TaskLoop(); });
}

bool State::OnTransportThread() const {
  return tCurrentState == this;
}

bool State::Schedule(std::shared_ptr<Endpoint> endpoint) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mRunMutex);  // guards the run queue and worker counts
    if (mWorkersGone)
      return false;
    mRunQueue.push_back(std::move(endpoint));
    mUnclaimed.fetch_add(1, std::memory_order_release);
    wake = NeedWakeLocked();
  }
  if (wake)
    mRunReady.notify_one();
  return true;
}

bool State::NeedWakeLocked() const {
  // While a worker spins it takes what is queued, and whoever pops wakes the
  // next worker once nobody spins, so a burst wakes sleepers one by one and
  // a steady exchange between two sessions wakes none.
  return mSleepers > 0 && mSpinners == 0 && mUnclaimed.load(std::memory_order_relaxed) > 0;
}

bool State::TryClaim() {
  std::size_t unclaimed = mUnclaimed.load(std::memory_order_acquire);
  while (unclaimed > 0) {
    if (mUnclaimed.compare_exchange_weak(unclaimed, unclaimed - 1, std::memory_order_acq_rel))
      return true;
  }
  return false;
}

std::shared_ptr<Endpoint> State::PopClaimedLocked(bool wasSpinning, bool& wakeAnother) {
  std::shared_ptr<Endpoint> next = std::move(mRunQueue.front());
  mRunQueue.pop_front();
  if (wasSpinning)
    --mSpinners;
  wakeAnother = NeedWakeLocked();
  return next;
}

void State::WorkerLoop() {
  tCurrentState = this;
  for (;;) {
    std::shared_ptr<Endpoint> next;
    bool wakeAnother = false;
    bool spinning = false;
    if (TryClaim()) {
      std::lock_guard<std::mutex> lock(mRunMutex);  // guards the run queue and worker counts
      next = PopClaimedLocked(false, wakeAnother);
    } else {
      std::lock_guard<std::mutex> lock(mRunMutex);  // guards the run queue and worker counts
      if (mSpinners < kMaxSpinners) {
        ++mSpinners;
        spinning = true;
      }
    }
    for (int round = 0; spinning && round < kSpinRounds; ++round) {
      if (!TryClaim()) {
        std::this_thread::yield();
        continue;
      }
      // Stop counting as a spinner in the same step as the pop, so that what
      // is scheduled next wakes a sleeper if nobody else spins.
      std::lock_guard<std::mutex> lock(mRunMutex);  // guards the run queue and worker counts
      next = PopClaimedLocked(true, wakeAnother);
      spinning = false;
    }
    if (!next) {
      std::unique_lock<std::mutex> lock(mRunMutex);  // guards the run queue and worker counts
      if (spinning)
        --mSpinners;
      while (!TryClaim()) {
        if (mWorkersStopping) {
          // Nothing left to claim: the last worker out closes the queue.
          if (--mLiveWorkers == 0)
            mWorkersGone = true;
          return;
        }
        ++mSleepers;
        mRunReady.wait(lock, [this] {
          return mUnclaimed.load(std::memory_order_relaxed) > 0 || mWorkersStopping;
        });
        --mSleepers;
      }
      next = PopClaimedLocked(false, wakeAnother);
    }
    if (wakeAnother)
      mRunReady.notify_one();
    next->RunStrand();
  }
}

bool State::Post(const boost::function<void()>& task) {
  {
    std::lock_guard<std::mutex> lock(mTaskMutex);  // guards mTasks, mTasksGone
    if (!mTasksGone) {
      mTasks.push_back(task);
      mTaskReady.notify_one();
      return true;
    }
  }
  return false;
}

void State::TaskLoop() {
  tCurrentState = this;
  for (;;) {
    boost::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(mTaskMutex);  // guards mTasks and the stop flags
      mTaskReady.wait(lock, [this] { return !mTasks.empty() || mTasksStopping; });
      if (mTasks.empty()) {
        mTasksGone = true;
        return;
      }
      task = std::move(mTasks.front());
      mTasks.pop_front();
    }
    try {
      if (task)
        task();
    } catch (...) {
      // A task that throws does not end the task thread.
    }
  }
}

void State::Listen(const std::string& spec, const std::shared_ptr<ServerCore>& server) {
  if (spec.empty())
    throw TransportSetupError("loopback: cannot listen under an empty name");
  std::lock_guard<std::mutex> lock(mMutex);  // guards mStopping, mServers
  if (mStopping)
    throw TransportSetupError("loopback: cannot listen under \"" + spec +
                              "\": the transporter is shut down");
  auto it = mServers.find(spec);
  if (it != mServers.end() && !it->second.expired())
    throw TransportSetupError("loopback: \"" + spec + "\" is already listening");
  mServers[spec] = server;
}

void State::Unlisten(const std::string& spec, const ServerCore* server) {
  std::lock_guard<std::mutex> lock(mMutex);  // guards mServers
  auto it = mServers.find(spec);
  if (it == mServers.end())
    return;
  std::shared_ptr<ServerCore> current = it->second.lock();
  if (!current || current.get() == server)
    mServers.erase(it);
}

std::shared_ptr<ServerCore> State::FindServer(const std::string& spec) const {
  std::shared_ptr<ServerCore> server;
  {
    std::lock_guard<std::mutex> lock(mMutex);  // guards mStopping, mServers
    if (mStopping)
      throw TransportSetupError("loopback: cannot connect to \"" + spec +
                                "\": the transporter is shut down");
    auto it = mServers.find(spec);
    if (it != mServers.end())
      server = it->second.lock();
  }
  if (!server)
    throw TransportSetupError("loopback: nothing listens under \"" + spec + "\"");
  return server;
}

bool State::AddSession(const std::shared_ptr<Endpoint>& endpoint,
                       const boost::shared_ptr<void>& keepAlive) {
  std::lock_guard<std::mutex> lock(mMutex);  // guards mStopping, mSessions
  if (mStopping)
    return false;
  mSessions[endpoint->GetID()] = OpenSession{endpoint, keepAlive};
  return true;
}

void State::RemoveSession(std::uint64_t id) {
  boost::shared_ptr<void> keepAlive;         // released after the lock: it may be the last owner
  std::lock_guard<std::mutex> lock(mMutex);  // guards mSessions
  auto it = mSessions.find(id);
  if (it == mSessions.end())
    return;
  keepAlive = std::move(it->second.keepAlive);
  mSessions.erase(it);
}

std::vector<std::shared_ptr<Endpoint> > State::SessionsOf(const ServerCore* server) const {
  std::vector<std::shared_ptr<Endpoint> > sessions;
  {
    std::lock_guard<std::mutex> lock(mMutex);  // guards mSessions
    for (const auto& entry : mSessions)
      sessions.push_back(entry.second.endpoint.lock());
  }
  // Filtered after the lock: a reference let go here may be the last one.
  sessions.erase(std::remove_if(sessions.begin(), sessions.end(),
                                [server](const std::shared_ptr<Endpoint>& endpoint) {
                                  return !endpoint || endpoint->GetServer() != server;
                                }),
                 sessions.end());
  return sessions;
}

void State::JoinOrDetach(std::vector<std::thread>& threads) {
  for (std::thread& thread : threads) {
    if (thread.get_id() == std::this_thread::get_id())
      thread.detach();  // this thread holds its own reference to the State
    else if (thread.joinable())
      thread.join();
  }
}

void State::Shutdown() {
  {
    std::unique_lock<std::mutex> lock(mShutdownMutex);  // guards mShutdownPhase
    if (mShutdownPhase == 1 && !OnTransportThread())
      mShutdownDone.wait(lock, [this] { return mShutdownPhase == 2; });
    if (mShutdownPhase != 0)
      return;
    mShutdownPhase = 1;
  }

  std::vector<std::shared_ptr<Endpoint> > open;
  {
    std::lock_guard<std::mutex> lock(mMutex);  // guards mStopping, mSessions, mServers
    mStopping = true;
    mServers.clear();
    for (auto& entry : mSessions) {
      if (std::shared_ptr<Endpoint> endpoint = entry.second.endpoint.lock())
        open.push_back(std::move(endpoint));
    }
  }
  for (const std::shared_ptr<Endpoint>& endpoint : open)
    endpoint->Disconnect();
  open.clear();

  // The workers run every strand still queued (the close handlers among
  // them) before they exit; then the task thread finishes its tasks.
  {
    std::lock_guard<std::mutex> lock(mRunMutex);  // guards mWorkersStopping
    mWorkersStopping = true;
  }
  mRunReady.notify_all();
  JoinOrDetach(mWorkers);
  {
    std::lock_guard<std::mutex> lock(mTaskMutex);  // guards mTasksStopping
    mTasksStopping = true;
  }
  mTaskReady.notify_all();
  JoinOrDetach(mTaskThread);

  // Whatever a detached thread left open loses its keep-alive here.
  std::map<std::uint64_t, OpenSession> left;
  {
    std::lock_guard<std::mutex> lock(mMutex);  // guards mSessions
    left.swap(mSessions);
  }
  left.clear();

  {
    std::lock_guard<std::mutex> lock(mShutdownMutex);  // guards mShutdownPhase
    mShutdownPhase = 2;
  }
  mShutdownDone.notify_all();
}

}  // namespace loopback
}  // namespace orvtransport
