// SocketCore — what a SocketTransporter's sessions and servers share: the
// reactors and the threads that lead them, the watchdog, the task thread,
// the settings, the receive budget, the ids, and the registry of open
// connections and listening servers that Shutdown closes.
//
// Owned through shared_ptr by the transporter, by every connection and server
// and by its threads. Thread-safe. mMutex guards the registry and the
// shutdown state, mThreadMutex the threads and spares, mWatchMutex the
// watchdog's state; none is held while a connection or server is closed, a
// thread joined, an action run or a last reference let go.
//
// Lock order of the socket transport: the only nestings there are, outer
// lock first; every other lock is a leaf (nothing is taken under it).
//   SocketListener::mMutex        -> SocketReactor::mMutex (StartAccepting, Stop)
//   SocketConnection::mSendMutex  -> TlsChannel::mMutex (writing, closing)
//   SocketConnection::mSendMutex  -> SocketReactor::mMutex (Start's Add, closing's Remove)
//   SocketConnection::mStateMutex -> HandlerList::mMutex (close handlers' registration)
// Leaves: SocketReactor::mMutex, TlsChannel::mMutex, SocketCore's mMutex,
// mThreadMutex and mWatchMutex, ReceiveBudget::mMutex, HandlerList::mMutex.
// mStateMutex and mSendMutex are never held together. No lock is held while a
// handler, a task, a deadline's action or a destructor that may run one runs.
//
// Leaders and the watchdog. Each reactor has one leader thread at a time,
// the one whose epoch is the reactor's mEpoch. The leader counts items in
// the reactor's mBusy (odd while it runs one), under the reactor's lock. The
// watchdog ticks every kWatchdogTick: Tick reads mBusy under that lock; when
// it is odd and unchanged since the last tick (one item ran a whole tick),
// the reactor moves to a new epoch and the watchdog hands that lead to an
// idle thread, or starts one (StartLeader). The old leader finishes its item,
// sees the epoch changed and becomes idle. A lead that finds no thread (the
// OS refused one, or mMaxThreads run) waits in mAssignments for the next
// thread to become idle — at the latest the stalled leader itself — so a
// reactor is never left without a leader. Idle threads beyond the first one
// per reactor end after kSpareLinger.
//
// The watchdog sleeps after kQuietTicks ticks without activity and no
// deadline. Its protocol with the leaders (a Dekker pair over mWatchIdle and
// each reactor's mBusy): the watchdog stores mWatchIdle = true, then ticks
// every reactor once more (under each reactor's lock) and sleeps only if none
// is busy; a leader changes mBusy under its reactor's lock when it takes an
// item, then loads mWatchIdle and, when set, clears it under mWatchMutex and
// notifies. Either the last tick sees the leader's item, or the leader's
// load comes after the tick's unlock and sees the store: no wake-up is lost.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/intrusive/list.hpp>
#include <boost/weak_ptr.hpp>

#include "SocketFraming.h"
#include "SocketReactor.h"
#include "SocketTls.h"
#include "orvtransport/SocketTransporter.h"

namespace orvtransport {
namespace sockets {

class SocketConnection;
class SocketListener;

// A connection's link in its core's registry of open connections (see
// SocketCore::mConnections): linked and unlinked under the core's mMutex
// only.
class RegistryLink : public boost::intrusive::list_base_hook<> {};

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

// For tests: called on the thread about to start a transport thread; what
// it throws (std::system_error) is taken as the OS refusing the thread.
// Set before the transporters it is for are made, and cleared after.
typedef std::function<void()> ThreadStartHook;
void SetThreadStartHook(const ThreadStartHook& hook);
// For tests: called on the watchdog just before it goes to sleep for want of
// work.
void SetWatchdogIdleHook(const ThreadStartHook& hook);

class SocketCore : public boost::enable_shared_from_this<SocketCore> {
 public:
  typedef std::chrono::steady_clock Clock;

  static boost::shared_ptr<SocketCore> Create(const SocketSettings& settings);
  ~SocketCore();

  // For resolving host names only (blocking, on the caller's thread).
  boost::asio::io_context& Io() { return mIo; }
  const SocketSettings& Settings() const { return mSettings; }
  ReceiveBudget& Budget() { return mBudget; }
  TlsContexts& Tls() { return mTls; }
  void SetOwner(const boost::weak_ptr<Transporter>& owner);
  TransporterPtr Owner() const;
  TaskQueuePtr GetTaskQueue() const { return mTaskQueue; }
  RegistrationId NextRegistrationId() { return ++mLastRegistrationId; }
  std::uint64_t NextSessionId() { return ++mLastSessionId; }
  // The reactor a new listener, or a task, is to go to, in turn.
  SocketReactor& NextReactor();
  // The reactor a new connection is to live on: of those for its kind (a
  // listener's accepted ones, or the host's connected ones; see
  // ReactorCounts), the one that watches the fewest endpoints, the first
  // such from a place that moves on at each call.
  SocketReactor& ReactorForConnection(bool accepted);
  // The reactors made (for accepted sessions, all of them) and the first
  // of them that take connected ones.
  struct ReactorCounts {
    unsigned accepted;
    unsigned connected;
  };
  static ReactorCounts CountReactors(const SocketSettings& settings, unsigned cores);

