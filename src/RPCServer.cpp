// RPCServer and RPCServerGremlin: session events, routing of received
// messages, one Pusher per session, the session start listener, teardown.
#include "orvmarshal/RPCServer.h"

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/lock_guard.hpp>

#include "detail/DispatchMessage.h"
#include "detail/Envelope.h"
#include "detail/NestedRequestRegistry.h"
#include "detail/PeerLink.h"
#include "detail/InFlightCounter.h"
#include "detail/RPCLogger.h"
#include "detail/ReceivedText.h"
#include "detail/TraceText.h"
#include "orvcore/JSON.h"
#include "orvcore/SmallBlockAllocator.h"
#include "orvcore/Unicode.h"

namespace orvmarshal {

namespace {

using orvtransport::TransportError;

detail::TraceState gDroppedMessageTrace("orvmarshal", 5);
detail::TraceState gListenerFailureTrace("orvmarshal", 5);

// Every inner object's own number (RPCServerGremlin::mSerial), from 1.
std::atomic<std::uint64_t> gNextSerial{1};

// The link a thread looked up last, by the server's number and the session
// (a session's frames come one after another, on one thread mostly). Held
// weakly: a link alive holds its session, so no other session can have that
// address meanwhile; a link gone is looked up again.
struct ReceivingLink {
  std::uint64_t serial = 0;
  const orvtransport::Session* session = nullptr;
  boost::weak_ptr<detail::PeerLink> link;
};
thread_local ReceivingLink tReceivingLink;

// Traces what made a received message undeliverable; the peer is told nothing.
TransportError DropMalformedMessage(const char* what) {
  detail::TraceLazily(gDroppedMessageTrace, [&] {
    return std::string("OnRequestReceived: dropped malformed message: ") + what;
  });
  return orvtransport::TransportError_kUnrecognizedMessage;
}

void TraceListenerFailure(const char* what) {
  detail::TraceLazily(gListenerFailureTrace, [&] {
    return std::string("OnSessionStart: session refused, the listener raised: ") + what;
  });
}

}  // namespace

// ---------------------------------------------------------------------------
// RPCServerGremlin

RPCServerGremlin::RPCServerGremlin(orvtransport::ServerPtr server, std::u16string name,
                                   const ExtensionSettings& extensions)
    : mServer(std::move(server)),
      mName(std::move(name)),
      mDead(false),
      mSessionsStarted(0),
      mSessionStartListener(),
      mExtensions(extensions),
      mPushers(),
      mLinks(),
      mInFlight(boost::make_shared<detail::InFlightCounter>()),
      mCounting(mInFlight.get()),
      mSerial(gNextSerial.fetch_add(1)) {
  // Without a transport server there is no spec to show: the record shows
  // an empty one.
  detail::LogServerStart(mName, GetServerID(), mServer ? mServer->GetSpec() : std::string());
}

RPCServerGremlin::~RPCServerGremlin() {
  try {
    detail::LogServerStop(mName, GetServerID(), mSessionsStarted.load());
  } catch (...) {
    // A diagnostic never fails teardown.
  }
  // The members go in reverse order: the cached Pushers, the listener, the
  // name, then the transport server.
}

std::int64_t RPCServerGremlin::GetServerID() const {
  return static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(this));
}

boost::shared_ptr<Pusher> RPCServerGremlin::GetPusher(orvtransport::SessionPtr session) {
  if (!session)
    return boost::shared_ptr<Pusher>();
  boost::shared_ptr<detail::PeerLink> link = LinkOf(session);
  const std::uint64_t sessionID = session->GetID();    // asked before the lock
  boost::lock_guard<boost::mutex> lock(mPusherMutex);  // guards mPushers
  boost::shared_ptr<Pusher>& pusher = mPushers[sessionID];
  if (!pusher)
    pusher = boost::make_shared<Pusher>(session, mName, GetServerID(), std::move(link));
  return pusher;
}

boost::shared_ptr<detail::PeerLink> RPCServerGremlin::LinkOf(
    const orvtransport::SessionPtr& session) {
  if (!session || mExtensions.mode == ExtensionSettings::Mode_kOff)
    return boost::shared_ptr<detail::PeerLink>();
  const std::uint64_t sessionID = session->GetID();    // asked before the lock
  boost::lock_guard<boost::mutex> lock(mPusherMutex);  // guards mLinks
  boost::shared_ptr<detail::PeerLink>& link = mLinks[sessionID];
  if (!link)
    link = detail::PeerLink::Create(session, mName, GetServerID(), mExtensions);
  return link;
}

