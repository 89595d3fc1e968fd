// Tracing by category and level.
//
// A category is enabled at `level` when its configured level is >= level.
// Configured from the environment variable ORVCORE_TRACE at first use (for
// example "orvmarshal=10,RPCLogger=20") and by SetTraceLevel. Output goes to
// stderr, or to the sink set with SetTraceSink. All functions are thread-safe.
#pragma once

#include <boost/function.hpp>

namespace orvcore {
namespace debug {

// Changes whenever the trace configuration changes.
int TraceChangeCount();
bool TraceEnabled(const unsigned char* category, long level, bool);
// Emits one already formatted text (NUL-terminated).
void Trace(const unsigned char* text);

void SetTraceLevel(const char* category, long level);
// An empty function restores stderr.
void SetTraceSink(boost::function<void(const unsigned char*)> sink);

}  // namespace debug
}  // namespace orvcore