  // Runs task on a transport thread while they still run; false once they
  // may be gone (after Shutdown began).
  bool TryPost(const boost::function<void()>& task);
  // Runs action on the watchdog's thread at when (or soon after; the
  // watchdog ticks every few milliseconds). The action must not block and
  // must not call a host's handler.
  void AddDeadline(Clock::time_point when, const boost::function<void()>& action);

  // The registry. Add* is false once Shutdown has begun: the caller then
  // drops what it made. A connection is linked into it (no node of its own
  // per session) and removes itself once its close handlers have run, or
  // at the latest when it is destroyed; removing one not (or no longer)
  // there does nothing.
  bool AddConnection(const boost::shared_ptr<SocketConnection>& connection);
  void RemoveConnection(SocketConnection* connection);
  // The open connections of listener, or all of them for nullptr.
  std::vector<boost::shared_ptr<SocketConnection> > Connections(const SocketListener* listener);
  bool AddListener(const boost::shared_ptr<SocketListener>& listener);
  void RemoveListener(const SocketListener* listener);

  bool IsShutDown() const;
  // Stops every server, closes every connection (their close handlers run),
  // lets the threads finish that work and joins them, then stops the task
  // thread. On a thread of the transport, which cannot be joined from
  // itself, the threads are detached instead and finish by themselves. A
  // second call waits for the first to finish (or returns at once on such a
  // thread).
  void Shutdown();

 private:
  explicit SocketCore(const SocketSettings& settings);

  struct Assignment {
    SocketReactor* reactor;
    std::uint64_t epoch;
  };
  // Gives the lead of reactor at epoch to an idle thread or a new one;
  // false when none could take it now (it then waits for the next thread
  // that becomes idle).
  bool StartLeader(SocketReactor* reactor, std::uint64_t epoch);
  void RunThread(std::uint64_t number);
  void RunWatchdog();
  bool TickReactors();  // on the watchdog: true while a reactor is busy
  void WakeWatchdog();  // a leader took an item: the watchdog ticks again
  void StopThreads(bool join);
  static void RunThreadStartHook();
  static void RunWatchdogIdleHook();

  enum State { State_kRunning, State_kStopping, State_kStopped };

  const SocketSettings mSettings;
  boost::asio::io_context mIo;
  ReceiveBudget mBudget;
  TlsContexts mTls;
  std::atomic<RegistrationId> mLastRegistrationId{0};
  std::atomic<std::uint64_t> mLastSessionId{0};
  std::atomic<std::uint64_t> mNextReactor{0};
  const boost::shared_ptr<SocketTaskQueue> mTaskQueue;
  std::vector<std::unique_ptr<SocketReactor> > mReactors;  // set by Create, then only read
  std::size_t mConnectedReactors = 0;  // set by Create, then only read

  const unsigned mMaxThreads;  // leader threads at once, at least one per reactor

  std::mutex mThreadMutex;
  std::condition_variable mSpareWake;
  // Under mThreadMutex. mThreads: the threads not yet ended, by number
  // (joined by Shutdown); mEnded: spares that ended, to be joined.
  // mAssignments: leads not yet taken. mIdle: threads not leading (waiting
  // for a lead, or starting). mLive: threads not yet ended.
  // mThreadsStopping: set once by Shutdown; no thread starts after it.
  std::map<std::uint64_t, std::thread> mThreads;
  std::vector<std::thread> mEnded;
  std::uint64_t mLastThread = 0;
  std::deque<Assignment> mAssignments;
  std::size_t mIdle = 0;
  unsigned mLive = 0;
  bool mThreadsStopping = false;

  std::mutex mWatchMutex;
  std::condition_variable mWatchWake;
  // Under mWatchMutex. mDeadlines: actions due at their time. mWatchStopping:
  // set once by Shutdown. mWatchIdle: the watchdog sleeps or is about to;
  // changed under the lock, loaded without it by leaders (sequentially
  // consistent, see the protocol above).
  std::multimap<Clock::time_point, boost::function<void()> > mDeadlines;
  bool mWatchStopping = false;
  std::atomic<bool> mWatchIdle{false};
  std::thread mWatchdog;  // set by Create, then touched only by Shutdown

  mutable std::mutex mMutex;
  std::condition_variable mStopped;
  // Under mMutex. mState: Running -> Stopping -> Stopped, never back.
  // mConnections/mListeners: open ones; each removes itself when closed.
  // mOwner: the transporter, set once by SetOwner. mConnections links the
  // connections themselves (SocketConnection::mRegistered), which are
  // alive while linked; one whose last reference has gone is skipped (its
  // destructor unlinks it after waiting for this lock).
  State mState = State_kRunning;
  boost::intrusive::list<RegistryLink, boost::intrusive::constant_time_size<false> > mConnections;
  std::map<const SocketListener*, boost::weak_ptr<SocketListener> > mListeners;
  boost::weak_ptr<Transporter> mOwner;
};

}  // namespace sockets
}  // namespace orvtransport
