#include "SocketConnection.h"

#include <errno.h>
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>

#include <boost/make_shared.hpp>

#include "SocketDescriptor.h"
#include "SocketListener.h"
#include "SocketTrace.h"
#include "SocketUnixFile.h"
#include "orvtransport/MessageBuffers.h"

namespace orvtransport {
namespace sockets {
namespace {

// After a frame this large, what its handlers built and freed (a parse tree
// takes up to ~68 times the frame) is given back to the system, once such
// frames have stopped coming for kTrimQuiet. Frames sent of
// SocketSendQueue::kOwnedFrameSize or more count too: the trim also empties
// MessageBuffers, where their buffers wait for the next ones.
const std::size_t kTrimAfterFrame = 4u << 20;
const std::chrono::milliseconds kTrimQuiet(250);

// The allocator keeps what was freed in the arena of the thread that
// allocated it, and the threads that lead a reactor change (the watchdog
// promotes new ones): without a trim, each large message left its tree's
// pages in yet another arena. During a stream of large frames a trim would
// only give back pages the next frame faults in again (trimming at most
// every 250 ms still cost a 16 MiB echo ~17,000 faults per round trip), so
// the trim waits until the stream has stopped: a large frame notes its time
// and arms one deadline; the deadline trims when no large frame came since
// kTrimQuiet, and otherwise looks again that long after the last one.
std::atomic<std::int64_t> gLastLargeFrame{0};  // ms on the steady clock
std::atomic<bool> gTrimArmed{false};           // a deadline (or its trim) is pending

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             SocketCore::Clock::now().time_since_epoch())
      .count();
}

void TrimNow() {
  gTrimArmed.store(false);
  // The large message buffers kept for reuse go too: the stream is over.
  // One that comes back later (written late, or its sender descheduled
  // before it gave it back) is freed, not kept with no trim due, until the
  // next large frame starts keeping them again.
  MessageBuffers::StopKeeping();
  ReleaseKeptBodies();
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

// Rides in the trim's deadline. A deadline its core drops unrun (the
// transporter shut down first) trims when its last copy goes, so the flag
// does not stay set with no deadline behind it: the next large frame of
// another transporter would find the trim armed and arm none, and what the
// process keeps for reuse would stay after that stream ended.
struct TrimPending {
  std::atomic<bool> mTaken{false};  // the deadline ran and took the trim over
  ~TrimPending() {
    if (!mTaken.load())
      TrimNow();
  }
};

void TrimWhenQuiet(const boost::weak_ptr<SocketCore>& weak);

void ArmTrim(const boost::shared_ptr<SocketCore>& core, SocketCore::Clock::time_point when) {
  const boost::weak_ptr<SocketCore> weak = core;
  const boost::shared_ptr<TrimPending> pending = boost::make_shared<TrimPending>();
  core->AddDeadline(when, [weak, pending] {
    pending->mTaken.store(true);
    TrimWhenQuiet(weak);
  });
}

void TrimWhenQuiet(const boost::weak_ptr<SocketCore>& weak) {
  const boost::shared_ptr<SocketCore> core = weak.lock();
  const std::int64_t quietSince = gLastLargeFrame.load();
  const std::int64_t wait = quietSince + kTrimQuiet.count() - NowMs();
  if (core && wait > 0) {
    ArmTrim(core, SocketCore::Clock::now() + std::chrono::milliseconds(wait));
    return;
  }
  // The trim walks every arena: on a reactor, not the watchdog's thread.
  if (!core || !core->TryPost(&TrimNow))
    TrimNow();
}

void GiveBackFreedMemoryLater(const boost::shared_ptr<SocketCore>& core) {
  if (core->IsShutDown())
    return;  // its deadlines would be dropped at once: trimming is for those that run
  gLastLargeFrame.store(NowMs());
  // Before the trim is armed (or found armed): a buffer kept from here on
  // has a trim after it.
  MessageBuffers::StartKeeping();
  if (gTrimArmed.exchange(true))
    return;
  try {
    ArmTrim(core, SocketCore::Clock::now() + kTrimQuiet);
  } catch (...) {
    gTrimArmed.store(false);  // no deadline behind it: the next large frame arms one
    throw;
  }
}

// Event bits beside epoll's: other work is due; the receive budget has room.
const std::uint32_t kWork = 1u << 30;
const std::uint32_t kBudget = 1u << 29;
// The frame timeout's period is up: is the frame in progress moving?
const std::uint32_t kFrameLook = 1u << 28;
// The wait for a data handler after the peer's end is up (WatchPeerEnd).
const std::uint32_t kPeerEndLook = 1u << 27;
// Answers gathered while a batch is delivered are written after this many
// of its frames, and at its end.
const std::size_t kFramesPerWrite = 16;
// A run reads at most this many times (64 KiB each through the thread's
// buffer, up to 1 MiB straight into a large body), or until this many
// frames were delivered, then queues the connection behind the reactor's
// other work.
const int kReadsPerRun = 16;
const std::size_t kFramesPerRun = 256;
const std::uint32_t kReadEvents = EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR;
const std::uint32_t kWriteEvents = EPOLLOUT | EPOLLHUP | EPOLLERR;

bool HasHandlers(const HandlerList<DataHandler>& list) {
  return !list.Empty();
}

}  // namespace

SocketConnection::SocketConnection(boost::shared_ptr<SocketCore> core,
                                   boost::shared_ptr<SocketListener> listener, int descriptor,
                                   std::string spec, PeerInfo peer,
                                   std::unique_ptr<TlsChannel> tls)
    : mCore(std::move(core)),
      mListener(std::move(listener)),
      mID(mCore->NextSessionId()),
      mSpec(std::move(spec)),
      mReactor(mCore->ReactorForConnection(mListener != nullptr)),
      mTls(std::move(tls)),
      mDescriptor(descriptor),
      mReader(mCore->Settings().maxFrameSize, &mCore->Budget(),
              mListener && mListener->IsPlainTcp()) {
  if (!peer.address.empty() || !peer.certificateSubject.empty()) {
    mPeer.store(new PeerInfo(std::move(peer)), std::memory_order_release);
    return;
  }
  mPeerIds.uid = peer.uid.value_or(0);
  mPeerIds.gid = peer.gid.value_or(0);
  mPeerIds.pid = peer.pid.value_or(0);
  mPeerIds.known = static_cast<std::uint8_t>((peer.uid ? PeerIds::kUid : 0) |
                                             (peer.gid ? PeerIds::kGid : 0) |
                                             (peer.pid ? PeerIds::kPid : 0));
}

SocketConnection::~SocketConnection() {
  // Registered and let go without a close (Shutdown raced with its start):
  // the registry must not keep a link to it.
  mCore->RemoveConnection(this);
  delete mExtras.load(std::memory_order_acquire);
  delete mPeer.load(std::memory_order_acquire);
  EndHandshakeClaim();
  if (mDescriptor < 0)
    return;
  ::close(mDescriptor);  // never started: no reactor watches it
  if (mListener)
    mListener->SessionEnded();
}

void SocketConnection::EndHandshakeClaim() {
  if (mListener && GiveUpHandshake())
    mListener->HandshakeEnded();
}

boost::shared_ptr<SocketConnection> SocketConnection::Create(
    boost::shared_ptr<SocketCore> core, boost::shared_ptr<SocketListener> listener,
    int descriptor, std::string spec, PeerInfo peer, std::unique_ptr<TlsChannel> tls) {
  return boost::shared_ptr<SocketConnection>(
      new SocketConnection(std::move(core), std::move(listener), descriptor, std::move(spec),
                           std::move(peer), std::move(tls)));
}

const std::string& SocketConnection::GetSpec() const {
  return mSpec.empty() && mListener ? mListener->GetSpec() : mSpec;
}

PeerInfo& SocketConnection::Peer() const {
  if (PeerInfo* peer = mPeer.load(std::memory_order_acquire))
    return *peer;
  std::unique_ptr<PeerInfo> made(new PeerInfo);
  if ((mPeerIds.known & PeerIds::kUid) != 0)
    made->uid = mPeerIds.uid;
  if ((mPeerIds.known & PeerIds::kGid) != 0)
    made->gid = mPeerIds.gid;
  if ((mPeerIds.known & PeerIds::kPid) != 0)
    made->pid = mPeerIds.pid;
  PeerInfo* expected = nullptr;
  if (mPeer.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel))
    return *made.release();
  return *expected;  // another thread's came first; ours is dropped
}