boost::shared_ptr<detail::PeerLink> RPCServerGremlin::LinkOfReceiving(
    const orvtransport::SessionPtr& session) {
  if (!session || mExtensions.mode == ExtensionSettings::Mode_kOff)
    return boost::shared_ptr<detail::PeerLink>();
  ReceivingLink& last = tReceivingLink;
  if (last.serial == mSerial && last.session == session.get()) {
    if (boost::shared_ptr<detail::PeerLink> link = last.link.lock())
      return link;
  }
  boost::shared_ptr<detail::PeerLink> link = LinkOf(session);
  last.serial = mSerial;
  last.session = session.get();
  last.link = link;
  return link;
}

namespace {

// {"id": 7} or {"xid": 8}, the one element of a cancel's "params": false
// when it is neither.
bool ReadCancelTarget(const orvcore::JSONValue& message, bool& ex, std::int64_t& id) {
  const orvcore::JSONArray& params = detail::ReadParams(message);
  if (params.size() != 1 || orvcore::AsObject(params[0]) == nullptr)
    return false;
  ex = !orvcore::serialization::ObjectHasProperty(params[0], "id");
  if (ex && !orvcore::serialization::ObjectHasProperty(params[0], "xid"))
    return false;
  id = detail::ReadInteger(params[0], ex ? "xid" : "id");
  return true;
}

}  // namespace

bool RPCServerGremlin::TakeExtensionMessage(const orvtransport::SessionPtr& session,
                                            const boost::shared_ptr<detail::PeerLink>& link,
                                            const detail::ReceivedText& text,
                                            const orvcore::JSONValue& message,
                                            const detail::ServerMessageMembers& members) {
  const bool hasID = members.mID != nullptr;
  if (!hasID && members.mXid != nullptr)
    return false;  // no "xid" request is the extension's
  const orvcore::Utf8String& method = detail::ReadMethodMember(members.mMethod);
  if (hasID) {
    if (method != detail::kHelloMethod)
      return false;
    const std::int64_t id = detail::ReadIntegerMember(members.mID);
    const orvcore::JSONArray& params = detail::ReadParamsMember(members.mParams);
    detail::LogRequest(mName, GetServerID(), session, id, text);
    // The answer goes before anything else of the extension (a heartbeat).
    Responder(session, id, mName, GetServerID(), text.Text()).SendGeneralResult(link->MakeHello());
    boost::weak_ptr<orvtransport::Session> weakSession(session);
    link->Agree(params.empty() ? orvcore::JSONValue() : params[0], [weakSession] {
      if (orvtransport::SessionPtr silent = weakSession.lock())
        silent->Disconnect();
    });
    // A hello that comes while the server drains hears of it at once.
    if (IsDraining())
      SendDrainingNotice(link);
    return true;
  }
  if (link->Features() == 0 || method.compare(0, 11, "orvmarshal.") != 0)
    return false;
  if (method == detail::kHeartbeatMethod) {
    detail::LogRequest(mName, GetServerID(), session, 0, text);
    return true;
  }
  if (method == detail::kDrainingMethod && link->Has(detail::Feature_kDraining)) {
    // The peer's answer to the notice: it sends nothing more on this session.
    detail::LogRequest(mName, GetServerID(), session, 0, text);
    DrainingAcknowledged(session->GetID());
    return true;
  }
  if (method != detail::kCancelMethod || !link->Has(detail::Feature_kCancel))
    return false;
  detail::LogRequest(mName, GetServerID(), session, 0, text);
  bool ex = false;
  std::int64_t id = 0;
  if (!ReadCancelTarget(message, ex, id))
    return true;  // a malformed cancel cancels nothing
  link->CancelFromPeer(ex, id);
  // Requests the host sent under this one as initial request ID, through
  // the base API, end with it (those made through Call and Stream are
  // cancelled by the handler's RequestControl).
  detail::CancelNestedRequest(id, false);
  detail::CancelNestedRequest(id, true);
  return true;
}

