// Reading real files: blank lines, line ends, long lines, invalid UTF-8, unreadable places; the
// window of `since` with an injected clock; the two readers on many altered records.
#include "reader.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "mirel/testing/temp_dir.hpp"

namespace mirel::logs {
namespace {

namespace fs = std::filesystem;
using mirel::testing::TempDir;

// Checks reading a log folder, the time window of `since`, and the agreement of the two record
// decoders. Most tests write a small `critical.jsonl` into a temporary folder, read it back, and
// compare the `ts` values, which serve as names for the entries. Notices about skipped lines
// arrive through a callback, apart from the returned entries or error, so both can be checked for
// the same read. The clock is passed in, which makes the cutoffs exact.
std::string rec(const std::string& ts, const std::string& target = "x") {
  return R"({"ts":")" + ts + R"(","level":"error","target":")" + target + R"(","msg":"m"})";
}

// The stream closes on return, so the text is complete before a reader opens the file. The parent
// folder must already exist.
void write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

// Notices are kept beside the result because a read that ends in an error may have skipped lines
// before it.
struct Read {
  std::expected<std::vector<LogEvent>, support::Error> entries;
  std::vector<std::string> skips;
};

Read read_text(const std::string& text, std::optional<size_t> limit = std::nullopt) {
  TempDir dir;
  write_file(dir / "critical.jsonl", text);
  Read r{{}, {}};
  // Each notice is copied into a string, since a view need not stay valid after the callback
  // returns. No `limit` means the whole log is read.
  r.entries = read_critical(dir.path(), limit, [&](std::string_view m) { r.skips.emplace_back(m); });
  return r;
}

std::vector<std::string> stamps(const std::vector<LogEvent>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.ts);
  return out;
}

TEST(ReadCritical, FileTable) {
  // 20971520 bytes, past the 16777216 a line may have.
  const std::string big(20 << 20, 'x');
  // Blank lines, including those made of white space outside ASCII, give neither an entry nor a
  // notice, yet they count in the line numbers: after one record and two blank lines the bad line
  // is number 4. An oversized line is skipped like a malformed one, and reading goes on behind it.
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> ts;
    std::vector<size_t> skipped_lines;
  } cases[] = {
      {"only blank lines", " \n\t\t\n\xe3\x80\x80\n\n\xc2\xa0 \xe2\x80\xa8\n", {}, {}},
      {"CRLF line ends", rec("1") + "\r\n" + rec("2") + "\r\n", {"1", "2"}, {}},
      {"no final line feed", rec("1") + "\n" + rec("2"), {"1", "2"}, {}},
      {"blank lines counted in the numbers", rec("1") + "\n\n \n{\"ts\":\"x\"}\n" + rec("2") + "\n", {"1", "2"}, {4}},
      {"line 3 without level", rec("1") + "\n" + rec("2") + "\n{\"ts\":\"3\"}\n" + rec("4") + "\n", {"1", "2", "4"}, {3}},
      {"a 20 MiB line among good ones", rec("1") + "\n" + big + "\n" + rec("3") + "\n", {"1", "3"}, {2}},
      {"a 20 MiB last line", rec("1") + "\n" + big, {"1"}, {2}},
      {"empty file", "", {}, {}},
  };
  for (const auto& c : cases) {
    Read r = read_text(c.text);
    ASSERT_TRUE(r.entries) << c.name << ": " << r.entries.error().display_chain();
    EXPECT_EQ(stamps(*r.entries), c.ts) << c.name;
    // Must stop the test on a mismatch, because the loop below indexes `skipped_lines` by the
    // number of notices.
    ASSERT_EQ(r.skips.size(), c.skipped_lines.size()) << c.name;
    for (size_t i = 0; i < r.skips.size(); ++i) {
      EXPECT_TRUE(r.skips[i].starts_with("mirel-logs: skip malformed line " + std::to_string(c.skipped_lines[i]) + " in "))
          << c.name << ": " << r.skips[i];
    }
  }
  Read missing = read_text(rec("1") + "\n{\"ts\":\"x\"}\n");
  ASSERT_EQ(missing.skips.size(), 1u);
  EXPECT_TRUE(missing.skips[0].ends_with("critical.jsonl: missing field `level` at line 1 column 10")) << missing.skips[0];
  Read long_line = read_text(big);
  ASSERT_EQ(long_line.skips.size(), 1u);
  EXPECT_TRUE(long_line.skips[0].ends_with(": line longer than 16777216 bytes")) << long_line.skips[0];
}