SocketConnection::Extras& SocketConnection::MadeExtras() {
  if (Extras* extras = mExtras.load(std::memory_order_acquire))
    return *extras;
  std::lock_guard<std::mutex> lock(mStateMutex);  // guards mExtras' making
  Extras* extras = mExtras.load(std::memory_order_relaxed);
  if (extras == nullptr) {
    extras = new Extras;
    mExtras.store(extras, std::memory_order_release);
  }
  return *extras;
}

SessionPtr SocketConnection::MakeSession(bool pinned) {
  boost::shared_ptr<SocketSession> face = boost::make_shared<SocketSession>(shared_from_this());
  mFace = face;
  if (pinned) {
    std::lock_guard<std::mutex> lock(mStateMutex);  // guards mPinned
    mPinned = face;
  }
  return face;
}

bool SocketConnection::Start() {
  bool watched = false;
  {
    std::lock_guard<std::mutex> lock(mSendMutex);  // guards mDescriptor, mToken
    if (mDescriptor >= 0) {
      mToken = mReactor.Add(mDescriptor, false, shared_from_this());
      watched = mToken != 0;
    }
  }
  if (!watched)
    Close(Close_kForce);
  if (mTls && !mTls->HandshakeDone()) {
    // A peer that never finishes its handshake cannot hold the connection.
    boost::weak_ptr<SocketConnection> weak = shared_from_this();
    mCore->AddDeadline(SocketCore::Clock::now() + mCore->Settings().tls.handshakeTimeout, [weak] {
      boost::shared_ptr<SocketConnection> self = weak.lock();
      if (self && self->mTls->Expire())
        self->Close(Close_kForce);  // its run traces why
    });
  }
  {
    std::lock_guard<std::mutex> lock(mStateMutex);  // guards mAttached, mEvents, mRunning
    mAttached = true;
    mEvents |= kWork;
    if (mRunning)
      return watched;
    mRunning = true;
  }
  RunClaimed();
  return watched;
}

