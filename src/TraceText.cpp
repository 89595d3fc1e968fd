// Trace texts and the per-site cache of whether a trace is enabled.
#include "detail/TraceText.h"

#include "orvcore/Threads.h"
#include "orvcore/Trace.h"

namespace orvmarshal {
namespace detail {

// Asks the trace system again only when its change count differs from the cached one.
bool TraceState::Enabled() {
  // Read before TraceEnabled is asked: a change landing during that query leaves an older count
  // stored, so the next call asks again.
  const int count = orvcore::debug::TraceChangeCount();
  if (count != mChangeCount.load(std::memory_order_relaxed)) {
    const bool enabled = orvcore::debug::TraceEnabled(
        reinterpret_cast<const unsigned char*>(mCategory), mLevel, true);
    mEnabled.store(enabled, std::memory_order_relaxed);
    mChangeCount.store(count, std::memory_order_relaxed);
  }
  return mEnabled.load(std::memory_order_relaxed);
}

// Thread 7, category "rpc" and level 5 give "<7> <rpc> <5> ", trailing space included.
std::string TracePrefix(const char* category, long level) {
  std::string prefix;
  prefix.reserve(48);
  prefix += '<';
  prefix += std::to_string(orvcore::threads::GetCurrentThreadID());
  prefix += "> <";
  prefix += category;
  prefix += "> <";
  prefix += std::to_string(level);
  prefix += "> ";
  return prefix;
}

// A disabled trace builds no prefix, but the caller has already made body.
void TraceIfEnabled(TraceState& state, const std::string& body) {
  if (!state.Enabled())
    return;
  std::string text = TracePrefix(state.Category(), state.Level());
  text += body;
  text += "\r\n";
  orvcore::debug::Trace(reinterpret_cast<const unsigned char*>(text.c_str()));
}

}  // namespace detail
}  // namespace orvmarshal
