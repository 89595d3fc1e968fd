// Trace texts and per-site trace state.
//
// A trace text is "<tid> <category> <level> " + body + CR LF. A TraceState
// caches whether a category/level is enabled and asks TraceEnabled again only
// when orvcore::debug::TraceChangeCount() has moved. Trace states are plain
// process-wide values used without a lock: two threads may both ask after a
// change, which is harmless (the fields are relaxed atomics).
#pragma once

#include <atomic>
#include <string>

namespace orvmarshal {
namespace detail {

class TraceState {
 public:
  constexpr TraceState(const char* category, long level)
      : mCategory(category), mLevel(level), mChangeCount(-1), mEnabled(false) {}
  bool Enabled();
  const char* Category() const { return mCategory; }
  long Level() const { return mLevel; }

 private:
  const char* mCategory;
  long mLevel;
  std::atomic<int> mChangeCount;  // last TraceChangeCount seen; -1 at load
  std::atomic<bool> mEnabled;     // last answer of TraceEnabled; false at load
};

// "<" tid "> <" category "> <" level "> " — the start of every trace text.
std::string TracePrefix(const char* category, long level);
// Emits TracePrefix + body + "\r\n" when state is enabled.
void TraceIfEnabled(TraceState& state, const std::string& body);
// As TraceIfEnabled, but builds the body (build() returns a std::string) only
// when state is enabled, so a quiet site costs no formatting.
template <class BuildBody>
void TraceLazily(TraceState& state, BuildBody build) {
  if (state.Enabled())
    TraceIfEnabled(state, build());
}

}  // namespace detail
}  // namespace orvmarshal
