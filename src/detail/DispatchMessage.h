// The dispatcher: routes one parsed request or notification to the handler
// registered under its "method". Each entry point reads the members first
// (raising on malformed ones, before anything else happens), then finds the
// handler, records the message, checks the parameter count and calls the
// handler, catching whatever the handler raises. Returns true exactly when the
// handler was called and returned.
#pragma once

#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "detail/Envelope.h"
#include "orvcore/JSON.h"
#include "orvmarshal/Sender.h"
#include "orvtransport/Transport.h"

namespace orvmarshal {
namespace detail {

class InFlightCounter;
class PeerLink;
class ReceivedText;

// Answers -10002, -10003 or -10000 itself where the request calls for it.
// The Responder shares text (an error's "originalRequest"); text is not null.
// A received message's text is made only for a record or such an error.
// With inFlight, the request counts there until it is answered.
// link: the session's extension state, when its client announced the
// extension: the request is tracked there for cancel, its "deadline" read
// (one that has passed is answered -10004 and not started), and the handler
// runs with it as the thread's current request.
bool DispatchRequest(orvtransport::SessionPtr session, const std::u16string& name,
                     std::int64_t endpointID, const boost::shared_ptr<const ReceivedText>& text,
                     const orvcore::JSONValue& message,
                     const boost::shared_ptr<InFlightCounter>& inFlight = {},
                     PeerLink* link = nullptr);
// The same with the message's routing members found already (they point
// into the message, which outlives the call).
bool DispatchRequest(orvtransport::SessionPtr session, const std::u16string& name,
                     std::int64_t endpointID, const boost::shared_ptr<const ReceivedText>& text,
                     const ServerMessageMembers& members,
                     const boost::shared_ptr<InFlightCounter>& inFlight, PeerLink* link);
bool DispatchRequest(orvtransport::SessionPtr session, const std::u16string& name,
                     std::int64_t endpointID,
                     const boost::shared_ptr<const orvcore::Utf8String>& text,
                     const orvcore::JSONValue& message,
                     const boost::shared_ptr<InFlightCounter>& inFlight = {},
                     PeerLink* link = nullptr);
// Answers -10002, -10003 or -10000 under the xid, through pusher, where the
// request calls for it (the requester would otherwise wait for ever).
bool DispatchRequestEx(orvtransport::SessionPtr session, boost::shared_ptr<Pusher> pusher,
                       const std::u16string& name, std::int64_t endpointID,
                       const ReceivedText& text, const orvcore::JSONValue& message,
                       PeerLink* link = nullptr);
bool DispatchRequestEx(orvtransport::SessionPtr session, boost::shared_ptr<Pusher> pusher,
                       const std::u16string& name, std::int64_t endpointID,
                       const orvcore::Utf8String& text, const orvcore::JSONValue& message,
                       PeerLink* link = nullptr);
// Never sends anything.
bool DispatchNotification(orvtransport::SessionPtr session, const std::u16string& name,
                          std::int64_t endpointID, const ReceivedText& text,
                          const orvcore::JSONValue& message);
bool DispatchNotification(orvtransport::SessionPtr session, const std::u16string& name,
                          std::int64_t endpointID, const orvcore::Utf8String& text,
                          const orvcore::JSONValue& message);

}  // namespace detail
}  // namespace orvmarshal