void RPCServerGremlin::MarkDead() {
  boost::lock_guard<boost::mutex> lock(mStateMutex);  // guards mDead
  mDead = true;
}

bool RPCServerGremlin::BeginDrain() {
  boost::shared_ptr<detail::InFlightCounter> fresh = boost::make_shared<detail::InFlightCounter>();
  boost::lock_guard<boost::mutex> lock(mStateMutex);  // guards mDraining, the counters
  if (mDraining)
    return false;
  mDraining = true;
  mDrainCounter.swap(mInFlight);
  mInFlight.swap(fresh);
  mCounting.store(mInFlight.get());
  return true;
}

bool RPCServerGremlin::IsDraining() const {
  boost::lock_guard<boost::mutex> lock(mStateMutex);  // guards mDraining, mDead
  return mDraining || mDead;  // a server being destroyed takes nothing new either
}

std::int64_t RPCServerGremlin::GetRequestsInFlight() const {
  boost::lock_guard<boost::mutex> lock(mStateMutex);  // guards the counters
  return mInFlight->Count() + (mDrainCounter ? mDrainCounter->Count() : 0);
}

bool RPCServerGremlin::WaitForIdle(std::chrono::steady_clock::time_point deadline) {
  boost::shared_ptr<detail::InFlightCounter> counter;
  {
    boost::lock_guard<boost::mutex> lock(mStateMutex);  // guards the counters
    counter = mDrainCounter ? mDrainCounter : mInFlight;
  }
  return counter->WaitForZero(deadline);
}

void RPCServerGremlin::SendDrainingNotice(const boost::shared_ptr<detail::PeerLink>& link) {
  if (!link || !link->Has(detail::Feature_kDraining))
    return;
  const std::uint64_t id = link->GetSession()->GetID();
  {
    boost::lock_guard<boost::mutex> lock(mSessionMutex);  // guards mAwaitingAcks, mSessions
    if (mSessions.count(id) == 0)
      return;  // closed meanwhile
    mAwaitingAcks.insert(id);
  }
  if (!link->SendReserved(detail::kDrainingMethod, orvcore::MakeArray()))
    DrainingAcknowledged(id);  // refused: the session is closing
}

void RPCServerGremlin::DrainingAcknowledged(std::uint64_t sessionID) {
  boost::lock_guard<boost::mutex> lock(mSessionMutex);  // guards mAwaitingAcks
  if (mAwaitingAcks.erase(sessionID) != 0 && mAwaitingAcks.empty())
    mAcked.notify_all();
}

bool RPCServerGremlin::WaitForAcks(std::chrono::steady_clock::time_point deadline) {
  boost::unique_lock<boost::mutex> lock(mSessionMutex);  // guards mAwaitingAcks
  return mAcked.wait_until(lock, deadline, [this] { return mAwaitingAcks.empty(); });
}

void RPCServerGremlin::NotifyDraining() {
  std::map<std::uint64_t, boost::weak_ptr<orvtransport::Session> > open;
  {
    boost::lock_guard<boost::mutex> lock(mSessionMutex);  // guards mSessions
    open = mSessions;
  }
  for (const auto& entry : open)
    if (orvtransport::SessionPtr session = entry.second.lock())
      SendDrainingNotice(detail::FindPeerLink(session.get()));
}

bool RPCServerGremlin::FinishReading(std::chrono::steady_clock::time_point deadline) {
  // Shared with the transport's report, which may come after this gave up.
  struct Report {
    std::mutex mutex;  // guards done
    std::condition_variable reported;
    bool done = false;
  };
  const auto report = std::make_shared<Report>();
  const bool stopping = mServer && mServer->StopReading([report] {
    std::lock_guard<std::mutex> lock(report->mutex);  // guards done
    report->done = true;
    report->reported.notify_all();
  });
  if (!stopping)
    return false;
  std::unique_lock<std::mutex> lock(report->mutex);  // guards done
  return report->reported.wait_until(lock, deadline, [&] { return report->done; });
}

bool RPCServerGremlin::WaitForLate(std::chrono::steady_clock::time_point deadline) {
  boost::shared_ptr<detail::InFlightCounter> before;
  boost::shared_ptr<detail::InFlightCounter> since;
  {
    boost::lock_guard<boost::mutex> lock(mStateMutex);  // guards the counters
    before = mDrainCounter;
    since = mInFlight;
  }
  // A request on its way to its handler as the drain began is counted in
  // the counter it read then, after WaitForIdle may have found that at zero.
  if (before && !before->WaitForZero(deadline))
    return false;
  return since->WaitForZero(deadline);
}

