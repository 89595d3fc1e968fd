// State — what the threads of one LoopbackTransporter share: the worker pool
// that runs session strands, the task thread, the servers listening by name
// and the open sessions.
//
// Owned through std::shared_ptr by the transporter, by every thread it starts
// and by every session and server it made, so a thread left running after the
// transporter is gone (one that destroyed it from a handler) touches nothing
// freed. Thread-safe; no lock is held while a handler or task runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "common/SpinningMutex.h"
#include "orvtransport/LoopbackTransporter.h"

namespace orvtransport {
namespace loopback {

class Endpoint;
struct ServerCore;

class State : public std::enable_shared_from_this<State> {
 public:
  explicit State(const LoopbackSettings& settings);
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Starts the worker and task threads; called once, right after construction.
  void Start();
  // Closes every session, lets the threads finish what is queued and joins
  // them (a calling transport thread is detached instead). Idempotent; a
  // second caller waits for the first unless it is a transport thread.
  void Shutdown();

  std::size_t SendQueueLimit() const { return mSettings.sendQueueLimit; }
  RegistrationId NextRegistrationId() { return mNextRegistration.fetch_add(1) + 1; }
  std::uint64_t NextSessionID() { return mNextSession.fetch_add(1) + 1; }
  // True on a worker or the task thread of this transporter.
  bool OnTransportThread() const;

  // Queues a strand for a worker. False when no worker will run again.
  bool Schedule(std::shared_ptr<Endpoint> endpoint);
  // Queues a task for the task thread. False (and the task is dropped) once
  // the task thread has stopped.
  bool Post(const boost::function<void()>& task);

  // Raise TransportSetupError when the name is taken, unknown or after Shutdown.
  void Listen(const std::string& spec, const std::shared_ptr<ServerCore>& server);
  void Unlisten(const std::string& spec, const ServerCore* server);
  std::shared_ptr<ServerCore> FindServer(const std::string& spec) const;

  // Enters an open session; keepAlive (the server side's own handle) is held
  // until RemoveSession. False after Shutdown began.
  bool AddSession(const std::shared_ptr<Endpoint>& endpoint,
                  const boost::shared_ptr<void>& keepAlive);
  void RemoveSession(std::uint64_t id);
  // The open server-side sessions of one server.
  std::vector<std::shared_ptr<Endpoint> > SessionsOf(const ServerCore* server) const;

 private:
  struct OpenSession {
    std::weak_ptr<Endpoint> endpoint;
    boost::shared_ptr<void> keepAlive;
  };

  // One slice of the run queue. Schedulers push to the slice of their thread
  // and workers take from every slice in turn, so the threads of different
  // sessions seldom meet on one lock.
  struct alignas(64) RunShard {
    SpinningMutex mMutex;
    // Under mMutex: strands waiting for a worker, in order. mSize: their
    // count, written under mMutex, read without it to skip empty slices.
    std::deque<std::shared_ptr<Endpoint> > mQueue;
    std::atomic<std::size_t> mSize{0};
  };

  void WorkerLoop();
  void TaskLoop();
  // Moves a strand into this thread's slice and counts it unclaimed; false,
  // leaving endpoint alone, when refuseWhenStopping and the pool is stopping.
  bool Push(std::shared_ptr<Endpoint>& endpoint, bool refuseWhenStopping);
  // Schedule once Shutdown has begun: under mRunMutex, so that it either
  // comes before the last worker's exit or is refused.
  bool ScheduleWhileStopping(std::shared_ptr<Endpoint> endpoint);
  // Takes one of mUnclaimed, without the lock; false when none is left.
  bool TryClaim();
  // After a successful TryClaim: takes a strand from the slices.
  std::shared_ptr<Endpoint> PopClaimed();
  // The front strand of one slice, or null when it is empty.
  static std::shared_ptr<Endpoint> TryPop(RunShard& shard);
  // Becomes one of the spinners if fewer than the limit spin.
  bool StartSpinning();
  // Sleeps until a strand is claimed (true) or the pool stops (false).
  bool WaitForWork();
  // Wakes a sleeper when work is unclaimed and nobody spins to take it.
  void WakeIfNeeded();
  void JoinOrDetach(std::vector<std::thread>& threads);

  const LoopbackSettings mSettings;
  std::atomic<RegistrationId> mNextRegistration{0};
  std::atomic<std::uint64_t> mNextSession{0};

  mutable std::mutex mMutex;
  // Under mMutex. mStopping: set once by Shutdown, never cleared. mServers:
  // entries from Listen until Unlisten or Shutdown. mSessions: from AddSession
  // until RemoveSession, or the end of Shutdown.
  bool mStopping = false;
  std::map<std::string, std::weak_ptr<ServerCore> > mServers;
  std::map<std::uint64_t, OpenSession> mSessions;

  // The run queue, in slices; set up by the constructor.
  const unsigned mShardCount;
  const std::unique_ptr<RunShard[]> mShards;
  // mUnclaimed: strands in the slices that no worker has claimed; raised by
  // Push after the strand is in, lowered by TryClaim, so that idle workers
  // race on one atomic and only a winner takes a slice's lock. mSpinners:
  // idle workers polling mUnclaimed (at most kMaxSpinners); mSleepers:
  // workers waiting on mRunReady. A scheduler raises mUnclaimed and then
  // reads the two counts; a worker changes its count and then reads
  // mUnclaimed (all sequentially consistent), so one of them always sees the
  // other and no strand waits while every worker sleeps.
  // Each on a cache line of its own: they change at different rates.
  alignas(64) std::atomic<std::size_t> mUnclaimed{0};
  alignas(64) std::atomic<unsigned> mSpinners{0};
  std::atomic<unsigned> mSleepers{0};
  // mWorkersStopping: set once by Shutdown under mRunMutex; Push reads it
  // under its slice's lock.
  alignas(64) std::atomic<bool> mWorkersStopping{false};

  std::mutex mRunMutex;
  std::condition_variable mRunReady;
  // Under mRunMutex. mLiveWorkers: started minus exited; the last one out
  // sets mWorkersGone, after which Schedule refuses.
  unsigned mLiveWorkers = 0;
  bool mWorkersGone = false;

  std::mutex mTaskMutex;
  std::condition_variable mTaskReady;
  // Under mTaskMutex: tasks in order; mTasksStopping set once by Shutdown;
  // mTasksGone set by the task thread as it exits, after which Post refuses.
  std::deque<boost::function<void()> > mTasks;
  bool mTasksStopping = false;
  bool mTasksGone = false;

  std::mutex mShutdownMutex;
  std::condition_variable mShutdownDone;
  // Under mShutdownMutex: 0 not begun, 1 running, 2 done.
  int mShutdownPhase = 0;

  // Written by Start, then only by the one Shutdown that runs.
  std::vector<std::thread> mWorkers;
  std::vector<std::thread> mTaskThread;
};

}  // namespace loopback
}  // namespace orvtransport
