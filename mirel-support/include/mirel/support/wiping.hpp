// Memory that is wiped before it is released: for secrets and for output that may
// contain them. Every block the allocator hands back (also the old block when a vector
// grows) is cleared with explicit_bzero first.
#pragma once

#include <string.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace mirel::support {

inline void wipe(void* p, size_t n) {
  if (p != nullptr && n != 0) explicit_bzero(p, n);
}

template <typename T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}

  T* allocate(size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, size_t n) noexcept {
    wipe(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <typename U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

// A byte vector whose storage is wiped whenever it is freed or reallocated.
using WipingBytes = std::vector<uint8_t, WipingAllocator<uint8_t>>;

// Removes the first `n` bytes of `buf` and wipes the bytes the shift left behind
// beyond the new end, so consumed data does not linger in spare capacity.
inline void wiping_erase_front(WipingBytes& buf, size_t n) {
  if (n == 0) return;
  if (n >= buf.size()) {
    wipe(buf.data(), buf.size());
    buf.clear();
    return;
  }
  size_t old = buf.size();
  buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  wipe(buf.data() + buf.size(), old - buf.size());
}

}  // namespace mirel::support
