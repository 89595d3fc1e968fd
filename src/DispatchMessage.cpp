// The dispatcher: reads the routing members of one parsed message, finds its
// handler, records the message and calls the handler. Only the handler call
// itself is guarded; everything before it lets its exceptions out.
#include "detail/DispatchMessage.h"

#include <cstring>
#include <exception>
#include <string>

#include <boost/any.hpp>

#include "detail/Envelope.h"
#include "detail/RPCLogger.h"
#include "orvcore/Unicode.h"
#include "orvmarshal/ErrorCodes.h"
#include "orvmarshal/MessageRegistrar.h"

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

}  // namespace

bool DispatchRequest(orvtransport::SessionPtr session, const std::u16string& name,
                     std::int64_t endpointID,
                     const boost::shared_ptr<const orvcore::Utf8String>& text,
                     const orvcore::JSONValue& message) {
  const std::int64_t requestID = ReadInteger(message, "id");
  const orvcore::Utf8String method = ReadMethod(message);
  const orvcore::JSONArray& params = ReadParams(message);
  const HandlerPtr handler = FindHandler(method);
  LogRequest(name, endpointID, session, requestID, *text);

  Responder responder(std::move(session), requestID, name, endpointID, text);
  if (!handler) {
    responder.SendError(ErrorCode_kUnknownRequest, u"Unknown request");
    return false;
  }
  if (handler->IsNotification()) {
    responder.SendError(ErrorCode_kUnknownRequest,
                        u"Handler exists but does not provide a response.");
    return false;
  }
  if (handler->GetParameterCount() != params.size()) {
    responder.SendError(ErrorCode_kParameterCount,
                        ParameterCountText(handler->GetParameterCount(), params.size(), method));
    return false;
  }

  try {
    handler->HandleRequest(responder, params);
    return true;
  } catch (const boost::bad_any_cast& e) {
    if (!responder.DidSendResponse())
      responder.SendError(ErrorCode_kHandlerException, Widen("Got boost::bad_any_cast exception '" +
                                                             std::string(e.what()) + "'"));
  } catch (const std::exception& e) {
    if (!responder.DidSendResponse())
      responder.SendError(ErrorCode_kHandlerException,
                          Widen("Got std::exception '" + std::string(e.what()) + "'"));
  } catch (...) {
    if (!responder.DidSendResponse())
      responder.SendError(ErrorCode_kHandlerException, Widen("Got unknown exception"));
  }
  return false;
}

bool DispatchRequestEx(orvtransport::SessionPtr session, boost::shared_ptr<Pusher> pusher,
                       const std::u16string& name, std::int64_t endpointID,
                       const orvcore::Utf8String& text, const orvcore::JSONValue& message) {
  const std::int64_t xid = ReadInteger(message, "xid");
  const orvcore::Utf8String method = ReadMethod(message);
  const orvcore::JSONArray& params = ReadParams(message);
  const HandlerPtr handler = FindHandler(method);
  LogRequest(name, endpointID, session, xid, text);

  if (!handler || handler->IsNotification() || handler->GetParameterCount() != params.size())
    return false;
  try {
    handler->HandleRequestEx(pusher, xid, params);
    return true;
  } catch (...) {
    return false;  // the requester gets no answer
  }
}

bool DispatchNotification(orvtransport::SessionPtr session, const std::u16string& name,
                          std::int64_t endpointID, const orvcore::Utf8String& text,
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

}  // namespace detail
}  // namespace orvmarshal
