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

unsigned ReactorCount(const SocketSettings& settings) {
  if (settings.threads != 0)
    return settings.threads;
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 2u : std::min(8u, std::max(2u, cores / 2));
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
      mTaskQueue(SocketTaskQueue::Start()) {}

boost::shared_ptr<SocketCore> SocketCore::Create(const SocketSettings& settings) {
  boost::shared_ptr<SocketCore> core(new SocketCore(settings));
  SocketCore* raw = core.get();
  const unsigned count = ReactorCount(settings);
  for (unsigned i = 0; i < count; ++i)
    core->mReactors.emplace_back(new SocketReactor([raw] { raw->WakeWatchdog(); }));
  for (const auto& reactor : core->mReactors)
    core->StartLeader(reactor.get(), reactor->Epoch());
  core->mWatchdog = std::thread([core] { core->RunWatchdog(); });
  return core;
}

SocketCore::~SocketCore() {
  // Shutdown has run: the transporter calls it before letting go.
}

SocketReactor& SocketCore::NextReactor() {
  return *mReactors[mNextReactor.fetch_add(1, std::memory_order_relaxed) % mReactors.size()];
}

// ---- threads ----

void SocketCore::StartLeader(SocketReactor* reactor, std::uint64_t epoch) {
  std::lock_guard<std::mutex> lock(mThreadMutex);  // guards the threads and spares
  if (mThreadsStopping)
    return;
  if (mSpares > 0) {
    --mSpares;
    mAssignments.push_back(Assignment{reactor, epoch});
    mSpareWake.notify_one();
    return;
  }
  ++mLive;
  boost::shared_ptr<SocketCore> self = shared_from_this();
  const Assignment first{reactor, epoch};
  mThreads.emplace_back([self, first] { self->RunThread(first); });
}

void SocketCore::RunThread(Assignment assignment) {
  tThreadOwner = this;
  for (;;) {
    assignment.reactor->Lead(assignment.epoch);
    std::unique_lock<std::mutex> lock(mThreadMutex);  // guards the threads and spares
    if (!mThreadsStopping)
      ++mSpares;
    mSpareWake.wait(lock, [this] { return mThreadsStopping || !mAssignments.empty(); });
    if (mAssignments.empty())
      break;
    assignment = mAssignments.front();
    mAssignments.pop_front();
  }
  bool last = false;
  {
    std::lock_guard<std::mutex> lock(mThreadMutex);  // guards mLive
    last = --mLive == 0;
  }
  if (last) {
    // Nothing runs on the reactors any more: what they still hold (endpoints
    // that hold this core) is let go.
    for (const auto& reactor : mReactors)
      reactor->Clear();
  }
}

void SocketCore::RunWatchdog() {
  int quiet = 0;
  std::unique_lock<std::mutex> lock(mWatchMutex);  // guards the watchdog's state
  for (;;) {
    if (quiet >= kQuietTicks && mDeadlines.empty()) {
      mWatchIdle = true;
      mWatchWake.wait(lock, [this] { return mWatchStopping || !mWatchIdle; });
      quiet = 0;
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
    lock.lock();
    quiet = active ? 0 : quiet + 1;
  }
}

void SocketCore::WakeWatchdog() {
  if (!mWatchIdle.load(std::memory_order_relaxed))
    return;
  {
    std::lock_guard<std::mutex> lock(mWatchMutex);  // guards mWatchIdle's change
    mWatchIdle = false;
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
  mConnections[connection->GetID()] = connection;
  return true;
}

void SocketCore::RemoveConnection(std::uint64_t id) {
  std::lock_guard<std::mutex> lock(mMutex);  // guards mConnections
  mConnections.erase(id);
}

std::vector<boost::shared_ptr<SocketConnection> > SocketCore::Connections(
    const SocketListener* listener) {
  std::vector<boost::shared_ptr<SocketConnection> > result;
  // Another's connections are let go after the lock: the reference taken
  // here may have become the last one.
  std::vector<boost::shared_ptr<SocketConnection> > others;
  std::lock_guard<std::mutex> lock(mMutex);  // guards mConnections
  for (const auto& entry : mConnections) {
    boost::shared_ptr<SocketConnection> connection = entry.second.lock();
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
  if (join)
    mWatchdog.join();
  else
    mWatchdog.detach();
  for (const auto& reactor : mReactors)
    reactor->Stop();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mThreadMutex);  // guards the threads and spares
    mThreadsStopping = true;
    threads.swap(mThreads);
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
    for (const auto& entry : mConnections) {
      if (boost::shared_ptr<SocketConnection> connection = entry.second.lock())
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
