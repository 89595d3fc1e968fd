#include "orvtransport/MessageBuffers.h"

#include "orvcore/BestFit.h"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace orvtransport {
namespace {

struct Store {
  std::mutex mutex;  // guards kept, bytes and keeping's changes (a leaf lock)
  std::vector<std::string> kept;  // the last given at the back
  std::size_t bytes = 0;
  std::atomic<std::size_t> count{0};  // kept.size(), read without the lock
  std::atomic<bool> keeping{true};    // false from StopKeeping to StartKeeping
};

// Never destroyed: a thread may give a buffer back while the process exits.
Store& TheStore() {
  static Store* store = new Store;
  return *store;
}

}  // namespace

std::string MessageBuffers::Take() {
  Store& store = TheStore();
  std::string taken;
  if (store.count.load(std::memory_order_relaxed) == 0)
    return taken;
  std::lock_guard<std::mutex> lock(store.mutex);  // guards the kept buffers
  if (store.kept.empty())
    return taken;
  taken.swap(store.kept.back());
  store.kept.pop_back();
  store.count.store(store.kept.size(), std::memory_order_relaxed);
  store.bytes -= taken.capacity();
  return taken;
}

std::string MessageBuffers::TakeFitting(std::size_t least, std::size_t most) {
  Store& store = TheStore();
  std::string taken;
  if (store.count.load(std::memory_order_relaxed) == 0)
    return taken;
  std::lock_guard<std::mutex> lock(store.mutex);  // guards the kept buffers
  const auto capacity = [](const std::string& kept) { return kept.capacity(); };
  const std::size_t best = orvcore::utility::SmallestThatHolds(store.kept, least, capacity);
  if (best == store.kept.size() || store.kept[best].capacity() > most)
    return taken;
  taken.swap(store.kept[best]);
  store.kept.erase(store.kept.begin() + static_cast<std::ptrdiff_t>(best));
  store.count.store(store.kept.size(), std::memory_order_relaxed);
  store.bytes -= taken.capacity();
  return taken;
}

void MessageBuffers::Give(std::string&& buffer) {
  std::string given(std::move(buffer));  // freed after the lock, unless kept
  const std::size_t capacity = given.capacity();
  if (capacity < kSmallest || capacity > kLargest)
    return;
  given.clear();
  Store& store = TheStore();
  std::lock_guard<std::mutex> lock(store.mutex);  // guards the kept buffers
  if (!store.keeping.load() || store.bytes + capacity > kKeptLimit)
    return;
  // Reserved before it is taken apart from given, so a failure keeps given.
  store.kept.reserve(store.kept.size() + 1);
  store.kept.push_back(std::move(given));
  store.count.store(store.kept.size(), std::memory_order_relaxed);
  store.bytes += capacity;
}

namespace {

// Frees every kept buffer (after the lock); stop: and every one given until
// StartKeeping.
void Empty(bool stop) {
  Store& store = TheStore();
  std::vector<std::string> released;  // freed after the lock
  std::lock_guard<std::mutex> lock(store.mutex);  // guards the kept buffers, keeping
  released.swap(store.kept);
  store.bytes = 0;
  store.count.store(0, std::memory_order_relaxed);
  if (stop)
    store.keeping.store(false);
}

}  // namespace

void MessageBuffers::Release() {
  Empty(false);
}

void MessageBuffers::StopKeeping() {
  Empty(true);
}

void MessageBuffers::StartKeeping() {
  Store& store = TheStore();
  if (store.keeping.load())
    return;
  std::lock_guard<std::mutex> lock(store.mutex);  // guards keeping
  store.keeping.store(true);
}

std::size_t MessageBuffers::KeptBytes() {
  Store& store = TheStore();
  std::lock_guard<std::mutex> lock(store.mutex);  // guards the kept buffers
  return store.bytes;
}

}  // namespace orvtransport
