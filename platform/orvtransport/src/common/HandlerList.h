// HandlerList — the handlers registered on one session or server of either
// transport, keyed by registration id.
//
// Copy-on-write: Add and Remove replace the table under mMutex; a caller takes
// a snapshot and checks before each call that the entry is still registered,
// so no new call starts once Remove has returned. Nothing is called under the
// lock, so a handler may register and unregister freely, itself included.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "orvtransport/Transport.h"

namespace orvtransport {

template <class Handler>
class HandlerList {
 public:
  struct Entry {
    RegistrationId id;
    Handler handler;
  };
  typedef std::vector<Entry> Table;
  typedef std::shared_ptr<const Table> Snapshot;

  void Add(RegistrationId id, const Handler& handler) {
    Snapshot old;  // released after the lock: a handler's destructor may re-enter
    auto table = std::make_shared<Table>();
    std::lock_guard<std::mutex> lock(mMutex);  // guards mTable
    if (mTable)
      *table = *mTable;
    table->push_back(Entry{id, handler});
    old = std::move(mTable);
    mTable = std::move(table);
  }

  bool Remove(RegistrationId id) {
    Snapshot old;  // released after the lock: a handler's destructor may re-enter
    std::lock_guard<std::mutex> lock(mMutex);  // guards mTable
    if (!mTable || Find(*mTable, id) == nullptr)
      return false;
    auto table = std::make_shared<Table>();
    for (const Entry& entry : *mTable) {
      if (entry.id != id)
        table->push_back(entry);
    }
    old = std::move(mTable);
    mTable = std::move(table);
    return true;
  }

  Snapshot Get() const {
    std::lock_guard<std::mutex> lock(mMutex);  // guards mTable
    return mTable;
  }

  bool Empty() const {
    std::lock_guard<std::mutex> lock(mMutex);  // guards mTable
    return !mTable || mTable->empty();
  }

  bool IsRegistered(const Snapshot& snapshot, RegistrationId id) const {
    std::lock_guard<std::mutex> lock(mMutex);  // guards mTable
    return mTable == snapshot || (mTable && Find(*mTable, id) != nullptr);
  }

  // Calls call(handler) for every handler still registered, in registration
  // order. An exception abandons that handler's call only. Returns how many
  // were called (0: none was registered).
  template <class Call>
  std::size_t CallEach(const Call& call) const {
    return CallEach(Get(), call);
  }

  // As above, over a snapshot the caller took earlier (under a lock of its
  // own, to order it against registrations).
  template <class Call>
  std::size_t CallEach(const Snapshot& snapshot, const Call& call) const {
    std::size_t called = 0;
    if (!snapshot)
      return called;
    for (const Entry& entry : *snapshot) {
      if (!IsRegistered(snapshot, entry.id))
        continue;
      ++called;
      try {
        call(entry.handler);
      } catch (...) {
        // The transport thread goes on; the handler's call is dropped.
      }
    }
    return called;
  }

  // Calls call(handler) for the one handler registered under id, if any.
  template <class Call>
  void CallOne(RegistrationId id, const Call& call) const {
    Snapshot snapshot = Get();
    const Entry* entry = snapshot ? Find(*snapshot, id) : nullptr;
    if (entry == nullptr)
      return;
    try {
      call(entry->handler);
    } catch (...) {
      // As in CallEach.
    }
  }

 private:
  static const Entry* Find(const Table& table, RegistrationId id) {
    auto it = std::find_if(table.begin(), table.end(),
                           [id](const Entry& entry) { return entry.id == id; });
    return it == table.end() ? nullptr : &*it;
  }

  mutable std::mutex mMutex;
  // mTable: replaced whole by Add and Remove, never changed in place; empty
  // until the first Add. Read under mMutex.
  Snapshot mTable;
};

}  // namespace orvtransport
