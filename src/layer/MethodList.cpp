// The method list: the registered methods described by name, parameter count
// and kind, and the handler that answers them under the reserved name.
#include "orvmarshal/MethodList.h"

#include <utility>

#include "orvmarshal/Access.h"
#include "detail/PeerLink.h"
#include "orvmarshal/Sender.h"

namespace orvmarshal {

// Builds the list of methods a peer may see and sends it as the answer to a request.
// DescribeMethods reads the registrar and leaves out handlers whose access check does not admit
// the peer; MakeList adds the pushes given at construction and turns the descriptions into JSON
// objects; HandleRequest supplies the peer from the session and may append the hello entry. The
// registrar is read again for each request, so the answer follows its current content.
const char* MethodKindName(MethodKind kind) {
  switch (kind) {
    case MethodKind_kRequest:
      return "request";
    case MethodKind_kRequestEx:
      return "xid";
    case MethodKind_kNotification:
      return "notification";
    case MethodKind_kPush:
      return "push";
  }
  return "request";
}

MethodKindSource::~MethodKindSource() = default;
AccessCheck::~AccessCheck() = default;

namespace {

bool Shows(const MessageHandlerBase& handler, const orvtransport::PeerInfo* peer) {
  // The access check is an optional second interface of a handler, found at run time. A handler
  // without it is shown to everyone, and a null peer turns the filtering off.
  const auto* check = dynamic_cast<const AccessCheck*>(&handler);
  if (peer == nullptr || check == nullptr)
    return true;
  try {
    return check->Admits(*peer);
  } catch (...) {
    return false;  // a check that cannot decide shows nothing
  }
}

}  // namespace

std::vector<MethodDescription> DescribeMethods(const MessageRegistrar& registrar,
                                               const orvtransport::PeerInfo* peer) {
  std::vector<MethodDescription> methods;
  for (const auto& entry : registrar.List()) {
    if (!Shows(*entry.second, peer))
      continue;
    MethodDescription method;
    method.mName = entry.first;
    method.mParameterCount = entry.second->GetParameterCount();
    // A handler that reports its own kind is believed first; the others can only be told apart as
    // notification or request.
    const auto* source = dynamic_cast<const MethodKindSource*>(entry.second.get());
    if (source != nullptr)
      method.mKind = source->GetMethodKind();
    else
      method.mKind = entry.second->IsNotification() ? MethodKind_kNotification : MethodKind_kRequest;
    methods.push_back(std::move(method));
  }
  return methods;
}

MethodListHandler::MethodListHandler(std::vector<MethodDescription> pushes)
    : mPushes(std::move(pushes)) {
  // Whatever kind the caller filled in is overwritten, so these entries are listed as "push".
  for (MethodDescription& push : mPushes)
    push.mKind = MethodKind_kPush;
}

orvcore::JSONValue MethodListHandler::MakeList(const orvtransport::PeerInfo* peer) const {
  std::vector<MethodDescription> methods;
  // With no registrar the list still holds the pushes.
  if (const MessageRegistrar* registrar = MessageRegistrar::Instance())
    methods = DescribeMethods(*registrar, peer);
  // Pushes are added after the filtering, so each peer sees all of them.
  methods.insert(methods.end(), mPushes.begin(), mPushes.end());
  orvcore::JSONValue list = orvcore::MakeArray();
  orvcore::JSONArray& items = *orvcore::AsArray(list);
  for (const MethodDescription& method : methods) {
    orvcore::JSONValue item = orvcore::MakeObject();
    orvcore::serialization::AddToObject(*item, "name", orvcore::MakeString(method.mName));
    orvcore::serialization::AddToObject(*item, "params",
                                        orvcore::MakeUInt(method.mParameterCount));
    orvcore::serialization::AddToObject(*item, "kind",
                                        orvcore::MakeString(MethodKindName(method.mKind)));
    items.push_back(item);
  }
  return list;
}

bool MethodListHandler::HandleRequest(Responder& responder, const orvcore::JSONArray&) const {
  const orvtransport::SessionPtr session = responder.GetSession();
  // The peer pointer is never null here, so handlers with an access check are filtered for the
  // asking session.
  orvcore::JSONValue list = MakeList(&detail::PeerOf(session));
  // To a client that said hello (a base client sees the list it always
  // saw), the list shows the hello with the features this server has.
  const detail::PeerLinkPtr link = detail::FindPeerLink(session.get());
  // Needs both a link for this session and at least one feature; otherwise the list goes out as
  // MakeList built it.
  if (link && link->Features() != 0) {
    const orvcore::JSONValue hello = link->MakeHello();
    orvcore::JSONValue item = orvcore::MakeObject();
    orvcore::serialization::AddToObject(*item, "name", orvcore::MakeString(detail::kHelloMethod));
    orvcore::serialization::AddToObject(*item, "params", orvcore::MakeUInt(1));
    orvcore::serialization::AddToObject(*item, "kind",
                                        orvcore::MakeString(MethodKindName(MethodKind_kRequest)));
    // Taken from the hello message the link itself makes, so the list and the hello name the same
    // features.
    orvcore::serialization::AddToObject(
        *item, "features", orvcore::serialization::GetVariantInObject(hello, "features"));
    orvcore::AsArray(list)->push_back(item);
  }
  responder.SendGeneralResult(list);
  return true;
}

}  // namespace orvmarshal
