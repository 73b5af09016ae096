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

std::expected<AhoCorasick, std::string> AhoCorasick::build(std::span<const std::span<const uint8_t>> patterns) {
  if (patterns.size() >= kNone) return std::unexpected(std::string("too many patterns for the matcher"));
  size_t total = 1;
  for (const auto& p : patterns) {
    if (p.empty()) return std::unexpected(std::string("the matcher cannot search for an empty pattern"));
    if (p.size() >= kNone) return std::unexpected(std::string("a pattern is too long for the matcher"));
    total += p.size();
    if (total >= kNone) return std::unexpected(std::string("the patterns are too large for the matcher's state numbering"));
  }

  AhoCorasick ac;
  ac.lengths_.reserve(patterns.size());
  for (const auto& p : patterns) ac.lengths_.push_back(static_cast<uint32_t>(p.size()));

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

  // Number the states breadth first; a state's failure target is then always numbered
  // before it, and the shallow states that get full rows come first.
  const size_t count = trie.size();
  WipingVector<uint32_t> trie_of(count);  // final id -> trie node
  ac.nodes_.resize(count);
  ac.depth_.resize(count);
  ac.edge_bytes_.reserve(count - 1);
  ac.edge_targets_.reserve(count - 1);
  trie_of[0] = 0;
  uint32_t assigned = 1;
  for (uint32_t s = 0; s < count; ++s) {
    Node& n = ac.nodes_[s];
    n.edge_begin = static_cast<uint32_t>(ac.edge_bytes_.size());
    for (uint32_t c = trie[trie_of[s]].first_child; c != UINT32_MAX; c = trie[c].next_sibling) {
      trie_of[assigned] = c;
      ac.depth_[assigned] = ac.depth_[s] + 1;
      ac.edge_bytes_.push_back(trie[c].byte);
      ac.edge_targets_.push_back(assigned);
      ++assigned;
    }
    n.edge_count = static_cast<uint32_t>(ac.edge_bytes_.size() - n.edge_begin);
  }

  auto edge = [&ac](uint32_t s, uint8_t b) -> uint32_t {
    const Node& n = ac.nodes_[s];
    for (uint32_t i = 0; i < n.edge_count; ++i) {
      if (ac.edge_bytes_[n.edge_begin + i] == b) return ac.edge_targets_[n.edge_begin + i];
    }
    return kNone;
  };

  // Failure links and match chains, in breadth-first order.
  for (uint32_t s = 0; s < count; ++s) {
    Node& n = ac.nodes_[s];
    for (uint32_t i = 0; i < n.edge_count; ++i) {
      uint32_t child = ac.edge_targets_[n.edge_begin + i];
      uint8_t b = ac.edge_bytes_[n.edge_begin + i];
      uint32_t target = 0;
      if (s != kRoot) {
        uint32_t f = n.fail;
        for (;;) {
          uint32_t t = edge(f, b);
          if (t != kNone) {
            target = t;
            break;
          }
          if (f == kRoot) break;
          f = ac.nodes_[f].fail;
        }
      }
      ac.nodes_[child].fail = target;
    }
    uint32_t head = s == kRoot ? kNone : ac.nodes_[n.fail].match;
    for (uint32_t id = trie[trie_of[s]].own; id != UINT32_MAX; id = own_next[id]) {
      ac.matches_.push_back({id, head});
      head = static_cast<uint32_t>(ac.matches_.size() - 1);
    }
    n.match = head;
  }

  // Full rows for the root and the states one byte deep.
  uint32_t shallow = 1 + ac.nodes_[kRoot].edge_count;
  ac.rows_.assign(size_t{shallow} * 256, 0);
  for (uint32_t s = 0; s < shallow; ++s) {
    uint32_t* row = ac.rows_.data() + size_t{s} * 256;
    if (s != kRoot) {
      const uint32_t* fail_row = ac.rows_.data() + size_t{ac.nodes_[s].fail} * 256;
      std::copy(fail_row, fail_row + 256, row);
    }
    const Node& n = ac.nodes_[s];
    for (uint32_t i = 0; i < n.edge_count; ++i) row[ac.edge_bytes_[n.edge_begin + i]] = ac.edge_targets_[n.edge_begin + i];
  }
  ac.shallow_ = shallow;
  return ac;
}

size_t AhoCorasick::pending_prefix(State state) const {
  // A state with trie edges is a proper prefix of some pattern; a leaf is a whole pattern
  // only, so fall back to the next shorter suffix that still leads somewhere.
  while (state != kRoot && nodes_[state].edge_count == 0) state = nodes_[state].fail;
  return depth_[state];
}

size_t AhoCorasick::memory_bytes() const {
  return nodes_.capacity() * sizeof(Node) + depth_.capacity() * sizeof(uint32_t) + edge_bytes_.capacity() +
         edge_targets_.capacity() * sizeof(uint32_t) + rows_.capacity() * sizeof(uint32_t) +
         matches_.capacity() * sizeof(MatchLink) + lengths_.capacity() * sizeof(uint32_t);
}

}  // namespace mirel::secret_scrub
