// The method list — a built-in handler that tells a peer which methods this
// process serves: the reserved method name "orvmarshal.methods" (kMethodListName),
// an "id" request with no parameters, answered with
//   [{"kind":"request","name":"add","params":2}, ...]
// one object per method registered in the process-wide MessageRegistrar that
// the asking peer may call (AccessCheck), in name order, then one per push
// the host declared, and last, to a client that said hello to a server with
// the wire extension, that hello: {"features":["cancel",...],"kind":"request","name":"orvmarshal.hello",
// "params":1}, the features it has. "kind" is "request" (answers
// "id" requests), "xid" (answers "xid" requests), "notification" (takes
// notifications, or pushes at a client) or "push" (a push this host sends).
//
// Opt-in: nothing answers the name until a host registers the handler,
//   MessageRegistrar::Instance()->Register(kMethodListName,
//       boost::make_shared<MethodListHandler>(pushes));
// and a host may register other handlers under names of its own choosing
// after that. The answer carries names, parameter counts and kinds only: no
// handler is called, no address or state is shown, and the request takes no
// parameters, so a peer learns what it could learn by trying each name.
#pragma once

#include <cstdint>
#include <vector>

#include "orvcore/JSON.h"
#include "orvmarshal/Export.h"
#include "orvmarshal/MessageRegistrar.h"
#include "orvtransport/Transport.h"

namespace orvmarshal {

inline constexpr char kMethodListName[] = "orvmarshal.methods";

enum MethodKind {
  MethodKind_kRequest,       // "request": answers "id" requests
  MethodKind_kRequestEx,     // "xid": answers "xid" requests
  MethodKind_kNotification,  // "notification": takes notifications and pushes
  MethodKind_kPush           // "push": a push the host sends
};

// "request", "xid", "notification" or "push".
ORVMARSHAL_API const char* MethodKindName(MethodKind kind);

// MethodKindSource — an optional second base of a handler, through which it
// tells the method list its kind. A request handler without it is listed as
// "request", a notification handler as "notification"; a handler that answers
// "xid" requests derives from it and returns MethodKind_kRequestEx. Called on
// the thread that answers the method list, with no lock held.
class ORVMARSHAL_API MethodKindSource {
 public:
  virtual ~MethodKindSource();
  virtual MethodKind GetMethodKind() const = 0;
};

// AccessCheck — an optional base of a handler, through which the method list
// asks whether the asking peer may call it; a handler without it is shown to
// every peer. RegisterFunction's handlers derive from it (their AccessRule).
// Called on the thread that answers the method list, with no lock held; a
// handler that throws is not shown.
class ORVMARSHAL_API AccessCheck {
 public:
  virtual ~AccessCheck();
  virtual bool Admits(const orvtransport::PeerInfo& peer) const = 0;
};

struct MethodDescription {
  orvcore::Utf8String mName;
  std::uint32_t mParameterCount = 0;
  MethodKind mKind = MethodKind_kRequest;
};

// The methods of registrar now, in name order: a handler's count from
// GetParameterCount, its kind from IsNotification and MethodKindSource. With
// a peer, only the handlers whose AccessCheck admits it (or that have none).
ORVMARSHAL_API std::vector<MethodDescription> DescribeMethods(
    const MessageRegistrar& registrar, const orvtransport::PeerInfo* peer = nullptr);

// MethodListHandler — answers kMethodListName. Shared by the registrar and
// every dispatch that runs it; the pushes are fixed at construction, so any
// transport thread may run it at once. A registrar already terminated gives
// the pushes alone. Exceptions of a host handler's GetParameterCount reach the
// dispatcher, which answers -10000.
class ORVMARSHAL_API MethodListHandler : public MessageHandlerBase {
 public:
  // pushes: what this host sends on its own initiative (kind is taken as
  // MethodKind_kPush whatever it says).
  explicit MethodListHandler(std::vector<MethodDescription> pushes = {});

  bool HandleRequest(Responder& responder, const orvcore::JSONArray& params) const override;
  std::uint32_t GetParameterCount() const override { return 0; }
  bool IsNotification() const override { return false; }

  // The answer: the registered methods (those peer may call, with a peer),
  // then the pushes. HandleRequest sends it for the session's peer.
  orvcore::JSONValue MakeList(const orvtransport::PeerInfo* peer = nullptr) const;

 private:
  std::vector<MethodDescription> mPushes;  // set at construction, never changed
};

}  // namespace orvmarshal
