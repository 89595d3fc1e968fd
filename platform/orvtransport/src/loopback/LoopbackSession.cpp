#include "LoopbackSession.h"

#include <unistd.h>

#include <utility>
#include <vector>

#include <boost/make_shared.hpp>

namespace orvtransport {
namespace loopback {

namespace {

// Items one strand runs before it yields its worker to other sessions.
constexpr int kStrandBatch = 64;

}  // namespace

Endpoint::Endpoint(std::shared_ptr<State> state, std::uint64_t id, std::string spec,
                   std::shared_ptr<ServerCore> server, boost::weak_ptr<Transporter> transporter)
    : mState(std::move(state)),
      mID(id),
      mSpec(std::move(spec)),
      mServer(std::move(server)),
      mTransporter(std::move(transporter)) {}

RegistrationId Endpoint::RegisterCloseHandler(const SessionHandler& handler) {
  RegistrationId id = mState->NextRegistrationId();
  bool late = false;
  {
    // Added under the same lock as DeliverClose's snapshot: a handler is in
    // that snapshot or sees mCloseDelivered set, never both.
    std::lock_guard<std::mutex> lock(mStrandMutex);  // guards mCloseDelivered
    late = mCloseDelivered;
    mCloseHandlers.Add(id, handler);
  }
  if (late) {
    // The close has been delivered already: this handler gets its own call.
    Enqueue(Item{ItemKind_kLateClose, BytesPtr(), id, nullptr, {}});
  }
  return id;
}

RegistrationId Endpoint::RegisterDataHandler(const DataHandler& handler) {
  RegistrationId id = mState->NextRegistrationId();
  mDataHandlers.Add(id, handler);
  Kick();
  return id;
}

bool Endpoint::HasDataHandlers() const {
  return !mDataHandlers.Empty() || (mServer && !mServer->mRequestHandlers.Empty());
}

bool Endpoint::ServerCanStart() const {
  return mServer && (!mServer->mStartHandlers.Empty() || !mServer->mRequestHandlers.Empty() ||
                     !mServer->mCloseHandlers.Empty());
}

void Endpoint::Kick() {
  bool schedule = false;
  {
    std::lock_guard<std::mutex> lock(mStrandMutex);  // guards mItems, mScheduled
    if (!mScheduled && !mItems.empty())
      mScheduled = schedule = true;
  }
  if (schedule)
    mState->Schedule(shared_from_this());
}

void Endpoint::UnregisterHandler(RegistrationId id) {
  if (!mDataHandlers.Remove(id))
    mCloseHandlers.Remove(id);
}

TransportError Endpoint::Send(const void* data, std::size_t length) {
  if (IsDisconnected() || (data == nullptr && length != 0))
    return TransportError_kSendFailed;
  std::shared_ptr<Endpoint> peer = mPeer.lock();
  if (!peer)
    return TransportError_kSendFailed;
  const unsigned char* begin = static_cast<const unsigned char*>(data);
  BytesPtr bytes = boost::make_shared<std::vector<unsigned char> >(begin, begin + length);
  return peer->Enqueue(Item{ItemKind_kData, std::move(bytes), 0, nullptr, {}})
             ? TransportError_kNone
             : TransportError_kSendFailed;
}

void Endpoint::Disconnect() {
  MarkClosed();
  if (std::shared_ptr<Endpoint> peer = mPeer.lock())
    peer->MarkClosed();
}

bool Endpoint::MarkClosed() {
  return Enqueue(Item{ItemKind_kClose, BytesPtr(), 0, nullptr, {}});
}

void Endpoint::Abandon() {
  {
    std::lock_guard<std::mutex> lock(mStrandMutex);  // guards mClosed's one transition
    mClosed.store(true, std::memory_order_release);
  }
  if (std::shared_ptr<Endpoint> peer = mPeer.lock()) {
    std::lock_guard<std::mutex> lock(peer->mStrandMutex);  // as above, for the peer
    peer->mClosed.store(true, std::memory_order_release);
  }
}

bool Endpoint::ReadingStopped() const {
  return mReadingStopped.load(std::memory_order_acquire) ||
         (mServer && mServer->mReadingStopped.load(std::memory_order_acquire));
}

void Endpoint::StopReading(const boost::function<void()>& done) {
  {
    std::lock_guard<std::mutex> lock(mStrandMutex);  // orders the flag against Enqueue's check
    mReadingStopped.store(true, std::memory_order_release);
  }
  // Behind every message taken before: the strand reaches it once they are
  // delivered. Refused only when no worker runs any more.
  if (!Enqueue(Item{ItemKind_kReadingStopped, BytesPtr(), 0, nullptr, done}) && done)
    done();
}

bool Endpoint::QueueStart(const std::shared_ptr<std::promise<void> >& done) {
  return Enqueue(Item{ItemKind_kStart, BytesPtr(), 0, done, {}});
}

bool Endpoint::Enqueue(Item item) {
  bool schedule = false;
  {
    std::lock_guard<std::mutex> lock(mStrandMutex);  // guards mItems, mScheduled, mQueuedBytes
    if (item.kind == ItemKind_kData || item.kind == ItemKind_kClose) {
      if (mClosed.load(std::memory_order_relaxed))
        return false;
    }
    if (item.kind == ItemKind_kData && ReadingStopped())
      return true;  // taken and never delivered, as bytes a socket no longer reads
    if (item.kind == ItemKind_kData) {
      std::size_t size = item.bytes->size();
      std::size_t limit = mState->SendQueueLimit();
      if (size > limit || mQueuedBytes > limit - size)
        return false;
      mQueuedBytes += size;
    } else if (item.kind == ItemKind_kClose) {
      mClosed.store(true, std::memory_order_release);
    }
    mItems.push_back(std::move(item));
    if (!mScheduled)
      mScheduled = schedule = true;
  }
  return !schedule || mState->Schedule(shared_from_this());
}

void Endpoint::RunStrand() {
  // The data handler tables, kept for the batch (taken again only when one
  // changes), so that a message costs no lock of theirs.
  DataViews views;
  for (int done = 0; done < kStrandBatch; ++done) {
    Item item;
    bool drop = false;
    bool parked = false;
    std::shared_ptr<std::promise<void> > waiting;  // set after the lock: Connect goes on
    std::vector<boost::function<void()> > stopped;  // called after the lock
    {
      std::lock_guard<std::mutex> lock(mStrandMutex);  // guards mItems, mScheduled, mQueuedBytes
      if (mItems.empty()) {
        mScheduled = false;
        return;
      }
      const bool closed = mClosed.load(std::memory_order_relaxed);
      if (mItems.front().kind == ItemKind_kStart && (closed || !ServerCanStart())) {
        // Nobody would learn of the session yet: it starts with the server's
        // first handler (Kick); one that closed first never starts.
        waiting.swap(mItems.front().done);
        parked = !closed;
        drop = closed;
        if (parked && ReadingStopped())
          stopped = TakeUnstartedReads();
      } else if (mItems.front().kind == ItemKind_kData && !HasDataHandlers()) {
        // Nobody to take it yet: it waits for the first data handler (Kick),
        // unless the session has closed or stopped reading, when nobody will.
        parked = !closed && !ReadingStopped();
        drop = !parked;
      }
      if (parked) {
        mScheduled = false;
      } else {
        item = std::move(mItems.front());
        mItems.pop_front();
        if (item.kind == ItemKind_kData)
          mQueuedBytes -= item.bytes->size();
      }
    }
    if (waiting)
      waiting->set_value();
    for (const boost::function<void()>& report : stopped) {
      try {
        report();
      } catch (...) {
        // The caller's affair; the strand goes on.
      }
    }
    if (parked)
      return;
    if (!drop)
      Deliver(item, views);
  }
  {
    std::lock_guard<std::mutex> lock(mStrandMutex);  // guards mItems, mScheduled
    if (mItems.empty()) {
      mScheduled = false;
      return;
    }
  }
  // More is queued: go to the back of the pool's queue so other sessions run.
  mState->Schedule(shared_from_this());
}

std::vector<boost::function<void()> > Endpoint::TakeUnstartedReads() {
  // Reading stopped before the session started: nothing it took is
  // delivered, and every stop waiting behind the start is done now.
  std::vector<boost::function<void()> > reports;
  std::deque<Item> kept;
  for (Item& item : mItems) {
    if (item.kind == ItemKind_kData) {
      mQueuedBytes -= item.bytes->size();
    } else if (item.kind == ItemKind_kReadingStopped) {
      if (item.reported)
        reports.push_back(std::move(item.reported));
    } else {
      kept.push_back(std::move(item));
    }
  }
  mItems.swap(kept);
  return reports;
}

void Endpoint::Deliver(const Item& item, DataViews& views) {
  boost::shared_ptr<LoopbackSession> handle = mHandle.lock();
  SessionPtr session = handle;
  switch (item.kind) {
    case ItemKind_kData:
      if (!session || mRefused.load(std::memory_order_acquire))
        return;  // nobody to deliver to: the host dropped the session, or refused it
      mDataHandlers.CallEach(views.own, [&](const DataHandler& h) { h(session, item.bytes); });
      if (mServer)
        mServer->mRequestHandlers.CallEach(views.server,
                                           [&](const DataHandler& h) { h(session, item.bytes); });
      return;
    case ItemKind_kStart:
      RunStart();
      if (item.done)
        item.done->set_value();
      return;
    case ItemKind_kClose:
      DeliverClose(handle);
      return;
    case ItemKind_kLateClose:
      if (session)
        mCloseHandlers.CallOne(item.id, [&](const SessionHandler& h) { h(session); });
      return;
    case ItemKind_kReadingStopped:
      if (item.reported) {
        try {
          item.reported();
        } catch (...) {
          // The caller's affair; the strand goes on.
        }
      }
      return;
  }
}

void Endpoint::RunStart() {
  mStarted.store(true, std::memory_order_release);
  boost::shared_ptr<LoopbackSession> handle = mHandle.lock();
  SessionPtr session = handle;
  bool refused = !session;
  if (session && mServer) {
    const HandlerList<SessionHandler>& starts = mServer->mStartHandlers;
    HandlerList<SessionHandler>::Snapshot snapshot = starts.Get();
    for (size_t i = 0; snapshot && i < snapshot->size() && !refused; ++i) {
      const auto& entry = (*snapshot)[i];
      if (!starts.IsRegistered(snapshot, entry.id))
        continue;
      try {
        refused = entry.handler(session) == TransportError_kSessionRefused;
      } catch (...) {
        refused = true;  // a server that failed to take the session cannot serve it
      }
    }
  }
  if (refused) {
    mRefused.store(true, std::memory_order_release);  // what it sent before is never delivered
    Disconnect();
  }
}

void Endpoint::DeliverClose(const boost::shared_ptr<LoopbackSession>& handle) {
  HandlerList<SessionHandler>::Snapshot own;
  {
    // The snapshot is taken with mCloseDelivered set, so each close handler
    // is called by this run or by a late call of its own, never both.
    std::lock_guard<std::mutex> lock(mStrandMutex);  // guards mCloseDelivered
    mCloseDelivered = true;
    own = mCloseHandlers.Get();
  }
  SessionPtr session = handle;
  if (session) {
    mCloseHandlers.CallEach(own, [&](const SessionHandler& h) { h(session); });
    if (mServer && mStarted.load(std::memory_order_acquire))
      mServer->mCloseHandlers.CallEach([&](const SessionHandler& h) { h(session); });
  }
  mState->RemoveSession(mID);
}

LoopbackSession::~LoopbackSession() {
  mEndpoint->Disconnect();
}

RegistrationId LoopbackSession::RegisterCloseHandler(const SessionHandler& h) {
  return mEndpoint->RegisterCloseHandler(h);
}

RegistrationId LoopbackSession::RegisterDataHandler(const DataHandler& h) {
  return mEndpoint->RegisterDataHandler(h);
}

void LoopbackSession::UnregisterHandler(const RegistrationId* id) {
  if (id != nullptr && *id != 0)
    mEndpoint->UnregisterHandler(*id);
}

std::uint64_t LoopbackSession::GetID() const {
  return mEndpoint->GetID();
}

TransportError LoopbackSession::Send(const void* data, std::size_t length,
                                     const SendCompletion& /*completion*/) {
  return mEndpoint->Send(data, length);
}

void LoopbackSession::Disconnect() {
  mEndpoint->Disconnect();
}

bool LoopbackSession::IsDisconnected() const {
  return mEndpoint->IsDisconnected();
}

boost::shared_ptr<Transporter> LoopbackSession::GetTransporter() const {
  return mEndpoint->GetTransporter();
}

std::string LoopbackSession::GetSpec() const {
  return mEndpoint->GetSpec();
}

PeerInfo ThisProcessPeer() {
  PeerInfo peer;
  peer.uid = static_cast<std::uint32_t>(::geteuid());
  peer.gid = static_cast<std::uint32_t>(::getegid());
  peer.pid = static_cast<std::int32_t>(::getpid());
  return peer;
}

LoopbackServer::LoopbackServer(std::shared_ptr<State> state, std::string spec)
    : mState(std::move(state)), mSpec(std::move(spec)), mCore(std::make_shared<ServerCore>()) {
  mState->Listen(mSpec, mCore);
}

LoopbackServer::~LoopbackServer() {
  mState->Unlisten(mSpec, mCore.get());
  for (const std::shared_ptr<Endpoint>& session : mState->SessionsOf(mCore.get()))
    session->Disconnect();
}

RegistrationId LoopbackServer::RegisterSessionStartHandler(const SessionHandler& h) {
  RegistrationId id = mState->NextRegistrationId();
  mCore->mStartHandlers.Add(id, h);
  for (const std::shared_ptr<Endpoint>& session : mState->SessionsOf(mCore.get()))
    session->Kick();  // a session that waits to start
  return id;
}

RegistrationId LoopbackServer::RegisterSessionCloseHandler(const SessionHandler& h) {
  RegistrationId id = mState->NextRegistrationId();
  mCore->mCloseHandlers.Add(id, h);
  for (const std::shared_ptr<Endpoint>& session : mState->SessionsOf(mCore.get()))
    session->Kick();  // a session that waits to start
  return id;
}

RegistrationId LoopbackServer::RegisterRequestHandler(const DataHandler& h) {
  RegistrationId id = mState->NextRegistrationId();
  mCore->mRequestHandlers.Add(id, h);
  for (const std::shared_ptr<Endpoint>& session : mState->SessionsOf(mCore.get()))
    session->Kick();
  return id;
}

bool LoopbackServer::StopReading(const boost::function<void()>& done) {
  mCore->mReadingStopped.store(true);
  const std::vector<std::shared_ptr<Endpoint> > sessions = mState->SessionsOf(mCore.get());
  // One count for each session and one for this call: done comes once,
  // after the last.
  auto left = std::make_shared<std::atomic<std::size_t> >(sessions.size() + 1);
  const boost::function<void()> one = [left, done] {
    if (left->fetch_sub(1) == 1 && done)
      done();
  };
  for (const std::shared_ptr<Endpoint>& session : sessions)
    session->StopReading(one);
  one();
  return true;
}

void LoopbackServer::UnregisterHandler(const RegistrationId* id) {
  if (id == nullptr || *id == 0)
    return;
  if (!mCore->mStartHandlers.Remove(*id) && !mCore->mCloseHandlers.Remove(*id))
    mCore->mRequestHandlers.Remove(*id);
}

}  // namespace loopback
}  // namespace orvtransport
