#include "SocketReactor.h"

#include <errno.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "SocketSpec.h"

namespace orvtransport {
namespace sockets {
namespace {

// Events taken per epoll_wait.
const int kMaxEvents = 64;
// Items run between two looks at the epoll set while the queue stays full.
const int kItemsPerPoll = 16;
const std::uint64_t kWakeToken = 0;

int MakeEpoll() {
  const int fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0)
    ThrowSetupError(std::string("cannot start the socket transport (") + std::strerror(errno) + ")",
                    "epoll");
  return fd;
}

int MakeWakeFd(int epoll) {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = kWakeToken;
  if (fd < 0 || ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) != 0) {
    const int error = errno;
    if (fd >= 0)
      ::close(fd);
    ::close(epoll);
    ThrowSetupError(std::string("cannot start the socket transport (") + std::strerror(error) + ")",
                    "eventfd");
  }
  return fd;
}

std::uint32_t Interest(bool wantWrite) {
  return EPOLLIN | EPOLLRDHUP | EPOLLET | (wantWrite ? EPOLLOUT : 0u);
}

}  // namespace

ReactorEndpoint::~ReactorEndpoint() = default;

SocketReactor::SocketReactor(const boost::function<void()>& onWake)
    : mOnWake(onWake), mEpoll(MakeEpoll()), mWakeFd(MakeWakeFd(mEpoll)) {}

SocketReactor::~SocketReactor() {
  ::close(mWakeFd);
  ::close(mEpoll);
}

std::uint64_t SocketReactor::Add(int descriptor, bool wantWrite,
                                 const boost::shared_ptr<ReactorEndpoint>& endpoint) {
  std::uint64_t token = 0;
  {
    std::lock_guard<std::mutex> lock(mMutex);  // guards mEndpoints, mLastToken
    if (mCleared)
      return 0;
    token = ++mLastToken;
    mEndpoints.emplace(token, endpoint);
    mWatched.store(mEndpoints.size(), std::memory_order_relaxed);
  }
  epoll_event event{};
  event.events = Interest(wantWrite);
  event.data.u64 = token;
  if (::epoll_ctl(mEpoll, EPOLL_CTL_ADD, descriptor, &event) == 0)
    return token;
  boost::shared_ptr<ReactorEndpoint> refused;  // released after the lock
  std::lock_guard<std::mutex> lock(mMutex);    // guards mEndpoints
  auto it = mEndpoints.find(token);
  refused.swap(it->second);
  mEndpoints.erase(it);
  mWatched.store(mEndpoints.size(), std::memory_order_relaxed);
  return 0;
}

void SocketReactor::Modify(int descriptor, std::uint64_t token, bool wantWrite) {
  epoll_event event{};
  event.events = Interest(wantWrite);
  event.data.u64 = token;
  ::epoll_ctl(mEpoll, EPOLL_CTL_MOD, descriptor, &event);
}

void SocketReactor::Remove(int descriptor, std::uint64_t token) {
  if (token == 0)
    return;
  epoll_event unused{};
  ::epoll_ctl(mEpoll, EPOLL_CTL_DEL, descriptor, &unused);
  boost::shared_ptr<ReactorEndpoint> removed;  // released after the lock
  std::lock_guard<std::mutex> lock(mMutex);    // guards mEndpoints
  auto it = mEndpoints.find(token);
  if (it != mEndpoints.end()) {
    removed.swap(it->second);
    mEndpoints.erase(it);
    mWatched.store(mEndpoints.size(), std::memory_order_relaxed);
  }
}

void SocketReactor::PushLocked(Item&& item) {
  mReady.push_back(std::move(item));
  if (mWaiting) {
    mWaiting = false;  // one wake is enough
    Wake();
  }
}

void SocketReactor::Wake() {
  const std::uint64_t one = 1;
  const ssize_t ignored = ::write(mWakeFd, &one, sizeof one);
  (void)ignored;  // a full counter still wakes the leader
}

bool SocketReactor::Push(Item item) {
  // item is made, and dropped when refused, outside the lock: the last
  // reference to an endpoint, or a task's destructor, may close a session.
  std::lock_guard<std::mutex> lock(mMutex);  // guards mReady, mWaiting, mCleared
  if (mCleared)
    return false;
  PushLocked(std::move(item));
  return true;
}

bool SocketReactor::Enqueue(const boost::shared_ptr<ReactorEndpoint>& endpoint) {
  return Push(Item{endpoint, boost::function<void()>()});
}

bool SocketReactor::Post(const boost::function<void()>& task) {
  return Push(Item{boost::shared_ptr<ReactorEndpoint>(), task});
}

std::uint64_t SocketReactor::Epoch() const {
  std::lock_guard<std::mutex> lock(mMutex);  // guards mEpoch
  return mEpoch;
}

