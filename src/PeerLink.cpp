// The extension state of one session: features, served requests, heartbeats
// and the silence watch; the process-wide table from session to link.
#include "detail/PeerLink.h"

#include <time.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include "detail/Envelope.h"
#include "detail/RPCLogger.h"
#include "detail/TraceText.h"
#include "orvcore/SmallBlockAllocator.h"
#include "layer/detail/DeadlineTimer.h"

namespace orvmarshal {
namespace detail {

namespace {

TraceState gSilentPeerTrace("orvmarshal", 5);

const std::chrono::milliseconds kShortestInterval(250);
const std::chrono::milliseconds kShortestTimeout(1000);

struct FeatureName {
  Feature mFeature;
  const char* mName;
};
const FeatureName kFeatureNames[] = {
    {Feature_kCancel, kFeatureCancel},
    {Feature_kDeadline, kFeatureDeadline},
    {Feature_kEnd, kFeatureEnd},
    {Feature_kHeartbeat, kFeatureHeartbeat},
    {Feature_kDraining, kFeatureDraining},
};

// Every live link by its session, for code that has only the session.
std::mutex gLinksMutex;  // guards gLinks
std::unordered_map<const orvtransport::Session*, boost::weak_ptr<PeerLink> > gLinks;

std::int64_t Nanoseconds(std::chrono::milliseconds value) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(value).count();
}

}  // namespace

orvcore::JSONValue FeatureNames(unsigned features) {
  orvcore::JSONValue names = orvcore::MakeArray();
  for (const FeatureName& known : kFeatureNames) {
    if ((features & known.mFeature) != 0)
      orvcore::AsArray(names)->push_back(orvcore::MakeString(known.mName));
  }
  return names;
}

unsigned FeaturesOf(const orvcore::JSONValue& hello) {
  const orvcore::JSONValue listed = orvcore::serialization::GetVariantInObject(hello, "features");
  const orvcore::JSONArray* names = orvcore::AsArray(listed);
  unsigned features = 0;
  if (names == nullptr)
    return 0;
  for (const orvcore::JSONValue& name : *names) {
    const std::string* text = name ? boost::any_cast<std::string>(name.get()) : nullptr;
    if (text == nullptr)
      continue;
    for (const FeatureName& known : kFeatureNames) {
      if (*text == known.mName)
        features |= known.mFeature;
    }
  }
  return features;
}

PeerLinkPtr FindPeerLink(const orvtransport::Session* session) {
  std::lock_guard<std::mutex> lock(gLinksMutex);  // guards gLinks
  auto found = gLinks.find(session);
  return found == gLinks.end() ? PeerLinkPtr() : found->second.lock();
}

PeerLinkPtr PeerLink::Create(orvtransport::SessionPtr session, std::u16string name,
                             std::int64_t endpointID, const ExtensionSettings& settings) {
  PeerLinkPtr link(new PeerLink(std::move(session), std::move(name), endpointID, settings));
  if (link->mSession) {
    std::lock_guard<std::mutex> lock(gLinksMutex);  // guards gLinks
    gLinks[link->mSession.get()] = link;
  }
  return link;
}

PeerLink::PeerLink(orvtransport::SessionPtr session, std::u16string name, std::int64_t endpointID,
                   const ExtensionSettings& settings)
    : mSession(std::move(session)),
      mName(std::move(name)),
      mEndpointID(endpointID),
      mOwnFeatures(settings.heartbeat ? kEveryFeature : (kEveryFeature & ~Feature_kHeartbeat)),
      mInterval(std::max(settings.heartbeatInterval, kShortestInterval)),
      mTimeout(std::max(settings.peerTimeout, kShortestTimeout)),
      mLastReceived(Now()) {}

PeerLink::~PeerLink() {
  if (!mSession)
    return;
  std::lock_guard<std::mutex> lock(gLinksMutex);  // guards gLinks
  auto found = gLinks.find(mSession.get());
  // A later link of the same session may have taken the place already.
  if (found != gLinks.end() && found->second.expired())
    gLinks.erase(found);
}

std::int64_t PeerLink::Now() {
  // Read for every message received and every handler that returns, and
  // compared only with the heartbeat interval and the silence limit (a
  // quarter of a second and a second at the least): the coarse monotonic
  // clock (a few ms fine, and several times cheaper to read than the
  // steady clock) is exact enough, and every liveness time comes from it.
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

orvcore::JSONValue PeerLink::MakeHello() const {
  orvcore::JSONValue hello = orvcore::MakeObject();
  orvcore::serialization::AddToObject(*hello, "features", FeatureNames(mOwnFeatures));
  if ((mOwnFeatures & Feature_kHeartbeat) != 0)
    orvcore::serialization::AddToObject(*hello, "heartbeat", orvcore::MakeInt(mInterval.count()));
  return hello;
}

void PeerLink::Agree(const orvcore::JSONValue& peerHello, SilenceHandler onSilent) {
  const unsigned agreed = FeaturesOf(peerHello) & mOwnFeatures;
  const bool beats = (agreed & Feature_kHeartbeat) != 0;
  bool start = false;
  {
    std::lock_guard<std::mutex> lock(mTimerMutex);  // guards mAgreed, mStopped, mOnSilent
    if (mAgreed)
      return;  // a second hello changes nothing
    mAgreed = true;
    if (beats && !mStopped) {
      mOnSilent = std::move(onSilent);
      start = true;
    }
  }
  if (beats) {
    std::int64_t peerInterval = 0;
    try {
      peerInterval = ReadInteger(peerHello, "heartbeat");
    } catch (...) {
      peerInterval = 0;  // not an integer: the peer's interval is taken as ours
    }
    const std::chrono::milliseconds peer =
        peerInterval > 0 ? std::chrono::milliseconds(peerInterval) : mInterval;
    mSilenceLimit.store(Nanoseconds(std::max(mTimeout, 2 * peer)));
  }
  mLastReceived.store(Now());
  mLastBeat.store(Now());  // the first heartbeat goes an interval from now
  mFeatures.store(agreed);
  if (start)
    ScheduleTick(Clock::now() + std::min(mInterval, mTimeout / 4));
}

bool PeerLink::SendReserved(const char* method, orvcore::JSONValue params) {
  if (!mSession)
    return false;
  orvcore::JSONValue message = orvcore::MakeObject();
  orvcore::serialization::AddToObject(*message, "method", orvcore::MakeString(method));
  orvcore::serialization::AddToObject(*message, "params", std::move(params));
  const orvcore::Utf8String text = orvcore::serialization::GetJSONUTF8String(*message);
  LogRequest(mName, mEndpointID, mSession, 0, text);
  return SendText(mSession, text);
}

void PeerLink::NoteReceived() {
  mLastReceived.store(Now(), std::memory_order_relaxed);
}

void PeerLink::EnterHandler() {
  mHandlers.fetch_add(1);
}

void PeerLink::LeaveHandler() {
  // What the peer sent while the handler ran waits to be read: the silence
  // counts from now.
  mLastReceived.store(Now());
  mHandlers.fetch_sub(1);
}

void PeerLink::Stop() {
  std::uint64_t key = 0;
  SilenceHandler dropped;  // released after the lock
  {
    std::lock_guard<std::mutex> lock(mTimerMutex);  // guards mTimerKey, mStopped, mOnSilent
    mStopped = true;
    key = mTimerKey;
    mTimerKey = 0;
    dropped.swap(mOnSilent);
  }
  if (key != 0)
    DeadlineTimer::Instance().Cancel(key);
}

void PeerLink::ScheduleTick(Clock::time_point when) {
  boost::weak_ptr<PeerLink> weak(shared_from_this());
  const std::uint64_t key = DeadlineTimer::Instance().Schedule(when, [weak] {
    if (PeerLinkPtr link = weak.lock())
      link->Tick();
  });
  bool stopped = false;
  {
    std::lock_guard<std::mutex> lock(mTimerMutex);  // guards mTimerKey, mStopped
    stopped = mStopped;
    if (!stopped)
      mTimerKey = key;
  }
  if (stopped)
    DeadlineTimer::Instance().Cancel(key);
}

// Runs on the timer's thread: one heartbeat per interval, and the silence
// check, a quarter of the timeout apart at most.
void PeerLink::Tick() {
  const std::int64_t now = Now();
  const std::int64_t interval = Nanoseconds(mInterval);
  const std::chrono::milliseconds step = std::min(mInterval, mTimeout / 4);
  if (now - mLastBeat.load() >= interval - Nanoseconds(step) / 2) {
    mLastBeat.store(now);
    SendReserved(kHeartbeatMethod, orvcore::MakeArray());
  }
  const bool silent =
      mHandlers.load() == 0 && now - mLastReceived.load() > mSilenceLimit.load();
  SilenceHandler onSilent;
  {
    std::lock_guard<std::mutex> lock(mTimerMutex);  // guards mStopped, mOnSilent
    if (mStopped)
      return;
    if (silent)
      onSilent.swap(mOnSilent);
  }
  if (silent) {
    TraceLazily(gSilentPeerTrace, [&] {
      return "PeerLink: nothing came on session " + std::to_string(mSession->GetID()) + " for " +
             std::to_string((now - mLastReceived.load()) / 1000000) + " ms; closing it";
    });
    Stop();
    if (onSilent)
      onSilent();
    return;
  }
  ScheduleTick(Clock::now() + step);
}

RequestControlPtr PeerLink::MakeControl(bool ex, std::int64_t id,
                                        std::optional<Clock::time_point> deadline) {
  return boost::allocate_shared<RequestControl>(
      orvcore::utility::SmallBlockAllocator::STLAllocator<RequestControl>(), deadline,
      boost::weak_ptr<PeerLink>(shared_from_this()), ex, id);
}

RequestControlPtr PeerLink::Track(bool ex, std::int64_t id,
                                  std::optional<Clock::time_point> deadline) {
  RequestControlPtr control = MakeControl(ex, id, deadline);
  Enlist(control);
  return control;
}

void PeerLink::Enlist(const RequestControlPtr& control) {
  if (control->IsFinished())
    return;  // answered already: nothing to list
  control->mListed.store(true, std::memory_order_seq_cst);
  RequestControlPtr replaced;  // released after the lock
  std::lock_guard<std::mutex> lock(mRequestMutex);  // guards mRequests
  // Looked at again after mListed: a Finish that missed the mark has set
  // mFinished by now; one that saw it forgets the entry after this lock.
  if (control->IsFinished())
    return;
  RequestControlPtr& slot = mRequests[std::make_pair(control->mEx, control->mID)];
  replaced.swap(slot);
  slot = control;
}

std::size_t PeerLink::TrackedCount() const {
  std::lock_guard<std::mutex> lock(mRequestMutex);  // guards mRequests
  return mRequests.size();
}

RequestControlPtr PeerLink::Find(bool ex, std::int64_t id) const {
  std::lock_guard<std::mutex> lock(mRequestMutex);  // guards mRequests
  auto found = mRequests.find(std::make_pair(ex, id));
  return found == mRequests.end() ? RequestControlPtr() : found->second;
}

void PeerLink::Forget(bool ex, std::int64_t id) {
  RequestControlPtr removed;  // released after the lock
  std::lock_guard<std::mutex> lock(mRequestMutex);  // guards mRequests
  auto found = mRequests.find(std::make_pair(ex, id));
  if (found != mRequests.end()) {
    removed.swap(found->second);
    mRequests.erase(found);
  }
}

bool PeerLink::CancelFromPeer(bool ex, std::int64_t id) {
  RequestControlPtr control;
  {
    std::lock_guard<std::mutex> lock(mRequestMutex);  // guards mRequests
    auto found = mRequests.find(std::make_pair(ex, id));
    if (found == mRequests.end())
      return false;
    control = found->second;
    if (!ex)
      mRequests.erase(found);
  }
  control->Cancel();  // outside the lock: runs the handler's callbacks
  return true;
}

void PeerLink::CancelAll() {
  std::map<std::pair<bool, std::int64_t>, RequestControlPtr> requests;
  {
    std::lock_guard<std::mutex> lock(mRequestMutex);  // guards mRequests
    requests.swap(mRequests);
  }
  for (auto& request : requests)
    request.second->Cancel();
}

void RequestControl::Finish() {
  mFinished.store(true, std::memory_order_seq_cst);
  // The cancel callbacks are never called now: they go, so that one holding
  // a copy of its own Responder does not keep the request (and its session)
  // for good. They are destroyed outside the lock and after the link forgot
  // the request (each may drop a Responder, or the last writer of a stream,
  // which then ends it: that end finds the request ended, and is not sent
  // a second time).
  std::vector<std::function<void()> > dropped;
  {
    std::lock_guard<std::mutex> lock(mMutex);  // guards mCallbacks
    dropped.swap(mCallbacks);
  }
  if (!mListed.load(std::memory_order_seq_cst))
    return;  // never listed, and now never will be
  if (PeerLinkPtr owner = mOwner.lock())
    owner->Forget(mEx, mID);
}  // dropped goes here

}  // namespace detail
}  // namespace orvmarshal
