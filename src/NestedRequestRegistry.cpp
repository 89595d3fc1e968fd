// The process-wide registry of nested requests and the cancel that reaches
// them through their initial request ID.
#include "detail/NestedRequestRegistry.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/weak_ptr.hpp>

#include "detail/RPCClientGremlin.h"
#include "detail/TraceText.h"
#include "orvmarshal/RPCClient.h"

namespace orvmarshal {
namespace detail {
namespace {

struct NestedEntry {
  std::int64_t mInitialRequestID;
  boost::weak_ptr<RPCClientGremlin> mClient;
  // The client's identity, compared only while mClient has not expired. No
  // strong reference is ever made under the registry lock: dropping the last
  // one there would run the client's destructor, which takes the lock again.
  const RPCClientGremlin* mClientAddress;
};

struct Registry {
  boost::mutex mMutex;                           // guards mEntries
  std::map<std::int64_t, NestedEntry> mEntries;  // by nested request ID
};

// Created at first use and never destroyed, so that clients in static objects
// may use it during construction and destruction.
Registry& TheRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

TraceState gStartTrace("orvmarshal", 10);
TraceState gFinishFoundTrace("orvmarshal", 10);
TraceState gFinishNotFoundTrace("orvmarshal", 5);
TraceState gCancelTrace("orvmarshal", 10);
TraceState gCancelNestedTrace("orvmarshal", 10);

}  // namespace

// Traces are emitted after the registry lock is released, so a trace sink may
// call back into the library.

void StartNestedRequest(std::int64_t nested, std::int64_t initial,
                        boost::shared_ptr<RPCClientGremlin> client) {
  Registry& registry = TheRegistry();
  std::size_t total = 0;
  {
    boost::lock_guard<boost::mutex> lock(registry.mMutex);  // guards mEntries
    // emplace keeps an entry already registered under nested.
    registry.mEntries.emplace(nested, NestedEntry{initial, client, client.get()});
    total = registry.mEntries.size();
  }
  TraceLazily(gStartTrace, [&] {
    return "StartNestedRequest: init=" + std::to_string(initial) +
           ", nested=" + std::to_string(nested) + ", totalNestedRequests=" + std::to_string(total);
  });
}

void FinishNestedRequest(std::int64_t nested) {
  Registry& registry = TheRegistry();
  bool found = false;
  std::int64_t initial = 0;
  std::size_t total = 0;  // before the removal
  {
    boost::lock_guard<boost::mutex> lock(registry.mMutex);  // guards mEntries
    total = registry.mEntries.size();
    const auto entry = registry.mEntries.find(nested);
    if (entry != registry.mEntries.end()) {
      found = true;
      initial = entry->second.mInitialRequestID;
      registry.mEntries.erase(entry);
    }
  }
  if (found) {
    TraceLazily(gFinishFoundTrace, [&] {
      return "FinishNestedRequest: FOUND init=" + std::to_string(initial) +
             ", nested=" + std::to_string(nested) +
             ", totalNestedRequests=" + std::to_string(total);
    });
  } else {
    TraceLazily(gFinishNotFoundTrace, [&] {
      return "FinishNestedRequest: NOT Found nested=" + std::to_string(nested) +
             ", totalNestedRequests=" + std::to_string(total);
    });
  }
}

void ClearNestedRequests(const RPCClientGremlin* client) {
  Registry& registry = TheRegistry();
  boost::lock_guard<boost::mutex> lock(registry.mMutex);  // guards mEntries
  for (auto entry = registry.mEntries.begin(); entry != registry.mEntries.end();) {
    // A client that is gone, or being destroyed, matches nothing.
    if (entry->second.mClientAddress == client && !entry->second.mClient.expired())
      entry = registry.mEntries.erase(entry);
    else
      ++entry;
  }
}

bool CancelNestedRequest(std::int64_t initial, bool ex) {
  Registry& registry = TheRegistry();
  std::vector<std::pair<std::int64_t, boost::weak_ptr<RPCClientGremlin> > > matched;
  std::size_t total = 0;
  {
    boost::lock_guard<boost::mutex> lock(registry.mMutex);  // guards mEntries
    total = registry.mEntries.size();
    for (const auto& entry : registry.mEntries) {
      if (entry.second.mInitialRequestID == initial)
        matched.emplace_back(entry.first, entry.second.mClient);
    }
  }
  TraceLazily(gCancelTrace, [&] {
    return "CancelNestedRequest: init=" + std::to_string(initial) +
           ", totalNestedRequests=" + std::to_string(total) +
           ", matchedNestedRequests=" + std::to_string(matched.size());
  });

  // The cancels run on the private copy, without the registry lock: each one
  // takes its client's lock and, through FinishNestedRequest, this registry's.
  bool cancelled = false;
  for (const auto& pair : matched) {
    const boost::shared_ptr<RPCClientGremlin> client = pair.second.lock();
    if (!client)
      continue;
    TraceLazily(gCancelNestedTrace,
                [&] { return "CancelNestedRequest: nested=" + std::to_string(pair.first); });
    const bool done =
        ex ? client->CancelRequestEx(pair.first, false) : client->CancelRequest(pair.first, false);
    cancelled = cancelled || done;
  }
  return cancelled;
}

}  // namespace detail

std::int64_t GetInitialRequestID(std::int64_t nested) {
  detail::Registry& registry = detail::TheRegistry();
  boost::lock_guard<boost::mutex> lock(registry.mMutex);  // guards mEntries
  const auto entry = registry.mEntries.find(nested);
  return entry != registry.mEntries.end() ? entry->second.mInitialRequestID : 0;
}

}  // namespace orvmarshal
