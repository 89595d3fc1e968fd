#include "SocketCore.h"

#include <boost/bind/bind.hpp>

#include "SocketConnection.h"
#include "SocketListener.h"

namespace orvtransport {
namespace sockets {
namespace {

// The thread's transport, so that Shutdown never joins the thread it runs on.
thread_local const void* tThreadOwner = nullptr;

// How long a leader may run one endpoint before another thread takes over its
// reactor (one to two ticks). Short enough that a blocking handler delays the
// reactor's other sessions by milliseconds; long enough that the watchdog's
// wake-ups cost nothing measurable.
const std::chrono::milliseconds kWatchdogTick(10);
// Ticks without activity after which the watchdog sleeps until a leader wakes.
const int kQuietTicks = 3;
// How long a spare thread (beyond the first one per reactor) waits for a
// lead before it ends.
const std::chrono::milliseconds kSpareLinger(1000);
// The threads that may lead reactors at once when the settings give none.
const unsigned kDefaultMaxThreads = 256;

ThreadStartHook& TheThreadStartHook() {
  static ThreadStartHook hook;
  return hook;
}
ThreadStartHook& TheWatchdogIdleHook() {
  static ThreadStartHook hook;
  return hook;
}

// The reactors when the settings give none. The sessions a host connects
// get one per core, so that as many of them as there are cores run at once
// (sessions of one reactor take turns), within kMinReactors..kMaxReactors.
// The sessions its servers accept get twice as many, up to
// kMaxAcceptedReactors: each is driven by a peer that waits for its answer,
// and a reactor keeps its sessions' peers waiting whenever the scheduler
// has it wait for a core (the machine's cores are shared, with the peers'
// own threads where they run on it), and whenever an answer's reader, woken
// to run next on the reactor's own core, waits behind its other sessions.
// Fewer sessions each answer sooner: at 32 and 64 connections of a plain
// blocking client, twice the cores cut the server's CPU per round trip by
// ~20% and its p99 by half or more. A host's connected sessions, driven by
// its own reactors, batch better on fewer (the library on both sides at
// twice: ~30% more CPU per round trip a side).
const unsigned kMinReactors = 2;
const unsigned kMaxReactors = 16;
const unsigned kMaxAcceptedReactors = 32;

unsigned ReactorCount(const SocketSettings& settings) {
  return SocketCore::CountReactors(settings, std::thread::hardware_concurrency()).accepted;
}

std::size_t BudgetOf(const SocketSettings& settings) {
  // One frame of the largest size always fits.
  return std::max(settings.receiveMemoryLimit, settings.maxFrameSize);
}

}  // namespace

boost::shared_ptr<SocketTaskQueue> SocketTaskQueue::Start() {
  boost::shared_ptr<SocketTaskQueue> queue(new SocketTaskQueue);
  queue->mThread = std::thread([queue] { queue->Run(); });
  return queue;
}

void SocketTaskQueue::Post(const boost::function<void()>& task, int /*flags*/) {
  if (!task)
    return;
  {
    std::lock_guard<std::mutex> lock(mMutex);  // guards mTasks, mStopping
    if (mStopping)
      return;
    mTasks.push_back(task);
  }
  mWake.notify_one();
}

void SocketTaskQueue::Stop() {
  {
    std::lock_guard<std::mutex> lock(mMutex);  // guards mStopping
    if (mStopping)
      return;
    mStopping = true;
  }
  mWake.notify_one();
  if (tThreadOwner == this)
    mThread.detach();
  else
    mThread.join();
}

void SocketTaskQueue::Run() {
  tThreadOwner = this;
  for (;;) {
    boost::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(mMutex);  // guards mTasks, mStopping
      mWake.wait(lock, [this] { return mStopping || !mTasks.empty(); });
      if (mTasks.empty())
        return;
      task.swap(mTasks.front());
      mTasks.pop_front();
    }
    try {
      task();
    } catch (...) {
      // A failing task is dropped; the queue goes on.
    }
  }
}

SocketCore::SocketCore(const SocketSettings& settings)
    : mSettings(settings),
      mBudget(BudgetOf(settings)),
      mTls(settings.tls),
      mTaskQueue(SocketTaskQueue::Start()),
      mMaxThreads(settings.maxThreads != 0 ? std::max(settings.maxThreads, ReactorCount(settings))
                                           : std::max(kDefaultMaxThreads, ReactorCount(settings))) {}

boost::shared_ptr<SocketCore> SocketCore::Create(const SocketSettings& settings) {
  boost::shared_ptr<SocketCore> core(new SocketCore(settings));
  SocketCore* raw = core.get();
  const ReactorCounts counts = CountReactors(settings, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < counts.accepted; ++i)
    core->mReactors.emplace_back(new SocketReactor([raw] { raw->WakeWatchdog(); }));
  core->mConnectedReactors = counts.connected;
  bool started = true;
  for (const auto& reactor : core->mReactors)
    started = core->StartLeader(reactor.get(), reactor->Epoch()) && started;
  try {
    if (started)
      core->mWatchdog = std::thread([core] { core->RunWatchdog(); });
  } catch (const std::system_error&) {
    started = false;
  }
  if (!started) {
    core->Shutdown();
    ThrowSetupError("cannot start the socket transport (no thread could be started)", "threads");
  }
  return core;
}

void SetThreadStartHook(const ThreadStartHook& hook) {
  TheThreadStartHook() = hook;
}

void SetWatchdogIdleHook(const ThreadStartHook& hook) {
  TheWatchdogIdleHook() = hook;
}

void SocketCore::RunThreadStartHook() {
  if (const ThreadStartHook& hook = TheThreadStartHook())
    hook();
}

void SocketCore::RunWatchdogIdleHook() {
  if (const ThreadStartHook& hook = TheWatchdogIdleHook())
    hook();
}

SocketCore::~SocketCore() {
  // Shutdown has run: the transporter calls it before letting go.
}

SocketCore::ReactorCounts SocketCore::CountReactors(const SocketSettings& settings,
                                                   unsigned cores) {
  if (settings.threads != 0)
    return ReactorCounts{settings.threads, settings.threads};
  const unsigned connected =
      cores == 0 ? kMinReactors : std::min(kMaxReactors, std::max(kMinReactors, cores));
  const unsigned accepted = std::max(connected, std::min(kMaxAcceptedReactors, 2 * connected));
  return ReactorCounts{accepted, connected};
}

SocketReactor& SocketCore::NextReactor() {
  return *mReactors[mNextReactor.fetch_add(1, std::memory_order_relaxed) % mReactors.size()];
}

SocketReactor& SocketCore::ReactorForConnection(bool accepted) {
  const std::size_t count = accepted ? mReactors.size() : mConnectedReactors;
  // Ties go round, so that sessions that come while none has closed are
  // dealt out in turn.
  const std::size_t first = mNextReactor.fetch_add(1, std::memory_order_relaxed) % count;
  std::size_t best = first;
  std::size_t fewest = mReactors[first]->Watched();
  for (std::size_t step = 1; step < count && fewest != 0; ++step) {
    const std::size_t i = (first + step) % count;
    const std::size_t watched = mReactors[i]->Watched();
    if (watched < fewest) {
      fewest = watched;
      best = i;
    }
  }
  return *mReactors[best];
}

// ---- threads ----

bool SocketCore::StartLeader(SocketReactor* reactor, std::uint64_t epoch) {
  std::vector<std::thread> ended;  // joined after the lock
  bool handed = true;
  {
    std::lock_guard<std::mutex> lock(mThreadMutex);  // guards the threads and spares
    if (mThreadsStopping)
      return false;
    ended.swap(mEnded);
    mAssignments.push_back(Assignment{reactor, epoch});
    if (mIdle >= mAssignments.size()) {
      mSpareWake.notify_one();  // an idle thread takes it
    } else if (mLive < mMaxThreads) {
      const std::uint64_t number = ++mLastThread;
      boost::shared_ptr<SocketCore> self = shared_from_this();
      try {
        RunThreadStartHook();
        mThreads.emplace(number, std::thread([self, number] { self->RunThread(number); }));
        ++mIdle;
        ++mLive;
      } catch (const std::system_error&) {
        // No thread now (a process or memory limit): the lead waits in
        // mAssignments for the next thread that finishes its lead, at the
        // latest the one that stalled.
        handed = false;
      }
    } else {
      handed = false;  // at the cap: as above
    }
  }
  for (std::thread& thread : ended)
    thread.join();
  return handed;
}

void SocketCore::RunThread(std::uint64_t number) {
  tThreadOwner = this;
  std::unique_lock<std::mutex> lock(mThreadMutex);  // guards the threads and spares
  for (;;) {
    // Idle (counted in mIdle): waits for a lead, and ends after a while
    // without one while there are more threads than reactors.
    const bool lingered = !mSpareWake.wait_for(lock, kSpareLinger, [this] {
      return mThreadsStopping || !mAssignments.empty();
    });
    if (mAssignments.empty() && (mThreadsStopping || (lingered && mLive > mReactors.size())))
      break;
    if (mAssignments.empty())
      continue;
    const Assignment assignment = mAssignments.front();
    mAssignments.pop_front();
    --mIdle;
    lock.unlock();
    assignment.reactor->Lead(assignment.epoch);
    lock.lock();
    ++mIdle;
  }
  --mIdle;
  const bool last = --mLive == 0;
  if (!mThreadsStopping) {
    // A spare let go: its thread object waits in mEnded to be joined.
    auto it = mThreads.find(number);
    mEnded.push_back(std::move(it->second));
    mThreads.erase(it);
    return;
  }
  lock.unlock();
  if (last) {
    // No leader runs the reactors any more: what is still queued there runs
    // here, and what they hold (endpoints that hold this core) is let go.
    for (const auto& reactor : mReactors)
      reactor->Clear();
  }
}

void SocketCore::RunWatchdog() {
  int quiet = 0;
  std::unique_lock<std::mutex> lock(mWatchMutex);  // guards the watchdog's state
  for (;;) {
    if (quiet >= kQuietTicks && mDeadlines.empty()) {
      // Going to sleep: idle is set first and the reactors are looked at
      // once more; a leader that starts an item after that look sees the
      // flag and wakes the watchdog (see the protocol in SocketCore.h).
      lock.unlock();
      RunWatchdogIdleHook();
      lock.lock();
      mWatchIdle.store(true);
      lock.unlock();
      const bool active = TickReactors();
      lock.lock();
      if (active || !mDeadlines.empty() || mWatchStopping) {
        mWatchIdle.store(false);
        quiet = 0;
      } else {
        mWatchWake.wait(lock, [this] { return mWatchStopping || !mWatchIdle.load(); });
        quiet = 0;
      }
    } else {
      mWatchWake.wait_for(lock, kWatchdogTick, [this] { return mWatchStopping; });
    }
    if (mWatchStopping)
      return;
    std::vector<boost::function<void()> > due;
    const Clock::time_point now = Clock::now();
    while (!mDeadlines.empty() && mDeadlines.begin()->first <= now) {
      due.push_back(std::move(mDeadlines.begin()->second));
      mDeadlines.erase(mDeadlines.begin());
    }
    lock.unlock();
    for (const auto& action : due) {
      try {
        action();
      } catch (...) {
        // A failing action is dropped; the watchdog goes on.
      }
    }
    due.clear();
    const bool active = TickReactors();
    lock.lock();
    quiet = active ? 0 : quiet + 1;
  }
}

bool SocketCore::TickReactors() {
  bool active = false;
  for (const auto& reactor : mReactors) {
    std::uint64_t promoteTo = 0;
    boost::shared_ptr<ReactorEndpoint> stalled;
    if (reactor->Tick(&promoteTo, &stalled))
      active = true;
    if (promoteTo != 0)
      StartLeader(reactor.get(), promoteTo);
    if (stalled)
      stalled->OnStall();
  }
  return active;
}

void SocketCore::WakeWatchdog() {
  // Called by a leader after it took an item under its reactor's lock; see
  // the protocol in SocketCore.h for why this load cannot miss the store.
  if (!mWatchIdle.load())
    return;
  {
    std::lock_guard<std::mutex> lock(mWatchMutex);  // guards mWatchIdle's change
    mWatchIdle.store(false);
  }
  mWatchWake.notify_one();
}

void SocketCore::AddDeadline(Clock::time_point when, const boost::function<void()>& action) {
  {
    std::lock_guard<std::mutex> lock(mWatchMutex);  // guards mDeadlines
    if (mWatchStopping)
      return;
    mDeadlines.emplace(when, action);
    mWatchIdle = false;
  }
  mWatchWake.notify_one();
}

// ---- registry ----

void SocketCore::SetOwner(const boost::weak_ptr<Transporter>& owner) {
  std::lock_guard<std::mutex> lock(mMutex);  // guards mOwner
  mOwner = owner;
}

TransporterPtr SocketCore::Owner() const {
  std::lock_guard<std::mutex> lock(mMutex);  // guards mOwner
  return mOwner.lock();
}

bool SocketCore::TryPost(const boost::function<void()>& task) {
  {
    std::lock_guard<std::mutex> lock(mMutex);  // guards mState
    if (mState != State_kRunning)
      return false;
  }
  return NextReactor().Post(task);
}

bool SocketCore::AddConnection(const boost::shared_ptr<SocketConnection>& connection) {
  std::lock_guard<std::mutex> lock(mMutex);  // guards mState, mConnections
  if (mState != State_kRunning)
    return false;
  if (!connection->is_linked())
    mConnections.push_back(*connection);
  return true;
}

void SocketCore::RemoveConnection(SocketConnection* connection) {
  std::lock_guard<std::mutex> lock(mMutex);  // guards mConnections
  if (connection->is_linked())
    mConnections.erase(mConnections.iterator_to(*connection));
}

namespace {

// The registered connection linked by link, if its last reference has not
// gone yet (its destructor then waits for the registry's lock to unlink it).
// Under SocketCore's mMutex.
boost::shared_ptr<SocketConnection> LiveConnection(RegistryLink& link) {
  return static_cast<SocketConnection&>(link).weak_from_this().lock();
}

}  // namespace

std::vector<boost::shared_ptr<SocketConnection> > SocketCore::Connections(
    const SocketListener* listener) {
  std::vector<boost::shared_ptr<SocketConnection> > result;
  // Another's connections are let go after the lock: the reference taken
  // here may have become the last one.
  std::vector<boost::shared_ptr<SocketConnection> > others;
  std::lock_guard<std::mutex> lock(mMutex);  // guards mConnections
  for (RegistryLink& link : mConnections) {
    boost::shared_ptr<SocketConnection> connection = LiveConnection(link);
    if (!connection)
      continue;
    if (listener == nullptr || connection->Listener() == listener)
      result.push_back(std::move(connection));
    else
      others.push_back(std::move(connection));
  }
  return result;
}

bool SocketCore::AddListener(const boost::shared_ptr<SocketListener>& listener) {
  std::lock_guard<std::mutex> lock(mMutex);  // guards mState, mListeners
  if (mState != State_kRunning)
    return false;
  mListeners[listener.get()] = listener;
  return true;
}

void SocketCore::RemoveListener(const SocketListener* listener) {
  std::lock_guard<std::mutex> lock(mMutex);  // guards mListeners
  mListeners.erase(listener);
}

bool SocketCore::IsShutDown() const {
  std::lock_guard<std::mutex> lock(mMutex);  // guards mState
  return mState != State_kRunning;
}

// ---- shutdown ----

void SocketCore::StopThreads(bool join) {
  {
    std::lock_guard<std::mutex> lock(mWatchMutex);  // guards mWatchStopping, mDeadlines
    mWatchStopping = true;
  }
  mWatchWake.notify_one();
  // The watchdog may still promote a leader until it has stopped.
  if (!mWatchdog.joinable())
    ;  // it never started
  else if (join)
    mWatchdog.join();
  else
    mWatchdog.detach();
  for (const auto& reactor : mReactors)
    reactor->Stop();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mThreadMutex);  // guards the threads and spares
    mThreadsStopping = true;
    for (auto& entry : mThreads)
      threads.push_back(std::move(entry.second));
    mThreads.clear();
    for (std::thread& thread : mEnded)
      threads.push_back(std::move(thread));
    mEnded.clear();
  }
  mSpareWake.notify_all();
  for (std::thread& thread : threads) {
    if (join)
      thread.join();
    else
      thread.detach();
  }
  std::multimap<Clock::time_point, boost::function<void()> > dropped;  // let go after the lock
  std::lock_guard<std::mutex> lock(mWatchMutex);  // guards mDeadlines
  dropped.swap(mDeadlines);
}

