// Traces of the socket transport: a peer refused, or a session closed, for a
// reason a host may want to see (category "orvtransport", level 5). Plain
// functions, any thread; nothing is built when the level is off.
#pragma once

#include <string>

namespace orvtransport {
namespace sockets {

// "<what>: <peer>: <reason>".
void TraceSessionEvent(const char* what, const std::string& peer, const std::string& reason);

}  // namespace sockets
}  // namespace orvtransport
