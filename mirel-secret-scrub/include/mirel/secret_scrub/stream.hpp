// Scrubs a byte stream that arrives in arbitrary chunks. Everything that cannot be the
// start of a secret is released at once; the tail that could still begin one (fewer bytes
// than the longest pattern) is held until the next chunk or a flush.
//
// Not synchronised: the owner serialises every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "mirel/secret_scrub/scrubber.hpp"
#include "mirel/support/wiping.hpp"

namespace mirel::secret_scrub {

class StreamScrubber {
 public:
  explicit StreamScrubber(std::shared_ptr<const Scrubber> scrubber);

  // Appends `chunk`, writes to `out` everything that can be released and keeps the rest.
  // Returns the number of replacements or markers written.
  size_t push(std::span<const uint8_t> chunk, WipingBytes& out);

  // Writes out everything held, with complete matches replaced, and empties the buffer.
  // A held prefix of a secret is written unchanged.
  size_t flush(WipingBytes& out);

  // Like flush, for a release on a timer: everything held is written, but the tail that
  // could begin a secret stays as context (counted as already written), so that when the
  // rest of the secret arrives it is still recognised and replaced. Only the part already
  // released can then have been seen.
  size_t flush_keep_context(WipingBytes& out);

  // Applies from the next push or flush, to the bytes already held as well.
  void set_scrubber(std::shared_ptr<const Scrubber> scrubber);
  const std::shared_ptr<const Scrubber>& scrubber() const { return scrubber_; }

  // Bytes held that have not been written yet.
  size_t pending() const { return buffer_.size() - carry_; }
  // Bytes held, written or not.
  size_t buffered() const { return buffer_.size(); }
  // Capacity of the held buffer (for memory accounting).
  size_t capacity() const { return buffer_.capacity(); }

 private:
  size_t release(size_t limit, WipingBytes& out);
  void append(std::span<const uint8_t> chunk);

  WipingBytes buffer_;
  std::shared_ptr<const Scrubber> scrubber_;
  size_t carry_ = 0;  // bytes at the buffer's front already covered by written output
  std::vector<Region> regions_;
  std::vector<Scrubber::Hit> hits_;
};

}  // namespace mirel::secret_scrub