TEST(ReadCritical, InvalidUtf8AnywhereFailsTheWholeRead) {
  // 17825792 bytes, so the line is too long to be decoded; the bad byte 9 MiB into it must still
  // be found.
  std::string long_bad(17 << 20, 'x');
  long_bad[9 << 20] = '\xff';
  // A character split across the reader's blocks is not invalid.
  std::string long_good(17 << 20, 'x');
  // Each three-byte character replaces three x's, starting two bytes before a 1 MiB mark of the
  // string (1048574, 2097150, 3145726), so its last byte lies beyond the mark while the length
  // stays the same.
  for (size_t at = (1 << 20) - 2; at < (3 << 20); at += 1 << 20) long_good.replace(at, 3, "\xe2\x82\xac");
  struct Case {
    const char* name;
    std::string text;
    // Notices expected before the read ends, also when it ends in an error: a malformed line ahead
    // of the invalid one has already been reported.
    size_t skips;
    bool ok;
  } cases[] = {
      {"a malformed line, then an invalid UTF-8 line", rec("1") + "\nnope\n" + rec("\xff") + "\n" + rec("4") + "\n", 1, false},
      {"invalid UTF-8 in a blank-looking line", rec("1") + "\n \xa0\n", 0, false},
      {"invalid UTF-8 in a skipped long line", rec("1") + "\n" + long_bad + "\n" + rec("3"), 0, false},
      {"a long line with characters across blocks", rec("1") + "\n" + long_good + "\n" + rec("3"), 1, true},
      {"a cut character at the end", rec("1") + "\n\xe2\x82", 0, false},
  };
  for (const auto& c : cases) {
    Read r = read_text(c.text);
    EXPECT_EQ(r.entries.has_value(), c.ok) << c.name;
    // `error()` may be asked for only when there is no value; a wrong verdict was already recorded
    // by the check above.
    if (!c.ok && !r.entries) {
      EXPECT_EQ(r.entries.error().display_chain(), "stream did not contain valid UTF-8") << c.name;
    }
    EXPECT_EQ(r.skips.size(), c.skips) << c.name;
  }
}

TEST(ReadCritical, LimitKeepsTheNewest) {
  std::string text;
  for (int i = 1; i <= 5; ++i) text += rec(std::to_string(i)) + "\n";
  // A limit of 0 gives no entries; it does not mean "no limit".
  EXPECT_EQ(stamps(*read_text(text, 0).entries), std::vector<std::string>{});
  // The limit picks from the end of the file, but the entries stay in file order: 4, then 5.
  EXPECT_EQ(stamps(*read_text(text, 2).entries), (std::vector<std::string>{"4", "5"}));
  EXPECT_EQ(stamps(*read_text(text, 50).entries).size(), 5u);
}

TEST(ReadCritical, WhereThereIsNoLogOrItCannotBeRead) {
  TempDir dir;
  // No file, no folder, a file where a folder should be: an empty log.
  EXPECT_TRUE(read_critical(dir / "none", std::nullopt)->empty());
  EXPECT_TRUE(read_critical(dir.path(), std::nullopt)->empty());
  write_file(dir / "plain", "x");
  EXPECT_TRUE(read_critical(dir / "plain", std::nullopt)->empty());
  // critical.jsonl a folder: opened, then the read fails with the system's text alone.
  fs::create_directories(dir / "d" / "critical.jsonl");
  // A folder can be opened for reading and fails at the first read, so the error lacks the "open
  // ..." line that the link loop below has.
  auto folder = read_critical(dir / "d", std::nullopt);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().display_chain(), "Is a directory");
  // A loop of links is an error, not an empty log.
  fs::create_directories(dir / "loop");
  // The target is relative to the link's own folder, so the link points to itself and the open
  // fails.
  fs::create_symlink("critical.jsonl", dir / "loop" / "critical.jsonl");
  auto loop = read_critical(dir / "loop", std::nullopt);
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().chain().front(), "open " + (dir / "loop" / "critical.jsonl").string());
  // Two parts: the "open" line and the system's reason.
  EXPECT_EQ(loop.error().chain().size(), 2u);
}

