// The views, as golden text.
#include "format.hpp"

#include <gtest/gtest.h>

namespace mirel::logs {
namespace {

// Compares the text of each view with golden strings, in memory and without files or processes.
// `entry` supplies a plain event that a test extends with a location, fields, a panic or
// breadcrumbs; `shown` hands the view a `StringOutput` and returns what was written. Spacing,
// order and line ends are therefore part of what is checked, and a change in a view's layout has
// to be made here too.
LogEvent entry(std::string ts = "2026-01-02T03:04:05.000Z", std::string level = "error",
               std::string target = "agent::rpc") {
  LogEvent e;
  e.ts = std::move(ts);
  e.level = std::move(level);
  e.target = std::move(target);
  e.msg = "boom";
  return e;
}

// `view` is called once with a fresh output, so texts of separate calls do not mix.
template <typename F>
std::string shown(F&& view) {
  StringOutput out;
  view(out);
  return out.text();
}

TEST(Views, EmptyLists) {
  // With no entries a person gets a phrase, while JSON output stays a valid, empty array.
  EXPECT_EQ(shown([](Output& o) { output({}, false, o); }), "(no entries)\n");
  EXPECT_EQ(shown([](Output& o) { output({}, true, o); }), "[]\n");
  EXPECT_EQ(shown([](Output& o) { print_summary(Summary{}, o); }), "(no entries)\n");
}

TEST(Views, HumanListingLocationsAndValueTexts) {
  LogEvent plain = entry();
  EXPECT_EQ(shown([&](Output& o) { print_human({plain}, o); }),
            "2026-01-02T03:04:05.000Z [error] agent::rpc — boom\n\n(1 entries)\n");
  LogEvent at = entry();
  at.file = "a.ts";
  at.line = 7;
  // A location needs both file and line: `at` shows a.ts:7, this one shows none.
  LogEvent file_only = entry();
  file_only.file = "a.ts";
  LogEvent rich = entry();
  // Fields are listed by key, not in the order set here. A string value is printed bare; other
  // values appear as compact JSON, so a string nested in "o" keeps its quotes and escapes, and the
  // object's own keys come out sorted.
  rich.fields["k"] = "x y";
  rich.fields["n"] = 3;
  rich.fields["o"] = nlohmann::json::parse(R"({"b":1,"a":"q\""})");
  rich.fields["l"] = nlohmann::json::parse("[1,2]");
  rich.fields["z"] = nullptr;
  rich.fields["t"] = true;
  rich.fields["f"] = 0.5;
  // The listing shows the panic's location and thread but leaves out the payload "p".
  rich.panic = PanicInfo{"p", "src/x.rs:3", "", "worker"};
  EXPECT_EQ(shown([&](Output& o) { print_human({at, file_only, rich}, o); }),
            "2026-01-02T03:04:05.000Z [error] agent::rpc a.ts:7 — boom\n"
            "2026-01-02T03:04:05.000Z [error] agent::rpc — boom\n"
            "2026-01-02T03:04:05.000Z [error] agent::rpc — boom\n"
            "    PANIC at src/x.rs:3 (thread worker)\n"
            "    f = 0.5\n"
            "    k = x y\n"
            "    l = [1,2]\n"
            "    n = 3\n"
            "    o = {\"a\":\"q\\\"\",\"b\":1}\n"
            "    t = true\n"
            "    z = null\n"
            "\n(3 entries)\n");
}

TEST(Views, Context) {
  LogEvent bare = entry();
  EXPECT_EQ(shown([&](Output& o) { print_context(bare, o); }),
            "━━━ Context ━━━\nts:     2026-01-02T03:04:05.000Z\nlevel:  error\ntarget: agent::rpc\nmsg:    boom\n");
  LogEvent panic_only = entry();
  // The empty backtrace gets no heading, so the text ends with the thread.
  panic_only.panic = PanicInfo{"oops", "l.rs:1", "", "main"};
  EXPECT_TRUE(shown([&](Output& o) { print_context(panic_only, o); }).ends_with("  thread:   main\n"));
  LogEvent full = entry();
  full.file = "a.ts";
  full.line = 7;
  full.fields["k"] = "v";
  // The backtrace is split at line feeds: the \r before one is dropped, the empty line in the
  // middle is kept as bare indentation, and the final line feed adds no extra line.
  full.panic = PanicInfo{"oops", "l.rs:1", "f1\r\n\nf2\n", "main"};
  full.breadcrumbs = {"first", "second"};
  EXPECT_EQ(shown([&](Output& o) { print_context(full, o); }),
            "━━━ Context ━━━\n"
            "ts:     2026-01-02T03:04:05.000Z\n"
            "level:  error\n"
            "target: agent::rpc\n"
            "at:     a.ts:7\n"
            "msg:    boom\n"
            "\nFields:\n  k = v\n"
            "\nPANIC:\n  payload:  oops\n  location: l.rs:1\n  thread:   main\n  backtrace:\n    f1\n    \n    f2\n"
            "\nBreadcrumbs (last 2 events before this one):\n  first\n  second\n");
}

TEST(Views, Summary) {
  // The list grows to 12 + 3 + 3 + 1 = 19 entries. The last one brings "b" to four against three
  // for "a", so "b" comes first; targets with equal counts, such as t10 to t16, follow by name.
  // Ten rows leave room for seven of the twelve.
  std::vector<LogEvent> entries;
  // Twelve targets; "b" and "a" tie and are listed a, then b; time range in file order.
  for (int i = 0; i < 12; ++i) entries.push_back(entry("2026-01-0" + std::to_string(i % 9 + 1), "warn", "t" + std::to_string(i + 10)));
  for (int i = 0; i < 3; ++i) entries.push_back(entry("2026-01-05", "critical", "b"));
  for (int i = 0; i < 3; ++i) entries.push_back(entry("2026-01-05", "warn", "a"));
  // The time range takes the first and last entries as they stand, so it ends at 2026-01-03
  // although later stamps occur before it.
  entries.push_back(entry("2026-01-03", "ошиб", "b"));  // padded by characters, not bytes
  // A panic counts by being present, even with all its texts empty.
  entries.back().panic = PanicInfo{};
  Summary s = summarize(entries);
  // Put in after the counting, so the total stays 19. Counts are right-aligned to five places, and
  // this six-digit one widens its row instead of being cut.
  s.targets["big"] = 123456;
  EXPECT_EQ(shown([&](Output& o) { print_summary(s, o); }),
            "Total entries: 19\n"
            "Panics:        1\n"
            "\nBy level:\n"
            "  critical 3\n"
            "  warn   15\n"
            "  ошиб   1\n"
            "\nBy target (top 10):\n"
            "  123456 big\n"
            "      4 b\n"
            "      3 a\n"
            "      1 t10\n      1 t11\n      1 t12\n      1 t13\n      1 t14\n      1 t15\n      1 t16\n"
            "\nTime range: 2026-01-01  →  2026-01-03\n");
  std::vector<LogEvent> one = {entry()};
  EXPECT_TRUE(shown([&](Output& o) { print_summary(summarize(one), o); })
                  .ends_with("Time range: 2026-01-02T03:04:05.000Z  →  2026-01-02T03:04:05.000Z\n"));
}

TEST(Views, JsonKeepsIntegersAndAllNineKeys) {
  LogEvent e = entry();
  // The largest 32-bit line number, and below it the largest unsigned 64-bit integer, which a
  // detour through a double would round.
  e.line = 4294967295u;
  e.fields["i"] = 18446744073709551615ull;
  e.fields["neg"] = -1;
  e.fields["f"] = 1.5;
  e.fields["é"] = "ü";
  EXPECT_EQ(shown([&](Output& o) { output({e}, true, o); }),
            "[\n  {\n    \"ts\": \"2026-01-02T03:04:05.000Z\",\n    \"level\": \"error\",\n    \"target\": \"agent::rpc\",\n"
            "    \"file\": null,\n    \"line\": 4294967295,\n    \"msg\": \"boom\",\n    \"fields\": {\n"
            "      \"f\": 1.5,\n      \"i\": 18446744073709551615,\n      \"neg\": -1,\n      \"é\": \"ü\"\n    },\n"
            "    \"breadcrumbs\": [],\n    \"panic\": null\n  }\n]\n");
  // A single entry is a bare object, not an array of one.
  EXPECT_EQ(shown([&](Output& o) { print_json_entry(entry(), o); }).substr(0, 8), "{\n  \"ts\"");
}

}  // namespace
}  // namespace mirel::logs