void RPCServerGremlin::CloseSessions() {
  std::map<std::uint64_t, boost::weak_ptr<orvtransport::Session> > open;
  {
    boost::lock_guard<boost::mutex> lock(mSessionMutex);  // guards mSessions, mClosing
    mClosing = true;  // a session that starts from now on is refused
    open = mSessions;
  }
  for (const auto& entry : open)
    if (orvtransport::SessionPtr session = entry.second.lock())
      session->Disconnect();
}

void RPCServerGremlin::SetSessionStartListener(const SessionStartListener& listener) {
  // The replaced listener is destroyed after the lock, so that what it owns
  // may call the server from its destructor.
  SessionStartListener replaced(listener);
  {
    boost::lock_guard<boost::mutex> lock(mStateMutex);  // guards mSessionStartListener
    mSessionStartListener.swap(replaced);
  }
}

TransportError RPCServerGremlin::OnSessionStart(const orvtransport::SessionPtr& session) {
  mSessionsStarted.fetch_add(1);
  detail::LogServerSessionStart(mName, GetServerID(), session);

  bool refused = false;
  SessionStartListener listener;
  {
    boost::lock_guard<boost::mutex> lock(mStateMutex);  // guards mDead, mSessionStartListener
    // A draining server still serves a session its transport accepted
    // before it stopped accepting: its peer connected and may have sent
    // already (it hears of the drain at its hello, and is closed with the
    // others).
    refused = mDead;
    if (!refused)
      listener = mSessionStartListener;
  }

  bool accepted = !refused;
  if (!listener.empty()) {
    try {
      accepted = listener(session);
    } catch (const std::exception& error) {
      TraceListenerFailure(error.what());
      accepted = false;
    } catch (...) {
      TraceListenerFailure("unknown exception");
      accepted = false;
    }
  }
  if (!accepted)
    return orvtransport::TransportError_kSessionRefused;
  {
    boost::lock_guard<boost::mutex> lock(mSessionMutex);  // guards mSessions, mClosing
    // One that starts after a drain closed the sessions (its transport had
    // accepted it before it stopped accepting, and its TLS handshake or its
    // start came late) would never be closed by it.
    if (mClosing)
      return orvtransport::TransportError_kSessionRefused;
    mSessions[session->GetID()] = session;
  }
  return orvtransport::TransportError_kNone;
}

TransportError RPCServerGremlin::OnSessionClose(const orvtransport::SessionPtr& session) {
  detail::LogServerSessionStop(mName, GetServerID(), session);

  {
    boost::lock_guard<boost::mutex> lock(mSessionMutex);  // guards mSessions, mAwaitingAcks
    mSessions.erase(session->GetID());
    if (mAwaitingAcks.erase(session->GetID()) != 0 && mAwaitingAcks.empty())
      mAcked.notify_all();
  }
  // The Pusher and link are released after the lock, so no session is
  // destroyed under it.
  boost::shared_ptr<Pusher> removed;
  boost::shared_ptr<detail::PeerLink> link;
  {
    boost::lock_guard<boost::mutex> lock(mPusherMutex);  // guards mPushers, mLinks
    auto found = mPushers.find(session->GetID());
    if (found != mPushers.end()) {
      removed.swap(found->second);
      mPushers.erase(found);
    }
    auto foundLink = mLinks.find(session->GetID());
    if (foundLink != mLinks.end()) {
      link.swap(foundLink->second);
      mLinks.erase(foundLink);
    }
  }
  if (link) {
    // The client is gone: its handlers learn it as a cancel.
    link->Stop();
    link->CancelAll();
  }
  return orvtransport::TransportError_kNone;
}

