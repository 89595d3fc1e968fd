// HandlerList — the handlers registered on one session or server of either
// transport, keyed by registration id.
//
// Copy-on-write: Add and Remove replace the table under mMutex and raise
// mVersion; a caller takes a snapshot and checks before each call that the
// entry is still registered, so no new call starts once Remove has returned.
// Nothing is called under the lock, so a handler may register and unregister
// freely, itself included.
//
// A reader that delivers many messages keeps a View (a snapshot and the
// version it was taken at) from message to message: while the version has
// not moved, the table it holds is the registered one, and each check is one
// atomic load instead of a lock. Empty is one atomic load too: a session
// asks it of its server's list at every frame, on every transport thread.
// Any thread may use the list; a View belongs to the thread that took it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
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
  // A snapshot and the version of the list it was taken at.
  struct View {
    Snapshot table;
    std::uint64_t version = 0;
  };

  void Add(RegistrationId id, const Handler& handler) {
    Snapshot old;  // released after the lock: a handler's destructor may re-enter
    auto table = std::make_shared<Table>();
    std::lock_guard<std::mutex> lock(mMutex);  // guards mTable, mVersion's changes
    if (mTable)
      *table = *mTable;
    table->push_back(Entry{id, handler});
    old = std::move(mTable);
    mCount.store(table->size());
    mTable = std::move(table);
    mVersion.fetch_add(1, std::memory_order_seq_cst);
  }

  bool Remove(RegistrationId id) {
    Snapshot old;  // released after the lock: a handler's destructor may re-enter
    std::lock_guard<std::mutex> lock(mMutex);  // guards mTable, mVersion's changes
    if (!mTable || Find(*mTable, id) == nullptr)
      return false;
    auto table = std::make_shared<Table>();
    for (const Entry& entry : *mTable) {
      if (entry.id != id)
        table->push_back(entry);
    }
    old = std::move(mTable);
    mCount.store(table->size());
    mTable = std::move(table);
    // Raised before the lock is let go, so before Remove returns: a reader
    // that looks after that sees its view outdated and checks the table.
    mVersion.fetch_add(1, std::memory_order_seq_cst);
    return true;
  }

  Snapshot Get() const {
    std::lock_guard<std::mutex> lock(mMutex);  // guards mTable
    return mTable;
  }

  View Take() const {
    std::lock_guard<std::mutex> lock(mMutex);  // guards mTable, mVersion's changes
    return View{mTable, mVersion.load(std::memory_order_relaxed)};
  }

  // True when view holds the table registered now (nothing was added or
  // removed since it was taken).
  bool IsCurrent(const View& view) const {
    return mVersion.load(std::memory_order_seq_cst) == view.version;
  }

  bool Empty() const { return mCount.load() == 0; }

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
    return CallRegistered(
        snapshot, [&](RegistrationId id) { return IsRegistered(snapshot, id); }, call);
  }

  // As above, over a view the caller keeps from call to call; it is taken
  // again first when the list changed since. Locks only then.
  template <class Call>
  std::size_t CallEach(View& view, const Call& call) const {
    if (!IsCurrent(view))
      view = Take();
    return CallRegistered(
        view.table,
        [&](RegistrationId id) { return IsCurrent(view) || IsRegistered(view.table, id); },
        call);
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
  // Calls call(handler) for each entry of table that registered(id) still
  // says is registered, just before its call.
  template <class Registered, class Call>
  static std::size_t CallRegistered(const Snapshot& table, const Registered& registered,
                                    const Call& call) {
    std::size_t called = 0;
    if (!table)
      return called;
    for (const Entry& entry : *table) {
      if (!registered(entry.id))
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

  static const Entry* Find(const Table& table, RegistrationId id) {
    auto it = std::find_if(table.begin(), table.end(),
                           [id](const Entry& entry) { return entry.id == id; });
    return it == table.end() ? nullptr : &*it;
  }

  mutable std::mutex mMutex;  // guards mTable and orders mVersion's changes with it
  // mTable: replaced whole by Add and Remove, never changed in place; empty
  // until the first Add. Read under mMutex.
  Snapshot mTable;
  // mVersion: raised by every Add and Remove, under mMutex, once mTable is
  // replaced; read without the lock by IsCurrent.
  std::atomic<std::uint64_t> mVersion{0};
  // mCount: mTable's size, stored under mMutex with each new table (before
  // Remove returns); read without the lock by Empty.
  std::atomic<std::size_t> mCount{0};
};

}  // namespace orvtransport
