#include "SocketCore.h"

#include <boost/asio/post.hpp>

#include "SocketConnection.h"
#include "SocketListener.h"

namespace orvtransport {
namespace sockets {
namespace {

// The pool or task queue the current thread belongs to, so that Shutdown
// never joins the thread it runs on.
thread_local const void* tThreadOwner = nullptr;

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
    : mSettings(settings), mTaskQueue(SocketTaskQueue::Start()) {
  mWork.emplace(mIo.get_executor());
}

boost::shared_ptr<SocketCore> SocketCore::Create(const SocketSettings& settings) {
  boost::shared_ptr<SocketCore> core(new SocketCore(settings));
  // Default: two threads. One I/O context scales badly past that: 8 busy
  // sessions made about half the round trips with 4 threads and a third with
  // one per core (see bench/SocketBench.cpp, BM_TransporterEcho_PoolSize).
  const unsigned threads = settings.threads == 0 ? 2u : settings.threads;
  for (unsigned i = 0; i < threads; ++i)
    core->mThreads.emplace_back([core] { core->RunPool(); });
  return core;
}

SocketCore::~SocketCore() {
  // Shutdown has run: the transporter calls it before letting go.
}

void SocketCore::RunPool() {
  tThreadOwner = this;
  for (;;) {
    try {
      mIo.run();
      return;
    } catch (...) {
      // Handlers catch what the host's code throws; this keeps the thread
      // alive should anything else escape.
    }
  }
}

void SocketCore::SetOwner(const boost::weak_ptr<Transporter>& owner) {
  std::lock_guard<std::mutex> lock(mMutex);  // guards mOwner
  mOwner = owner;
}

TransporterPtr SocketCore::Owner() const {
  std::lock_guard<std::mutex> lock(mMutex);  // guards mOwner
  return mOwner.lock();
}

bool SocketCore::TryPost(const boost::function<void()>& task) {
  std::lock_guard<std::mutex> lock(mMutex);  // guards mWork
  if (!mWork)
    return false;
  boost::asio::post(mIo, task);
  return true;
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
  std::lock_guard<std::mutex> lock(mMutex);  // guards mConnections
  for (const auto& entry : mConnections) {
    boost::shared_ptr<SocketConnection> connection = entry.second.lock();
    if (connection && (listener == nullptr || connection->Listener() == listener))
      result.push_back(std::move(connection));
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
  {
    std::lock_guard<std::mutex> lock(mMutex);  // guards mWork
    // From here the pool ends once the closing work is done.
    mWork.reset();
  }
  const bool onPool = tThreadOwner == this;
  for (std::thread& thread : mThreads) {
    if (onPool)
      thread.detach();
    else
      thread.join();
  }
  mTaskQueue->Stop();
  {
    std::lock_guard<std::mutex> lock(mMutex);  // guards mState
    mState = State_kStopped;
  }
  mStopped.notify_all();
}

}  // namespace sockets
}  // namespace orvtransport