TEST(ReadSince, DurationsAndCutoffs) {
  using namespace std::chrono;
  // 2026-01-02T03:04:05.678 UTC, with sub-millisecond digits that are dropped.
  const auto now = system_clock::time_point(seconds(1767323045) + microseconds(678999));
  const std::string invalid = " — use e.g. 30s, 10m, 1h, 24h, 7d";
  // Two kinds of refusal are told apart. An empty text, a missing or unknown unit, or a window too
  // large gives the "invalid duration" text with its hint, quoting the duration after trimming, so
  // "   " appears as ''. With a known unit but a bad number, the message is the number parser's
  // alone: "1.5h" and "-10m" have an invalid digit, "m" has no digits, and 2^64 is too large.
  struct Case {
    std::string duration;
    std::string want;  // the cutoff, or the error
    bool ok;
  } cases[] = {
      {"10m", "2026-01-02T02:54:05.678Z", true},
      {" \t10m\xe3\x80\x80", "2026-01-02T02:54:05.678Z", true},
      {"+10m", "2026-01-02T02:54:05.678Z", true},
      {"0s", "2026-01-02T03:04:05.678Z", true},
      {"24h", "2026-01-01T03:04:05.678Z", true},
      {"7d", "2025-12-26T03:04:05.678Z", true},
      {"010s", "2026-01-02T03:03:55.678Z", true},
      {"10000000d", "-25354-12-08T03:04:05.678Z", true},
      {"739983d", "0000-01-01T03:04:05.678Z", true},
      {"739984d", "-0001-12-31T03:04:05.678Z", true},
      {"10M", "invalid duration '10M'" + invalid, false},
      {"10", "invalid duration '10'" + invalid, false},
      {"", "invalid duration ''" + invalid, false},
      {"   ", "invalid duration ''" + invalid, false},
      {"1.5h", "invalid digit found in string", false},
      {"10 m", "invalid digit found in string", false},
      {"-10m", "invalid digit found in string", false},
      {"+m", "invalid digit found in string", false},
      {"++1m", "invalid digit found in string", false},
      {"0x10s", "invalid digit found in string", false},
      {"m", "cannot parse integer from empty string", false},
      {"18446744073709551616s", "number too large to fit in target type", false},
      {"9223372036854775s", "", true},
      {"9223372036854776s", "invalid duration '9223372036854776s'" + invalid, false},
      {"200000000000d", "invalid duration '200000000000d'" + invalid, false},
      {"20000000d", "invalid duration '20000000d'" + invalid, false},
  };
  for (const auto& c : cases) {
    auto cut = since_cutoff(c.duration, now);
    if (!c.ok) {
      ASSERT_FALSE(cut) << c.duration << " gave " << *cut;
      EXPECT_EQ(cut.error().display_chain(), c.want) << c.duration;
      continue;
    }
    // 9223372036854775 s still fits a signed 64-bit count of milliseconds (at most
    // 9223372036854775807), while one second more does not. Just the refusal is checked here, not
    // its wording.
    if (c.duration == "9223372036854775s") {  // beyond the earliest date: refused, as a window too wide
      EXPECT_FALSE(cut);
      continue;
    }
    ASSERT_TRUE(cut) << c.duration << ": " << cut.error().display_chain();
    EXPECT_EQ(*cut, c.want) << c.duration;
  }
}