bool SocketReactor::Gather(const epoll_event* events, int count) {
  // The endpoints are looked up under the lock and told of their events
  // after it: ClaimRun takes the endpoint's own lock.
  // Kept by the thread from wake-up to wake-up, so a wake-up allocates nothing.
  thread_local std::vector<std::pair<boost::shared_ptr<ReactorEndpoint>, std::uint32_t> > found;
  thread_local std::vector<boost::shared_ptr<ReactorEndpoint> > due;
  found.clear();
  due.clear();
  bool woken = false;
  {
    std::lock_guard<std::mutex> lock(mMutex);  // guards mEndpoints
    for (int i = 0; i < count; ++i) {
      // Copied out: epoll_event is packed, its members may be misaligned.
      const std::uint64_t token = events[i].data.u64;
      const std::uint32_t bits = events[i].events;
      if (token == kWakeToken) {
        woken = true;
        continue;
      }
      auto it = mEndpoints.find(token);
      if (it != mEndpoints.end())
        found.emplace_back(it->second, bits);
    }
  }
  if (woken) {
    std::uint64_t value = 0;
    const ssize_t ignored = ::read(mWakeFd, &value, sizeof value);
    (void)ignored;
  }
  for (auto& entry : found) {
    if (entry.first->ClaimRun(entry.second))
      due.push_back(std::move(entry.first));
  }
  found.clear();
  if (due.empty())
    return woken;
  {
    // Pushed as any item is: a thread that looked at the epoll set without
    // leading (see Lead) wakes the leader that waits in it.
    std::lock_guard<std::mutex> lock(mMutex);  // guards mReady, mWaiting
    for (auto& endpoint : due)
      PushLocked(Item{std::move(endpoint), boost::function<void()>()});
  }
  due.clear();
  return woken;
}

void SocketReactor::Lead(std::uint64_t epoch) {
  epoll_event events[kMaxEvents];
  Item item;
  int untilPoll = kItemsPerPoll;
  for (;;) {
    // The look below may be taken by a leader the watchdog has replaced
    // (it learns so only at the lock after it), while the new leader waits
    // in the epoll set: a wake taken then was the waiting leader's.
    bool tookWake = false;
    if (--untilPoll == 0) {
      // A queue that never empties (runs that requeue themselves) must not
      // keep the leader from the epoll set: a look without waiting.
      untilPoll = kItemsPerPoll;
      const int ready = ::epoll_wait(mEpoll, events, kMaxEvents, 0);
      if (ready > 0)
        tookWake = Gather(events, ready);
    }
    // The item just run, and the leader's note of it, are let go after the
    // lock: the last reference to a connection destroys its handlers, and
    // they may close other sessions of this reactor (which takes the lock).
    Item finished = std::move(item);
    boost::shared_ptr<ReactorEndpoint> noted;
    item = Item();
    {
      std::lock_guard<std::mutex> lock(mMutex);  // guards the queue and the leader state
      const bool leading = mEpoch == epoch;
      if (finished.endpoint || finished.task) {
        // The leader records that it is done.
        if (leading) {
          ++mBusy;
          noted.swap(mRunning);
        }
      }
      // A replaced leader hands on a wake it took (only a leader waits, so
      // it was for the new one).
      if (!leading && tookWake)
        Wake();
      if (!leading && !mStopping)
        return;  // another thread leads now
      if (!mReady.empty()) {
        item = std::move(mReady.front());
        mReady.pop_front();
        if (leading) {
          ++mBusy;
          mRunning = item.endpoint;
        }
      } else if (mStopping || !leading) {
        return;
      } else {
        mWaiting = true;
      }
    }
    finished = Item();
    noted.reset();
    if (item.endpoint || item.task)
      mOnWake();  // after mBusy changed under the lock: see SocketCore.h
    if (item.endpoint) {
      try {
        item.endpoint->Run();
      } catch (...) {
        // Endpoints catch their own failures; should one escape, the
        // reactor and the process go on.
      }
      continue;
    }
    if (item.task) {
      try {
        item.task();
      } catch (...) {
        // A failing task is dropped; the reactor goes on.
      }
      continue;
    }
    untilPoll = kItemsPerPoll;
    if (mBeforeWait)
      mBeforeWait();
    const int count = ::epoll_wait(mEpoll, events, kMaxEvents, -1);
    {
      std::lock_guard<std::mutex> lock(mMutex);  // guards mWaiting
      mWaiting = false;
    }
    if (count > 0)
      Gather(events, count);
  }
}

bool SocketReactor::Tick(std::uint64_t* promoteTo, boost::shared_ptr<ReactorEndpoint>* stalled) {
  *promoteTo = 0;
  std::lock_guard<std::mutex> lock(mMutex);  // guards the leader state
  if (mStopping)
    return false;
  const bool running = (mBusy & 1u) != 0;
  const bool moved = mBusy != mTicked;
  if (running && !moved) {
    // The same item for a whole tick: a new leader takes over the reactor.
    ++mEpoch;
    ++mBusy;
    stalled->swap(mRunning);
    mRunning.reset();
    *promoteTo = mEpoch;
  }
  mTicked = mBusy;
  return running || moved;
}

void SocketReactor::Stop() {
  std::lock_guard<std::mutex> lock(mMutex);  // guards mStopping
  mStopping = true;
  Wake();
}

void SocketReactor::Clear() {
  // Run and released after the lock: endpoints may hold the core, and their
  // runs take this lock.
  std::deque<Item> ready;
  std::unordered_map<std::uint64_t, boost::shared_ptr<ReactorEndpoint> > endpoints;
  {
    std::lock_guard<std::mutex> lock(mMutex);  // guards mReady, mEndpoints, mCleared
    mCleared = true;
    ready.swap(mReady);
    endpoints.swap(mEndpoints);
    mWatched.store(0, std::memory_order_relaxed);
  }
  // Queued after the last leader left (a connection that started or closed
  // while the threads ended): its run was claimed, so no one else would
  // ever run it, and its close handlers would never be called.
  for (Item& item : ready) {
    try {
      if (item.endpoint)
        item.endpoint->Run();
      else if (item.task)
        item.task();
    } catch (...) {
      // As in Lead: the rest still runs.
    }
  }
}

}  // namespace sockets
}  // namespace orvtransport
