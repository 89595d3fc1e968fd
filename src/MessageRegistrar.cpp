// MessageRegistrar: the process-wide map from method name to handler, and the
// default bodies of MessageHandlerBase.
#include "orvmarshal/MessageRegistrar.h"

#include <atomic>
#include <stdexcept>
#include <utility>

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/once.hpp>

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

}  // namespace

MessageRegistrar::MessageRegistrar() = default;

MessageRegistrar::~MessageRegistrar() {
  // Release the handlers while the mutex still exists: a handler's destructor
  // may call the registrar and then finds an empty map.
  // Repeat in case such a destructor registered a handler again.
  while (!mHandlers.empty()) {
    std::map<orvcore::Utf8String, boost::shared_ptr<MessageHandlerBase> > handlers;
    handlers.swap(mHandlers);
  }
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
  boost::lock_guard<boost::recursive_mutex> lock(mMutex);  // guards mHandlers
  auto found = mHandlers.lower_bound(key);
  if (found == mHandlers.end() || found->first != key) {
    mHandlers.emplace_hint(found, key, std::move(handler));
  } else {
    // First registration wins; our copy of the newcomer goes now, under the lock.
    handler.reset();
  }
}

void MessageRegistrar::UnRegister(const char* name) {
  const orvcore::Utf8String key(RequireName(name, "orvmarshal::MessageRegistrar::UnRegister"));
  boost::lock_guard<boost::recursive_mutex> lock(mMutex);  // guards mHandlers
  auto found = mHandlers.find(key);
  if (found == mHandlers.end())
    return;
  // Take the reference out and erase the entry first, so that the map is
  // consistent when a destructor run by the release calls back in.
  boost::shared_ptr<MessageHandlerBase> removed;
  removed.swap(found->second);
  mHandlers.erase(found);
  removed.reset();
}

boost::shared_ptr<const MessageHandlerBase> MessageRegistrar::Find(
    const orvcore::Utf8String& name) const {
  boost::lock_guard<boost::recursive_mutex> lock(mMutex);  // guards mHandlers
  auto found = mHandlers.find(name);
  if (found == mHandlers.end())
    return boost::shared_ptr<const MessageHandlerBase>();
  return found->second;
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