// ---- runs ----

bool SocketConnection::ClaimRun(std::uint32_t events) {
  std::lock_guard<std::mutex> lock(mStateMutex);  // guards mEvents, mRunning, mAttached
  mEvents |= events;
  if (mRunning || !mAttached)
    return false;
  mRunning = true;
  return true;
}

void SocketConnection::Schedule(std::uint32_t events) {
  if (ClaimRun(events))
    RunClaimed();
}

void SocketConnection::RunClaimed() {
  // A reactor cleared by the end of a Shutdown runs nothing more: a
  // connection that raced with it (a Connect, a late close) finishes its
  // work here, so that its close handlers still run once.
  if (!mReactor.Enqueue(shared_from_this()))
    Run();
}

const boost::function<void()>& SocketConnection::Waker() {
  if (!mWaker) {
    boost::weak_ptr<SocketConnection> weak = shared_from_this();
    mWaker = [weak] {
      if (boost::shared_ptr<SocketConnection> self = weak.lock())
        self->Schedule(kBudget);
    };
  }
  return mWaker;
}

void SocketConnection::Run() {
  mRunReads = 0;
  mRunFrames = 0;
  for (;;) {
    std::uint32_t events = 0;
    {
      std::lock_guard<std::mutex> lock(mStateMutex);  // guards mEvents
      events = mEvents;
      mEvents = 0;
    }
    if ((events & kReadEvents) != 0)
      mReader.OnReadEvents((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0);
    if ((events & kBudget) != 0)
      mReader.OnBudget();
    if ((events & kFrameLook) != 0)
      mFrameLookDue = true;
    if ((events & kPeerEndLook) != 0)
      mPeerEndDue = true;
    if ((events & kWriteEvents) != 0) {
      mReader.OnWritable(mTls != nullptr);
      Flush flushed = Flush_kDone;
      {
        std::lock_guard<std::mutex> lock(mSendMutex);  // guards the send queue
        if (mWriteBlocked && mDescriptor >= 0)
          flushed = FlushLocked();
      }
      if (flushed == Flush_kFailed)
        Close(Close_kForce);  // the peer is gone: what is queued cannot be written
    }
    try {
      Step();
      if (mReadingStopped.load(std::memory_order_acquire))
        ReportReadingStopped();
    } catch (...) {
      // Out of memory in the middle of a read or a delivery (a handler's own
      // exceptions never come here): the session cannot go on, the process
      // and the reactor can. The frames of the batch went back to the
      // budget on the way out (HeldFrames); the next turn runs the close,
      // whose Discard gives back the rest.
      mYield = false;
      Close(Close_kForce);
    }
    if (mYield) {
      // This run did its share: the rest waits behind the reactor's other
      // work, still claimed by this connection.
      mYield = false;
      {
        std::lock_guard<std::mutex> lock(mStateMutex);  // guards mEvents
        mEvents |= kWork;
      }
      if (mReactor.Enqueue(shared_from_this()))
        return;
      continue;  // no reactor runs any more: finish here
    }
    std::lock_guard<std::mutex> lock(mStateMutex);  // guards mEvents, mRunning
    if (mEvents == 0) {
      mRunning = false;
      return;
    }
  }
}

void SocketConnection::Step() {
  if (!mStartDone) {
    if (mTls && !StepHandshake()) {
      if (IsClosed())
        FinishClose();
      return;
    }
    if (mListener && !IsClosed() && !mListener->CanStartSessions()) {
      // Nobody would learn of it yet: the first handler resumes it. A peer
      // that went away meanwhile, leaving nothing to read, is closed unseen.
      if (!mReader.PeerGoneWithNothingSent(mDescriptor, mTls.get()))
        return;
      Close(Close_kForce);
    }
    mStartDone = true;
    if (mListener)
      RunStart();
  }
  if (!IsClosed() && mReader.HasParked() && HasDataHandler()) {
    HeldFrames parked(mReader, mReader.TakeParked());
    Deliver(parked);
  }
  if (!IsClosed() && mReader.AwaitsHandler() && HasDataHandler())
    mReader.OnHandler();
  // One run reads a bounded share (over all its turns: a peer that keeps
  // writing brings new events while it reads), so such a peer neither holds
  // the reactor's thread nor makes the watchdog take another. Once reading
  // has stopped, only what was read and held back is fed.
  const bool stopped = mReadingStopped.load(std::memory_order_acquire);
  while (!IsClosed() && (stopped ? mReader.CanFeedHeldBack() : mReader.CanRead())) {
    if (mRunReads >= kReadsPerRun || mRunFrames >= kFramesPerRun) {
      mYield = true;
      break;
    }
    ++mRunReads;
    if (!ReadOnce())
      break;
  }
  if (!IsClosed() && mReader.PeerEndedWhileWaiting(mDescriptor, mTls.get()))
    Close(Close_kForce);  // mid-frame: a close, not a message
  if (!IsClosed() && mReader.PeerSignalledEnd())
    WatchPeerEnd(stopped);
  if (!IsClosed() && !stopped)
    WatchFrame();  // a frame that stopped with reading is no stall of the peer's
  if (IsClosed())
    FinishClose();
}

void SocketConnection::WatchFrame() {
  const std::chrono::milliseconds period = mCore->Settings().frameTimeout;
  if (mFrameLookDue) {
    mFrameLookDue = false;
    mFrameWatched = false;
    if (mReader.StalledSinceMark()) {
      TraceSessionEvent("session closed", GetSpec(),
                        "a frame made no progress for " + std::to_string(period.count()) + " ms");
      Close(Close_kForce);
      return;
    }
  }
  if (mFrameWatched || !mReader.InFrame() || period.count() <= 0)
    return;  // idle between frames: nothing to watch
  mFrameWatched = true;
  mReader.MarkProgress();
  boost::weak_ptr<SocketConnection> weak = shared_from_this();
  mCore->AddDeadline(SocketCore::Clock::now() + period, [weak] {
    if (boost::shared_ptr<SocketConnection> self = weak.lock())
      self->Schedule(kFrameLook);
  });
}

void SocketConnection::WatchPeerEnd(bool stopped) {
  // While it reads, a session reads on to the end of the stream and closes
  // there by itself; these are the pauses that would outlast the peer.
  if (stopped) {
    // Nothing more is to be read: the end is as good as read once what was
    // read has been delivered.
    if (!LeftToDeliver())
      Close(Close_kFlush);
    return;
  }
  const bool waiting = (mReader.HasParked() || mReader.AwaitsHandler()) && !HasDataHandler();
  if (mPeerEndDue) {
    mPeerEndDue = false;
    mPeerEndWatched = false;
    if (waiting) {
      TraceSessionEvent("session closed", GetSpec(),
                        "the peer ended and no data handler came for what it sent");
      Close(Close_kFlush);
      return;
    }
  }
  if (!waiting || mPeerEndWatched)
    return;
  // A handler registered soon (the host had not got to it yet) still gets
  // what was read; a session nobody serves does not stay for ever.
  mPeerEndWatched = true;
  boost::weak_ptr<SocketConnection> weak = shared_from_this();
  mCore->AddDeadline(SocketCore::Clock::now() + mCore->Settings().flushTimeout, [weak] {
    if (boost::shared_ptr<SocketConnection> self = weak.lock())
      self->Schedule(kPeerEndLook);
  });
}

bool SocketConnection::LeftToDeliver() const {
  // Frames that wait for a data handler are left only while there is one;
  // bytes held back for the budget are fed once the budget lets them.
  return ((mReader.HasParked() || mReader.AwaitsHandler()) && HasDataHandler()) ||
         mReader.HoldsBackBytes();
}

bool SocketConnection::ReadOnce() {
  HeldFrames frames(mReader);  // what an exception leaves in it goes back to the budget
  bool wantsWrite = false;
  const SocketReader::Result result = mReader.ReadOnce(
      mDescriptor, mTls.get(), Waker(), HasDataHandler(), &frames.Frames(), &wantsWrite);
  if (wantsWrite) {
    std::lock_guard<std::mutex> lock(mSendMutex);  // guards mWriteBlocked, the descriptor
    if (!mWriteBlocked && mDescriptor >= 0)
      WantWriteLocked(true);
  }
  if (!frames.Empty())
    Deliver(frames);
  if (result == SocketReader::Read_kEnded) {
    Close(Close_kFlush);
    return false;
  }
  if (result == SocketReader::Read_kTlsHello) {
    TraceSessionEvent("session closed", GetSpec(), "a TLS client at a plain port");
    Close(Close_kForce);
    return false;
  }
  return result == SocketReader::Read_kMore;
}

void SocketConnection::Deliver(HeldFrames& batch) {
  const std::vector<BytesPtr>& frames = batch.Frames();
  const SessionPtr session = mFace.lock();
  if (!session || IsClosed())
    return;  // dropped: batch gives them back
  if (!HasDataHandler()) {
    // Nobody to take them yet: the frames (and reading) wait for a handler.
    mReader.Park(batch);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mSendMutex);  // guards mCorked
    mCorked = true;
  }
  // The handler tables, taken again only when one changes, so that a frame
  // costs no lock of theirs: the session's own once for the batch, the
  // server's (which every session of the server reads, on every transport
  // thread) kept from batch to batch.
  HandlerList<DataHandler>::View own;
  std::size_t delivered = 0;
  for (; delivered < frames.size() && !IsClosed(); ++delivered) {
    const BytesPtr& frame = frames[delivered];
    const auto call = [&](const DataHandler& handler) { handler(session, frame); };
    // Looked for at each frame: a handler may register the session's first
    // own handler in the middle of the batch.
    const Extras* extras = FoundExtras();
    std::size_t called = extras != nullptr ? extras->mDataHandlers.CallEach(own, call) : 0;
    if (mListener)
      called += mListener->RequestHandlers().CallEach(mServedView, call);
    if (called == 0)
      break;  // the last handler went in the middle of the batch
    // A long batch sends its answers in parts, so the peer works on the
    // first ones while the rest are made.
    if ((delivered + 1) % kFramesPerWrite == 0)
      WriteGathered(Gather_kGoOn);
  }
  mRunFrames += delivered;
  WriteGathered(Gather_kEnd);
  std::size_t largest = 0;
  for (std::size_t i = 0; i < delivered; ++i)
    largest = std::max(largest, frames[i]->size());
  if (delivered < frames.size() && !IsClosed()) {
    // The rest (from the frame no handler took) waits for the next handler.
    mReader.Park(batch, delivered);
  }
  batch.Release();
  if (largest >= kTrimAfterFrame)
    GiveBackFreedMemoryLater(mCore);
}

