// ClientCallbacks — what the client tests need around an RPCClient: request
// objects, a thread-safe log of every callback the client makes (with its
// arguments and thread), and a capture of the core library's trace.
//
// Waits are bounded (kCallbackWaitLimit) so that a lost callback fails a test
// instead of hanging it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvcore/JSON.h"
#include "orvcore/Trace.h"
#include "orvmarshal/RPCClient.h"

namespace orvtest {

constexpr std::chrono::milliseconds kCallbackWaitLimit{5000};

// {"method": method, "params": [params...]}
inline orvcore::JSONValue MakeCall(const char* method,
                                   std::initializer_list<orvcore::JSONValue> params = {}) {
  orvcore::JSONValue message = orvcore::MakeObject();
  orvcore::JSONValue array = orvcore::MakeArray();
  for (const orvcore::JSONValue& param : params)
    orvcore::AsArray(array)->push_back(param);
  orvcore::serialization::AddToObject(*message, "method", orvcore::MakeString(method));
  orvcore::serialization::AddToObject(*message, "params", array);
  return message;
}

// The request ID the client added to the host's object ("id" or "xid").
inline std::int64_t AddedID(const orvcore::JSONValue& message, const char* key) {
  orvcore::JSONValue id = orvcore::serialization::GetVariantInObject(message, key);
  return id ? boost::any_cast<std::int64_t>(*id) : 0;
}

struct Outcome {
  enum Kind { kResult, kError };
  Kind kind;
  bool ex;  // through a callback of an "xid" request
  std::int64_t id;
  std::int32_t code;       // kError only
  std::u16string message;  // kError only
  std::string result;      // kResult only: the result's JSON text
  std::thread::id thread;  // where the callback ran
};

class CallbackLog {
 public:
  orvmarshal::ResultCallback Result() {
    return [this](const orvcore::JSONValue& result, std::int64_t id) {
      Add({Outcome::kResult, false, id, 0, std::u16string(), Text(result),
           std::this_thread::get_id()});
    };
  }
  orvmarshal::ErrorCallback Error() {
    return [this](std::int32_t code, const std::u16string& message, std::int64_t id) {
      Add({Outcome::kError, false, id, code, message, std::string(), std::this_thread::get_id()});
    };
  }
  orvmarshal::ResultCallbackEx ResultEx() {
    return [this](std::int64_t id, const orvcore::JSONValue& result) {
      Add({Outcome::kResult, true, id, 0, std::u16string(), Text(result),
           std::this_thread::get_id()});
    };
  }
  orvmarshal::ErrorCallbackEx ErrorEx() {
    return [this](std::int64_t id, std::int32_t code, const std::u16string& message) {
      Add({Outcome::kError, true, id, code, message, std::string(), std::this_thread::get_id()});
    };
  }

  std::vector<Outcome> Outcomes() const {
    std::lock_guard<std::mutex> lock(mMutex);  // guards mOutcomes
    return mOutcomes;
  }
  std::size_t Count() const {
    std::lock_guard<std::mutex> lock(mMutex);  // guards mOutcomes
    return mOutcomes.size();
  }
  // Waits (bounded) until at least count callbacks have run; returns them all.
  std::vector<Outcome> WaitFor(std::size_t count) const {
    std::unique_lock<std::mutex> lock(mMutex);  // guards mOutcomes
    mChanged.wait_for(lock, kCallbackWaitLimit, [&] { return mOutcomes.size() >= count; });
    return mOutcomes;
  }

 private:
  static std::string Text(const orvcore::JSONValue& value) {
    return value ? orvcore::serialization::GetJSONUTF8String(*value) : std::string("<absent>");
  }
  void Add(Outcome outcome) {
    {
      std::lock_guard<std::mutex> lock(mMutex);  // guards mOutcomes
      mOutcomes.push_back(std::move(outcome));
    }
    mChanged.notify_all();
  }

  mutable std::mutex mMutex;  // guards mOutcomes
  mutable std::condition_variable mChanged;
  std::vector<Outcome> mOutcomes;
};

// Collects every trace text while alive, with the category enabled at level;
// when it goes, the category is off again (-1, as one never configured). The
// lines live as long as the sink's last call: a transport thread may still be
// inside the sink, with a copy of it, when the capture goes.
class TraceCapture {
 public:
  TraceCapture(const char* category, long level)
      : mCategory(category), mState(std::make_shared<State>()) {
    std::shared_ptr<State> state = mState;
    orvcore::debug::SetTraceSink([state](const unsigned char* text) {
      std::lock_guard<std::mutex> lock(state->mutex);  // guards lines
      state->lines.emplace_back(reinterpret_cast<const char*>(text));
    });
    orvcore::debug::SetTraceLevel(category, level);
  }
  ~TraceCapture() {
    orvcore::debug::SetTraceLevel(mCategory.c_str(), -1);
    orvcore::debug::SetTraceSink(boost::function<void(const unsigned char*)>());
  }
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mState->mutex);  // guards lines
    return mState->lines;
  }
  // The captured texts that contain needle.
  std::vector<std::string> Matching(const std::string& needle) const {
    std::vector<std::string> found;
    for (const std::string& line : Lines()) {
      if (line.find(needle) != std::string::npos)
        found.push_back(line);
    }
    return found;
  }

 private:
  struct State {
    std::mutex mutex;  // guards lines
    std::vector<std::string> lines;
  };
  const std::string mCategory;
  const std::shared_ptr<State> mState;
};

}  // namespace orvtest
