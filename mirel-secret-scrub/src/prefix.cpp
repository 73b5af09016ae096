#include "mirel/secret_scrub/scrubber.hpp"

namespace mirel::secret_scrub {

// The automaton's state after the whole buffer names the longest suffix of the buffer
// that lies on a pattern's path; its nearest failure ancestor with outgoing edges is the
// longest suffix that is still a proper prefix of a pattern.
size_t Scrubber::partial_start(std::span<const uint8_t> buffer) const {
  if (!matcher_) return buffer.size();
  AhoCorasick::State last = matcher_->scan(buffer, AhoCorasick::kRoot, [](size_t, uint32_t) {});
  return buffer.size() - matcher_->pending_prefix(last);
}

}  // namespace mirel::secret_scrub
