/*
 * Formats one session event as a line of text and hands it to the process trace, if the category's
 * level is enabled.
 */
#include "SocketTrace.h"

#include "orvcore/Threads.h"
#include "orvcore/Trace.h"

namespace orvtransport {
namespace sockets {
namespace {

const unsigned char kTraceCategory[] = "orvtransport";
const long kTraceLevel = 5;

}  // namespace

void TraceSessionEvent(const char* what, const std::string& peer, const std::string& reason) {
  if (!orvcore::debug::TraceEnabled(kTraceCategory, kTraceLevel, false))
    return;
  // Thread 7 gives "<7> <orvtransport> <5> what: peer: reason"; the category is spelled out again
  // here, apart from kTraceCategory.
  const std::string text = "<" + std::to_string(orvcore::threads::GetCurrentThreadID()) +
                           "> <orvtransport> <" + std::to_string(kTraceLevel) + "> " + what +
                           ": " + peer + ": " + reason + "\r\n";
  orvcore::debug::Trace(reinterpret_cast<const unsigned char*>(text.c_str()));
}

}  // namespace sockets
}  // namespace orvtransport
