// The scrollback ring: the most recent released output, oldest first, up to a fixed
// capacity reserved once at start-up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <new>
#include <span>

#include "mirel/support/wiping.hpp"

namespace mirel::pty_host {

class ScrollbackBuffer {
 public:
  // Reserves `capacity` bytes; fails (instead of aborting) when they cannot be allocated.
  static std::expected<ScrollbackBuffer, std::bad_alloc> create(size_t capacity);

  size_t capacity() const { return capacity_; }
  size_t size() const { return len_; }

  // Keeps the last `capacity` bytes of everything appended so far.
  void append(std::span<const uint8_t> bytes);

  // Copies the ring's size() bytes, oldest first, to `out`. Callers hold the scrollback mutex.
  void copy_to(uint8_t* out) const;

 private:
  explicit ScrollbackBuffer(size_t capacity);
  // A ring over one block: `head_` is the oldest byte, `len_` bytes are held.
  support::WipingBytes data_;
  size_t capacity_ = 0;
  size_t head_ = 0;
  size_t len_ = 0;
};

}  // namespace mirel::pty_host
