// A multi-pattern byte matcher (Aho-Corasick) that reports every match, overlapping ones
// included, unanchored and case-sensitive.
//
// Layout, chosen for terminal output, where most bytes start no pattern:
// - Bytes are mapped to classes (one per byte value that occurs in a pattern, one for all
//   the others), and states get full transition rows over the classes, with failures
//   already resolved, shallowest first, as many as fit a memory budget. A state value is
//   its row's offset, so a step is one table read. States past the budget (with many or
//   long secrets) keep their trie edges and fall back along failure links.
// - A state value carries a bit saying whether any pattern ends there, so the match chain
//   is read only when there is a match.
// - While the automaton is near its root, the scan skips ahead to the next position whose
//   first bytes (up to four, the shortest pattern's length) begin some pattern, found
//   through a small hashed filter; the automaton only runs from such positions.
//
// The tables spell out the patterns, so all of them live in wiping memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "mirel/support/wiping.hpp"

namespace mirel::secret_scrub {

template <typename T>
using WipingVector = std::vector<T, support::WipingAllocator<T>>;

// A fixed-size array of a plain type in wiping memory whose elements start unset: for a
// table that is written in full right after it is made, so that it is not first cleared.
template <typename T>
class WipingArray {
 public:
  WipingArray() = default;
  explicit WipingArray(size_t n) : data_(n ? support::WipingAllocator<T>().allocate(n) : nullptr), size_(n) {}
  WipingArray(WipingArray&& o) noexcept : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  WipingArray& operator=(WipingArray&& o) noexcept {
    if (this != &o) {
      release();
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
    }
    return *this;
  }
  WipingArray(const WipingArray&) = delete;
  WipingArray& operator=(const WipingArray&) = delete;
  ~WipingArray() { release(); }

  T* data() { return data_; }
  const T* data() const { return data_; }
  size_t size() const { return size_; }
  const T& operator[](size_t i) const { return data_[i]; }

 private:
  void release() {
    if (data_ != nullptr) support::WipingAllocator<T>().deallocate(data_, size_);
    data_ = nullptr;
    size_ = 0;
  }
  T* data_ = nullptr;
  size_t size_ = 0;
};

class AhoCorasick {
 public:
  using State = uint32_t;
  static constexpr State kRoot = 0;
  // Transition rows are built for the shallowest states while they fit in this many bytes:
  // nearly all states of a few dozen secrets, the shallow part of a thousand, which is where
  // a scan spends its time; deeper states are reached only inside a secret's forms. Every
  // row is written when the matcher is built, so more rows cost build time for little gain.
  static constexpr size_t kDenseRowBudget = size_t{4} << 20;

  AhoCorasick() = default;

  // Builds the automaton over non-empty `patterns`; a pattern's number in reports is its
  // index here. Fails with a message when a pattern is empty or the automaton would exceed
  // its state numbering. Allocation failure is reported as std::bad_alloc.
  static std::expected<AhoCorasick, std::string> build(std::span<const std::span<const uint8_t>> patterns,
                                                       size_t dense_budget = kDenseRowBudget);

  // Runs the automaton over `bytes` from `state`, calling on_match(end, pattern) for every
  // match, where `end` is the exclusive end offset in `bytes`. Returns the state after the
  // last byte.
  template <typename OnMatch>
  State scan(std::span<const uint8_t> bytes, State state, OnMatch&& on_match) const;

  // Length of the longest suffix of the scanned text, as summarised by `state`, that is a
  // proper prefix of some pattern (0 when none).
  size_t pending_prefix(State state) const;

  size_t pattern_length(uint32_t pattern) const { return lengths_[pattern]; }
  size_t pattern_count() const { return lengths_.size(); }
  size_t state_count() const { return depth_.size(); }
  // States with a full transition row.
  size_t dense_state_count() const { return dense_; }
  // Bytes held by the automaton's tables.
  size_t memory_bytes() const;

 private:
  static constexpr uint32_t kNone = UINT32_MAX;
  // State values: a dense state is its row's offset in rows_; a sparse one is its number
  // with kSparse set. kMatch marks a state where at least one pattern ends; it appears only
  // in stored transitions and is cleared as soon as the matches are reported.
  static constexpr uint32_t kMatch = 1u << 31;
  static constexpr uint32_t kSparse = 1u << 30;
  static constexpr uint32_t kIndexMask = kSparse - 1;

  struct MatchLink {
    uint32_t pattern;
    uint32_t next;
  };

  uint32_t index_of(State s) const { return s >= kSparse ? (s & kIndexMask) : s / stride_; }
  State sparse_next(State s, uint8_t b) const;
  template <typename OnMatch>
  void report(State s, size_t end, OnMatch& on_match) const {
    for (uint32_t m = match_head_[index_of(s)]; m != kNone; m = matches_[m].next) on_match(end, matches_[m].pattern);
  }

