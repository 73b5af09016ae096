// A test program's global allocator, replaced so that every heap block freed while
// inspection is armed is searched for secret bytes before it goes back to malloc.
// Include from exactly one source file of a test program.
#pragma once

#include <malloc.h>
#include <string.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <span>
#include <vector>

#include "mirel/secret_scrub/encode.hpp"

namespace freed_block_inspector {

// Needles live in static storage so that making them leaves nothing on the heap.
inline constexpr size_t kMaxNeedles = 24;
inline constexpr size_t kMaxNeedle = 160;
inline char needles[kMaxNeedles][kMaxNeedle];
inline size_t needle_len[kMaxNeedles];
inline size_t needle_count = 0;
inline std::atomic<bool> armed{false};
inline std::atomic<size_t> freed{0};
inline std::atomic<size_t> leaked{0};

// Looks for `secret` and its encoded forms from now on (while armed); resets the counts.
inline size_t watch(std::span<const uint8_t> secret) {
  auto forms = mirel::secret_scrub::encode::variants(secret);
  needle_count = 0;
  for (const auto& f : forms) {
    if (needle_count == kMaxNeedles || f.size() > kMaxNeedle) continue;
    memcpy(needles[needle_count], f.data(), f.size());
    needle_len[needle_count++] = f.size();
  }
  freed = 0;
  leaked = 0;
  return needle_count;
}

inline void inspect(void* p) {
  if (p == nullptr || !armed.load(std::memory_order_relaxed)) return;
  size_t n = malloc_usable_size(p);
  freed.fetch_add(1, std::memory_order_relaxed);
  for (size_t i = 0; i < needle_count; ++i) {
    if (memmem(p, n, needles[i], needle_len[i]) != nullptr) {
      leaked.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
}

}  // namespace freed_block_inspector

// Under AddressSanitizer some blocks still come from its own operator new and reach ours
// for release; both end in the same malloc, so the mismatch check does not apply here.
extern "C" const char* __asan_default_options() { return "alloc_dealloc_mismatch=0"; }

void* operator new(size_t n) {
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
// Our operator new is malloc, so free is its match; the compiler cannot see that once
// both are inlined.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
  freed_block_inspector::inspect(p);
  std::free(p);
}
#pragma GCC diagnostic pop
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }
