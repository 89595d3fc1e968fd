// SocketCore — what a SocketTransporter's sessions and servers share: the
// I/O context with its pool of transport threads, the task thread, the
// settings, the ids, and the registry of open connections and listening
// servers that Shutdown closes.
//
// Owned through shared_ptr by the transporter, by every connection and server
// (so the I/O context outlives the sockets on it) and by the pool threads.
// Thread-safe; mMutex guards the registry and the shutdown state, and is never
// held while a connection or server is closed or a thread joined.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/optional.hpp>
#include <boost/weak_ptr.hpp>

#include "orvtransport/SocketTransporter.h"

namespace orvtransport {
namespace sockets {

class SocketConnection;
class SocketListener;

// SocketTaskQueue — runs posted tasks one at a time, in order, on a thread of
// its own. A task that throws is dropped; the thread goes on. Posts after Stop
// are dropped.
class SocketTaskQueue : public TaskQueue, public boost::enable_shared_from_this<SocketTaskQueue> {
 public:
  static boost::shared_ptr<SocketTaskQueue> Start();
  void Post(const boost::function<void()>& task, int flags) override;
  // Runs the tasks already posted, then ends the thread and joins it; on the
  // task thread itself the thread is detached and finishes by itself.
  void Stop();

 private:
  void Run();

  std::mutex mMutex;
  std::condition_variable mWake;
  // Under mMutex. mTasks: posted, not yet run. mStopping: set once by Stop.
  std::deque<boost::function<void()> > mTasks;
  bool mStopping = false;
  std::thread mThread;  // set by Start, then touched only by Stop
};

class SocketCore : public boost::enable_shared_from_this<SocketCore> {
 public:
  static boost::shared_ptr<SocketCore> Create(const SocketSettings& settings);
  ~SocketCore();

  boost::asio::io_context& Io() { return mIo; }
  const SocketSettings& Settings() const { return mSettings; }
  void SetOwner(const boost::weak_ptr<Transporter>& owner);
  TransporterPtr Owner() const;
  TaskQueuePtr GetTaskQueue() const { return mTaskQueue; }
  RegistrationId NextRegistrationId() { return ++mLastRegistrationId; }
  std::uint64_t NextSessionId() { return ++mLastSessionId; }

  // Posts to the pool while its threads still run the work given to them;
  // false once they may be gone (after Shutdown).
  bool TryPost(const boost::function<void()>& task);

  // The registry. Add* is false once Shutdown has begun: the caller then
  // drops what it made.
  bool AddConnection(const boost::shared_ptr<SocketConnection>& connection);
  void RemoveConnection(std::uint64_t id);
  // The open connections of listener, or all of them for nullptr.
  std::vector<boost::shared_ptr<SocketConnection> > Connections(const SocketListener* listener);
  bool AddListener(const boost::shared_ptr<SocketListener>& listener);
  void RemoveListener(const SocketListener* listener);

  bool IsShutDown() const;
  // Stops every server, closes every connection (their close handlers run),
  // lets the pool finish that work and joins it, then stops the task thread.
  // On a thread of the pool or the task thread, which cannot be joined from
  // itself, the threads are detached instead and finish by themselves.
  // A second call waits for the first to finish (or returns at once on such
  // a thread).
  void Shutdown();

 private:
  explicit SocketCore(const SocketSettings& settings);
  void RunPool();

  enum State { State_kRunning, State_kStopping, State_kStopped };

  const SocketSettings mSettings;
  boost::asio::io_context mIo;
  std::atomic<RegistrationId> mLastRegistrationId{0};
  std::atomic<std::uint64_t> mLastSessionId{0};
  const boost::shared_ptr<SocketTaskQueue> mTaskQueue;
  std::vector<std::thread> mThreads;  // set by Create, then touched only by Shutdown

  mutable std::mutex mMutex;
  std::condition_variable mStopped;
  // Under mMutex. mState: Running -> Stopping -> Stopped, never back.
  // mWork: keeps the pool running until Shutdown has closed everything.
  // mConnections/mListeners: open ones; each removes itself when closed.
  // mOwner: the transporter, set once by SetOwner.
  State mState = State_kRunning;
  boost::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type> > mWork;
  std::map<std::uint64_t, boost::weak_ptr<SocketConnection> > mConnections;
  std::map<const SocketListener*, boost::weak_ptr<SocketListener> > mListeners;
  boost::weak_ptr<Transporter> mOwner;
};

}  // namespace sockets
}  // namespace orvtransport