  // The filter key of the bytes at p (n bytes readable): up to q_ of them.
  uint32_t key_at(const uint8_t* p, size_t n) const {
    uint32_t x = 0;
    if (n >= 4) {
      std::memcpy(&x, p, 4);
    } else {
      for (size_t k = 0; k < n; ++k) x |= uint32_t{p[k]} << (8 * k);
    }
    return x & key_mask_;
  }
  // 1 when the key may be one of the filter's (false positives, never false negatives).
  static uint32_t probe(const uint8_t* filter, uint32_t key, unsigned shift) {
    return filter[(key * 0x9E3779B1u) >> shift];
  }
  // The first position in [from, end) where a pattern may start, or `end`. The filter holds
  // each pattern's keys at offsets 0 to step_ - 1, so a probe every step_ positions covers
  // them all: a miss at j rules out starts in [j - step_ + 1, j]. Four probes share one
  // branch. Positions near the end that no probe covers count as candidates.
  size_t next_candidate(const uint8_t* p, size_t n, size_t from, size_t end) const {
    const uint8_t* filter = filter_.data();
    const unsigned shift = filter_shift_;
    const uint32_t mask = key_mask_;
    const size_t t = step_;
    auto at = [&](size_t j) {
      uint32_t x;
      std::memcpy(&x, p + j, 4);
      return probe(filter, x & mask, shift);
    };
    size_t j = from + t - 1;
    while (j + 3 * t + 4 <= n) {
      uint32_t hit = at(j) | at(j + t) << 1 | at(j + 2 * t) << 2 | at(j + 3 * t) << 3;
      if (hit != 0) {
        j += t * static_cast<size_t>(__builtin_ctz(hit));
        return std::max(from, j - (t - 1));
      }
      j += 4 * t;
    }
    for (; j + 4 <= n; j += t) {
      if (at(j)) return std::max(from, j - (t - 1));
    }
    return std::min(std::max(from, j - (t - 1)), end);
  }

  uint32_t stride_ = 1;         // byte classes per row
  uint32_t dense_ = 0;          // states [0, dense_) have rows
  uint32_t shallow_end_ = 0;    // state values below this are dense and shallower than q_
  uint32_t q_ = 1;              // filter key length: the shortest pattern, at most 4
  uint32_t step_ = 1;           // distance between probes: up to 4 where patterns are long enough
  uint32_t key_mask_ = 0;
  uint32_t filter_shift_ = 32;
  uint8_t classes_[256] = {};
  WipingArray<uint32_t> rows_;
  WipingVector<uint8_t> filter_;     // by hashed key: 1 where a pattern may begin
  // Per state, by number:
  WipingVector<uint32_t> fail_;        // failure target, as a state value without kMatch
  WipingVector<uint32_t> depth_;
  WipingVector<uint32_t> match_head_;  // head of the state's match chain
  WipingVector<uint32_t> edge_begin_;  // trie edges of state i: [edge_begin_[i], edge_begin_[i + 1])
  WipingVector<uint8_t> edge_bytes_;
  WipingVector<uint32_t> edge_next_;   // edge targets as state values, kMatch included
  WipingVector<MatchLink> matches_;
  WipingVector<uint32_t> lengths_;
};

template <typename OnMatch>
AhoCorasick::State AhoCorasick::scan(std::span<const uint8_t> bytes, State state, OnMatch&& on_match) const {
  if (lengths_.empty()) return state;
  const uint8_t* p = bytes.data();
  const size_t n = bytes.size();
  const size_t q = q_;
  // Positions where a pattern can still start with all of its filter key in the buffer.
  const size_t last_start = n >= q ? n - q + 1 : 0;
  // A near-root state stands for at most q - 1 bytes already read. Skipping from it is
  // sound when none of those bytes, nor any byte up to the next candidate, can start a
  // pattern; an incoming state's bytes lie before the buffer, so wait until they would not.
  size_t guard = state == kRoot ? 0 : q - 1;
  State s = state;
  size_t i = 0;
  while (i < n) {
    if (s < shallow_end_ && i >= guard && i < last_start) {
      size_t k = next_candidate(p, n, i >= q - 1 ? i - (q - 1) : 0, last_start);
      if (k >= i) {
        s = kRoot;
        i = k;
        if (i >= n) break;
      }
      guard = k + q;
    }
    uint8_t b = p[i++];
    s = s < kSparse ? rows_[s + classes_[b]] : sparse_next(s, b);
    if (s >= kMatch) {
      s &= ~kMatch;
      report(s, i, on_match);
    }
  }
  return s;
}

}  // namespace mirel::secret_scrub
