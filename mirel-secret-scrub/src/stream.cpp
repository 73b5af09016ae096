#include "mirel/secret_scrub/stream.hpp"

#include <algorithm>

namespace mirel::secret_scrub {

StreamScrubber::StreamScrubber(std::shared_ptr<const Scrubber> scrubber) : scrubber_(std::move(scrubber)) {}

void StreamScrubber::set_scrubber(std::shared_ptr<const Scrubber> scrubber) { scrubber_ = std::move(scrubber); }

void StreamScrubber::append(std::span<const uint8_t> chunk) {
  size_t needed = buffer_.size() + chunk.size();
  // Grow into a fresh block; the allocator wipes the old one as it is released.
  if (needed > buffer_.capacity()) buffer_.reserve(std::max({2 * buffer_.capacity(), needed, size_t{256}}));
  append_bytes(buffer_, chunk);
}

// Emits up to `limit`, updates the carry and drops the released bytes from the front.
size_t StreamScrubber::release(size_t limit, WipingBytes& out) {
  EmitResult r = scrubber_->emit(buffer_, regions_, limit, carry_, out);
  size_t covered = std::max(carry_, r.last_end);
  carry_ = covered > limit ? covered - limit : 0;
  support::wiping_erase_front(buffer_, limit);
  return r.count;
}

size_t StreamScrubber::push(std::span<const uint8_t> chunk, WipingBytes& out) {
  append(chunk);
  const size_t len = buffer_.size();
  size_t partial = scrubber_->scan(buffer_, regions_, hits_);
  if (!scrubber_->active()) return release(len, out);

  // Hold back the possible start of a secret, and any match that reaches into it (it may
  // still grow). Never more than the longest pattern less one byte: a match that begins
  // before that point is already complete.
  size_t hold = partial;
  for (const Region& r : regions_) {
    if (r.end > partial) hold = std::min(hold, r.start);
  }
  size_t window = scrubber_->longest() - 1;
  size_t floor = len > window ? len - window : 0;
  return release(std::max(hold, floor), out);
}

size_t StreamScrubber::flush(WipingBytes& out) {
  scrubber_->scan(buffer_, regions_, hits_);
  size_t count = release(buffer_.size(), out);
  support::wipe(buffer_.data(), buffer_.capacity());
  buffer_.clear();
  carry_ = 0;
  return count;
}

size_t StreamScrubber::flush_keep_context(WipingBytes& out) {
  const size_t len = buffer_.size();
  size_t partial = scrubber_->scan(buffer_, regions_, hits_);
  EmitResult r = scrubber_->emit(buffer_, regions_, len, carry_, out);
  // Keep the possible start of a secret; all of it has now been written.
  size_t keep_from = scrubber_->active() ? partial : len;
  support::wiping_erase_front(buffer_, keep_from);
  carry_ = buffer_.size();
  return r.count;
}

}  // namespace mirel::secret_scrub
