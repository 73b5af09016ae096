#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "mirel/secret_scrub/aho_corasick.hpp"

using namespace mirel::secret_scrub;

namespace {

using Found = std::set<std::tuple<size_t, size_t, uint32_t>>;  // (start, end, pattern)

std::span<const uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

Found brute_force(const std::vector<std::string>& patterns, const std::string& text) {
  Found out;
  for (uint32_t p = 0; p < patterns.size(); ++p) {
    for (size_t at = text.find(patterns[p]); at != std::string::npos; at = text.find(patterns[p], at + 1))
      out.insert({at, at + patterns[p].size(), p});
  }
  return out;
}

// Longest suffix of `text` that is a proper prefix of some pattern, by brute force.
size_t brute_pending(const std::vector<std::string>& patterns, const std::string& text) {
  for (size_t len = text.size(); len > 0; --len) {
    std::string tail = text.substr(text.size() - len);
    for (const auto& p : patterns) {
      if (p.size() > len && p.compare(0, len, tail) == 0) return len;
    }
  }
  return 0;
}

// A budget of one row leaves every state but the root on trie edges and failure links.
constexpr size_t kOneRow = 1;

AhoCorasick build(const std::vector<std::string>& patterns, size_t dense_budget = AhoCorasick::kDenseRowBudget) {
  std::vector<std::span<const uint8_t>> views;
  for (const auto& p : patterns) views.push_back(bytes(p));
  auto ac = AhoCorasick::build(views, dense_budget);
  EXPECT_TRUE(ac) << ac.error();
  return std::move(*ac);
}

Found scan(const AhoCorasick& ac, const std::vector<std::string>& patterns, const std::string& text,
           AhoCorasick::State* last = nullptr) {
  Found out;
  auto s = ac.scan(bytes(text), AhoCorasick::kRoot, [&](size_t end, uint32_t p) {
    EXPECT_TRUE(out.insert({end - patterns[p].size(), end, p}).second) << "match reported twice";
  });
  if (last) *last = s;
  return out;
}

}  // namespace

TEST(AhoCorasick, ReportsEveryOverlappingMatch) {
  std::vector<std::string> patterns = {"he", "she", "his", "hers", "h", "ershe"};
  auto ac = build(patterns);
  std::string text = "ushershehis";
  EXPECT_EQ(scan(ac, patterns, text), brute_force(patterns, text));
}

// Differential against brute force on small alphabets, where overlaps, shared prefixes,
// suffix chains and duplicate patterns are common: with rows for every state and for the
// root only, with short patterns and with patterns of 4 bytes and more (where the scan skips
// ahead between candidate positions), in one piece and split at a random point with the
// state carried over.
TEST(AhoCorasick, AgreesWithBruteForceOnRandomInputs) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 4000; ++round) {
    int alphabet = 1 + static_cast<int>(rng() % 4);
    auto random_string = [&](size_t len) {
      std::string s;
      for (size_t i = 0; i < len; ++i) s += static_cast<char>('a' + rng() % alphabet);
      return s;
    };
    const bool long_patterns = round % 2 == 1;
    std::vector<std::string> patterns;
    size_t n = 1 + rng() % 12;
    // Patterns of 7 bytes and more let the scan probe every fourth position.
    const size_t min_len = !long_patterns ? 1 : round % 4 == 3 ? 7 : 4;
    for (size_t i = 0; i < n; ++i) patterns.push_back(random_string(min_len + rng() % (long_patterns ? 9 : 6)));
    if (round % 7 == 0) patterns.push_back(std::string(long_patterns ? 4 : 1, static_cast<char>(0xff)) + "a");
    auto ac = build(patterns, round % 3 == 0 ? kOneRow : AhoCorasick::kDenseRowBudget);
    std::string text = random_string(rng() % (round % 4 == 3 ? 250 : 120));
    if (round % 7 == 0) text += "\xff\xff\xff\xff" "a";
    if (!text.empty() && round % 5 == 0) text.insert(rng() % text.size(), patterns[rng() % patterns.size()]);
    AhoCorasick::State last;
    const Found want = brute_force(patterns, text);
    ASSERT_EQ(scan(ac, patterns, text, &last), want) << "round " << round << " text " << text;
    ASSERT_EQ(ac.pending_prefix(last), brute_pending(patterns, text)) << "round " << round << " text " << text;

    size_t cut = text.empty() ? 0 : rng() % (text.size() + 1);
    Found split;
    auto collect = [&](size_t base) {
      return [&split, &patterns, base](size_t end, uint32_t p) {
        EXPECT_TRUE(split.insert({base + end - patterns[p].size(), base + end, p}).second) << "match reported twice";
      };
    };
    auto mid = ac.scan(bytes(text.substr(0, cut)), AhoCorasick::kRoot, collect(0));
    ASSERT_EQ(ac.pending_prefix(mid), brute_pending(patterns, text.substr(0, cut)));
    auto end = ac.scan(bytes(text.substr(cut)), mid, collect(cut));
    ASSERT_EQ(split, want) << "round " << round << " cut " << cut << " text " << text;
    ASSERT_EQ(ac.pending_prefix(end), ac.pending_prefix(last));
  }
}

TEST(AhoCorasick, ManyPatternsWithFullByteRange) {
  std::mt19937 rng(99);
  std::vector<std::string> patterns;
  for (int i = 0; i < 300; ++i) {
    std::string p;
    size_t len = 2 + rng() % 10;
    for (size_t k = 0; k < len; ++k) p += static_cast<char>(rng() % 256);
    patterns.push_back(p);
  }
  std::string text;
  for (int i = 0; i < 20000; ++i) text += static_cast<char>(rng() % 256);
  for (int i = 0; i < 50; ++i) text.insert(rng() % text.size(), patterns[rng() % patterns.size()]);
  for (size_t budget : {AhoCorasick::kDenseRowBudget, size_t{64} << 10, kOneRow}) {
    auto ac = build(patterns, budget);
    EXPECT_EQ(scan(ac, patterns, text), brute_force(patterns, text)) << budget;
  }
}

TEST(AhoCorasick, RefusesEmptyPatternsAndAcceptsNone) {
  std::vector<std::span<const uint8_t>> views = {bytes("ab"), {}};
  auto bad = AhoCorasick::build(views);
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().empty());
  auto none = AhoCorasick::build({});
  ASSERT_TRUE(none);
  size_t calls = 0;
  none->scan(bytes("anything"), AhoCorasick::kRoot, [&](size_t, uint32_t) { ++calls; });
  EXPECT_EQ(calls, 0u);
}
