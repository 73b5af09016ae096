/*
 * Replaces secrets found in a byte buffer with markers that carry the mask's name. create expands
 * each secret into its encoded forms and builds one automaton over them; scan runs it and merges
 * overlapping matches into regions; emit writes the buffer with those regions swapped for markers.
 * Regions are offsets, so emit needs the same buffer that scan saw. With no matcher, emit copies
 * the bytes through or, when withholding, writes a single marker in their place.
 */
#include "mirel/secret_scrub/scrubber.hpp"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include "mirel/secret_scrub/encode.hpp"

namespace mirel::secret_scrub {
namespace {

constexpr std::string_view kOpen = "\u27E6mrl://";
constexpr std::string_view kClose = "\u27E7";

// Returns 0 only for equal length and content; a prefix sorts before the longer string.
int compare_bytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  size_t n = std::min(a.size(), b.size());
  int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  if (c != 0) return c;
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// A candidate pattern: which mask it came from and its place in that mask's list.
struct Candidate {
  uint32_t mask;
  uint32_t variant;
};

std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

}  // namespace

// The source must not lie inside out: growing may free the block it points to before the copy.
void append_bytes(WipingBytes& out, std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  const size_t old = out.size();
  // Grow geometrically, as insert would; resize then only fills the new bytes.
  if (old + bytes.size() > out.capacity()) out.reserve(std::max(old + bytes.size(), 2 * out.capacity()));
  out.resize(old + bytes.size());
  std::memcpy(out.data() + old, bytes.data(), bytes.size());
}

// Lengths count bytes, and each bracket takes three in UTF-8: a two-byte name gives 9 + 2 + 3 =
// 14, reserved in one go.
WipingBytes replacement_for(std::span<const uint8_t> name) {
  WipingBytes out;
  out.reserve(kOpen.size() + name.size() + kClose.size());
  append_bytes(out, bytes_of(kOpen));
  append_bytes(out, name);
  append_bytes(out, bytes_of(kClose));
  return out;
}

std::shared_ptr<const Scrubber> Scrubber::pass_through() {
  return std::shared_ptr<const Scrubber>(new Scrubber());
}

std::shared_ptr<const Scrubber> Scrubber::withholding() {
  auto s = std::shared_ptr<Scrubber>(new Scrubber());
  s->withholding_ = true;
  return s;
}

std::expected<std::shared_ptr<const Scrubber>, std::string> Scrubber::create(std::span<const Mask> masks) {
  // Every buffer made on the way is a wiping one, so unwinding from a failed allocation
  // leaves no secret behind; the caller gets an error value, never an exception.
  try {
    auto scrubber = std::shared_ptr<Scrubber>(new Scrubber());
    std::vector<std::vector<WipingBytes>> forms;
    forms.reserve(masks.size());
    std::vector<Candidate> candidates;
    for (size_t m = 0; m < masks.size(); ++m) {
      forms.push_back(encode::variants(masks[m].secret));
      for (size_t v = 0; v < forms.back().size(); ++v)
        candidates.push_back({static_cast<uint32_t>(m), static_cast<uint32_t>(v)});
    }
    // Secrets below the minimum length yield no forms. If that leaves nothing, matcher_ stays
    // unset and emit copies the bytes through.
    if (candidates.empty()) return scrubber;

    // A form shared by several masks is kept for the earliest of them only.
    auto bytes_of = [&](const Candidate& c) { return std::span<const uint8_t>(forms[c.mask][c.variant]); };
    std::vector<Candidate> sorted = candidates;
    std::sort(sorted.begin(), sorted.end(), [&](const Candidate& a, const Candidate& b) {
      int c = compare_bytes(bytes_of(a), bytes_of(b));
      return c != 0 ? c < 0 : a.mask < b.mask;
    });
    for (size_t i = 1; i < sorted.size(); ++i) {
      if (compare_bytes(bytes_of(sorted[i - 1]), bytes_of(sorted[i])) == 0) {
        WipingBytes& dup = forms[sorted[i].mask][sorted[i].variant];
        support::wipe(dup.data(), dup.size());
        dup.clear();
      }
    }

    for (size_t m = 0; m < masks.size(); ++m) {
      bool any = false;
      for (auto& form : forms[m]) {
        if (form.empty()) continue;
        if (!any) {
          scrubber->replacements_.push_back(replacement_for(masks[m].name));
          any = true;
        }
        // Grows in step with patterns_, so the number the automaton reports for a match finds its
        // marker here.
        scrubber->pattern_replacement_.push_back(static_cast<uint32_t>(scrubber->replacements_.size() - 1));
        scrubber->longest_ = std::max(scrubber->longest_, form.size());
        scrubber->patterns_.push_back(std::move(form));
      }
    }

    std::vector<std::span<const uint8_t>> views(scrubber->patterns_.begin(), scrubber->patterns_.end());
    auto matcher = AhoCorasick::build(views);
    if (!matcher) return std::unexpected(std::move(matcher.error()));
    scrubber->matcher_.emplace(std::move(*matcher));
    return scrubber;
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("out of memory building the secret matcher"));
  } catch (const std::length_error&) {
    return std::unexpected(std::string("out of memory building the secret matcher"));
  }
}

