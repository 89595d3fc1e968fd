// MessageRegistrar: the process-wide map from method name to handler, and the
// default bodies of MessageHandlerBase.
#include "orvmarshal/MessageRegistrar.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/once.hpp>
#include <boost/weak_ptr.hpp>

#include "orvcore/Unicode.h"
#include "orvmarshal/ErrorCodes.h"

namespace orvmarshal {

// --- MessageHandlerBase ---

MessageHandlerBase::~MessageHandlerBase() = default;

bool MessageHandlerBase::HandleNotification(const orvtransport::SessionPtr&,
                                            const orvcore::JSONArray&) const {
  return false;
}

// A handler that does not answer a kind of request says so, rather than
// leave its requester waiting.
bool MessageHandlerBase::HandleRequest(Responder& responder, const orvcore::JSONArray&) const {
  responder.SendError(ErrorCode_kUnknownRequest,
                      u"Handler exists but does not answer \"id\" requests.");
  return false;
}

bool MessageHandlerBase::HandleRequestEx(const boost::shared_ptr<Pusher>& pusher, std::int64_t xid,
                                         const orvcore::JSONArray&) const {
  if (pusher)
    pusher->SendResponseEx(xid, ErrorCode_kUnknownRequest,
                           u"Handler exists but does not answer \"xid\" requests.");
  return false;
}

// --- MessageRegistrar ---

namespace {

// Process-wide state, constant-initialised so that static objects of a host
// may use the registrar during their own construction.
// sInstance: set once under sInstanceOnce, cleared by TerminateInstance. An
// atomic of its own (release, acquire), so that a dispatching thread that
// finds it set also sees the registrar made, whatever the once-flag's own
// ordering tells the tools that check it.
std::atomic<MessageRegistrar*> sInstance{nullptr};
boost::once_flag sInstanceOnce = BOOST_ONCE_INIT;
// sCreated: set by every Instance call (and so by every dispatch), never cleared.
std::atomic<bool> sCreated{false};

const char* RequireName(const char* name, const char* function) {
  if (name == nullptr)
    throw std::invalid_argument(std::string(function) + ": the method name is null");
  return name;
}

// What Find reads: the names and handlers registered at one time, in name
// order. The handlers are held weakly, so that a thread's copy of an old
// table keeps no unregistered handler alive.
typedef std::vector<std::pair<orvcore::Utf8String, boost::weak_ptr<const MessageHandlerBase> > >
    Table;
typedef std::shared_ptr<const Table> TablePtr;

// PublishedTable(): the table of the registered handlers, replaced whole
// (under the registrar's mutex) by every change; never destroyed, as the
// registrar is not, so that a transport thread still dispatching while the
// process ends finds it. sVersion: raised after each replacement, before the
// mutex is let go, and read by Find without it. Process-wide, as the
// registrar is.
TablePtr& PublishedTable() {
  static TablePtr* const table = new TablePtr();
  return *table;
}
std::atomic<std::uint64_t> sVersion{1};

// The table a thread last read and its version: while sVersion has not
// moved, it is the registered one, and a Find costs no lock.
struct CachedTable {
  std::uint64_t version = 0;
  TablePtr table;
};
thread_local CachedTable tCached;

}  // namespace

MessageRegistrar::MessageRegistrar() = default;

MessageRegistrar::~MessageRegistrar() {
  // Release the handlers while the mutex still exists: a handler's destructor
  // may call the registrar and then finds an empty map.
  // Repeat in case such a destructor registered a handler again.
  while (!mHandlers.empty()) {
    std::map<orvcore::Utf8String, boost::shared_ptr<MessageHandlerBase> > handlers;
    {
      boost::lock_guard<boost::recursive_mutex> lock(mMutex);  // guards mHandlers, the published table
      handlers.swap(mHandlers);
      PublishLocked();
    }
  }
}

void MessageRegistrar::PublishLocked() {
  auto table = std::make_shared<Table>();
  table->reserve(mHandlers.size());
  for (const auto& entry : mHandlers)
    table->emplace_back(entry.first, entry.second);
  PublishedTable() = std::move(table);
  sVersion.fetch_add(1, std::memory_order_seq_cst);
}

MessageRegistrar* MessageRegistrar::Instance() {
  boost::call_once(sInstanceOnce,
                   [] { sInstance.store(new MessageRegistrar(), std::memory_order_release); });
  // Only ever false -> true; skip the store once set so that dispatching
  // threads do not contend for the cache line.
  if (!sCreated.load(std::memory_order_relaxed))
    sCreated.store(true, std::memory_order_relaxed);
  return sInstance.load(std::memory_order_acquire);
}

void MessageRegistrar::TerminateInstance() {
  if (!sCreated.load(std::memory_order_relaxed))
    return;  // never used: a later Instance still creates the registrar
  // Through the once-flag, which is spent and does nothing.
  delete Instance();
  sInstance.store(nullptr, std::memory_order_release);
}

void MessageRegistrar::Register(const char* name, boost::shared_ptr<MessageHandlerBase> handler) {
  const orvcore::Utf8String key(RequireName(name, "orvmarshal::MessageRegistrar::Register"));
  boost::lock_guard<boost::recursive_mutex> lock(mMutex);  // guards mHandlers, the published table
  auto found = mHandlers.lower_bound(key);
  if (found == mHandlers.end() || found->first != key) {
    mHandlers.emplace_hint(found, key, std::move(handler));
    PublishLocked();
  } else {
    // First registration wins; our copy of the newcomer goes now, under the lock.
    handler.reset();
  }
}

void MessageRegistrar::UnRegister(const char* name) {
  const orvcore::Utf8String key(RequireName(name, "orvmarshal::MessageRegistrar::UnRegister"));
  boost::lock_guard<boost::recursive_mutex> lock(mMutex);  // guards mHandlers, the published table
  auto found = mHandlers.find(key);
  if (found == mHandlers.end())
    return;
  // Take the reference out and erase the entry first, so that the map (and
  // the table Find reads) is consistent when a destructor run by the release
  // calls back in.
  boost::shared_ptr<MessageHandlerBase> removed;
  removed.swap(found->second);
  mHandlers.erase(found);
  PublishLocked();
  removed.reset();
}

// Reads the thread's copy of the table while no change came since it was
// taken (one atomic load); takes the current one under the lock otherwise.
// The copy goes when the thread takes a newer one or ends.
boost::shared_ptr<const MessageHandlerBase> MessageRegistrar::Find(
    const orvcore::Utf8String& name) const {
  CachedTable& cached = tCached;
  if (cached.version != sVersion.load(std::memory_order_seq_cst)) {
    TablePtr replaced;  // an old table goes after the lock
    boost::lock_guard<boost::recursive_mutex> lock(mMutex);  // guards the published table
    replaced.swap(cached.table);
    cached.table = PublishedTable();
    cached.version = sVersion.load(std::memory_order_relaxed);
  }
  if (!cached.table)
    return boost::shared_ptr<const MessageHandlerBase>();
  const Table& table = *cached.table;
  const auto found = std::lower_bound(
      table.begin(), table.end(), name,
      [](const Table::value_type& entry, const orvcore::Utf8String& key) { return entry.first < key; });
  if (found == table.end() || found->first != name)
    return boost::shared_ptr<const MessageHandlerBase>();
  // Registered still (the version has not moved), so held by the registrar.
  return found->second.lock();
}

MessageRegistrar::Entries MessageRegistrar::List() const {
  Entries entries;
  boost::lock_guard<boost::recursive_mutex> lock(mMutex);  // guards mHandlers
  entries.reserve(mHandlers.size());
  for (const auto& entry : mHandlers)
    entries.emplace_back(entry.first, entry.second);
  return entries;
}

boost::shared_ptr<const MessageHandlerBase> MessageRegistrar::Find(
    const std::u16string& name) const {
  return Find(orvcore::utility::UTF16to8(name));
}

boost::shared_ptr<const MessageHandlerBase> MessageRegistrar::Find(const char* name) const {
  return Find(orvcore::Utf8String(RequireName(name, "orvmarshal::MessageRegistrar::Find")));
}

}  // namespace orvmarshal
