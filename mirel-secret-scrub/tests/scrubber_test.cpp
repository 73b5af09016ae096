/*
 * Checks that secrets are replaced by named markers, both through StreamScrubber, which may hold
 * back bytes between calls, and directly on Scrubber. The stream tests run a table of scripted
 * steps, then cover base64 alignment, pass-through and withholding. The Scrubber tests look below
 * the stream at replacement numbering, at regions and emit, and at partial_start, the position
 * from which a buffer's tail could still grow into a pattern. That last one is compared on random
 * input with a separate, simpler search kept here as the reference.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "mirel/support/encoding.hpp"
#include "scrub_test_util.hpp"

using namespace mirel::secret_scrub;
using namespace mirel::secret_scrub::testing;

namespace {

// One step of a scenario: push text, flush, flush on a timer (keeping context), or swap
// in a scrubber built from other masks. `want` is what that step writes.
struct Step {
  enum Kind { Push, Flush, TimedFlush, Swap } kind;
  std::string data;  // pushed text
  std::string want;
  NamedSecrets swap_to = {};
};

Step push(std::string data, std::string want) { return {Step::Push, std::move(data), std::move(want)}; }
Step flush(std::string want) { return {Step::Flush, "", std::move(want)}; }
Step timed_flush(std::string want) { return {Step::TimedFlush, "", std::move(want)}; }
// `want` is empty because set_scrubber is given no output buffer; the effect of a swap shows in
// the steps after it.
Step swap(NamedSecrets to) { return {Step::Swap, "", "", std::move(to)}; }

struct Scenario {
  const char* what;
  NamedSecrets masks;
  std::vector<Step> steps;
};

// Each secret shares three characters with the next, so "abcdefghijklmno" contains all four as one
// unbroken run of overlaps.
const NamedSecrets kChain = {{"s1", "abcdef"}, {"s2", "defghi"}, {"s3", "ghijkl"}, {"s4", "jklmno"}};

// Base64 of `prefix + secret + suffix`, and the same with the secret's own characters
// replaced by the marker.
std::pair<std::string, std::string> base64_case(size_t prefix, const std::string& secret) {
  // The suffix keeps any '=' padding away from the characters that carry the secret.
  std::string plain = std::string(prefix, 'Q') + secret + "tail!";
  std::string b64 = mirel::support::base64_encode(bytes(plain));
  // Each base64 character carries 6 bits, so `from` rounds up and `to` rounds down to the
  // characters made of secret bits alone. With prefix 1 and a 12-byte secret, the secret covers
  // bits 8 to 103: from = 13 / 6 = 2 and to = 104 / 6 = 17. Characters 1 and 17 also carry
  // neighbouring bits and stay in the expected text.
  size_t from = (8 * prefix + 5) / 6, to = 8 * (prefix + secret.size()) / 6;
  return {b64, b64.substr(0, from) + marker("b") + b64.substr(to)};
}

}  // namespace

// Several scenarios turn on what is held. After "x hunt" only "x " is written, since "hunt" may
// begin "hunter22". A plain flush writes "hunt" and is done with it; a timed flush writes it too
// but remembers it, so a following "er22" still completes the secret and comes out as the marker.
TEST(StreamScrubber, EdgeCases) {
  const std::vector<Scenario> scenarios = {
      {"no masks: everything passes at once", {}, {push("hello hun", "hello hun"), flush("")}},
      {"secrets under 4 bytes pass through", {{"x", "abc"}, {"y", ""}}, {push("abc abc ab", "abc abc ab")}},
      {"a 4-byte secret is matched", {{"pin", "4711"}}, {push("pin=4711.", "pin=" + marker("pin") + ".")}},
      {"LF secret found with CR LF line ends",
       {{"k", "line1\nline2"}},
       {push("> line1\r\nline2 <", "> " + marker("k") + " <")}},
      {"LF secret found in CR LF text through a cooked terminal (CR CR LF)",
       {{"k", "line1\nline2"}},
       {push("> line1\r\r\nline2 <", "> " + marker("k") + " <")}},
      {"same secret twice: the first name wins",
       {{"first", "hunter22"}, {"second", "hunter22"}},
       {push("[hunter22]", "[" + marker("first") + "]")}},
      {"secret split across pushes",
       {{"pw", "hunter22"}},
       {push("login hunt", "login "), push("er22 ok", marker("pw") + " ok")}},
      {"prefix then flush is written unchanged", {{"pw", "hunter22"}}, {push("x hunt", "x "), flush("hunt")}},
      {"a timed flush keeps the prefix as context",
       {{"pw", "hunter22"}},
       {push("x hunt", "x "), timed_flush("hunt"), push("er22 y", marker("pw") + " y")}},
      {"a timed flush with no secret following changes nothing",
       {{"pw", "hunter22"}},
       {push("x hunt", "x "), timed_flush("hunt"), push("ing y", "ing y"), flush("")}},
      {"a secret containing another takes the longer name",
       {{"inner", "cdef"}, {"outer", "abcdefgh"}},
       {push("<abcdefgh>", "<" + marker("outer") + ">")}},
      {"overlapping secrets of equal length: the first found names the region",
       {{"a", "abcdef"}, {"b", "defghi"}},
       {push("<abcdefghi>", "<" + marker("a") + ">")}},
      {"touching secrets give two replacements",
       {{"a", "abcd"}, {"b", "efgh"}},
       {push("<abcdefgh>", "<" + marker("a") + marker("b") + ">")}},
      {"a region straddling the limit is not written twice",
       kChain,
       {push("<abcdefghijklm", "<" + marker("s1")), push("no>", marker("s2") + ">")}},
      {"the carry survives a swap",
       kChain,
       {push("<abcdefghijklm", "<" + marker("s1")), swap({{"s1", "abcdef"}, {"s2", "defghi"}, {"s3", "ghijkl"},
                                                           {"s4", "jklmno"}, {"z", "zzzzzz"}}),
        push("no>", marker("s2") + ">")}},
      {"a swap re-judges the held bytes",
       {{"pw", "hunter22"}},
       {push("x hunt", "x "), swap({{"pw", "hunter22"}, {"h", "hunt"}}), flush(marker("h"))}},
  };
  for (const auto& sc : scenarios) {
    SCOPED_TRACE(sc.what);
    // One stream serves all steps of a scenario, so held bytes and context pass from step to step
    // but not into the next scenario.
    StreamScrubber stream(make_scrubber(sc.masks));
    for (size_t i = 0; i < sc.steps.size(); ++i) {
      const Step& step = sc.steps[i];
      // A fresh buffer per step makes the comparison cover what this step alone wrote.
      WipingBytes out;
      switch (step.kind) {
        case Step::Push: stream.push(bytes(step.data), out); break;
        case Step::Flush: stream.flush(out); break;
        case Step::TimedFlush: stream.flush_keep_context(out); break;
        case Step::Swap: stream.set_scrubber(make_scrubber(step.swap_to)); break;
      }
      EXPECT_EQ(str(out), step.want) << "step " << i;
    }
  }
}

// The boundary characters that mix in neighbouring bytes stay beside the marker.
TEST(StreamScrubber, SecretInsideBase64AtEveryAlignment) {
  auto scrubber = make_scrubber({{"b", "s3cr3t-T0ken"}});
  // Three plain bytes make four base64 characters, so the alignment repeats every three prefixes;
  // 0 to 6 meets each one at least twice.
  for (size_t prefix = 0; prefix < 7; ++prefix) {
    auto [b64, want] = base64_case(prefix, "s3cr3t-T0ken");
    StreamScrubber stream(scrubber);
    WipingBytes out;
    stream.push(bytes(b64), out);
    stream.flush(out);
    EXPECT_EQ(str(out), want) << "prefix " << prefix;
  }
}

// "ab" begins the mask "abc", yet it is written at once: a secret under 4 bytes yields no pattern
// to wait for.
TEST(StreamScrubber, PassThroughHoldsNothing) {
  StreamScrubber stream(make_scrubber({{"x", "abc"}}));
  WipingBytes out;
  EXPECT_EQ(stream.push(bytes("ab"), out), 0u);
  EXPECT_EQ(str(out), "ab");
  EXPECT_EQ(stream.buffered(), 0u);
}

TEST(StreamScrubber, WithholdingWritesOneMarkerPerNonEmptyPush) {
  StreamScrubber stream(Scrubber::withholding());
  const std::string w(kWithheldMarker);
  EXPECT_EQ(w.size(), 49u);
  for (const char* chunk : {"one", "", "two lines\n", ""}) {
    WipingBytes out;
    size_t count = stream.push(bytes(chunk), out);
    EXPECT_EQ(str(out), *chunk ? w : "") << chunk;
    EXPECT_EQ(count, *chunk ? 1u : 0u);
    EXPECT_EQ(stream.buffered(), 0u);
  }
  // Bytes held by an active scrubber become one marker after a swap to withholding.
  StreamScrubber held(make_scrubber({{"pw", "hunter22"}}));
  WipingBytes out;
  held.push(bytes("hunt"), out);
  held.set_scrubber(Scrubber::withholding());
  // Drops anything the first push wrote, so the check below sees only what follows the swap.
  out.clear();
  // An empty push writes nothing on a fresh withholding stream, but here the held "hunt" still has
  // to be accounted for.
  held.push({}, out);
  EXPECT_EQ(str(out), w);
}

TEST(Scrubber, ReplacementTextAndSharedForms) {
  // The expected bytes are spelled out instead of built with marker(), which pins the UTF-8 form
  // of the brackets independently of that helper.
  EXPECT_EQ(str(replacement_for(bytes("db password"))), "\xe2\x9f\xa6mrl://db password\xe2\x9f\xa7");
  auto s = make_scrubber({{"first", "hunter22"}, {"second", "hunter22"}, {"short", "ab"}, {"third", "Zebra99!"}});
  ASSERT_TRUE(s->active());
  EXPECT_EQ(s->replacement_count(), 2u);  // "second" adds nothing, "short" has no forms
  // Indexes count only the masks that contributed a replacement: "first" is 0 and "third" is 1.
  EXPECT_EQ(str(WipingBytes(s->replacement(1).begin(), s->replacement(1).end())), marker("third"));
  EXPECT_FALSE(make_scrubber({{"a", "abc"}})->active());
  EXPECT_FALSE(make_scrubber({})->active());
}

TEST(Scrubber, EmitSkipsWrittenRegionsAndReplacesStraddlingOnesWhole) {
  auto s = make_scrubber({{"a", "abcd"}, {"b", "wxyz"}});
  std::string buf = "abcd--wxyz--";
  auto regions = s->regions(bytes(buf));
  ASSERT_EQ(regions.size(), 2u);
  EXPECT_EQ(regions[0], (Region{0, 4, 0}));
  EXPECT_EQ(regions[1], (Region{6, 10, 1}));
  WipingBytes out;
  // The limit 8 falls inside the region from 6 to 10. Bytes 0 to 3 are skipped, "--" is copied,
  // and the region is replaced whole because it starts before the limit. last_end is therefore 10,
  // telling the caller that two bytes past the limit are already covered.
  auto r = s->emit(bytes(buf), regions, 8, 4, out);  // carry 4: the first region was written
  EXPECT_EQ(str(out), "--" + marker("b"));
  EXPECT_EQ(r.count, 1u);
  EXPECT_EQ(r.last_end, 10u);
}

// The partial start by the method of sorted patterns and binary search, the reference for
// the automaton-state method the scrubber uses.
namespace {

// Returns the smallest index whose tail is a proper prefix of some pattern, or buf.size() when
// there is none. Going left to right makes the first hit the longest such tail.
size_t partial_start_by_sorted_index(const Scrubber& s, std::span<const uint8_t> buf) {
  // Without patterns nothing can be partial, and the `m - 1` below needs a longest pattern of at
  // least one byte.
  if (!s.active()) return buf.size();
  std::vector<std::span<const uint8_t>> sorted;
  bool first_byte[256] = {};
  for (size_t i = 0; i < s.pattern_count(); ++i) {
    sorted.push_back(s.pattern(i));
    first_byte[s.pattern(i)[0]] = true;
  }
  auto less = [](std::span<const uint8_t> a, std::span<const uint8_t> b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
  };
  std::sort(sorted.begin(), sorted.end(), less);
  const size_t len = buf.size(), m = s.longest();
  // A proper prefix has at most m - 1 bytes, so earlier positions cannot qualify: with len 10 and
  // m 8 the search starts at 3. The comparison comes first because the unsigned subtraction would
  // wrap on a short buffer.
  for (size_t i = len > m - 1 ? len - (m - 1) : 0; i < len; ++i) {
    if (!first_byte[buf[i]]) continue;
    auto tail = buf.subspan(i);
    auto it = std::lower_bound(sorted.begin(), sorted.end(), tail, less);
    // Patterns beginning with `tail` sort together from lower_bound on, with one equal to `tail`
    // in front. Two looks are enough when patterns are distinct: for tail "abcd" and patterns
    // "abcd" and "abcdef", the first is not longer and the second gives the hit.
    for (int k = 0; k < 2 && it != sorted.end(); ++k, ++it) {
      if (it->size() > tail.size() && std::equal(tail.begin(), tail.end(), it->begin())) return i;
    }
  }
  return len;
}

}  // namespace

TEST(Scrubber, PartialStartAgreesWithTheSortedIndexMethod) {
  // The fixed seed repeats the same cases on each run, so a reported round can be reproduced.
  std::mt19937 rng(2024);
  const std::string alphabet = "ab\n=+/01";
  auto random_text = [&](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += alphabet[rng() % alphabet.size()];
    return s;
  };
  for (int round = 0; round < 400; ++round) {
    NamedSecrets secrets;
    size_t n = 1 + rng() % 5;
    // Lengths run from 4 to 8; the minimum of 4 ensures there are patterns, without which the
    // modulo by pattern_count() below would divide by zero.
    for (size_t i = 0; i < n; ++i) secrets.push_back({"m" + std::to_string(i), random_text(4 + rng() % 5)});
    auto s = make_scrubber(secrets);
    for (int t = 0; t < 20; ++t) {
      // Texts that end in pieces of patterns, so that partial starts are common.
      std::string text = random_text(rng() % 10);
      auto p = s->pattern(rng() % s->pattern_count());
      // The + 1 lets the piece range from nothing to the whole pattern, so complete matches at the
      // end are tried as well.
      text.append(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(rng() % (p.size() + 1)));
      ASSERT_EQ(s->partial_start(bytes(text)), partial_start_by_sorted_index(*s, bytes(text)))
          << "round " << round << " text " << text;
    }
  }
}
