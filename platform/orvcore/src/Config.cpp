// Application name and error raising.
#include "orvcore/Config.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "orvcore/Unicode.h"

namespace orvcore {
namespace config {
namespace {

struct NameState {
  std::mutex mMutex;  // guards mName and mSet
  std::u16string mName;
  bool mSet = false;
};

NameState& Names() {
  static NameState* state = new NameState();  // lives as long as the process
  return *state;
}

// The base name of /proc/self/exe; empty when it cannot be read.
std::u16string ExecutableBaseName() {
  char path[4096];
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) {
    return std::u16string();
  }
  const std::string full(path, static_cast<std::size_t>(length));
  const std::string::size_type slash = full.rfind('/');
  return utility::UTF8to16(slash == std::string::npos ? full : full.substr(slash + 1));
}

std::atomic<bool> gThrowErrorRaises{true};

}  // namespace

std::u16string GetApplicationName() {
  NameState& state = Names();
  {
    std::lock_guard<std::mutex> lock(state.mMutex);  // guards mName and mSet
    if (state.mSet) {
      return state.mName;
    }
  }
  std::u16string name = ExecutableBaseName();
  std::lock_guard<std::mutex> lock(state.mMutex);  // guards mName and mSet
  if (!state.mSet) {
    state.mName = name;
    state.mSet = true;
  }
  return state.mName;
}

void SetApplicationName(const std::u16string& name) {
  NameState& state = Names();
  std::lock_guard<std::mutex> lock(state.mMutex);  // guards mName and mSet
  state.mName = name;
  state.mSet = true;
}

void ThrowError(ErrorLevel level, const char* message, unsigned long category, long code,
                bool contract, const ReplacementValue& value1, const ReplacementValue& value2,
                const ReplacementValue& value3, const ReplacementValue& value4) {
  std::string text = message == nullptr ? std::string() : std::string(message);
  // "$$$/key=text": the text after the first '='.
  if (text.compare(0, 4, "$$$/") == 0) {
    const std::string::size_type equals = text.find('=');
    text = equals == std::string::npos ? std::string() : text.substr(equals + 1);
  }
  // "^1" to "^4" stand for the replacement values.
  const ReplacementValue* values[] = {&value1, &value2, &value3, &value4};
  for (int i = 0; i < 4; ++i) {
    const std::string marker = "^" + std::to_string(i + 1);
    for (std::string::size_type at = text.find(marker); at != std::string::npos;
         at = text.find(marker, at + values[i]->GetText().size())) {
      text.replace(at, marker.size(), values[i]->GetText());
    }
  }
  if (gThrowErrorRaises.load()) {
    throw ContractError(text);
  }
  std::fprintf(stderr, "%s error (level %d, category %lu, code %ld): %s\n",
               contract ? "Contract" : "Runtime", static_cast<int>(level), category, code,
               text.c_str());
}

void SetThrowErrorRaises(bool raises) {
  gThrowErrorRaises.store(raises);
}

}  // namespace config
}  // namespace orvcore
