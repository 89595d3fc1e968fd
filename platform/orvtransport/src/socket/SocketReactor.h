// SocketReactor — one epoll set of the socket transport and the thread that
// leads it.
//
// The leader waits for events and runs the work of each ready endpoint
// (a connection or a listener) inline, on its own thread: reading, the
// handlers and writing cost no hand-off between threads. Endpoints are spread
// over the reactors of a core and stay on theirs; an endpoint runs on one
// thread at a time (it tells the reactor when it wants to run, see
// ReactorEndpoint). When the leader has been inside one endpoint's work for a
// whole watchdog tick (a handler that blocks or computes), the watchdog makes
// another thread the leader (Promote), so the reactor's other endpoints go
// on; the old thread finishes the endpoint it runs and returns from Lead.
//
// Owned by its SocketCore; the threads that lead it are the core's. Add,
// Remove, Modify, Enqueue and Post may be called from any thread. mMutex
// guards the endpoint table, the ready queue and the leader state. Rule:
// nothing runs and nothing is destroyed under mMutex — no endpoint's work, no
// task, and no last reference to an endpoint or a task (its destructor may
// destroy a host's handlers, which may close sessions of this very reactor
// and so take mMutex). What leaves the table or the queue is moved into a
// local declared before the lock and let go after it.
#pragma once

#include <sys/epoll.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <unordered_map>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

namespace orvtransport {
namespace sockets {

class ReactorEndpoint {
 public:
  virtual ~ReactorEndpoint();
  // Any thread: notes events for the endpoint (epoll's bits, or the
  // endpoint's own) and claims its run. True when the endpoint was idle and
  // this call claimed the run: the caller must then queue it (Enqueue) or
  // the reactor's leader does (Gather). False when a run is queued or in
  // progress already (it sees the events before it ends).
  virtual bool ClaimRun(std::uint32_t events) = 0;
  // On a thread of the reactor, one call at a time: do what is due.
  virtual void Run() = 0;
  // On the watchdog's thread: the leader has run this endpoint for a whole
  // tick and another thread now leads; an endpoint holding back output for
  // its batch sends it now.
  virtual void OnStall() {}
};

class SocketReactor {
 public:
  // onWake: called by the leader each time it has taken an item (after the
  // lock that counted it in mBusy). Raises
  // TransportSetupError when the OS gives no epoll set.
  explicit SocketReactor(const boost::function<void()>& onWake);
  ~SocketReactor();
  SocketReactor(const SocketReactor&) = delete;
  SocketReactor& operator=(const SocketReactor&) = delete;

  // Watches descriptor for events (EPOLLIN | EPOLLRDHUP, edge-triggered, plus
  // EPOLLOUT when asked) on behalf of endpoint, which the reactor holds until
  // Remove. Returns the token to Remove and Modify with; 0 when the OS
  // refuses (the descriptor is then not watched).
  std::uint64_t Add(int descriptor, bool wantWrite, const boost::shared_ptr<ReactorEndpoint>& endpoint);
  // Changes whether EPOLLOUT is watched.
  void Modify(int descriptor, std::uint64_t token, bool wantWrite);
  // Stops watching and lets go of the endpoint; call before closing the
  // descriptor.
  void Remove(int descriptor, std::uint64_t token);
  // The endpoints watched now (added and not yet removed); for placing new
  // ones where the fewest are. Any thread; a moment's figure.
  std::size_t Watched() const { return mWatched.load(std::memory_order_relaxed); }

  // Queues endpoint to Run (its run was claimed, see ClaimRun). False once
  // the reactor is cleared (no thread will run it): the caller then does
  // what the run was for.
  bool Enqueue(const boost::shared_ptr<ReactorEndpoint>& endpoint);
  // Queues a task to run on a thread of the reactor; false (the task
  // dropped unrun) once the reactor is cleared.
  bool Post(const boost::function<void()>& task);

  // The thread's loop while epoch is the reactor's; returns when another
  // thread was promoted (after finishing the work in hand), or when the
  // reactor stops and its queue is empty.
  void Lead(std::uint64_t epoch);
  // The epoch of the first leader.
  std::uint64_t Epoch() const;

  // Watchdog, once a tick. True while the reactor is busy (so the watchdog
  // keeps ticking). When the leader has run the same endpoint since the last
  // tick, the reactor takes a new epoch for a new leader: *promoteTo is set
  // to it (0 otherwise) and *stalled to that endpoint.
  bool Tick(std::uint64_t* promoteTo, boost::shared_ptr<ReactorEndpoint>* stalled);

  // For tests: called by a leader that found nothing to do, after the lock
  // and just before it waits in epoll_wait. Set before any thread leads.
  void SetBeforeWaitHook(const boost::function<void()>& hook) { mBeforeWait = hook; }

  // Every leader leaves once the queue is empty.
  void Stop();
  // After the last leader has left, on its thread: runs what is still
  // queued (work claimed as the threads ended), lets go of what is watched,
  // and refuses everything queued or added later (its caller then does that
  // work itself).
  void Clear();

 private:
  struct Item {
    boost::shared_ptr<ReactorEndpoint> endpoint;
    boost::function<void()> task;
  };
  bool Push(Item item);          // false once cleared
  void PushLocked(Item&& item);  // under mMutex
  void Wake();                 // any thread: ends a leader's wait
  // Tells the endpoints epoll_wait gave their events and queues those whose
  // run it claimed; true when it took the wake (read the eventfd).
  bool Gather(const epoll_event* events, int count);

  const boost::function<void()> mOnWake;
  boost::function<void()> mBeforeWait;  // set before any thread leads, then only read
  const int mEpoll;
  const int mWakeFd;  // an eventfd in the epoll set under token 0

  mutable std::mutex mMutex;
  // Under mMutex. mEndpoints: the watched endpoints by token. mReady: due to
  // run, in order. mEpoch: the current leader's; a thread of another epoch
  // leaves. mBusy: odd while the leader runs an item; mTicked: mBusy at the
  // last tick. mWaiting: the leader waits in epoll_wait (a push wakes it).
  // mStopping: set once by Stop; mCleared: once by Clear.
  std::unordered_map<std::uint64_t, boost::shared_ptr<ReactorEndpoint> > mEndpoints;
  // mWatched: mEndpoints' size, stored under mMutex with each change, read
  // without it by Watched.
  std::atomic<std::size_t> mWatched{0};
  std::uint64_t mLastToken = 0;
  std::deque<Item> mReady;
  std::uint64_t mEpoch = 1;
  std::uint64_t mBusy = 0;
  std::uint64_t mTicked = 0;
  boost::shared_ptr<ReactorEndpoint> mRunning;  // the leader's item, while it runs
  bool mWaiting = false;
  bool mStopping = false;
  bool mCleared = false;
};

}  // namespace sockets
}  // namespace orvtransport
