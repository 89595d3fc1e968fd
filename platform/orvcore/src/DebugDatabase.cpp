// The process-wide debug settings table.
#include "orvcore/DebugDatabase.h"

#include <cstdlib>
#include <fstream>

namespace orvcore {
namespace debug {

DebugDatabase& DebugDatabase::Instance() {
  static DebugDatabase* instance = new DebugDatabase();  // lives as long as the process
  return *instance;
}

DebugDatabase::DebugDatabase() {
  const char* fileName = std::getenv("ORVCORE_DEBUG_DB");
  if (fileName == nullptr || *fileName == '\0') {
    return;
  }
  std::ifstream file(fileName);
  std::string line;
  while (std::getline(file, line)) {
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    if (line.empty() || line[0] == '#') {
      continue;
    }
    const std::string::size_type equals = line.find('=');
    if (equals == std::string::npos) {
      continue;
    }
    // Only this constructor runs yet, so nothing else can see mEntries.
    mEntries[line.substr(0, equals)] = line.substr(equals + 1);
  }
}

Utf8String DebugDatabase::GetEntry(const Utf8String& key, const Utf8String& fallback) const {
  boost::mutex::scoped_lock lock(mMutex);  // guards mEntries
  std::map<Utf8String, Utf8String>::const_iterator found = mEntries.find(key);
  return found == mEntries.end() ? fallback : found->second;
}

void DebugDatabase::SetEntry(const Utf8String& key, const Utf8String& value) {
  boost::mutex::scoped_lock lock(mMutex);  // guards mEntries
  mEntries[key] = value;
}

}  // namespace debug
}  // namespace orvcore
