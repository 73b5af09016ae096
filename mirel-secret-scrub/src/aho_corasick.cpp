#include "mirel/secret_scrub/aho_corasick.hpp"

#include <algorithm>
#include <cstring>

namespace mirel::secret_scrub {
namespace {

// Trie node while building; children are linked in increasing byte order.
struct TrieNode {
  uint32_t first_child = UINT32_MAX;
  uint32_t last_child = UINT32_MAX;
  uint32_t next_sibling = UINT32_MAX;
  uint32_t own = UINT32_MAX;  // first of this node's patterns in `own_next`
  uint8_t byte = 0;
};

bool less_bytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  size_t n = std::min(a.size(), b.size());
  int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  if (c != 0) return c < 0;
  return a.size() < b.size();
}

size_t common_prefix(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

}  // namespace

std::expected<AhoCorasick, std::string> AhoCorasick::build(std::span<const std::span<const uint8_t>> patterns,
                                                           size_t dense_budget) {
  if (patterns.size() >= kNone) return std::unexpected(std::string("too many patterns for the matcher"));
  size_t total = 1;
  size_t shortest = SIZE_MAX;
  for (const auto& p : patterns) {
    if (p.empty()) return std::unexpected(std::string("the matcher cannot search for an empty pattern"));
    total += p.size();
    if (total >= kSparse) return std::unexpected(std::string("the patterns are too large for the matcher's state numbering"));
    shortest = std::min(shortest, p.size());
  }

  AhoCorasick ac;
  ac.lengths_.reserve(patterns.size());
  for (const auto& p : patterns) ac.lengths_.push_back(static_cast<uint32_t>(p.size()));

  // Byte classes: every byte value that occurs in a pattern is its own class; all others
  // share class 0, which no trie edge uses (unless every value occurs).
  bool used[256] = {};
  for (const auto& p : patterns) {
    for (uint8_t b : p) used[b] = true;
  }
  const auto used_count = static_cast<uint32_t>(std::count(std::begin(used), std::end(used), true));
  ac.stride_ = used_count == 256 ? 256 : used_count + 1;
  for (uint32_t b = 0, next = 1; b < 256; ++b) {
    if (used_count == 256) {
      ac.classes_[b] = static_cast<uint8_t>(b);
    } else if (used[b]) {
      ac.classes_[b] = static_cast<uint8_t>(next++);
    }
  }

  // Insert in sorted order: each pattern shares its path with the previous one up to their
  // common prefix, so no child lists are searched and children come out in byte order.
  WipingVector<uint32_t> order(patterns.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](uint32_t a, uint32_t b) { return less_bytes(patterns[a], patterns[b]); });

  WipingVector<TrieNode> trie;
  trie.reserve(total);
  trie.emplace_back();
  WipingVector<uint32_t> own_next(patterns.size(), UINT32_MAX);
  WipingVector<uint32_t> path;  // node ids along the previous pattern, path[0] = root
  path.reserve(64);
  path.push_back(0);
  std::span<const uint8_t> prev;
  for (uint32_t id : order) {
    std::span<const uint8_t> p = patterns[id];
    size_t keep = common_prefix(prev, p);
    path.resize(keep + 1);
    for (size_t d = keep; d < p.size(); ++d) {
      uint32_t parent = path.back();
      auto child = static_cast<uint32_t>(trie.size());
      trie.emplace_back();
      trie.back().byte = p[d];
      if (trie[parent].first_child == UINT32_MAX) {
        trie[parent].first_child = child;
      } else {
        trie[trie[parent].last_child].next_sibling = child;
      }
      trie[parent].last_child = child;
      path.push_back(child);
    }
    uint32_t node = path.back();
    own_next[id] = trie[node].own;
    trie[node].own = id;
    prev = p;
  }

  // Number the states breadth first: a state's failure target then always comes before it,
  // and the shallow states, which get rows first, are numbered first.
  const size_t count = trie.size();
  WipingVector<uint32_t> trie_of(count);  // state number -> trie node
  ac.depth_.resize(count);
  ac.edge_begin_.resize(count + 1);
  ac.edge_bytes_.reserve(count - 1);
  WipingVector<uint32_t> edge_target;  // edge targets as state numbers
  edge_target.reserve(count - 1);
  trie_of[0] = 0;
  uint32_t assigned = 1;
  for (uint32_t s = 0; s < count; ++s) {
    ac.edge_begin_[s] = static_cast<uint32_t>(ac.edge_bytes_.size());
    for (uint32_t c = trie[trie_of[s]].first_child; c != UINT32_MAX; c = trie[c].next_sibling) {
      trie_of[assigned] = c;
      ac.depth_[assigned] = ac.depth_[s] + 1;
      ac.edge_bytes_.push_back(trie[c].byte);
      edge_target.push_back(assigned);
      ++assigned;
    }
  }
  ac.edge_begin_[count] = static_cast<uint32_t>(ac.edge_bytes_.size());

  // Rows for the shallowest states that fit the budget (the root always has one).
  const size_t row_bytes = size_t{ac.stride_} * sizeof(uint32_t);
  size_t dense = std::clamp<size_t>(dense_budget / row_bytes, 1, count);
  dense = std::min<size_t>(dense, (kSparse - 1) / ac.stride_);
  ac.dense_ = static_cast<uint32_t>(dense);
  const uint32_t stride = ac.stride_;
  auto value_of = [&](uint32_t s) -> uint32_t { return s < dense ? s * stride : (kSparse | s); };

