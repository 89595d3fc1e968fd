// SmallBlockAllocator — pooled, thread-safe allocation of small blocks.
//
// Blocks up to the largest size class come from per-class pools; larger ones
// go to plain operator new. A block must be returned to Dispose with the size
// it was allocated with. Safe to call from any thread; blocks may be freed on
// another thread than the one that allocated them.
#pragma once

#include <cstddef>
#include <map>
#include <new>
#include <vector>

namespace orvcore {
namespace utility {

struct SmallBlockAllocator {
  // Largest block size served from the pools; above it, operator new.
  static constexpr std::size_t kMaxSmallBlock = 256;

  static void* Allocate(std::size_t size);
  static void Dispose(void* p, std::size_t size);
  // How often the calling thread took a slow path so far (a batch taken
  // into its list, or moved out of it); for tests and measurements.
  static std::size_t SlowPaths();

  // Standard allocator over Allocate and Dispose.
  template <class T>
  class STLAllocator {
   public:
    typedef T value_type;
    STLAllocator() noexcept = default;
    template <class U>
    STLAllocator(const STLAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)
    T* allocate(std::size_t n) {
      if (n > static_cast<std::size_t>(-1) / sizeof(T)) {
        throw std::bad_array_new_length();
      }
      return static_cast<T*>(Allocate(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { Dispose(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const STLAllocator<U>&) const noexcept {
      return true;
    }
    template <class U>
    bool operator!=(const STLAllocator<U>&) const noexcept {
      return false;
    }
  };

  template <class K, class V>
  using map = std::map<K, V, std::less<K>, STLAllocator<std::pair<const K, V> > >;
  template <class T>
  using vector = std::vector<T, STLAllocator<T> >;
};

}  // namespace utility
}  // namespace orvcore
