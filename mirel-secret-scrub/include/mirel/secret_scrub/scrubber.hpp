// The secret scrubber: finds every occurrence of named secrets and of their encoded forms
// in a buffer and writes the buffer with each occurrence replaced by a marker naming the
// secret. Immutable once built; shared between threads by reference counting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mirel/secret_scrub/aho_corasick.hpp"
#include "mirel/support/wiping.hpp"

namespace mirel::secret_scrub {

using support::WipingBytes;

// One named secret. Views only: the caller keeps the bytes in wiping memory.
struct Mask {
  std::span<const uint8_t> name;
  std::span<const uint8_t> secret;
};

// A half-open byte range of the scanned buffer to be replaced, with its replacement.
struct Region {
  size_t start;
  size_t end;
  size_t replacement;
  bool operator==(const Region&) const = default;
};

struct EmitResult {
  size_t count;     // replacements or markers written
  size_t last_end;  // end of the last region replaced, 0 when none
};

// Appends `bytes` to `out` in one block copy. (A vector with its own allocator copies a
// range element by element on insert; growing first and copying in bulk is many times faster.)
void append_bytes(WipingBytes& out, std::span<const uint8_t> bytes);

// Written in place of all output while masking cannot be done.
inline constexpr std::string_view kWithheldMarker = "\u27E6output withheld: secret masking unavailable\u27E7";

// The marker that stands for a secret: "⟦mrl://{name}⟧", the name verbatim.
WipingBytes replacement_for(std::span<const uint8_t> name);

class Scrubber {
 public:
  // One match of the automaton, as collected during a scan.
  struct Hit {
    size_t start;
    size_t end;
    uint32_t pattern;
  };

  // Builds from the masks in order; a form shared by two masks carries the first one's
  // name. Secrets under 4 bytes add nothing; with no pattern at all the result passes
  // output through. Fails with the matcher's message, or "out of memory" when an
  // allocation fails (every partial buffer is wiped on the way out).
  static std::expected<std::shared_ptr<const Scrubber>, std::string> create(std::span<const Mask> masks);
  static std::shared_ptr<const Scrubber> pass_through();
  static std::shared_ptr<const Scrubber> withholding();

  bool active() const { return matcher_.has_value(); }
  bool is_withholding() const { return withholding_; }

  // Regions to replace, ordered by start and not overlapping; empty unless active.
  std::vector<Region> regions(std::span<const uint8_t> buffer) const;

  // The earliest position from which the rest of `buffer` is a proper prefix of some
  // pattern; the buffer's length when there is none or the scrubber is not active.
  size_t partial_start(std::span<const uint8_t> buffer) const;

  // One pass over `buffer` giving both of the above: fills `regions` (cleared first), using
  // `hits` as scratch, and returns the partial start.
  size_t scan(std::span<const uint8_t> buffer, std::vector<Region>& regions, std::vector<Hit>& hits) const;

  // Appends buffer[min(limit, carry), limit) to `out` with regions replaced. A region that
  // starts before the limit is replaced whole; regions ending at or before the carry were
  // written earlier and are skipped.
  EmitResult emit(std::span<const uint8_t> buffer, std::span<const Region> regions, size_t limit, size_t carry,
                  WipingBytes& out) const;

  // Longest pattern in bytes (0 unless active).
  size_t longest() const { return longest_; }
  size_t pattern_count() const { return patterns_.size(); }
  std::span<const uint8_t> pattern(size_t i) const { return patterns_[i]; }
  size_t replacement_of(size_t pattern) const { return pattern_replacement_[pattern]; }
  std::span<const uint8_t> replacement(size_t i) const { return replacements_[i]; }
  size_t replacement_count() const { return replacements_.size(); }
  // Bytes held by the patterns, replacements and matcher tables.
  size_t memory_bytes() const;

 private:
  Scrubber() = default;

  std::optional<AhoCorasick> matcher_;
  std::vector<uint32_t> pattern_replacement_;
  std::vector<WipingBytes> replacements_;
  std::vector<WipingBytes> patterns_;
  size_t longest_ = 0;
  bool withholding_ = false;
};

}  // namespace mirel::secret_scrub