bool SocketConnection::StepHandshake() {
  if (mTls->HandshakeDone())
    return true;
  if (IsClosed()) {
    if (mTls->TakeExpired())
      TraceTlsRefusal(GetSpec(), "handshake not finished in time");
    return false;
  }
  std::string reason;
  switch (mTls->Handshake(&reason)) {
    case TlsChannel::Step_kDone:
      Peer().certificateSubject = mTls->VerifiedPeerSubject();
      EndHandshakeClaim();
      return true;
    case TlsChannel::Step_kWantRead:
      return false;  // the peer's next bytes bring an event
    case TlsChannel::Step_kWantWrite: {
      std::lock_guard<std::mutex> lock(mSendMutex);  // guards mWriteBlocked, the descriptor
      if (!mWriteBlocked && mDescriptor >= 0)
        WantWriteLocked(true);
      return false;
    }
    case TlsChannel::Step_kFailed:
      break;
  }
  TraceTlsRefusal(GetSpec(), reason);  // closed unseen: no start, data or close handler runs
  Close(Close_kForce);
  return false;
}

void SocketConnection::RunStart() {
  const SessionPtr session = mFace.lock();
  if (IsClosed() || !session)
    return;  // closed before it started: neither start nor close handlers
  bool refused = false;
  const HandlerList<SessionHandler>& starts = mListener->StartHandlers();
  const HandlerList<SessionHandler>::Snapshot snapshot = starts.Get();
  for (std::size_t i = 0; snapshot && i < snapshot->size() && !refused; ++i) {
    const auto& entry = (*snapshot)[i];
    if (!starts.IsRegistered(snapshot, entry.id))
      continue;
    try {
      refused = entry.handler(session) == TransportError_kSessionRefused;
    } catch (...) {
      refused = true;  // a server that failed to take the session cannot serve it
    }
  }
  {
    std::lock_guard<std::mutex> lock(mStateMutex);  // guards mStarted
    mStarted = true;
  }
  if (refused)
    Close(Close_kFlush);
}

// ---- handlers ----

RegistrationId SocketConnection::RegisterCloseHandler(const SessionHandler& handler) {
  if (!handler)
    return 0;
  const RegistrationId id = mCore->NextRegistrationId();
  Extras& extras = MadeExtras();
  bool late = false;
  {
    std::lock_guard<std::mutex> lock(mStateMutex);  // guards mCloseDelivered
    late = mCloseDelivered;
    extras.mCloseHandlers.Add(id, handler);
  }
  if (late) {
    // The close handlers have run already: this one gets a call of its own.
    boost::shared_ptr<SocketConnection> self = shared_from_this();
    if (!mCore->TryPost([self, id] { self->RunLateCloseHandler(id); }))
      RunLateCloseHandler(id);  // no transport threads any more
  }
  return id;
}

RegistrationId SocketConnection::RegisterDataHandler(const DataHandler& handler) {
  const RegistrationId id = AddHandler(*mCore, &MadeExtras().mDataHandlers, handler);
  Resume();
  return id;
}

void SocketConnection::UnregisterHandler(RegistrationId id) {
  // Nothing was registered before the extras were made.
  Extras* extras = mExtras.load(std::memory_order_acquire);
  if (extras != nullptr && !extras->mDataHandlers.Remove(id))
    extras->mCloseHandlers.Remove(id);
}

