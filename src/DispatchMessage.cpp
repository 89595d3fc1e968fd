// The dispatcher: reads the routing members of one parsed message, finds its
// handler, records the message and calls the handler. Only the handler call
// itself is guarded; everything before it lets its exceptions out.
#include "detail/DispatchMessage.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <exception>
#include <string>

#include <boost/any.hpp>
#include <boost/make_shared.hpp>

#include "detail/AnswerState.h"
#include "detail/Envelope.h"
#include "detail/PeerLink.h"
#include "detail/RPCLogger.h"
#include "detail/ReceivedText.h"
#include "detail/RequestControl.h"
#include "orvcore/Unicode.h"
#include "orvmarshal/ErrorCodes.h"
#include "orvmarshal/MessageRegistrar.h"
#include "orvmarshal/MethodList.h"

namespace orvmarshal {
namespace detail {

namespace {

typedef boost::shared_ptr<const MessageHandlerBase> HandlerPtr;

// The handler under method, reached as MessageRegistrar::Instance does. A
// registrar already terminated has no handlers.
HandlerPtr FindHandler(const orvcore::Utf8String& method) {
  const MessageRegistrar* registrar = MessageRegistrar::Instance();
  return registrar != nullptr ? registrar->Find(method) : HandlerPtr();
}

std::u16string Widen(const std::string& text) {
  return orvcore::utility::AsciiToUTF16(text.data(), text.size());
}

std::u16string Widen(const char* text) {
  return orvcore::utility::AsciiToUTF16(text, std::strlen(text));
}

// "Expected 2 parameters, got 3 , for: add"; the method up to its first NUL.
std::u16string ParameterCountText(std::uint32_t expected, std::size_t got,
                                  const orvcore::Utf8String& method) {
  return Widen("Expected " + std::to_string(expected) + " parameters, got " +
               std::to_string(static_cast<std::uint64_t>(got)) +
               " , for: " + std::string(method.c_str()));
}

// What a request no handler can serve is answered with: the code and the
// text; code 0 when the handler is to be called.
struct Refusal {
  std::int32_t mCode = 0;
  std::u16string mMessage;
};

// The checks every request passes before its handler is called, in order:
// a handler, one that answers requests, one that answers this kind (when it
// declares one), the parameter count. Exceptions of IsNotification and GetParameterCount leave.
Refusal CheckRequest(const HandlerPtr& handler, bool ex, const orvcore::JSONArray& params,
                     const orvcore::Utf8String& method) {
  if (!handler)
    return {ErrorCode_kUnknownRequest, u"Unknown request"};
  if (handler->IsNotification())
    return {ErrorCode_kUnknownRequest, u"Handler exists but does not provide a response."};
  // A handler that declares its kind is not called for the other one.
  if (const auto* source = dynamic_cast<const MethodKindSource*>(handler.get())) {
    const MethodKind kind = source->GetMethodKind();
    if (!ex && kind == MethodKind_kRequestEx)
      return {ErrorCode_kUnknownRequest, u"Handler answers \"xid\" requests only."};
    if (ex && kind == MethodKind_kRequest)
      return {ErrorCode_kUnknownRequest, u"Handler answers \"id\" requests only."};
  }
  if (handler->GetParameterCount() != params.size())
    return {ErrorCode_kParameterCount,
            ParameterCountText(handler->GetParameterCount(), params.size(), method)};
  return {};
}

// Runs call, which calls the handler; what it raises becomes the -10000
// answer that send makes, unless answered() says the request was answered.
template <class Call, class Answered, class Send>
bool CallGuarded(const Call& call, const Answered& answered, const Send& send) {
  try {
    call();
    return true;
  } catch (const boost::bad_any_cast& e) {
    if (!answered())
      send(ErrorCode_kHandlerException,
           Widen("Got boost::bad_any_cast exception '" + std::string(e.what()) + "'"));
  } catch (const std::exception& e) {
    if (!answered())
      send(ErrorCode_kHandlerException, Widen("Got std::exception '" + std::string(e.what()) + "'"));
  } catch (...) {
    if (!answered())
      send(ErrorCode_kHandlerException, Widen("Got unknown exception"));
  }
  return false;
}

// A century, in milliseconds.
constexpr std::int64_t kLongestDeadlineMs = 100LL * 365 * 24 * 3600 * 1000;

// Whether the request is tracked at its link (the session has the
// extension) and the deadline it carries. expired: its "deadline" has
// passed (the request is then not served).
bool ReadTracking(PeerLink* link, const orvcore::JSONValue* deadlineMember,
                  std::optional<RequestControl::Clock::time_point>& deadline, bool& expired) {
  expired = false;
  if (link == nullptr || link->Features() == 0)
    return false;
  if (link->Has(Feature_kDeadline) && deadlineMember != nullptr) {
    try {
      const std::int64_t left = ReadIntegerMember(deadlineMember);
      if (left <= 0) {
        expired = true;
        return false;
      }
      // Capped as Call caps its timeouts, so that the sum cannot overflow.
      deadline = RequestControl::Clock::now() +
                 std::chrono::milliseconds(std::min<std::int64_t>(left, kLongestDeadlineMs));
    } catch (const boost::bad_any_cast&) {
      // Not an integer: the request carries no deadline.
    }
  }
  return true;
}

// The request's state at its link, when the session has the extension; an
// empty pointer otherwise. An "xid" request is listed at once (its handler
// may end it through the Pusher, which finds it there).
RequestControlPtr TrackRequestEx(PeerLink* link, std::int64_t xid, const orvcore::JSONValue& message,
                                 bool& expired) {
  std::optional<RequestControl::Clock::time_point> deadline;
  if (!ReadTracking(link, FindMemberPointer(message, "deadline"), deadline, expired))
    return RequestControlPtr();
  return link->Track(true, xid, deadline);
}

const char16_t kDeadlineText[] = u"Deadline exceeded";

}  // namespace

bool DispatchRequest(orvtransport::SessionPtr session, const std::u16string& name,
                     std::int64_t endpointID, const boost::shared_ptr<const ReceivedText>& text,
                     const orvcore::JSONValue& message,
                     const boost::shared_ptr<InFlightCounter>& inFlight, PeerLink* link) {
  return DispatchRequest(std::move(session), name, endpointID, text,
                         FindServerMessageMembers(message), inFlight, link);
}

bool DispatchRequest(orvtransport::SessionPtr session, const std::u16string& name,
                     std::int64_t endpointID, const boost::shared_ptr<const ReceivedText>& text,
                     const ServerMessageMembers& members,
                     const boost::shared_ptr<InFlightCounter>& inFlight, PeerLink* link) {
  const std::int64_t requestID = ReadIntegerMember(members.mID);
  const orvcore::Utf8String& method = ReadMethodMember(members.mMethod);
  const orvcore::JSONArray& params = ReadParamsMember(members.mParams);
  const HandlerPtr handler = FindHandler(method);
  LogRequest(name, endpointID, session, requestID, *text);

  const Refusal refusal = CheckRequest(handler, false, params, method);
  bool expired = false;
  std::optional<RequestControl::Clock::time_point> deadline;
  const bool tracked =
      refusal.mCode == 0 && ReadTracking(link, members.mDeadline, deadline, expired);
  // The control is made from the state when asked for; link outlives this
  // call, and the state's use of it ends here (see below).
  const AnswerStatePtr state =
      MakeAnswerState(inFlight, tracked ? link : nullptr, requestID, deadline);
  Responder responder(std::move(session), requestID, name, endpointID, text, state);
  if (refusal.mCode != 0) {
    responder.SendError(refusal.mCode, refusal.mMessage);
    return false;
  }
  if (expired) {
    responder.SendError(ErrorCode_kDeadlineExceeded, kDeadlineText);
    return false;
  }
  bool called = false;
  {
    RequestScope scope(state.get());
    called = CallGuarded([&] { handler->HandleRequest(responder, params); },
                         [&] { return responder.DidSendResponse(); },
                         [&](std::int32_t code, const std::u16string& errorText) {
                           responder.SendError(code, errorText);
                         });
  }
  // A cancel for it can come only now (the session's next message is read
  // once this one's handler has returned). Listed: a control the handler
  // asked for, or one made now for a request whose Responder is kept (a
  // copy besides this one; none can be made once only this one is left).
  // One answered already is not listed (Enlist). After this the state never
  // makes a control again, so link is not used beyond this call.
  if (tracked) {
    RequestControlPtr control = state->Made();
    if (!control && state.use_count() > 2)  // this function's and the responder's, and more
      control = state->Control();
    if (control)
      link->Enlist(control);
  }
  return called;
}

bool DispatchRequestEx(orvtransport::SessionPtr session, boost::shared_ptr<Pusher> pusher,
                       const std::u16string& name, std::int64_t endpointID,
                       const ReceivedText& text, const orvcore::JSONValue& message,
                       PeerLink* link) {
  const std::int64_t xid = ReadInteger(message, "xid");
  const orvcore::Utf8String method = ReadMethod(message);
  const orvcore::JSONArray& params = ReadParams(message);
  const HandlerPtr handler = FindHandler(method);
  LogRequest(name, endpointID, session, xid, text);

  // An "xid" requester waits until told: what cannot be served is answered
  // once under the xid (without "originalRequest", as every "xid" answer).
  const auto sendError = [&](std::int32_t code, const std::u16string& errorText) {
    if (pusher)
      pusher->SendResponseEx(xid, code, errorText);
  };
  const Refusal refusal = CheckRequest(handler, true, params, method);
  if (refusal.mCode != 0) {
    sendError(refusal.mCode, refusal.mMessage);
    return false;
  }
  bool expired = false;
  RequestControlPtr control = TrackRequestEx(link, xid, message, expired);
  if (expired) {
    sendError(ErrorCode_kDeadlineExceeded, kDeadlineText);
    return false;
  }
  RequestScope scope(std::move(control));
  // Whether a raising handler answered before cannot be known: the error
  // answer is sent in any case, since the requester may be waiting for it.
  return CallGuarded([&] { handler->HandleRequestEx(pusher, xid, params); },
                     [] { return false; }, sendError);
}

bool DispatchNotification(orvtransport::SessionPtr session, const std::u16string& name,
                          std::int64_t endpointID, const ReceivedText& text,
                          const orvcore::JSONValue& message) {
  const orvcore::Utf8String method = ReadMethod(message);
  const orvcore::JSONArray& params = ReadParams(message);
  const HandlerPtr handler = FindHandler(method);
  LogRequest(name, endpointID, session, 0, text);

  if (!handler)
    return false;
  try {
    if (!handler->IsNotification() || handler->GetParameterCount() != params.size())
      return false;
    handler->HandleNotification(session, params);
    return true;
  } catch (...) {
    return false;
  }
}

// A text at hand, shared or borrowed for the call.
bool DispatchRequest(orvtransport::SessionPtr session, const std::u16string& name,
                     std::int64_t endpointID,
                     const boost::shared_ptr<const orvcore::Utf8String>& text,
                     const orvcore::JSONValue& message,
                     const boost::shared_ptr<InFlightCounter>& inFlight, PeerLink* link) {
  return DispatchRequest(std::move(session), name, endpointID,
                         boost::make_shared<const ReceivedText>(text), message, inFlight, link);
}

bool DispatchRequestEx(orvtransport::SessionPtr session, boost::shared_ptr<Pusher> pusher,
                       const std::u16string& name, std::int64_t endpointID,
                       const orvcore::Utf8String& text, const orvcore::JSONValue& message,
                       PeerLink* link) {
  return DispatchRequestEx(std::move(session), std::move(pusher), name, endpointID,
                           ReceivedText(text), message, link);
}

bool DispatchNotification(orvtransport::SessionPtr session, const std::u16string& name,
                          std::int64_t endpointID, const orvcore::Utf8String& text,
                          const orvcore::JSONValue& message) {
  return DispatchNotification(std::move(session), name, endpointID, ReceivedText(text), message);
}

}  // namespace detail
}  // namespace orvmarshal
