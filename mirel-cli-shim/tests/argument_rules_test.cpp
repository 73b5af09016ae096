// The argument and marker rules of a launch, case by case.
#include <gtest/gtest.h>

#include "mirel/cli_shim/ai_args_env.hpp"
#include "mirel/cli_shim/claude_context.hpp"
#include "mirel/cli_shim/codex_cwd.hpp"
#include "mirel/cli_shim/launch_context.hpp"
#include "mirel/cli_shim/launch_defaults.hpp"
#include "mirel/cli_shim/session_isolation.hpp"

namespace mirel::cli_shim {
namespace {

using Args = std::vector<std::string>;

// Each string of the JSON array becomes exactly one argument in the placeholder's place: "x y" is
// not split at its space, and an empty array simply removes the placeholder.
TEST(InjectedArgs, Expansion) {
  EXPECT_EQ(ai_args_env::expand(Args{"a", "--mirel-ai-args", "b"}, R"(["x y", "z"])"),
            (Args{"a", "x y", "z", "b"}));
  EXPECT_EQ(ai_args_env::expand(Args{"--mirel-ai-args"}, "[]"), Args{});
  // Only the first placeholder is replaced; one after "--" is an ordinary argument.
  EXPECT_EQ(ai_args_env::expand(Args{"--mirel-ai-args", "--mirel-ai-args"}, R"(["q"])"),
            (Args{"q", "--mirel-ai-args"}));
  // The placeholder stands after "--", so the unset variable is not an error here, as it is in the
  // Failures test.
  EXPECT_EQ(ai_args_env::expand(Args{"--", "--mirel-ai-args"}, std::nullopt), (Args{"--", "--mirel-ai-args"}));
  // Without the placeholder the variable is never judged.
  EXPECT_EQ(ai_args_env::expand(Args{"a"}, "{not json"), Args{"a"});
}

TEST(InjectedArgs, Failures) {
  // Returns the error text. An unexpected success is recorded as a failure and gives an empty
  // string, so error() is never read from a result that holds a value.
  const auto message = [](std::optional<std::string_view> value) {
    auto result = ai_args_env::expand(Args{"--mirel-ai-args"}, value);
    EXPECT_FALSE(result.has_value());
    return result.has_value() ? std::string() : result.error();
  };
  EXPECT_EQ(message(std::nullopt), "--mirel-ai-args needs MIREL_AI_ARGS, which is not set");
  // The stray byte sits inside a JSON string, yet the message speaks of Unicode and not of JSON,
  // which pins the encoding check as a separate failure.
  EXPECT_EQ(message("[\"\xff\"]"), "MIREL_AI_ARGS is not valid Unicode");
  // Covers wrong element types, a wrong outer type, text after the array, a cut-off array, empty
  // input and an escaped NUL. They share the prefix only; the exact endings are checked further
  // down.
  for (const char* bad : {"[1, 2]", R"({"a": "b"})", R"(["a"] x)", R"(["a")", "", R"("a")", R"(["a\u0000b"])"}) {
    const auto text = message(bad);
    EXPECT_TRUE(text.starts_with("MIREL_AI_ARGS is not a JSON array of strings: ")) << bad << " -> " << text;
  }
  // A syntax error must name its line, but the exact column is left open.
  EXPECT_NE(message(R"(["a")").find("line 1, column"), std::string::npos);
  // Type errors name where the offending value starts.
  const std::string prefix = "MIREL_AI_ARGS is not a JSON array of strings: ";
  EXPECT_EQ(message(R"({"a": "b"})"), prefix + "type error at line 1, column 1: expected an array, found an object");
  EXPECT_EQ(message("\n  7"), prefix + "type error at line 2, column 3: expected an array, found a number");
  // The escaped quote and the bracket inside the second string must not end it early. Counted with
  // them, that string fills columns 7 to 12 and the object starts in column 15. The number after
  // the object is wrong too, but the first bad element is the one reported.
  EXPECT_EQ(message(R"(["x", "y\"]", {"k": [1, "]"]}, 2])"),
            prefix + "type error at line 1, column 15: element 3 is an object, expected a string");
  // A tab counts as a single column, so true starts in column 2.
  EXPECT_EQ(message("[\"a\",\n  \"b\",\n\ttrue]"),
            prefix + "type error at line 3, column 2: element 3 is a boolean, expected a string");
  // The escape is valid JSON, so only a check of the decoded string finds it. The position is that
  // of the string's opening quote.
  EXPECT_EQ(message(R"(["a\u0000b"])"),
            prefix + "element 1 at line 1, column 2 holds a NUL byte, which an argument cannot carry");
  // A byte-order mark, which the JSON reader skips, does not shift or overrun the position.
  EXPECT_EQ(message("\xEF\xBB\xBF[\"a\", [], [], []]"),
            prefix + "type error at line 1, column 10: element 2 is an array, expected a string");
  // The mark's three bytes count as three columns, so the 7 is in column 4. The literal is split
  // in two because a hex escape would otherwise take in the 7 as another digit.
  EXPECT_EQ(message("\xEF\xBB\xBF" "7"), prefix + "type error at line 1, column 4: expected an array, found a number");
  // This entry point reports a number instead of a message.
  EXPECT_EQ(ai_args_env::user_args(Args{"--mirel-ai-args"}, "[1]").error(), 2);
}

// The result is the inherited depth plus one, and a value that does not parse counts like an unset
// one and gives 1. One leading plus and leading zeros are accepted; spaces, a minus sign and
// trailing letters are not. The largest 32-bit value stays where it is instead of wrapping to 0,
// while 4294967296 no longer fits and falls back to 1.
TEST(LaunchMarkers, Depth) {
  const std::pair<std::optional<std::string_view>, uint32_t> cases[] = {
      {std::nullopt, 1}, {"", 1},          {"0", 1},           {"+7", 8},          {"007", 8},
      {"+", 1},          {"-1", 1},        {" 1", 1},          {"1 ", 1},          {"4294967294", 4294967295},
      {"4294967295", 4294967295}, {"4294967296", 1}, {"99999999999999999999", 1}, {"1x", 1}, {"\xff", 1},
      {"++1", 1},
  };
  for (const auto& [value, depth] : cases) {
    EXPECT_EQ(launch_context::child_depth(value), depth) << (value ? *value : "unset");
  }
}

TEST(LaunchMarkers, Headless) {
  // The rows that expect false matter most: a "-p" that is the value of "--model" or "-m", or that
  // follows "--", is no request for a headless run. For codex the first positional decides, so
  // "exec" after "resume" does not count, but "exec" after an option and its value does.
  const std::tuple<const char*, Args, bool> cases[] = {
      {"claude", {"-p", "hi"}, true},
      {"claude", {"--print=yes"}, true},
      {"claude", {"--model", "-p"}, false},
      {"claude", {"--model=x", "-p"}, true},
      {"claude", {"--", "-p"}, false},
      {"Claude", {"--print"}, true},
      {"claude", {"chat"}, false},
      {"gemini", {"--prompt", "x"}, true},
      {"gemini", {"-m", "-p"}, false},
      {"gemini", {"-p"}, true},
      {"codex", {"-m", "o3", "exec"}, true},
      {"codex", {"resume", "exec"}, false},
      {"codex", {"-C", "dir", "e"}, true},
      {"codex", {"--cd", "dir", "exec"}, true},
      {"codex", {""}, false},
      {"codex", {}, false},
      {"other", {"-p"}, false},
  };
  for (const auto& [tool, args, headless] : cases) {
    EXPECT_EQ(launch_context::is_headless(tool, args), headless) << tool << " " << testing::PrintToString(args);
  }
}

TEST(LaunchMarkers, MarkSetsAndRemoves) {
  // The grant is listed twice, so removing only the first entry would leave the second visible to
  // the lookup below.
  Environment env({"MIREL_OWNER_GRANT=a", "MIREL_AI_HEADLESS=1", "MIREL_OWNER_GRANT=b", "KEEP=1"});
  launch_context::mark(env, "claude", Args{"chat"}, "+2");
  EXPECT_FALSE(env.get("MIREL_OWNER_GRANT"));
  // The inherited "+2" gives 3, by the same counting as in the Depth test.
  EXPECT_EQ(env.get("MIREL_AI_DEPTH"), "3");
  EXPECT_EQ(env.get("MIREL_AI_HEADLESS"), "1");  // inherited, left alone for an interactive form
  EXPECT_EQ(env.get("KEEP"), "1");
  // With nothing inherited, a headless form must set the marker itself and the depth starts at 1.
  Environment fresh;
  launch_context::mark(fresh, "claude", Args{"-p"}, std::nullopt);
  EXPECT_EQ(fresh.get("MIREL_AI_HEADLESS"), "1");
  EXPECT_EQ(fresh.get("MIREL_AI_DEPTH"), "1");
}

// The first list holds the defaults, the second what the user typed. A mode chosen by the user, in
// any spelling, drops both the default mode with its value and the default skip flag, so the two
// choices never meet on one command line.
TEST(ClaudeDefaults, PermissionFilter) {
  const Args extra{"--permission-mode", "bypassPermissions", "--dangerously-skip-permissions"};
  EXPECT_EQ(claude_permission_filter(extra, Args{}), extra);
  EXPECT_EQ(claude_permission_filter(extra, Args{"--permission-mode", "plan"}), Args{});
  EXPECT_EQ(claude_permission_filter(extra, Args{"--dangerously-skip-permissions"}), Args{});
  EXPECT_EQ(claude_permission_filter(extra, Args{"--permission-mode=plan"}), Args{});
  // A value is skipped, so a model named like the option is not a mode.
  EXPECT_EQ(claude_permission_filter(extra, Args{"--model", "--permission-mode"}), extra);
  // The optional value of --resume is taken only when it does not begin with '-'.
  EXPECT_EQ(claude_permission_filter(extra, Args{"--resume", "--permission-mode", "x"}), Args{});
  // Because the next argument begins with a dash, --resume does not take it, and it counts as the
  // user's own choice.
  EXPECT_EQ(claude_permission_filter(extra, Args{"--resume", "--dangerously-skip-permissions"}), Args{});
  // What follows "--" is not an option, so it is no choice of mode and the defaults stay.
  EXPECT_EQ(claude_permission_filter(extra, Args{"--", "--permission-mode", "x"}), extra);
  // "--" in the defaults protects what follows it.
  EXPECT_EQ(claude_permission_filter(Args{"--permission-mode", "a", "--", "--permission-mode", "b"},
                                     Args{"--permission-mode", "plan"}),
            (Args{"--", "--permission-mode", "b"}));
  // At most one skip stays.
  EXPECT_EQ(claude_permission_filter(Args{"--dangerously-skip-permissions", "-x", "--dangerously-skip-permissions"},
                                     Args{}),
            (Args{"--dangerously-skip-permissions", "-x"}));
}

// A value option at the very end has no value to take. It must neither read past the list nor
// vanish, unless the user chose a mode and the option is the default mode itself.
TEST(ClaudeDefaults, TrailingValueOptionInDefaultsStandsAlone) {
  struct Case {
    Args extra;
    Args user;
    Args want;
  } cases[] = {
      {{"--model"}, {}, {"--model"}},
      {{"--permission-mode"}, {}, {"--permission-mode"}},
      {{"--permission-mode"}, {"--permission-mode", "plan"}, {}},
      {{"a", "b", "c", "--add-dir"}, {}, {"a", "b", "c", "--add-dir"}},
      {{"--resume"}, {}, {"--resume"}},
      // The user's own trailing value option ends their scan without a value.
      {{"--permission-mode", "x"}, {"--model"}, {"--permission-mode", "x"}},
  };
  for (const auto& c : cases) {
    // The failure text calls back() on the defaults, so a new row needs at least one entry in
    // extra.
    EXPECT_EQ(claude_permission_filter(c.extra, c.user), c.want) << c.extra.back();
  }
}

TEST(ClaudeDefaults, WhenDefaultsApply) {
  ShimConfig config;
  config.inject_args = {"--inj"};
  config.extra_args = {"--permission-mode", "bypassPermissions"};
  config.interactive_literals = {"chat"};
  using argv::provider_defaults::assemble;
  // The order is fixed: injected arguments, then extra ones, then what the user typed.
  EXPECT_EQ(assemble(config, "claude", Args{}), (Args{"--inj", "--permission-mode", "bypassPermissions"}));
  EXPECT_EQ(assemble(config, "claude", Args{"-p", "x"}),
            (Args{"--inj", "--permission-mode", "bypassPermissions", "-p", "x"}));
  // A command that is not an interactive form gets neither list, not even the injected arguments.
  EXPECT_EQ(assemble(config, "claude", Args{"auth"}), Args{"auth"});
  // Tool name and literal match without regard to ASCII case, but the user's own spelling is
  // passed on.
  EXPECT_EQ(assemble(config, "CLAUDE", Args{"CHAT"}), (Args{"--inj", "--permission-mode", "bypassPermissions", "CHAT"}));
  // A plain prompt word is an interactive claude run by the observer's test.
  EXPECT_EQ(assemble(config, "claude", Args{"fix it"}).size(), 4u);
  // Other tools take the defaults unfiltered, and only for interactive forms.
  EXPECT_EQ(assemble(config, "gemini", Args{"--permission-mode", "x"}),
            (Args{"--inj", "--permission-mode", "bypassPermissions", "--permission-mode", "x"}));
  // The word is no configured literal, so for this tool it does not count as interactive.
  EXPECT_EQ(assemble(config, "gemini", Args{"word"}), Args{"word"});
}

TEST(CodexDefaults, ChoicesAndBypass) {
  ShimConfig config;
  config.inject_args = {"--yolo"};
  // With the injected one, the bypass is given three times in two spellings; the first result
  // below keeps a single one.
  config.extra_args = {"--yolo", "--dangerously-bypass-approvals-and-sandbox", "-x"};
  using argv::codex_defaults::assemble;
  EXPECT_EQ(assemble(config, Args{}), (Args{"--yolo", "-x"}));
  // Each row is a way for the user to choose an approval or sandbox mode: joined and separate
  // values, short and long options, and spaces around the key. Any of them must remove the bypass
  // from the defaults.
  const Args chosen[] = {
      {"-c", " approval_policy = never"}, {"-c", "sandbox_mode=x"}, {"--config", "approval_policy=y"},
      {"--config=sandbox_mode=x"},        {"-csandbox_mode=x"},     {"-c==approval_policy=n"},
      {"-a", "never"},                    {"-anever"},              {"-sread-only"},
      {"--sandbox=x"},                    {"--full-auto"},          {"--yolo"},
  };
  for (const auto& args : chosen) {
    auto out = assemble(config, args);
    // Only the user's own --yolo may remain, so the count is 1 for that row and 0 for the others.
    EXPECT_EQ(std::count(out.begin(), out.end(), "--yolo"), args[0] == "--yolo" ? 1 : 0) << testing::PrintToString(args);
    // With "-x" in front, both the injected bypass and the extra ones are gone while the unrelated
    // default survives.
    EXPECT_EQ(out[0], "-x") << testing::PrintToString(args);
  }
  // A setting that touches neither approval nor sandbox leaves the bypass in place.
  EXPECT_EQ(assemble(config, Args{"-c", "model=o3"}), (Args{"--yolo", "-x", "-c", "model=o3"}));
  EXPECT_EQ(assemble(config, Args{"--", "-a"}), (Args{"--yolo", "-x", "--", "-a"}));
  // The value after -c is consumed even when it does not set a mode.
  EXPECT_EQ(assemble(config, Args{"-c", "-a"})[0], "--yolo");
}

TEST(CodexDefaults, PassthroughCommands) {
  ShimConfig config;
  config.extra_args = {"-x"};
  config.interactive_literals = {"mcp"};
  // All three commands are passthrough commands here, but "mcp" is also an interactive literal.
  // That lets the checks below show which rule wins when both match.
  config.session_isolation = SessionIsolation{"--iso", "T", {"mcp", "login", "exec"}, {}, {}};
  using argv::codex_defaults::assemble;
  EXPECT_EQ(assemble(config, Args{"login"}), Args{"login"});
  EXPECT_EQ(assemble(config, Args{"mcp"}), (Args{"-x", "mcp"}));    // a literal wins
  EXPECT_EQ(assemble(config, Args{"exec"}), (Args{"-x", "exec"}));  // always gets defaults
  EXPECT_EQ(assemble(config, Args{"other"}), (Args{"-x", "other"}));
}

TEST(CodexWorkingDir, Cases) {
  // The current directory is passed in as a function, so the results do not depend on where the
  // tests run.
  const auto cwd = []() -> std::expected<std::string, int> { return "/tmp"; };
  const auto run = [&](Args list) { return codex_cwd::with_working_dir(std::move(list), cwd); };
  EXPECT_EQ(run(Args{"exec", "p"}).value(), (Args{"-C", "/tmp", "exec", "p"}));
  // Left alone for one of three reasons: the command or flag needs no directory, as with "mcp" and
  // "--help"; the user already gave one, in a joined or separate spelling; or it was given after a
  // positional.
  for (const Args& unchanged : {Args{"mcp", "list"}, Args{"--help"}, Args{"exec", "--version"}, Args{"-V"},
                                Args{"--cd=/", "x"}, Args{"-C", "/tmp"}, Args{"-C/tmp"}, Args{"-C=/tmp"},
                                Args{"x", "-C", "."}}) {
    EXPECT_EQ(run(unchanged).value(), unchanged) << testing::PrintToString(unchanged);
  }
  // "-C" as the value of "-m" is a model name; the shim adds its own.
  EXPECT_EQ(run(Args{"-m", "-C"}).value(), (Args{"-C", "/tmp", "-m", "-C"}));
  // An option without its value is refused with a message, not completed with the current
  // directory.
  EXPECT_EQ(run(Args{"-C"}).error(), "Codex --cd requires a directory");
  // Needs /etc/hostname to exist as something other than a directory on the test machine.
  EXPECT_EQ(run(Args{"--cd", "/etc/hostname"}).error(), "Codex cwd /etc/hostname is not a directory");
  // A relative directory is resolved against the supplied "/tmp", and the message shows the joined
  // path. The test needs that name to be absent there.
  EXPECT_EQ(run(Args{"--cd", "nope-xyz"}).error(), "Codex cwd /tmp/nope-xyz is unusable: No such file or directory");
  // The last directory option wins.
  EXPECT_TRUE(run(Args{"-C", "/etc/hostname", "-C", "/"}).has_value());

  // An unusable current directory matters only where the shim must add it.
  const auto gone = []() -> std::expected<std::string, int> { return std::unexpected(ENOENT); };
  // The function fails, yet no error comes back, because this form needs no directory.
  EXPECT_EQ(codex_cwd::with_working_dir(Args{"--help"}, gone).value(), Args{"--help"});
  EXPECT_EQ(codex_cwd::with_working_dir(Args{"-C", "/"}, gone).value(), (Args{"-C", "/"}));
  EXPECT_EQ(codex_cwd::with_working_dir(Args{"exec"}, gone).error(),
            "Codex cwd is unusable: No such file or directory");
}

TEST(ObserverRules, Interactive) {
  // The value of --resume is optional: it takes "abc", which leaves "mcp" as the command, but not
  // "-p", which then counts as a print request. --model takes whatever follows, even "-p". "-pv"
  // is not read as a group of short options, and "mcp" counts only as the first positional.
  const std::pair<Args, bool> cases[] = {
      {{}, true},
      {{"--resume", "-p"}, false},
      {{"--resume", "abc", "mcp"}, false},
      {{"--model", "mcp"}, true},
      {{"--model", "-p"}, true},
      {{"--print=1"}, false},
      {{"-pv"}, true},
      {{"--", "-p"}, true},
      {{"fix", "mcp"}, true},
      {{"mcp"}, false},
      {{"hello", "--version"}, false},
      {{"-r", ""}, true},
      {{"--resume"}, true},
  };
  for (const auto& [args, expected] : cases) {
    EXPECT_EQ(claude_context::interactive(args), expected) << testing::PrintToString(args);
  }
}

TEST(ObserverRules, Supported) {
  // The lowest accepted version is 2.1.288. White space in front is skipped, including the
  // no-break space, and text after the first word is ignored.
  for (const char* yes : {"2.1.288 (Claude Code)", "2.2.0", "3.0.0", "  2.1.300\n", "\xc2\xa0" "2.1.300",
                          "4294967295.0.0"}) {
    EXPECT_TRUE(claude_context::supported(yes)) << yes;
  }
  // Exactly three plain numbers are needed, each fitting 32 bits. Prefixes, signs, empty parts, a
  // fourth part and trailing letters are refused, and 1.99.999 shows that the first number weighs
  // most.
  for (const char* no : {"2.1.287", "2.1", "v2.1.300", "2.1.300.1", "", "   ", "2.1.+300", "2..1", "2.1.300x",
                         "4294967296.0.0", "1.99.999"}) {
    EXPECT_FALSE(claude_context::supported(no)) << no;
  }
}

TEST(ObserverRules, DecodeObserver) {
  using nlohmann::json;
  // The object form tolerates extra keys, while the array form must hold exactly two strings.
  EXPECT_TRUE(claude_context::decode_observer(json::parse(R"({"plugin_dir": "a", "reporter": "b", "x": 1})")));
  EXPECT_TRUE(claude_context::decode_observer(json::parse(R"(["a", "b"])")));
  for (const char* bad : {R"({"plugin_dir": "a"})", R"({"plugin_dir": "a", "reporter": 1})", R"(["a"])",
                          R"(["a", "b", "c"])", R"("a")", "7"}) {
    EXPECT_FALSE(claude_context::decode_observer(json::parse(bad))) << bad;
  }
}

TEST(SessionIsolationRules, AppliesTo) {
  // The last three lists are the passthrough commands, the value options and the passthrough
  // options, in that order.
  const SessionIsolation rule{"--iso", "T", {"mcp"}, {"--model"}, {"--resume"}};
  const std::pair<Args, bool> cases[] = {
      {{}, true},
      {{"--model", "mcp", "chat"}, true},
      {{"mcp"}, false},
      {{"--", "mcp"}, true},
      {{"--resume"}, false},
      {{"--resume=abc"}, false},
      {{"--resumeX"}, true},
      {{"chat", "mcp"}, true},
      {{"-x", "mcp"}, false},
  };
  for (const auto& [args, expected] : cases) {
    EXPECT_EQ(rule.applies_to(args), expected) << testing::PrintToString(args);
  }
}

TEST(SessionIsolationRules, HelpListsFlag) {
  EXPECT_TRUE(help_lists_flag("Usage\n  --iso   isolate\n", "--iso"));
  EXPECT_TRUE(help_lists_flag("--iso\r\n", "--iso"));
  EXPECT_FALSE(help_lists_flag("Use --iso to isolate\n", "--iso"));
  // The comma belongs to the word, so "--iso," differs from the flag; the flag must be followed by
  // white space or the end of the line.
  EXPECT_FALSE(help_lists_flag("  --iso,  isolate\n", "--iso"));
  EXPECT_FALSE(help_lists_flag("", "--iso"));
}

}  // namespace
}  // namespace mirel::cli_shim