bool SocketConnection::HasDataHandler() const {
  const Extras* extras = FoundExtras();
  return (extras != nullptr && HasHandlers(extras->mDataHandlers)) ||
         (mListener && HasHandlers(mListener->RequestHandlers()));
}

void SocketConnection::Resume() {
  Schedule(kWork);
}

void SocketConnection::StopReading(const boost::function<void()>& done) {
  Extras* extras = done ? &MadeExtras() : nullptr;
  {
    std::lock_guard<std::mutex> lock(mStateMutex);  // guards mReadStopWaiters
    mReadingStopped.store(true, std::memory_order_release);
    if (extras != nullptr)
      extras->mReadStopWaiters.push_back(done);
  }
  Schedule(kWork);  // its run reports, after the batch it delivers, if any
}

void SocketConnection::ReportReadingStopped() {
  if (!IsClosed() && LeftToDeliver())
    return;
  // What waits for a handler that is not there is dropped with the report:
  // a handler registered later must not be given frames read before it.
  if (!IsClosed())
    mReader.DropWaitingForHandler();
  std::vector<boost::function<void()> > waiters;
  if (Extras* extras = mExtras.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(mStateMutex);  // guards mReadStopWaiters
    waiters.swap(extras->mReadStopWaiters);
  }
  for (const boost::function<void()>& done : waiters) {
    try {
      done();
    } catch (...) {
      // The caller's affair; the run goes on.
    }
  }
}

// ---- sending ----

void SocketConnection::NoteSendSize(std::size_t length) {
  // Its buffer comes back to MessageBuffers once written, where it waits for
  // the next large frame; the trim once they have stopped lets it go.
  if (length >= SocketSendQueue::kOwnedFrameSize)
    GiveBackFreedMemoryLater(mCore);
}

TransportError SocketConnection::Send(const void* data, std::size_t length) {
  NoteSendSize(length);
  return SendFrame(data, length, nullptr);
}

TransportError SocketConnection::SendBuffer(std::string&& message) {
  std::string frame(std::move(message));
  NoteSendSize(frame.size());
  const TransportError result = SendFrame(frame.data(), frame.size(), &frame);
  MessageBuffers::Give(std::move(frame));  // unless the queue took it
  return result;
}

void SocketConnection::QueueLocked(const void* data, std::uint32_t size, std::string* owned,
                                   std::size_t written) {
  if (owned != nullptr)
    mOut.AppendOwned(std::move(*owned), written);
  else if (written == 0)
    mOut.Append(data, size);
  else
    mOut.AppendRest(data, size, written);
}

TransportError SocketConnection::SendFrame(const void* data, std::size_t length,
                                           std::string* owned) {
  if ((data == nullptr && length != 0) || length > std::numeric_limits<std::uint32_t>::max())
    return TransportError_kSendFailed;
  const std::uint32_t size = static_cast<std::uint32_t>(length);
  {
    std::lock_guard<std::mutex> lock(mSendMutex);  // guards the send queue and the descriptor
    const std::size_t queued = mOut.Queued();
    const std::size_t limit = mCore->Settings().sendQueueLimit;
    if (mSendClosed || length > limit || queued > limit - length)
      return TransportError_kSendFailed;
    if (queued != 0 || mCorked || mWriteBlocked || mDescriptor < 0) {
      QueueLocked(data, size, owned, 0);
      return TransportError_kNone;
    }
    // Nothing waits to be written: the socket may take the frame now. TLS
    // makes its records from the queue, so the frame goes through it.
    if (mTls) {
      QueueLocked(data, size, owned, 0);
      if (FlushLocked() != Flush_kFailed)
        return TransportError_kNone;
    }
    const long written = mTls ? -1 : WriteFrameNow(mDescriptor, data, size);
    if (written >= 0) {
      const std::size_t done = static_cast<std::size_t>(written);
      if (done == kFrameHeaderSize + length)
        return TransportError_kNone;
      // Queue what the socket did not take; it is written when it has room.
      QueueLocked(data, size, owned, done);
      WantWriteLocked(true);
      return TransportError_kNone;
    }
  }
  Close(Close_kForce);  // the socket failed: the peer is gone
  return TransportError_kSendFailed;
}

