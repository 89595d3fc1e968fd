// PeerLink — the extension state of one session: the features both sides
// announced, the requests the server side serves (for cancel), heartbeats and
// the silence watch.
//
// Made by the RPCServer for each session it sees and by the RPCClient for
// its session (Create); shared with the reply objects and with the timer's
// task (weakly). Every operation may be called from any thread. Locks:
// mRequestMutex guards the request table, mTimerMutex the timer's key and
// the stopped flag; neither is held while a message is sent, a callback runs
// or the other is taken. Features are read without a lock (atomic).
//
// Others that need the extension (a notice of their own to the peer) find a
// session's link with FindPeerLink and use Has and SendReserved.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include "detail/RequestControl.h"
#include "orvcore/JSON.h"
#include "orvmarshal/Extensions.h"
#include "orvtransport/Transport.h"

namespace orvmarshal {
namespace detail {

enum Feature : unsigned {
  Feature_kCancel = 1u << 0,
  Feature_kDeadline = 1u << 1,
  Feature_kEnd = 1u << 2,
  Feature_kHeartbeat = 1u << 3,
  Feature_kDraining = 1u << 4,
};
constexpr unsigned kEveryFeature = Feature_kCancel | Feature_kDeadline | Feature_kEnd |
                                   Feature_kHeartbeat | Feature_kDraining;

// The reserved method names.
inline constexpr char kHelloMethod[] = "orvmarshal.hello";
inline constexpr char kCancelMethod[] = "orvmarshal.cancel";
inline constexpr char kHeartbeatMethod[] = "orvmarshal.heartbeat";
inline constexpr char kDrainingMethod[] = "orvmarshal.draining";
// The request ID of the client's hello.
constexpr std::int64_t kHelloID = 0;

// ["cancel", ...] for the bits of features, in bit order.
orvcore::JSONValue FeatureNames(unsigned features);
// The bits of the known names in a hello's "features"; others are passed over.
unsigned FeaturesOf(const orvcore::JSONValue& hello);

class PeerLink : public boost::enable_shared_from_this<PeerLink> {
 public:
  typedef std::chrono::steady_clock Clock;
  typedef std::function<void()> SilenceHandler;

  static boost::shared_ptr<PeerLink> Create(orvtransport::SessionPtr session,
                                            std::u16string name, std::int64_t endpointID,
                                            const ExtensionSettings& settings);
  ~PeerLink();
  PeerLink(const PeerLink&) = delete;
  PeerLink& operator=(const PeerLink&) = delete;

  // What this side announces: {"features":[...],"heartbeat":ms}.
  orvcore::JSONValue MakeHello() const;
  // Switches on the features both sides have, from the peer's hello or its
  // answer to ours; starts the heartbeats when both have them. onSilent runs
  // on the timer's thread when the peer stays silent, once.
  void Agree(const orvcore::JSONValue& peerHello, SilenceHandler onSilent);
  bool Has(Feature feature) const { return (mFeatures.load() & feature) != 0; }
  unsigned Features() const { return mFeatures.load(); }

  // {"method": method, "params": params}, recorded and sent; false when the
  // session refused it (or there is none).
  bool SendReserved(const char* method, orvcore::JSONValue params);

  // Liveness: every message read, and the handlers of this session, which
  // hold its reading up while they run.
  void NoteReceived();
  void EnterHandler();
  void LeaveHandler();
  // No more heartbeats or silence checks (the session closed).
  void Stop();

  // Server side: the requests being served, by kind ("xid": ex) and ID.
  // Track makes a request's state and lists it at once; MakeControl makes it
  // only, for Enlist to list once its handler has returned: the session's
  // next message (a cancel among them) is read only after that, so an "id"
  // request answered within its handler call, the common case, is never
  // listed (nor, see AnswerState, made: its control is made only when
  // something asks for it). A request finished before or while it is
  // listed is not kept.
  RequestControlPtr Track(bool ex, std::int64_t id, std::optional<Clock::time_point> deadline);
  RequestControlPtr MakeControl(bool ex, std::int64_t id,
                                std::optional<Clock::time_point> deadline);
  void Enlist(const RequestControlPtr& control);
  // How many requests the table lists.
  std::size_t TrackedCount() const;
  RequestControlPtr Find(bool ex, std::int64_t id) const;
  void Forget(bool ex, std::int64_t id);
  // A cancel from the peer: true when the request was being served. An "id"
  // request is forgotten; an "xid" one stays (cancelled) until it ends.
  bool CancelFromPeer(bool ex, std::int64_t id);
  // The session closed: every request is cancelled and forgotten.
  void CancelAll();

  const orvtransport::SessionPtr& GetSession() const { return mSession; }

 private:
  PeerLink(orvtransport::SessionPtr session, std::u16string name, std::int64_t endpointID,
           const ExtensionSettings& settings);
  void ScheduleTick(Clock::time_point when);
  void Tick();
  static std::int64_t Now();  // ns on the coarse monotonic clock

  const orvtransport::SessionPtr mSession;
  const std::u16string mName;
  const std::int64_t mEndpointID;
  const unsigned mOwnFeatures;
  const std::chrono::milliseconds mInterval;
  const std::chrono::milliseconds mTimeout;

  std::atomic<unsigned> mFeatures{0};
  std::atomic<std::int64_t> mSilenceLimit{0};  // ns; set by Agree
  std::atomic<std::int64_t> mLastReceived;     // ns on Now()'s clock
  std::atomic<std::int64_t> mLastBeat{0};      // ns; the last heartbeat sent
  std::atomic<int> mHandlers{0};               // handlers of this session running

  mutable std::mutex mRequestMutex;  // guards mRequests
  std::map<std::pair<bool, std::int64_t>, RequestControlPtr> mRequests;

  std::mutex mTimerMutex;  // guards mTimerKey, mStopped, mAgreed, mOnSilent
  std::uint64_t mTimerKey = 0;
  bool mStopped = false;
  bool mAgreed = false;  // set once by Agree
  SilenceHandler mOnSilent;
};

typedef boost::shared_ptr<PeerLink> PeerLinkPtr;

// The link of a session, or empty (a session no server or client of ours
// has seen, or one that is gone).
PeerLinkPtr FindPeerLink(const orvtransport::Session* session);

// Marks a handler of the link's session running for its scope.
class HandlerScope {
 public:
  explicit HandlerScope(PeerLink* link) : mLink(link) {
    if (mLink)
      mLink->EnterHandler();
  }
  ~HandlerScope() {
    if (mLink)
      mLink->LeaveHandler();
  }
  HandlerScope(const HandlerScope&) = delete;
  HandlerScope& operator=(const HandlerScope&) = delete;

 private:
  PeerLink* mLink;
};

}  // namespace detail
}  // namespace orvmarshal
