// DebugDatabase — process-wide key/value settings for diagnostics.
//
// Filled at first use from the key=value lines of the file named by the
// environment variable ORVCORE_DEBUG_DB (blank lines and lines starting with
// '#' are skipped), and by SetEntry. Thread-safe.
#pragma once

#include <map>

#include <boost/thread/mutex.hpp>

#include "orvcore/JSON.h"

namespace orvcore {
namespace debug {

class DebugDatabase {
 public:
  static DebugDatabase& Instance();

  // The text stored under key, else fallback.
  Utf8String GetEntry(const Utf8String& key, const Utf8String& fallback) const;
  void SetEntry(const Utf8String& key, const Utf8String& value);

  DebugDatabase(const DebugDatabase&) = delete;
  DebugDatabase& operator=(const DebugDatabase&) = delete;

 private:
  DebugDatabase();
  mutable boost::mutex mMutex;  // guards mEntries
  std::map<Utf8String, Utf8String> mEntries;
};

}  // namespace debug
}  // namespace orvcore