SocketConnection::Flush SocketConnection::FlushLocked() {
  switch (mOut.WriteTo(mDescriptor, mTls.get())) {
    case SocketSendQueue::Write_kDone:
      if (mWriteBlocked)
        WantWriteLocked(false);
      return Flush_kDone;
    case SocketSendQueue::Write_kBlocked:
      if (!mWriteBlocked)
        WantWriteLocked(true);
      return Flush_kBlocked;
    case SocketSendQueue::Write_kFailed:
      break;
  }
  return Flush_kFailed;
}

void SocketConnection::WantWriteLocked(bool want) {
  mWriteBlocked = want;
  mReactor.Modify(mDescriptor, mToken, want);
}

void SocketConnection::WriteGathered(Gathering then) {
  Flush flushed = Flush_kDone;
  {
    std::lock_guard<std::mutex> lock(mSendMutex);  // guards the send queue
    if (then == Gather_kEnd)
      mCorked = false;
    if (!mWriteBlocked && mDescriptor >= 0 && !mOut.Empty())
      flushed = FlushLocked();
  }
  if (flushed == Flush_kFailed)
    Close(Close_kForce);
}

void SocketConnection::OnStall() {
  // A handler of this connection runs long: what its batch answered so far
  // goes out now, and what it sends later is written at once.
  WriteGathered(Gather_kEnd);
}

// ---- closing ----

void SocketConnection::Close(CloseMode mode) {
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(mStateMutex);  // guards mClosed
    if (!IsClosed()) {
      first = true;
      mClosed.store(true, std::memory_order_release);
    }
  }
  SocketSendQueue unsent;  // its buffer is released after the lock
  bool newlyForced = false;
  {
    std::lock_guard<std::mutex> lock(mSendMutex);  // guards the send queue
    mSendClosed = true;
    if (mode == Close_kForce && !mForced) {
      newlyForced = mForced = true;
      unsent.Swap(mOut);
    }
  }
  if (first || newlyForced)
    Schedule(kWork);
}

void SocketConnection::CloseDescriptorLocked() {
  if (mTls && !mWriteShut)
    mTls->Shutdown();
  // The reactor lets go of this connection here, but not of its last
  // reference: the run that calls this holds one.
  mReactor.Remove(mDescriptor, mToken);
  if (mTls)
    mTls->Detach();
  ::close(mDescriptor);
  mDescriptor = -1;
  EndHandshakeClaim();
  if (mListener)
    mListener->SessionEnded();
  mWriteBlocked = false;
  mOut.Clear();
}

void SocketConnection::FinishClose() {
  mReader.Discard();
  bool startTimer = false;
  bool drain = false;
  {
    std::lock_guard<std::mutex> lock(mSendMutex);  // guards the send queue and the descriptor
    if (mDescriptor >= 0) {
      Flush flushed = Flush_kDone;
      if (!mForced && !mWriteBlocked && !mOut.Empty())
        flushed = FlushLocked();
      const bool pending = !mOut.Empty();
      if (mForced || flushed == Flush_kFailed) {
        CloseDescriptorLocked();
      } else if (!pending) {
        // All written: our end of the stream goes after it. Closing with
        // unread input would reset the connection, and the peer's kernel
        // would drop what it has not read yet; so the input is read and
        // dropped until the peer ends its side too.
        ShutDownWritingLocked();
        if (mReader.PeerEnded())
          CloseDescriptorLocked();
        else
          drain = true;
      }
      // A peer that never reads, or never ends, cannot hold the session.
      if (mDescriptor >= 0 && !mFlushTimed)
        startTimer = mFlushTimed = true;
    }
  }
  if (startTimer) {
    boost::weak_ptr<SocketConnection> weak = shared_from_this();
    mCore->AddDeadline(SocketCore::Clock::now() + mCore->Settings().flushTimeout, [weak] {
      if (boost::shared_ptr<SocketConnection> self = weak.lock())
        self->Close(Close_kForce);
    });
  }
  if (drain) {
    // Only runs close the descriptor, so it stays open here without the lock.
    switch (mReader.Drain(mDescriptor)) {
      case SocketReader::Drain_kEnded: {
        std::lock_guard<std::mutex> lock(mSendMutex);  // guards the descriptor
        if (mDescriptor >= 0)
          CloseDescriptorLocked();
        break;
      }
      case SocketReader::Drain_kMore:
        mYield = true;  // the rest after the reactor's other work
        break;
      case SocketReader::Drain_kEmpty:
        break;  // the next bytes, or the end, bring an event
    }
  }
  if (!mCloseRan) {
    mCloseRan = true;
    RunCloseHandlers();
  }
}

void SocketConnection::ShutDownWritingLocked() {
  if (mWriteShut)
    return;
  mWriteShut = true;
  if (mTls)
    mTls->Shutdown();  // close_notify first, when it fits
  ::shutdown(mDescriptor, SHUT_WR);
}