  // Failure links in breadth-first order: a child's target is where its parent's target
  // goes on the same byte. The root's children are looked up directly.
  uint32_t root_next[256] = {};
  for (uint32_t e = ac.edge_begin_[kRoot]; e < ac.edge_begin_[kRoot + 1]; ++e) root_next[ac.edge_bytes_[e]] = edge_target[e];
  ac.fail_.assign(count, kRoot);  // state numbers until the end
  auto go = [&](uint32_t f, uint8_t b) -> uint32_t {
    for (;;) {
      if (f == kRoot) return root_next[b];
      for (uint32_t e = ac.edge_begin_[f]; e < ac.edge_begin_[f + 1]; ++e) {
        if (ac.edge_bytes_[e] == b) return edge_target[e];
      }
      f = ac.fail_[f];
    }
  };
  for (uint32_t s = 1; s < count; ++s) {
    for (uint32_t e = ac.edge_begin_[s]; e < ac.edge_begin_[s + 1]; ++e) {
      ac.fail_[edge_target[e]] = go(ac.fail_[s], ac.edge_bytes_[e]);
    }
  }

  // Match chains: a state's own patterns, then its failure target's chain.
  ac.match_head_.assign(count, kNone);
  for (uint32_t s = 0; s < count; ++s) {
    uint32_t head = s == kRoot ? kNone : ac.match_head_[ac.fail_[s]];
    for (uint32_t id = trie[trie_of[s]].own; id != UINT32_MAX; id = own_next[id]) {
      ac.matches_.push_back({id, head});
      head = static_cast<uint32_t>(ac.matches_.size() - 1);
    }
    ac.match_head_[s] = head;
  }

  // Stored transitions carry the match bit. A row starts as a copy of its failure target's
  // row (shallower, hence already built) with the state's own edges written over it.
  auto flagged = [&](uint32_t s) { return value_of(s) | (ac.match_head_[s] != kNone ? kMatch : 0); };
  ac.edge_next_.resize(ac.edge_bytes_.size());
  for (size_t e = 0; e < ac.edge_next_.size(); ++e) ac.edge_next_[e] = flagged(edge_target[e]);
  ac.rows_ = WipingArray<uint32_t>(dense * stride);
  for (uint32_t s = 0; s < dense; ++s) {
    uint32_t* row = ac.rows_.data() + size_t{s} * stride;
    if (s == kRoot) {
      std::fill(row, row + stride, kRoot);
    } else {
      const uint32_t* fail_row = ac.rows_.data() + size_t{ac.fail_[s]} * stride;
      std::copy(fail_row, fail_row + stride, row);
    }
    for (uint32_t e = ac.edge_begin_[s]; e < ac.edge_begin_[s + 1]; ++e) row[ac.classes_[ac.edge_bytes_[e]]] = ac.edge_next_[e];
  }
  for (auto& f : ac.fail_) f = value_of(f);

  // Skipping: states shallower than the filter key, and the key prefixes of all patterns.
  ac.q_ = patterns.empty() ? 1 : static_cast<uint32_t>(std::min<size_t>(shortest, 4));
  ac.key_mask_ = ac.q_ == 4 ? UINT32_MAX : (uint32_t{1} << (8 * ac.q_)) - 1;
  uint32_t shallow = 0;
  while (shallow < count && ac.depth_[shallow] < ac.q_) ++shallow;
  ac.shallow_end_ = static_cast<uint32_t>(std::min<size_t>(shallow, dense) * stride);
  // Probing every step_ positions needs each pattern's key at offsets 0 to step_ - 1, all
  // within the pattern. About 1 % false candidates up to a few hundred patterns; past that
  // the table stays within 256 KiB, so that it is read from the near caches.
  ac.step_ = ac.q_ == 4 ? static_cast<uint32_t>(std::min<size_t>(shortest - 3, 4)) : 1;
  unsigned bits = 10;
  while (bits < 18 && (size_t{1} << bits) < patterns.size() * ac.step_ * 128) ++bits;
  ac.filter_shift_ = 32 - bits;
  ac.filter_.assign(size_t{1} << bits, 0);
  for (const auto& p : patterns) {
    for (size_t d = 0; d < ac.step_; ++d) {
      ac.filter_[(ac.key_at(p.data() + d, std::min<size_t>(p.size() - d, 4)) * 0x9E3779B1u) >> ac.filter_shift_] = 1;
    }
  }
  return ac;
}

AhoCorasick::State AhoCorasick::sparse_next(State s, uint8_t b) const {
  uint32_t i = s & kIndexMask;
  for (;;) {
    for (uint32_t e = edge_begin_[i]; e < edge_begin_[i + 1]; ++e) {
      if (edge_bytes_[e] == b) return edge_next_[e];
    }
    uint32_t f = fail_[i];
    if (f < kSparse) return rows_[f + classes_[b]];
    i = f & kIndexMask;
  }
}

size_t AhoCorasick::pending_prefix(State state) const {
  // A state with trie edges is a proper prefix of some pattern; a leaf is a whole pattern
  // only, so fall back to the next shorter suffix that still leads somewhere.
  uint32_t i = index_of(state & ~kMatch);
  while (i != kRoot && edge_begin_[i] == edge_begin_[i + 1]) i = index_of(fail_[i]);
  return depth_[i];
}

size_t AhoCorasick::memory_bytes() const {
  return rows_.size() * sizeof(uint32_t) + filter_.capacity() +
         (fail_.capacity() + depth_.capacity() + match_head_.capacity() + edge_begin_.capacity() +
          edge_next_.capacity() + lengths_.capacity()) * sizeof(uint32_t) +
         edge_bytes_.capacity() + matches_.capacity() * sizeof(MatchLink);
}

}  // namespace mirel::secret_scrub