TransportError RPCServerGremlin::OnRequestReceived(const orvtransport::SessionPtr& session,
                                                   const orvtransport::BytesPtr& bytes) {
  // A malformed message raises from the dispatcher's member reads; it is
  // dropped here so that nothing a peer sends reaches the transport thread.
  try {
    // Parsed where the bytes are; the text is made only for a record or an
    // error's "originalRequest" (the Responder shares it).
    // From the small-block pools, as the tree's values are: a reactor
    // thread that frees a batch of requests at once overflows malloc's
    // per-thread cache, the pools' batches do not.
    const boost::shared_ptr<const detail::ReceivedText> shared =
        boost::allocate_shared<const detail::ReceivedText>(
            orvcore::utility::SmallBlockAllocator::STLAllocator<detail::ReceivedText>(), bytes);
    const detail::ReceivedText& text = *shared;
    const orvcore::JSONValue message = text.Parse();

    // Read without the lock; a drain beginning meanwhile counts this request
    // in the counter it read, as it did when the pointer was copied under
    // the lock.
    if (mDead.load())
      return orvtransport::TransportError_kNone;

    const detail::ServerMessageMembers members = detail::FindServerMessageMembers(message);
    const boost::shared_ptr<detail::PeerLink> link = LinkOfReceiving(session);
    if (link) {
      link->NoteReceived();
      if (TakeExtensionMessage(session, link, text, message, members))
        return orvtransport::TransportError_kNone;
    }
    // The session's reading waits for the handler: its silence does not count.
    detail::HandlerScope scope(link.get());
    switch (detail::ClassifyServerMessage(members)) {
      case detail::ServerMessageKind_kRequest:
        detail::DispatchRequest(session, mName, GetServerID(), shared, members,
                                mCounting.load()->shared_from_this(), link.get());
        break;
      case detail::ServerMessageKind_kRequestEx:
        detail::DispatchRequestEx(session, GetPusher(session), mName, GetServerID(), text, message,
                                  link.get());
        break;
      case detail::ServerMessageKind_kNotification:
        detail::DispatchNotification(session, mName, GetServerID(), text, message);
        break;
    }
    return orvtransport::TransportError_kNone;
  } catch (const std::exception& error) {  // boost::bad_any_cast included
    return DropMalformedMessage(error.what());
  } catch (...) {
    return DropMalformedMessage("unknown exception");
  }
}

TransportError RPCServerGremlin::StaticOnSessionStart(
    const boost::weak_ptr<RPCServerGremlin>& gremlin, const orvtransport::SessionPtr& session) {
  boost::shared_ptr<RPCServerGremlin> self = gremlin.lock();
  if (!self)
    return orvtransport::TransportError_kNoReceiver;
  return self->OnSessionStart(session);
}

TransportError RPCServerGremlin::StaticOnSessionClose(
    const boost::weak_ptr<RPCServerGremlin>& gremlin, const orvtransport::SessionPtr& session) {
  boost::shared_ptr<RPCServerGremlin> self = gremlin.lock();
  if (!self)
    return orvtransport::TransportError_kNoReceiver;
  return self->OnSessionClose(session);
}

TransportError RPCServerGremlin::StaticOnRequestReceived(
    const boost::weak_ptr<RPCServerGremlin>& gremlin, const orvtransport::SessionPtr& session,
    const orvtransport::BytesPtr& bytes) {
  boost::shared_ptr<RPCServerGremlin> self = gremlin.lock();
  if (!self)
    return orvtransport::TransportError_kNoReceiver;
  return self->OnRequestReceived(session, bytes);
}

// ---------------------------------------------------------------------------
// RPCServer

RPCServer::RPCServer(orvtransport::ServerPtr server, std::u16string name)
    : RPCServer(std::move(server), std::move(name), ExtensionSettings()) {}

RPCServer::RPCServer(orvtransport::ServerPtr server, std::u16string name,
                     const ExtensionSettings& extensions)
    : RPCServer(std::move(server), std::move(name), SessionStartListener(), extensions) {}

