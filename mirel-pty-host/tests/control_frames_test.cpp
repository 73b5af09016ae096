// SetTheme payloads and the colour-scheme report: what is accepted, what is refused, and
// when a report is due.
#include "control_frames.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace mirel::pty_host {
namespace {

// The span only borrows the string's storage. Passing a temporary such as theme_json(...) works
// because it lives until the end of the full expression, but a span kept in a variable would
// dangle after that statement.
std::span<const uint8_t> bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The background is pasted in without JSON escaping, so it must not hold quotes or backslashes.
// Foreground and cursor stay fixed, which leaves the background as the only thing that varies
// between calls.
std::string theme_json(const std::string& background) {
  return R"({"background":")" + background + R"(","foreground":"#ffffff","cursor":"#ffffff"})";
}

TEST(ParseTerminalTheme, AcceptedForms) {
  struct C {
    const char* name;
    std::string payload;
    TerminalTheme want;
  };
  // The empty last member is what a payload without "ansi" must produce.
  const TerminalTheme base{"#000000", "#ffffff", "#cccccc", {}};
  TerminalTheme with_ansi = base;
  with_ansi.ansi = {"#111111", "#222222"};
  const std::vector<C> table = {
      {"object", R"({"background":"#000000","foreground":"#ffffff","cursor":"#cccccc"})", base},
      {"object with ansi and unknown keys, any order",
       R"( {"extra":{"a":1,"a":2},"cursor":"#cccccc","ansi":["#111111","#222222"],"foreground":"#ffffff","background":"#000000"} )",
       with_ansi},
      {"positional", R"(["#000000","#ffffff","#cccccc",["#111111","#222222"]])", with_ansi},
      {"trailing whitespace", "{\"background\":\"#000000\",\"foreground\":\"#ffffff\",\"cursor\":\"#cccccc\"}\n\t ", base},
      {"colours that do not parse are kept", R"({"background":"dark","foreground":"","cursor":"#12"})",
       TerminalTheme{"dark", "", "#12", {}}},
  };
  for (const auto& c : table) {
    auto t = parse_terminal_theme(bytes(c.payload));
    // This must be an ASSERT: it leaves the test before the dereference below when parsing failed,
    // and t.error() is evaluated only in that case.
    ASSERT_TRUE(t) << c.name << ": " << t.error();
    EXPECT_EQ(*t, c.want) << c.name;
  }
}

TEST(ParseTerminalTheme, RefusedForms) {
  // Repeated keys are refused at the top level even when unknown, whereas the accepted table lets
  // "a" repeat inside the unknown "extra" object. Likewise "ansi" may be absent but not null.
  const std::vector<std::pair<const char*, std::string>> table = {
      {"repeated key", R"({"background":"#000","background":"#fff","foreground":"#fff","cursor":"#fff"})"},
      {"repeated unknown key", R"({"x":1,"x":2,"background":"#000","foreground":"#fff","cursor":"#fff"})"},
      {"missing cursor", R"({"background":"#000","foreground":"#fff"})"},
      {"number for a colour", R"({"background":0,"foreground":"#fff","cursor":"#fff"})"},
      {"ansi not a list", R"({"background":"#000","foreground":"#fff","cursor":"#fff","ansi":"#000"})"},
      {"ansi with a number", R"({"background":"#000","foreground":"#fff","cursor":"#fff","ansi":["#000",1]})"},
      {"ansi null", R"({"background":"#000","foreground":"#fff","cursor":"#fff","ansi":null})"},
      {"trailing text", theme_json("#000") + " x"},
      {"two values", theme_json("#000") + theme_json("#000")},
      {"three positional values", R"(["#000","#fff","#fff"])"},
      {"five positional values", R"(["#000","#fff","#fff",[],"x"])"},
      {"a string", R"("#000")"},
      {"empty", ""},
      {"invalid UTF-8", "{\"background\":\"\xff\",\"foreground\":\"#fff\",\"cursor\":\"#fff\"}"},
  };
  for (const auto& [name, payload] : table) {
    auto t = parse_terminal_theme(bytes(payload));
    EXPECT_FALSE(t) << name;
  }
}

TEST(ApplySetTheme, SchemeReportsFollowModeAndChanges) {
  ThemeSlot slot;
  EXPECT_FALSE(slot.has_theme());
  EXPECT_EQ(slot.scheme(), kSchemeNone);
  // Wraps the expected bytes in an optional so they compare directly with the result of
  // apply_set_theme, where nullopt means that no report is due.
  const auto report = [](uint8_t s) { return std::optional<std::vector<uint8_t>>(color_scheme_report(s)); };

  // Mode off: nothing reported, but the scheme is recorded.
  EXPECT_EQ(apply_set_theme(slot, bytes(theme_json("#000000")), 1), std::nullopt);
  EXPECT_EQ(slot.scheme(), kSchemeDark);
  EXPECT_TRUE(slot.has_theme());

  // Dark was recorded while the mode was off, so the next dark theme is no change and stays silent
  // even though the mode is now on.
  slot.set_mode_2031(true);
  EXPECT_EQ(apply_set_theme(slot, bytes(theme_json("#101010")), 1), std::nullopt);  // still dark
  EXPECT_EQ(apply_set_theme(slot, bytes(theme_json("#ffffff")), 1), report(kSchemeLight));
  EXPECT_EQ(apply_set_theme(slot, bytes(theme_json("#eeeeee")), 1), std::nullopt);  // same scheme again
  // A background that does not parse replaces the theme but leaves the scheme.
  EXPECT_EQ(apply_set_theme(slot, bytes(theme_json("black")), 1), std::nullopt);
  EXPECT_EQ(slot.scheme(), kSchemeLight);
  EXPECT_EQ(slot.theme()->background, "black");
  // The comparison is with the light scheme kept through "black", so this is a change from light
  // to dark and is reported.
  EXPECT_EQ(apply_set_theme(slot, bytes(theme_json("#000")), 1), report(kSchemeDark));
  EXPECT_EQ(color_scheme_report(kSchemeDark), (std::vector<uint8_t>{0x1b, '[', '?', '9', '9', '7', ';', '1', 'n'}));

  // A payload that does not parse changes nothing.
  EXPECT_EQ(apply_set_theme(slot, bytes("{not json"), 7), std::nullopt);
  EXPECT_EQ(slot.theme()->background, "#000");
  EXPECT_EQ(slot.scheme(), kSchemeDark);
}

TEST(ApplySetTheme, LumaThreshold) {
  // 0.299 R + 0.587 G + 0.114 B against 127.5: grey 127 is dark, grey 128 light; pure
  // green (149.7) is light, pure red (76.2) dark.
  const std::vector<std::pair<const char*, uint8_t>> table = {
      {"#7f7f7f", kSchemeDark}, {"#808080", kSchemeLight}, {"#00ff00", kSchemeLight},
      {"#ff0000", kSchemeDark}, {"#fff", kSchemeLight},     {"#000", kSchemeDark},
  };
  for (const auto& [bg, scheme] : table) EXPECT_EQ(scheme_of_background(bg), scheme) << bg;
  // An unreadable colour gives no scheme instead of falling back to dark or light.
  EXPECT_EQ(scheme_of_background("#zzz"), std::nullopt);
}

// Many clients switching to the same scheme at once: exactly one of them reports it.
TEST(ApplySetTheme, OneChangeIsReportedOnce) {
  // A race may not show in a single attempt, so it is repeated with a fresh slot each round.
  for (int round = 0; round < 20; ++round) {
    ThemeSlot slot;
    slot.set_mode_2031(true);
    // Starts from dark so that white is a real change. Any report from this call is ignored and
    // not counted.
    apply_set_theme(slot, bytes(theme_json("#000000")), 1);
    std::atomic<int> reports{0};
    // Holds the threads back until all eight exist, which makes their calls likely to overlap.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      // The index is captured by value because the loop changes it while the threads run. The rest
      // is captured by reference and outlives them thanks to the join below.
      threads.emplace_back([&, i] {
        while (!go) std::this_thread::yield();
        if (apply_set_theme(slot, bytes(theme_json("#ffffff")), static_cast<uint64_t>(i))) ++reports;
      });
    }
    go = true;
    // Joining first makes the count final, and destroying a thread that is still joinable would
    // terminate the program.
    for (auto& t : threads) t.join();
    EXPECT_EQ(reports.load(), 1);
  }
}

}  // namespace
}  // namespace mirel::pty_host
