// Trace configuration and output.
#include "orvcore/Trace.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace orvcore {
namespace debug {
namespace {

// Decides which trace categories are on and writes trace text to an installed sink or to stderr.
// Levels and the sink sit in one shared state, built on first use from the environment and later
// altered by the setters under its mutex. A separate atomic counter rises when levels change, so a
// caller can notice that without the lock.
struct TraceState {
  std::mutex mMutex;                    // guards mLevels and mSink
  std::map<std::string, long> mLevels;  // configured level by category
  boost::function<void(const unsigned char*)> mSink;
};

std::atomic<int> gChangeCount{0};

void SetLevelLocked(TraceState& state, const std::string& category, long level) {
  state.mLevels[category] = level;
}

// Reads ORVCORE_TRACE: comma-separated "category=level" items. An item
// without a valid level is skipped.
void ReadEnvironment(TraceState& state) {
  const char* setting = std::getenv("ORVCORE_TRACE");
  if (setting == nullptr) {
    return;
  }
  std::string text(setting);
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    const std::string item = text.substr(start, end - start);
    const std::size_t equals = item.find('=');
    if (equals != std::string::npos && equals > 0 && equals + 1 < item.size()) {
      char* parsedEnd = nullptr;
      // In "net=5,ui=x" the first item sets net to 5; in the second strtol stops at x, short of
      // the terminator, so ui is skipped.
      const long level = std::strtol(item.c_str() + equals + 1, &parsedEnd, 10);
      if (parsedEnd != nullptr && *parsedEnd == '\0') {
        // No lock is needed here: the state is still private to the initialiser in State.
        SetLevelLocked(state, item.substr(0, equals), level);
      }
    }
    start = end + 1;
  }
}

// The process's trace state, configured from the environment at first use.
TraceState& State() {
  static TraceState* state = [] {
    TraceState* created = new TraceState();  // lives as long as the process
    ReadEnvironment(*created);
    gChangeCount.fetch_add(1);
    return created;
  }();
  return *state;
}

}  // namespace

// Calling State first counts the environment's own step, so the result is at least 1.
int TraceChangeCount() {
  State();
  return gChangeCount.load();
}

// A category matches by exact name, and one with no configured level is off whatever level is
// asked.
bool TraceEnabled(const unsigned char* category, long level, bool) {
  if (category == nullptr) {
    return false;
  }
  TraceState& state = State();
  const std::string name(reinterpret_cast<const char*>(category));
  std::lock_guard<std::mutex> lock(state.mMutex);  // guards mLevels
  std::map<std::string, long>::const_iterator found = state.mLevels.find(name);
  return found != state.mLevels.end() && found->second >= level;
}

void Trace(const unsigned char* text) {
  if (text == nullptr) {
    return;
  }
  TraceState& state = State();
  // Copied under the lock but called after it, so a sink may itself call Trace or SetTraceSink
  // without deadlock; a sink just replaced can still get a call already under way.
  boost::function<void(const unsigned char*)> sink;
  {
    std::lock_guard<std::mutex> lock(state.mMutex);  // guards mSink
    sink = state.mSink;
  }
  if (sink) {
    sink(text);
    return;
  }
  const char* chars = reinterpret_cast<const char*>(text);
  std::fwrite(chars, 1, std::strlen(chars), stderr);
  std::fflush(stderr);
}

void SetTraceLevel(const char* category, long level) {
  if (category == nullptr) {
    return;
  }
  TraceState& state = State();
  {
    std::lock_guard<std::mutex> lock(state.mMutex);  // guards mLevels
    SetLevelLocked(state, category, level);
  }
  gChangeCount.fetch_add(1);
}

void SetTraceSink(boost::function<void(const unsigned char*)> sink) {
  TraceState& state = State();
  std::lock_guard<std::mutex> lock(state.mMutex);  // guards mSink
  // The old sink dies with the parameter, after the lock is released.
  state.mSink.swap(sink);
}

}  // namespace debug
}  // namespace orvcore
