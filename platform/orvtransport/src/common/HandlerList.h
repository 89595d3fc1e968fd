// HandlerList — the handlers registered on one session or server of either
// transport, keyed by registration id.
//
// Copy-on-write: Add and Remove replace the table under mMutex; a caller takes
// a snapshot and checks before each call that the entry is still registered,
// so no new call starts once Remove has returned. Nothing is called under the
// lock, so a handler may register and unregister freely, itself included.
//
// Every frame of every session of a server passes its server's list, on all
// the transport's threads at once: the checks a delivery makes (Empty,
// IsRegistered with a current snapshot, Refresh) read two atomics and take
// no lock; only a snapshot that a registration made stale is taken again
// under mMutex.
#pragma once

#include <algorithm>
#include <atomic>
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
    PublishLocked(std::move(table));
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
    PublishLocked(std::move(table));
    return true;
  }

  Snapshot Get() const {
    std::lock_guard<std::mutex> lock(mMutex);  // guards mTable
    return mTable;
  }

  bool Empty() const { return mCount.load() == 0; }

  // True when id is in the current table. A snapshot that is the current
  // table answers without the lock: every id in it is registered.
  bool IsRegistered(const Snapshot& snapshot, RegistrationId id) const {
    if (snapshot && snapshot.get() == mCurrent.load())
      return true;
    std::lock_guard<std::mutex> lock(mMutex);  // guards mTable
    return mTable && Find(*mTable, id) != nullptr;
  }

  // Makes *held the current table; the lock is taken only when a
  // registration replaced the table since *held was taken. (While *held
  // keeps its table alive, no other table can have its address, so equal
  // addresses mean the same table.)
  void Refresh(Snapshot* held) const {
    if (held->get() != mCurrent.load())
      *held = Get();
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

  // Under mMutex: the new table becomes the current one, and the atomics
  // that the lock-free checks read tell of it.
  void PublishLocked(Snapshot table) {
    mCount.store(table->size());
    mCurrent.store(table.get());
    mTable = std::move(table);
  }

  mutable std::mutex mMutex;
  // mTable: replaced whole by Add and Remove, never changed in place; empty
  // until the first Add. Read under mMutex.
  Snapshot mTable;
  // mCurrent: mTable's address, only compared (never followed) without the
  // lock; mCount: mTable's size. Both stored under mMutex with mTable, read
  // anywhere (sequentially consistent: a check that follows Remove's return
  // sees the new table).
  std::atomic<const Table*> mCurrent{nullptr};
  std::atomic<std::size_t> mCount{0};
};

}  // namespace orvtransport