void SocketCore::Shutdown() {
  const bool onOwnThread = tThreadOwner == this || tThreadOwner == mTaskQueue.get();
  std::vector<boost::shared_ptr<SocketListener> > listeners;
  std::vector<boost::shared_ptr<SocketConnection> > connections;
  {
    std::unique_lock<std::mutex> lock(mMutex);  // guards mState, the registry
    if (mState != State_kRunning) {
      if (!onOwnThread)
        mStopped.wait(lock, [this] { return mState == State_kStopped; });
      return;
    }
    mState = State_kStopping;
    for (const auto& entry : mListeners) {
      if (boost::shared_ptr<SocketListener> listener = entry.second.lock())
        listeners.push_back(std::move(listener));
    }
    for (RegistryLink& link : mConnections) {
      if (boost::shared_ptr<SocketConnection> connection = LiveConnection(link))
        connections.push_back(std::move(connection));
    }
  }
  for (const auto& listener : listeners)
    listener->Stop();
  for (const auto& connection : connections)
    connection->Close(SocketConnection::Close_kForce);
  listeners.clear();
  connections.clear();
  // The reactors run the closing work, then their threads end.
  StopThreads(tThreadOwner != this);
  mTaskQueue->Stop();
  {
    std::lock_guard<std::mutex> lock(mMutex);  // guards mState
    mState = State_kStopped;
  }
  mStopped.notify_all();
}

}  // namespace sockets
}  // namespace orvtransport