TEST(ReadSince, KeepsEntriesAtOrAfterTheCutoffInFileOrder) {
  using namespace std::chrono;
  const auto now = system_clock::time_point(seconds(1767323045));  // 2026-01-02T03:04:05.000Z
  TempDir dir;
  write_file(dir / "critical.jsonl", rec("2026-01-02T03:04:05Z") + "\n" + rec("2026-01-02T03:04:04.999Z") + "\n" +
                                         rec("2026-01-02T03:04:05.000Z") + "\n" + rec("-0001-01-01T00:00:00.000Z") +
                                         "\n" + rec("2026-01-01T00:00:00.000Z") + "\n");
  // The cutoff is 2026-01-02T03:04:05.000Z and stamps are compared as text. The equal stamp is
  // kept, and so is "05Z", because "Z" sorts after "."; "04.999Z" falls before it.
  auto zero = read_since(dir.path(), "0s", now);
  ASSERT_TRUE(zero);
  EXPECT_EQ(stamps(*zero), (std::vector<std::string>{"2026-01-02T03:04:05Z", "2026-01-02T03:04:05.000Z"}));
  // The cutoff is 2026-01-01T03:04:05.000Z, so the entry from midnight that day is dropped, as is
  // the one beginning with "-", which sorts before the digits.
  auto day = read_since(dir.path(), "1d", now);
  EXPECT_EQ(stamps(*day).size(), 3u);
  // Four of the five are kept: a digit sorts after "-", and "-0001" compares lower than a cutoff
  // beginning "-2".
  auto far = read_since(dir.path(), "10000000d", now);  // the cutoff begins with "-"
  EXPECT_EQ(stamps(*far).size(), 4u);  // every ts that begins with a digit; "-0001" sorts after "-25353"
  // A bad duration fails before the file is looked at.
  auto bad = read_since(dir / "none", "10M", now);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("invalid duration '10M'"));
}

// The fast reader decides each line, and the positional reader decides those it refuses: the
// fast reader must never take a line the positional reader refuses, and must read the same
// entry from it.
TEST(Readers, AgreeOnAlteredRecords) {
  // One seed in object form and one in array form, so edits reach both layouts. The array's line
  // number is the largest 32-bit value, which one more digit pushes out of range.
  const std::string seeds[] = {
      R"({"ts":"2026-01-02T03:04:05.000Z","level":"error","target":"agent::rpc","file":"a.ts","line":7,"msg":"boom","fields":{"k":"x y","n":-3.5e-2,"o":{"b":[1,true,null]}},"breadcrumbs":["a","\u00e9"],"panic":{"payload":"p","location":"l","backtrace":"f1\nf2","thread":"main"}})",
      R"(["t","e","x",null,4294967295,"m",{"a":{}},[],["p","l","b","t"]])",
  };
  // Mostly characters that mean something in JSON, so an edit often yields a line that is nearly
  // valid; a control byte and bytes outside ASCII are mixed in.
  const std::string alphabet = "{}[]\":,0123456789-+.eE \\ntrufalsn\x01\xc3\xa9";
  // The fixed seed gives the same lines on each run, so a failure can be repeated.
  std::mt19937 rng(12345);
  // Shared by all rounds, so anything a refused line left behind in the decoder would show up in
  // the next one.
  RecordDecoder decoder;
  size_t accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string line = seeds[round % 2];
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int k = 0; k < edits; ++k) {
      // May equal the length: an insertion then appends, while a deletion or replacement leaves
      // the line as it is.
      const size_t at = rng() % (line.size() + 1);
      switch (rng() % 3) {
        case 0:
          if (at < line.size()) line.erase(at, 1);
          break;
        case 1:
          line.insert(at, 1, alphabet[rng() % alphabet.size()]);
          break;
        default:
          if (at < line.size()) line[at] = alphabet[rng() % alphabet.size()];
      }
    }
    auto fast = decoder.decode_event(line);
    auto slow = RecordDecoder::decode_slow(line);
    // When the verdicts differ, the reader that refused holds the error, so that is the one
    // printed.
    ASSERT_EQ(fast.has_value(), slow.has_value()) << line << "\n" << (fast ? slow.error() : fast.error());
    if (fast) {
      ++accepted;
      ASSERT_EQ(*fast, *slow) << line;
    } else {
      // The texts must match too, since the message ends up in the notice for a skipped line.
      ASSERT_EQ(fast.error(), slow.error()) << line;
    }
  }
  // Guards the test itself: if the edits broke nearly every line, the comparison of decoded events
  // would hardly run.
  EXPECT_GT(accepted, 100u);
}

}  // namespace
}  // namespace mirel::logs
