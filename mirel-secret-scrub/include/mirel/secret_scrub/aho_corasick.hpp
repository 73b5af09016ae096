// A multi-pattern byte matcher (Aho-Corasick) that reports every match, overlapping ones
// included, unanchored and case-sensitive.
//
// Layout, chosen for terminal output where most bytes start no pattern or only a short
// one: the root and the states one byte deep have full 256-entry transition rows with
// failures already resolved; deeper states keep their trie edges sorted by byte and fall
// back along failure links. Each state's matches form a chain that continues into the
// chain of the nearest state on its failure path that has matches of its own.
//
// The tables spell out the patterns, so all of them live in wiping memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "mirel/support/wiping.hpp"

namespace mirel::secret_scrub {

template <typename T>
using WipingVector = std::vector<T, support::WipingAllocator<T>>;

class AhoCorasick {
 public:
  using State = uint32_t;
  static constexpr State kRoot = 0;

  AhoCorasick() = default;

  // Builds the automaton over non-empty `patterns`; a pattern's number in reports is its
  // index here. Fails with a message when a pattern is empty or the automaton would exceed
  // its 32-bit state numbering. Allocation failure is reported as std::bad_alloc.
  static std::expected<AhoCorasick, std::string> build(std::span<const std::span<const uint8_t>> patterns);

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
  size_t state_count() const { return nodes_.size(); }
  // Bytes held by the automaton's tables.
  size_t memory_bytes() const;

 private:
  static constexpr uint32_t kNone = UINT32_MAX;

  struct Node {
    uint32_t fail = 0;
    uint32_t edge_begin = 0;
    uint32_t match = kNone;  // head of this state's match chain
    uint32_t edge_count = 0;
  };
  struct MatchLink {
    uint32_t pattern;
    uint32_t next;
  };

  State next(State s, uint8_t b) const {
    for (;;) {
      // The shallow states are numbered first, so their rows are found without a lookup.
      if (s < shallow_) return rows_[size_t{s} * 256 + b];
      const Node& n = nodes_[s];
      const uint8_t* eb = edge_bytes_.data() + n.edge_begin;
      for (uint32_t i = 0; i < n.edge_count; ++i) {
        if (eb[i] == b) return edge_targets_[n.edge_begin + i];
      }
      s = n.fail;
    }
  }

  uint32_t shallow_ = 0;  // states [0, shallow_) have full rows
  WipingVector<Node> nodes_;
  WipingVector<uint32_t> depth_;
  WipingVector<uint8_t> edge_bytes_;
  WipingVector<uint32_t> edge_targets_;
  WipingVector<uint32_t> rows_;
  WipingVector<MatchLink> matches_;
  WipingVector<uint32_t> lengths_;
};

template <typename OnMatch>
AhoCorasick::State AhoCorasick::scan(std::span<const uint8_t> bytes, State state, OnMatch&& on_match) const {
  const size_t n = bytes.size();
  const uint8_t* p = bytes.data();
  for (size_t i = 0; i < n; ++i) {
    state = next(state, p[i]);
    for (uint32_t m = nodes_[state].match; m != kNone; m = matches_[m].next) on_match(i + 1, matches_[m].pattern);
  }
  return state;
}

}  // namespace mirel::secret_scrub