// Fills regions in rising order without overlap. Returns the offset where a trailing piece that
// could still grow into a secret begins, or the buffer's size if there is none.
size_t Scrubber::scan(std::span<const uint8_t> buffer, std::vector<Region>& regions, std::vector<Hit>& hits) const {
  regions.clear();
  hits.clear();
  if (!matcher_) return buffer.size();
  const AhoCorasick& ac = *matcher_;
  AhoCorasick::State last = ac.scan(buffer, AhoCorasick::kRoot, [&](size_t end, uint32_t pattern) {
    hits.push_back({end - ac.pattern_length(pattern), end, pattern});
  });
  size_t partial = buffer.size() - ac.pending_prefix(last);
  if (hits.empty()) return partial;

  // At one start the longest match comes first; a match starting inside the last region
  // widens it, and the longest pattern merged so far names it.
  std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    return a.start != b.start ? a.start < b.start : a.end > b.end;
  });
  size_t region_longest = 0;
  for (const Hit& h : hits) {
    size_t len = h.end - h.start;
    // Strictly less: matches at [0,4) and [4,8) only touch and stay two regions. [0,6) and [4,14)
    // merge into [0,14), and the second, 10 bytes against 6, gives the name. On equal length the
    // earlier match keeps it.
    if (!regions.empty() && h.start < regions.back().end) {
      Region& r = regions.back();
      r.end = std::max(r.end, h.end);
      if (len > region_longest) {
        region_longest = len;
        r.replacement = pattern_replacement_[h.pattern];
      }
      continue;
    }
    regions.push_back({h.start, h.end, pattern_replacement_[h.pattern]});
    region_longest = len;
  }
  return partial;
}

std::vector<Region> Scrubber::regions(std::span<const uint8_t> buffer) const {
  std::vector<Region> out;
  std::vector<Hit> hits;
  scan(buffer, out, hits);
  return out;
}

// carry counts leading bytes that earlier output already covers. The regions must be sorted and
// disjoint, as scan leaves them. A region that begins before limit is replaced whole even if it
// ends beyond, and last_end tells the caller how far the markers reach.
EmitResult Scrubber::emit(std::span<const uint8_t> buffer, std::span<const Region> regions, size_t limit,
                          size_t carry, WipingBytes& out) const {
  auto copy = [&](size_t from, size_t to) { append_bytes(out, buffer.subspan(from, to - from)); };
  size_t pos = std::min(limit, carry);
  if (!matcher_) {
    if (withholding_) {
      // Nothing new to cover, as with an empty buffer, so no marker is written.
      if (carry >= limit) return {0, 0};
      append_bytes(out, bytes_of(kWithheldMarker));
      return {1, limit};
    }
    copy(pos, limit);
    return {0, 0};
  }
  EmitResult result{0, 0};
  for (const Region& r : regions) {
    if (r.start >= limit) break;
    // A region wholly inside the carry is already covered. One reaching past it still gets a
    // marker: with carry 3 and region [0,8), nothing is copied and pos moves to 8.
    if (r.end <= carry) continue;
    if (r.start > pos) copy(pos, r.start);
    append_bytes(out, replacements_[r.replacement]);
    pos = r.end;
    ++result.count;
    result.last_end = r.end;
  }
  if (pos < limit) copy(pos, limit);
  return result;
}

// Counts the capacity of each byte buffer, not its size, because spare bytes are allocated too.
size_t Scrubber::memory_bytes() const {
  size_t total = sizeof(*this) + pattern_replacement_.capacity() * sizeof(uint32_t);
  for (const auto& p : patterns_) total += sizeof(p) + p.capacity();
  for (const auto& r : replacements_) total += sizeof(r) + r.capacity();
  if (matcher_) total += matcher_->memory_bytes();
  return total;
}

}  // namespace mirel::secret_scrub