void SocketConnection::RunCloseHandlers() {
  const SessionPtr session = mFace.lock();
  HandlerList<SessionHandler>::Snapshot own;
  const Extras* extras = nullptr;
  bool started = false;
  {
    // The snapshot is taken with mCloseDelivered set, so each close handler
    // is called by this run or by a late call of its own, never both (a
    // registration makes the extras before it takes the lock).
    std::lock_guard<std::mutex> lock(mStateMutex);  // guards mCloseDelivered, mStarted
    mCloseDelivered = true;
    extras = FoundExtras();
    if (extras != nullptr)
      own = extras->mCloseHandlers.Get();
    started = mStarted;
  }
  if (session) {
    if (extras != nullptr)
      extras->mCloseHandlers.CallEach(own, [&](const SessionHandler& h) { h(session); });
    if (mListener && started)
      mListener->CloseHandlers().CallEach([&](const SessionHandler& h) { h(session); });
  }
  mCore->RemoveConnection(this);
  boost::shared_ptr<SocketSession> pinned;        // released after the lock
  std::lock_guard<std::mutex> lock(mStateMutex);  // guards mPinned
  pinned.swap(mPinned);
}

void SocketConnection::RunLateCloseHandler(RegistrationId id) {
  const SessionPtr session = mFace.lock();
  const Extras* extras = FoundExtras();
  if (session && extras != nullptr)
    extras->mCloseHandlers.CallOne(id, [&](const SessionHandler& h) { h(session); });
}

// ---- the handle ----

SocketSession::~SocketSession() {
  mConnection->Close(SocketConnection::Close_kFlush);
}

RegistrationId SocketSession::RegisterCloseHandler(const SessionHandler& h) {
  return mConnection->RegisterCloseHandler(h);
}

RegistrationId SocketSession::RegisterDataHandler(const DataHandler& h) {
  return mConnection->RegisterDataHandler(h);
}

void SocketSession::UnregisterHandler(const RegistrationId* id) {
  if (id != nullptr && *id != 0)
    mConnection->UnregisterHandler(*id);
}

std::uint64_t SocketSession::GetID() const {
  return mConnection->GetID();
}

TransportError SocketSession::Send(const void* data, std::size_t length,
                                   const SendCompletion& /*unusedCompletion*/) {
  return mConnection->Send(data, length);
}

TransportError SocketSession::SendBuffer(std::string&& message) {
  return mConnection->SendBuffer(std::move(message));
}

void SocketSession::Disconnect() {
  mConnection->Close(SocketConnection::Close_kFlush);
}

bool SocketSession::IsDisconnected() const {
  return mConnection->IsClosed();
}

boost::shared_ptr<Transporter> SocketSession::GetTransporter() const {
  return mConnection->GetTransporter();
}

std::string SocketSession::GetSpec() const {
  return mConnection->GetSpec();
}

const PeerInfo& SocketSession::GetPeerInfo() const {
  return mConnection->GetPeerInfo();
}

// ---- connecting ----

SessionPtr ConnectSession(const boost::shared_ptr<SocketCore>& core, const SocketSpec& spec) {
  if (core->IsShutDown())
    ThrowSetupError("transporter is shut down", spec.mText);
  std::string peer = spec.mText;
  PeerInfo info;
  SocketAddress address;
  std::shared_ptr<TlsContext> context;
  if (spec.mKind == SocketSpec::Kind_kUnix) {
    address = UnixAddress(spec.mPath);
  } else {
    if (spec.mKind == SocketSpec::Kind_kTls)
      context = core->Tls().For(TlsContext::Role_kClient, spec.mText);
    const boost::asio::ip::tcp::endpoint endpoint = ResolveTcp(spec, core->Io());
    peer = FormatTcpSpec(endpoint, context != nullptr);
    info.address = FormatTcpAddress(endpoint);
    address = TcpAddress(endpoint);
  }
  const int descriptor = ConnectStream(address, spec.mText, core->Settings().connectTimeout);
  if (spec.mKind == SocketSpec::Kind_kUnix)
    ReadPeerCredentials(descriptor, &info);  // the server's
  std::unique_ptr<TlsChannel> tls;
  if (context) {
    try {
      tls = ConnectTls(context, descriptor, spec);
    } catch (...) {
      ::close(descriptor);
      throw;
    }
    info.certificateSubject = tls->VerifiedPeerSubject();
  }
  const boost::shared_ptr<SocketConnection> connection =
      SocketConnection::Create(core, boost::shared_ptr<SocketListener>(), descriptor, peer,
                               std::move(info), std::move(tls));
  if (!core->AddConnection(connection))
    ThrowSetupError("transporter is shut down", spec.mText);
  const SessionPtr session = connection->MakeSession(false);
  if (!connection->Start())
    ThrowSetupError(core->IsShutDown() ? "transporter is shut down"
                                       : "cannot connect (the socket cannot be watched)",
                    spec.mText);  // closed by Start, its close handlers run
  return session;
}

}  // namespace sockets
}  // namespace orvtransport
