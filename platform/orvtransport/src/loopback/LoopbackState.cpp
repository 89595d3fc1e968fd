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
constexpr unsigned kMaxSpinners = 4;
// Slices of the run queue: one per worker, up to this many.
constexpr unsigned kMaxShards = 16;

unsigned WorkerCount(unsigned requested) {
  unsigned count = requested != 0 ? requested : std::thread::hardware_concurrency();
  return count < 2 ? 2 : count;
}

// Each thread pushes to one slice, picked in turn as threads first schedule;
// it starts each search for work one slice further on, so that no slice is
// always looked at last.
std::atomic<unsigned> gNextShardHint{0};
thread_local unsigned tShardHint = gNextShardHint.fetch_add(1, std::memory_order_relaxed);
thread_local unsigned tPopCursor = tShardHint;

}  // namespace

State::State(const LoopbackSettings& settings)
    : mSettings(settings),
      mShardCount(std::min(WorkerCount(settings.threads), kMaxShards)),
      mShards(new RunShard[mShardCount]) {}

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
  if (!Push(endpoint, true))
    return ScheduleWhileStopping(std::move(endpoint));
  WakeIfNeeded();
  return true;
}

bool State::ScheduleWhileStopping(std::shared_ptr<Endpoint> endpoint) {
  {
    std::lock_guard<std::mutex> lock(mRunMutex);  // guards mWorkersGone
    if (mWorkersGone)
      return false;
    Push(endpoint, false);
  }
  mRunReady.notify_one();
  return true;
}

bool State::Push(std::shared_ptr<Endpoint>& endpoint, bool refuseWhenStopping) {
  RunShard& shard = mShards[tShardHint % mShardCount];
  // The stop is read under the slice's lock: a worker that has seen the stop
  // takes every slice's lock once before it exits, so a push that missed the
  // stop is counted by then.
  std::lock_guard<SpinningMutex> lock(shard.mMutex);  // guards shard.mQueue, shard.mSize
  if (refuseWhenStopping && mWorkersStopping.load())
    return false;
  shard.mQueue.push_back(std::move(endpoint));
  shard.mSize.store(shard.mQueue.size(), std::memory_order_relaxed);
  mUnclaimed.fetch_add(1);
  return true;
}

void State::WakeIfNeeded() {
  // While a worker spins it takes what is queued, and whoever pops wakes the
  // next worker once nobody spins, so a burst wakes sleepers one by one and
  // a steady exchange between sessions wakes none.
  if (mUnclaimed.load() == 0 || mSleepers.load() == 0 || mSpinners.load() != 0)
    return;
  {
    // Empty: taking it waits until a sleeper that counted itself is waiting.
    std::lock_guard<std::mutex> lock(mRunMutex);  // guards nothing; orders the wake
  }
  mRunReady.notify_one();
}

bool State::TryClaim() {
  std::size_t unclaimed = mUnclaimed.load();
  while (unclaimed > 0) {
    if (mUnclaimed.compare_exchange_weak(unclaimed, unclaimed - 1))
      return true;
  }
  return false;
}

std::shared_ptr<Endpoint> State::TryPop(RunShard& shard) {
  if (shard.mSize.load(std::memory_order_relaxed) == 0)
    return nullptr;
  std::lock_guard<SpinningMutex> lock(shard.mMutex);  // guards shard.mQueue, shard.mSize
  if (shard.mQueue.empty())
    return nullptr;
  std::shared_ptr<Endpoint> next = std::move(shard.mQueue.front());
  shard.mQueue.pop_front();
  shard.mSize.store(shard.mQueue.size(), std::memory_order_relaxed);
  return next;
}

std::shared_ptr<Endpoint> State::PopClaimed() {
  // This thread's own slice first: what it just scheduled is likely there,
  // its data still in this core's cache.
  if (std::shared_ptr<Endpoint> next = TryPop(mShards[tShardHint % mShardCount]))
    return next;
  // The claim guarantees a strand in some slice; another claimer may take the
  // one seen first, so the search goes round until it finds one.
  const unsigned first = tPopCursor++;
  for (unsigned i = first;; ++i) {
    if (std::shared_ptr<Endpoint> next = TryPop(mShards[i % mShardCount]))
      return next;
    if ((i - first + 1) % mShardCount == 0)
      std::this_thread::yield();  // a whole round empty: a pusher is mid-way
  }
}

bool State::StartSpinning() {
  unsigned spinners = mSpinners.load();
  while (spinners < kMaxSpinners) {
    if (mSpinners.compare_exchange_weak(spinners, spinners + 1))
      return true;
  }
  return false;
}

bool State::WaitForWork() {
  std::unique_lock<std::mutex> lock(mRunMutex);  // guards mLiveWorkers, mWorkersGone, the wait
  for (;;) {
    if (TryClaim())
      return true;
    if (mWorkersStopping.load()) {
      // Any Schedule that missed the stop has pushed once its slice's lock
      // has been free once since the stop.
      for (unsigned i = 0; i < mShardCount; ++i) {
        std::lock_guard<SpinningMutex> barrier(mShards[i].mMutex);  // guards nothing; a barrier
      }
      if (TryClaim())
        return true;
      // Nothing left to claim: the last worker out closes the queue.
      if (--mLiveWorkers == 0)
        mWorkersGone = true;
      return false;
    }
    mSleepers.fetch_add(1);
    mRunReady.wait(lock, [this] { return mUnclaimed.load() > 0 || mWorkersStopping.load(); });
    mSleepers.fetch_sub(1);
  }
}

void State::WorkerLoop() {
  tCurrentState = this;
  for (;;) {
    bool claimed = TryClaim();
    if (!claimed && StartSpinning()) {
      for (int round = 0; round < kSpinRounds && !claimed; ++round) {
        claimed = TryClaim();
        if (!claimed)
          std::this_thread::yield();
      }
      // No longer a spinner before anything else: what is scheduled from
      // now on wakes a sleeper if nobody else spins.
      mSpinners.fetch_sub(1);
    }
    if (!claimed && !WaitForWork())
      return;
    std::shared_ptr<Endpoint> next = PopClaimed();
    WakeIfNeeded();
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
    std::lock_guard<std::mutex> lock(mRunMutex);  // orders the stop with the workers' exit checks
    mWorkersStopping.store(true);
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
