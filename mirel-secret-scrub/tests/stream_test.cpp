// Stream properties over random chunkings, timed flushes and scrubber swaps.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "mirel/secret_scrub/encode.hpp"
#include "mirel/support/encoding.hpp"
#include "scrub_test_util.hpp"

using namespace mirel::secret_scrub;
using namespace mirel::secret_scrub::testing;

namespace {

struct StreamRun {
  std::string output;
  size_t max_excess = 0;  // largest amount by which the held tail exceeded longest - 1
};

// Feeds `text` in chunks of 0 to 7 bytes; between pushes, at random, releases on a timer
// or swaps to one of `scrubbers`. Ends with a plain flush.
StreamRun run_stream(const std::string& text, const std::vector<std::shared_ptr<const Scrubber>>& scrubbers,
               std::mt19937& rng, bool timed_flushes, bool swaps) {
  StreamRun run;
  StreamScrubber stream(scrubbers[0]);
  WipingBytes out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t n = std::min<size_t>(rng() % 8, text.size() - pos);
    stream.push(bytes(text.substr(pos, n)), out);
    pos += n;
    size_t longest = stream.scrubber()->longest();
    size_t allowed = longest > 0 ? longest - 1 : 0;
    if (stream.buffered() > allowed) run.max_excess = std::max(run.max_excess, stream.buffered() - allowed);
    if (timed_flushes && rng() % 5 == 0) stream.flush_keep_context(out);
    if (swaps && rng() % 6 == 0) stream.set_scrubber(scrubbers[rng() % scrubbers.size()]);
  }
  stream.flush(out);
  run.output = str(out);
  return run;
}

std::string random_from(std::mt19937& rng, const std::string& alphabet, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += alphabet[rng() % alphabet.size()];
  return s;
}

// Every form of every secret in `core` that occurs in a raw piece of `output`.
std::vector<std::string> leaks(const std::string& output, const std::vector<std::string>& forms) {
  std::vector<std::string> found;
  for (const auto& piece : raw_pieces(output)) {
    for (const auto& f : forms) {
      if (piece.find(f) != std::string::npos) found.push_back(f);
    }
  }
  return found;
}

}  // namespace

// Overlapping secrets over a tiny alphabet, planted raw and encoded, cut at random:
// none of their forms may survive, whatever the chunking, flush points and swaps.
TEST(StreamProperties, NoFormOfASecretSurvives) {
  std::mt19937 rng(777);
  for (int round = 0; round < 300; ++round) {
    NamedSecrets core;
    size_t n = 1 + rng() % 4;
    for (size_t i = 0; i < n; ++i) core.push_back({"s" + std::to_string(i), random_from(rng, "abc-", 4 + rng() % 5)});
    std::vector<std::string> forms;
    for (const auto& [name, secret] : core) {
      for (const auto& v : encode::variants(bytes(secret))) forms.push_back(str(v));
    }
    // Scrubbers to swap between: all keep the core secrets, some add others.
    std::vector<std::shared_ptr<const Scrubber>> scrubbers = {make_scrubber(core)};
    for (int k = 0; k < 2; ++k) {
      NamedSecrets more = core;
      more.push_back({"extra" + std::to_string(k), random_from(rng, "abcxyz", 4 + rng() % 12)});
      scrubbers.push_back(make_scrubber(more));
    }
    std::string text;
    for (int piece = 0; piece < 12; ++piece) {
      switch (rng() % 4) {
        case 0: text += random_from(rng, "abc- \n", rng() % 10); break;
        case 1: text += core[rng() % core.size()].second; break;
        case 2: {
          const std::string& s = core[rng() % core.size()].second;
          text += mirel::support::base64_encode(bytes(random_from(rng, "q", rng() % 3) + s + "!"));
          break;
        }
        default: text += forms[rng() % forms.size()];
      }
    }
    StreamRun run = run_stream(text, scrubbers, rng, /*timed_flushes=*/true, /*swaps=*/true);
    auto found = leaks(run.output, forms);
    ASSERT_TRUE(found.empty()) << "round " << round << ": leaked " << found.front() << " in " << run.output;
    ASSERT_EQ(run.max_excess, 0u) << "round " << round;
  }
}

TEST(StreamProperties, TextWithoutSecretsComesOutUnchanged) {
  std::mt19937 rng(31337);
  int checked = 0;
  for (int round = 0; round < 300; ++round) {
    NamedSecrets core = {{"a", random_from(rng, "abc", 4 + rng() % 6)}, {"b", random_from(rng, "abc\n", 6)}};
    std::vector<std::shared_ptr<const Scrubber>> scrubbers = {make_scrubber(core), make_scrubber({core[0]}),
                                                               Scrubber::pass_through()};
    // Text made of the secrets' first bytes too, so partial prefixes are held and released.
    std::string text = random_from(rng, "xyab c\n", rng() % 200);
    bool clean = true;
    for (const auto& s : scrubbers) {
      for (size_t i = 0; i < s->pattern_count(); ++i) {
        auto p = s->pattern(i);
        if (text.find(std::string(p.begin(), p.end())) != std::string::npos) clean = false;
      }
    }
    if (!clean) continue;
    StreamRun run = run_stream(text, scrubbers, rng, true, true);
    ASSERT_EQ(run.output, text) << "round " << round;
    ASSERT_EQ(run.max_excess, 0u);
    ++checked;
  }
  EXPECT_GT(checked, 100);
}

// As the release on a timer is written in the Part, a secret printed slowly would show in
// full; kept as context, only the released beginning shows.
TEST(StreamProperties, SecretTypedByteByByteWithTimedFlushesIsReplaced) {
  auto scrubber = make_scrubber({{"tok", "ghp_S3cretT0kenValue"}});
  StreamScrubber stream(scrubber);
  WipingBytes out;
  std::string text = "$ echo ghp_S3cretT0kenValue\r\n";
  for (char c : text) {
    stream.push(bytes(std::string(1, c)), out);
    stream.flush_keep_context(out);
    EXPECT_EQ(stream.pending(), 0u);
  }
  stream.flush(out);
  std::string got = str(out);
  EXPECT_EQ(got.find("ghp_S3cretT0kenValue"), std::string::npos);
  EXPECT_NE(got.find(marker("tok")), std::string::npos);
  // What was released before the secret was complete stays visible; nothing is repeated.
  EXPECT_EQ(got, "$ echo ghp_S3cretT0kenValu" + marker("tok") + "\r\n");
}
