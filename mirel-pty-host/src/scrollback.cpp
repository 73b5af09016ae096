/*
 * Holds the newest bytes in a fixed block used as a ring: append overwrites the oldest, and
 * copy_to unrolls the ring in at most two copies. The next write position is (head_ + len_) %
 * capacity_.
 */
#include "scrollback.hpp"

#include <algorithm>
#include <cstring>
#include <new>

namespace mirel::pty_host {

std::expected<ScrollbackBuffer, std::bad_alloc> ScrollbackBuffer::create(size_t capacity) {
  try {
    return ScrollbackBuffer(capacity);
  } catch (const std::bad_alloc& e) {
    return std::unexpected(e);
  }
}

ScrollbackBuffer::ScrollbackBuffer(size_t capacity)
    : data_(capacity), capacity_(capacity) {}  // zero-filled: every page is touched now

void ScrollbackBuffer::append(std::span<const uint8_t> bytes) {
  if (capacity_ == 0 || bytes.empty()) return;
  // Handled apart so that below, overflow can never exceed len_.
  if (bytes.size() >= capacity_) {
    bytes = bytes.subspan(bytes.size() - capacity_);
    std::memcpy(data_.data(), bytes.data(), capacity_);
    head_ = 0;
    len_ = capacity_;
    return;
  }
  // With capacity 8, head_ 0 and len_ 6, appending 4 bytes drops 2: head_ becomes 2, tail is 6,
  // two bytes go to the end and two to the front.
  size_t overflow = len_ + bytes.size() > capacity_ ? len_ + bytes.size() - capacity_ : 0;
  head_ = (head_ + overflow) % capacity_;
  len_ -= overflow;
  size_t tail = (head_ + len_) % capacity_;
  size_t first = std::min(bytes.size(), capacity_ - tail);
  std::memcpy(data_.data() + tail, bytes.data(), first);
  std::memcpy(data_.data(), bytes.data() + first, bytes.size() - first);
  len_ += bytes.size();
}

void ScrollbackBuffer::copy_to(uint8_t* out) const {
  size_t first = std::min(len_, capacity_ - head_);
  if (first) std::memcpy(out, data_.data() + head_, first);
  if (len_ > first) std::memcpy(out + first, data_.data(), len_ - first);
}

}  // namespace mirel::pty_host