RPCServer::RPCServer(orvtransport::ServerPtr server, std::u16string name,
                     const SessionStartListener& listener, const ExtensionSettings& extensions)
    : mGremlin(),
      mServer(std::move(server)),
      mName(std::move(name)),
      mSessionStartRegistration(0),
      mSessionCloseRegistration(0),
      mRequestRegistration(0) {
  mGremlin = boost::make_shared<RPCServerGremlin>(mServer, mName, extensions);
  if (!listener.empty())
    mGremlin->SetSessionStartListener(listener);
  if (!mServer)
    return;

  // The start handler goes first: the transport starts no session before
  // the server has a handler, so none starts before the listener is there.

  using namespace boost::placeholders;
  boost::weak_ptr<RPCServerGremlin> weak(mGremlin);
  mSessionStartRegistration = mServer->RegisterSessionStartHandler(
      boost::bind(&RPCServerGremlin::StaticOnSessionStart, weak, _1));
  mSessionCloseRegistration = mServer->RegisterSessionCloseHandler(
      boost::bind(&RPCServerGremlin::StaticOnSessionClose, weak, _1));
  mRequestRegistration = mServer->RegisterRequestHandler(
      boost::bind(&RPCServerGremlin::StaticOnRequestReceived, weak, _1, _2));
}

RPCServer::~RPCServer() {
  if (mServer) {
    mServer->UnregisterHandler(&mSessionStartRegistration);
    mServer->UnregisterHandler(&mSessionCloseRegistration);
    mServer->UnregisterHandler(&mRequestRegistration);
    mServer.reset();
  }
  if (mGremlin) {
    mGremlin->MarkDead();
    // A handler still running on a transport thread may hold the last
    // reference; the inner object then dies when that handler returns.
    mGremlin.reset();
  }
}

std::int64_t RPCServer::GetID() const {
  return static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(this));
}

RPCServer::RPCServer(orvtransport::ServerPtr server, const std::string& name)
    : RPCServer(std::move(server), orvcore::utility::UTF8to16(name)) {}

const std::u16string& RPCServer::GetName() const {
  return mName;
}

std::string RPCServer::GetNameUTF8() const {
  return orvcore::utility::UTF16to8(mName);
}

boost::shared_ptr<Pusher> RPCServer::GetPusher(orvtransport::SessionPtr session) {
  if (!mGremlin)
    return boost::shared_ptr<Pusher>();
  return mGremlin->GetPusher(std::move(session));
}

void RPCServer::SetSessionStartListener(const SessionStartListener& listener) {
  if (mGremlin)
    mGremlin->SetSessionStartListener(listener);
}

void RPCServer::BeginDrain() {
  if (!mGremlin)
    return;
  // The listener closes first, so that a server that says it drains takes no
  // new session (closing it again, for a second caller, does nothing).
  if (mServer)
    mServer->StopAccepting();
  if (!mGremlin->BeginDrain())
    return;
  // Peers that negotiated it stop sending here and go to the next server.
  mGremlin->NotifyDraining();
}

bool RPCServer::Drain(std::chrono::milliseconds grace) {
  if (!mGremlin)
    return true;
  const auto deadline = std::chrono::steady_clock::now() + grace;
  BeginDrain();
  const bool idle = mGremlin->WaitForIdle(deadline);
  // Then those received since, within what is left of the grace period.
  // Once every peer told of the drain has answered that it sends no more,
  // the sessions stop reading: what they had read (frames behind a handler
  // that held its session included) reaches the dispatcher, and is answered
  // before the close. What a peer sends after that is never read: a
  // base-protocol peer's request fails at its client with the connection.
  if (idle && mGremlin->WaitForAcks(deadline)) {
    mGremlin->FinishReading(deadline);
    mGremlin->WaitForLate(deadline);
  }
  mGremlin->CloseSessions();
  return idle;
}

bool RPCServer::IsDraining() const {
  return mGremlin && mGremlin->IsDraining();
}

std::int64_t RPCServer::GetRequestsInFlight() const {
  return mGremlin ? mGremlin->GetRequestsInFlight() : 0;
}

HealthProbe RPCServer::GetHealthProbe() const {
  if (!mGremlin)
    return HealthProbe();
  boost::weak_ptr<RPCServerGremlin> weak(mGremlin);
  return [weak]() -> HealthStatus {
    boost::shared_ptr<RPCServerGremlin> gremlin = weak.lock();
    if (!gremlin)
      return HealthStatus_kStopped;
    return gremlin->IsDraining() ? HealthStatus_kDraining : HealthStatus_kServing;
  };
}

const char* HealthStatusName(HealthStatus status) {
  switch (status) {
    case HealthStatus_kServing:
      return "serving";
    case HealthStatus_kDraining:
      return "draining";
    case HealthStatus_kStopped:
      return "stopped";
  }
  return "unknown";
}

}  // namespace orvmarshal
