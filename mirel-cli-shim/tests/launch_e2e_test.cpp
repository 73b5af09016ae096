// The built shim, installed as claude, codex and gemini, run from a real shell in front of fake
// tools that record what they receive.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "shim_harness.hpp"

namespace mirel::cli_shim::e2e {
namespace {

using Args = std::vector<std::string>;

// GoogleTest builds a new fixture for each test, so files and run records do not leak between
// tests. Within one test they stay, and later steps must allow for them.
class ShimLaunch : public ::testing::Test {
 protected:
  ShimSetup setup;
};

TEST_F(ShimLaunch, EachInstallFormFindsItsTool) {
  for (const std::string tool : {"claude", "codex", "gemini"}) {
    const auto r = setup.run_tool(tool, {"--help"}, setup.env());
    EXPECT_EQ(r.exit_code, 0) << tool << r.err;
    EXPECT_EQ(setup.argv_of(tool), Args{"--help"}) << tool;
  }
}

TEST_F(ShimLaunch, ConfigurationForms) {
  struct Case {
    const char* name;
    std::optional<std::string> content;
    // True when the extra argument from the file should reach the tool.
    bool defaults;
  };
  // Each file but the missing and blank ones carries the same extra argument, so its presence in
  // the tool's arguments tells whether the file was accepted. One syntax error, duplicate key or
  // wrongly typed field drops the whole file, while a bad session_isolation leaves the other
  // fields in force. In the array form the third element holds the extra arguments; seven elements
  // are accepted and eight are not.
  const Case cases[] = {
      {"missing", std::nullopt, false},
      {"valid object", R"({"extra_args": ["--from-config"]})", true},
      {"blank", "  \n", false},
      {"invalid", R"({"extra_args": ["--from-config"],})", false},
      {"trailing text", R"({"extra_args": ["--from-config"]} {})", false},
      {"duplicate key", R"({"extra_args": ["--from-config"], "extra_args": []})", false},
      {"wrong type", R"({"extra_args": ["--from-config"], "inject_args": "x"})", false},
      {"array of 7", R"([null, [], ["--from-config"], {}, [], null, null])", true},
      {"array of 8", R"([null, [], ["--from-config"], {}, [], null, null, null])", false},
      {"bad session_isolation", R"({"extra_args": ["--from-config"], "session_isolation": {"flag": "--x"}})", true},
  };
  for (const auto& c : cases) {
    // Each case starts without a file, so an earlier case cannot decide the result. Removing a
    // file that does not exist is no error here.
    std::filesystem::remove(setup.shims() / "gemini.shim.json");
    if (c.content) setup.config("gemini", *c.content);
    const auto r = setup.run_tool("gemini", {"-x"}, setup.env());
    EXPECT_EQ(r.exit_code, 0) << c.name << r.err;
    EXPECT_TRUE(r.err.empty()) << c.name << ": " << r.err;  // a bad file is silent
    // Configured arguments come before the caller's own.
    const Args expected = c.defaults ? Args{"--from-config", "-x"} : Args{"-x"};
    EXPECT_EQ(setup.argv_of("gemini"), expected) << c.name;
  }
}

TEST_F(ShimLaunch, CliNamesTheToolAndStemIsTheDefault) {
  // The shim is started as gemini, but the cli field names codex, so the codex fake must record
  // the run and the gemini fake none.
  setup.config("gemini", R"({"cli": "codex"})");
  ASSERT_EQ(setup.run_tool("gemini", {"mcp"}, setup.env()).exit_code, 0);
  EXPECT_EQ(setup.argv_of("codex"), Args{"mcp"});
  EXPECT_EQ(setup.runs_of("gemini"), 0);
}

TEST_F(ShimLaunch, OwnNameNeverReadsConfiguration) {
  // If this file were read, the claude fake would run, which the last check would show.
  setup.config("mirel-cli-shim", R"({"cli": "claude"})");
  const auto r = run_program(setup.shims() / "mirel-cli-shim", {}, setup.env());
  // Under its own name an unknown command line does nothing and says nothing.
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(setup.runs_of("claude"), 0);
}

// One PATH layout and the fake expected to win in it. Each fake records under its own label, so
// the label tells which file was started.
struct PathCase {
  const char* name;
  // Builds the PATH value and the folders it needs; returns it.
  std::function<std::string(const ShimSetup&)> path;
  const char* expected_label;  // which fake recorded the run; nullptr: none, exit 127
};

TEST_F(ShimLaunch, PathResolution) {
  // Makes a folder under the setup's root and returns its path. The cases that use it capture it
  // by reference, which holds because they run before this test returns.
  const auto other = [](const ShimSetup& s, const std::string& name) {
    const auto dir = s.root() / name;
    std::filesystem::create_directories(dir);
    return dir;
  };
  const PathCase cases[] = {
      {"shim folder through a symlinked entry",
       [](const ShimSetup& s) {
         // The entry's text differs from the shim folder's path though both lead to the same
         // place. Comparing strings would miss this and let the shim find itself.
         std::filesystem::create_directory_symlink(s.shims(), s.root() / "shims-link");
         return (s.root() / "shims-link").string() + ":" + s.real().string();
       },
       "claude"},
      {"double slash and trailing slash",
       [](const ShimSetup& s) {
         // Two more spellings of the shim folder, one with a double and a trailing slash, one with
         // a dot component. Both must be passed over before the real folder is reached.
         const auto root = s.root().string();
         return root + "//shims/:" + root + "/./shims:" + s.real().string();
       },
       "claude"},
      {"empty entries",
       [](const ShimSetup& s) { return "::" + s.shims().string() + "::" + s.real().string() + ":"; }, "claude"},
      {"another shim skipped",
       [&](const ShimSetup& s) {
         // The script carries no marker here; the configuration file beside it is what makes it
         // count as a shim.
         const auto dir = other(s, "other-shim");
         write_file(dir / "claude", fake_tool_script("other-shim"), 0755);
         write_file(dir / "claude.shim.json", "{}");
         return dir.string() + ":" + s.real().string();
       },
       "claude"},
      {"marked wrapper skipped",
       [&](const ShimSetup& s) {
         const auto dir = other(s, "wrapper");
         write_file(dir / "claude", fake_tool_script("wrapper", "# mirel-cli-shim:path:v1\nexit 0"), 0755);
         const auto dir2 = other(s, "wrapper2");
         // The second wrapper is recognised by the text of the not-found message. It starts at
         // byte offset 4017 (10 for the first line, 4000 for the filler, 1 for the newline, 6 for
         // the echo and its quote), so it ends within the first 4098 bytes.
         write_file(dir2 / "claude", "#!/bin/sh\n" + std::string(4000, '#') + "\necho \"mirel: real 'claude'\"\n", 0755);
         return dir.string() + ":" + dir2.string() + ":" + s.real().string();
       },
       "claude"},
      {"marker beyond the first 4098 bytes is not seen",
       [&](const ShimSetup& s) {
         // The 4100 filler characters push the marker past the part that is inspected, so this
         // file counts as a real tool and runs. Its exit 0 ends the script before the filler.
         const auto dir = other(s, "late-marker");
         write_file(dir / "claude",
                    fake_tool_script("late-marker", "exit 0\n" + std::string(4100, '#') + "\n# mirel-cli-shim:path:v1"),
                    0755);
         return dir.string() + ":" + s.real().string();
       },
       "late-marker"},
      {"non-executable file and a folder skipped",
       [&](const ShimSetup& s) {
         // The file lacks the execute bit. The folder named claude has mode 0755 and would pass a
         // bare permission check, so the search must also look at the file type.
         const auto dir = other(s, "plain");
         write_file(dir / "claude", fake_tool_script("plain"), 0644);
         const auto dir2 = other(s, "folder");
         std::filesystem::create_directories(dir2 / "claude");
         ::chmod((dir2 / "claude").c_str(), 0755);
         return dir.string() + ":" + dir2.string() + ":" + s.real().string();
       },
       "claude"},
      {"nothing after the shim", [](const ShimSetup& s) { return s.shims().string(); }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own setup instead of the fixture's, since the layouts create links and
    // folders under the root.
    ShimSetup s;
    auto env = s.env();
    const std::string path = c.path(s);
    // The environment list starts with PATH, so replacing the first entry changes it without
    // leaving a duplicate. Other tests here rely on the same position.
    env[0] = "PATH=" + path;
    // The shell finds the shim by its absolute path: PATH is for the shim alone.
    const auto r = run_program(s.shims() / "claude", {"go"}, env);
    if (c.expected_label == nullptr) {
      EXPECT_EQ(r.exit_code, 127);
      EXPECT_EQ(r.err, "mirel: real 'claude' not found on PATH\n");
      continue;
    }
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // A run by any other fake would be recorded under another label and fail here.
    EXPECT_EQ(s.argv_of(c.expected_label), Args{"go"});
  }
}

TEST_F(ShimLaunch, PathUnset) {
  auto env = setup.env();
  // Drops the first entry, which is PATH. An unset PATH must end like one without the tool: status
  // 127 and the same message.
  env.erase(env.begin());
  const auto r = run_program(setup.shims() / "codex", {}, env);
  EXPECT_EQ(r.exit_code, 127);
  EXPECT_EQ(r.err, "mirel: real 'codex' not found on PATH\n");
}

// Names and paths from outside are shown escaped: a diagnostic stays one line and cannot drive
// the terminal.
TEST_F(ShimLaunch, DiagnosticsEscapeControlCharacters) {
  // JSON turns these escapes into a real ESC and a real NUL byte. The message must show them as
  // the visible text \x1b and \x00, and must not stop at the NUL.
  setup.config("claude", R"({"cli": "to\u001b[2Jol\u0000x"})");
  auto r = setup.run_tool("claude", {}, setup.env());
  EXPECT_EQ(r.exit_code, 127);
  EXPECT_EQ(r.err, "mirel: real 'to\\x1b[2Jol\\x00x' not found on PATH\n");

  std::filesystem::create_directories(setup.root() / "work");
  // The relative folder is joined to the working directory and does not exist, hence 126. Its
  // newline must appear as a backslash and an n, which keeps the message on one line.
  r = setup.run_tool("codex", {"-C", "a\nb\x1b"}, setup.env(), setup.root() / "work");
  EXPECT_EQ(r.exit_code, 126);
  EXPECT_EQ(r.err, "mirel: Codex cwd " + (setup.root() / "work").string() +
                       "/a\\nb\\x1b is unusable: No such file or directory\n");
}

TEST_F(ShimLaunch, InjectedArguments) {
  // The placeholder is replaced where it stands: a, placeholder, b becomes a, "x y", z, b. An
  // element with a space stays one argument.
  auto r = setup.run_tool("gemini", {"a", "--mirel-ai-args", "b"}, setup.env({R"(MIREL_AI_ARGS=["x y", "z"])"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(setup.argv_of("gemini"), (Args{"a", "x y", "z", "b"}));
  // The variable is used up by the expansion and is not passed on to the tool.
  EXPECT_EQ(setup.env_of("gemini").count("MIREL_AI_ARGS"), 0u);

  // Each entry pairs extra environment entries with the expected start of the message; some
  // messages go on with details, so only the start is compared. A NUL inside an element is refused
  // because an argument is a C string. The byte 0xff cannot occur in UTF-8 and has its own
  // message.
  const std::pair<std::vector<std::string>, std::string> failures[] = {
      {{}, "mirel: --mirel-ai-args needs MIREL_AI_ARGS, which is not set\n"},
      {{"MIREL_AI_ARGS=[1]"}, "mirel: MIREL_AI_ARGS is not a JSON array of strings: "},
      {{"MIREL_AI_ARGS={}"}, "mirel: MIREL_AI_ARGS is not a JSON array of strings: "},
      {{R"(MIREL_AI_ARGS=["a"] x)"}, "mirel: MIREL_AI_ARGS is not a JSON array of strings: "},
      {{R"(MIREL_AI_ARGS=["a\u0000b"])"}, "mirel: MIREL_AI_ARGS is not a JSON array of strings: "},
      {{"MIREL_AI_ARGS=[\"\xff\"]"}, "mirel: MIREL_AI_ARGS is not valid Unicode\n"},
  };
  for (const auto& [extra, message] : failures) {
    // The successful run above left a record, which must go before a count of zero can prove that
    // the tool was not started.
    std::filesystem::remove(setup.rec() / "gemini.runs");
    r = setup.run_tool("gemini", {"--mirel-ai-args"}, setup.env(extra));
    EXPECT_EQ(r.exit_code, 2) << message;
    EXPECT_TRUE(r.err.starts_with(message)) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(setup.runs_of("gemini"), 0);
  }
}

TEST_F(ShimLaunch, DepthGrantAndHeadlessMarkers) {
  // The shim passes on the inherited depth plus one, so +7 gives 8. The value 4294967296 is 2 to
  // the power 32, one more than 32 unsigned bits hold; like a negative or absent value it counts
  // as 0 and gives 1.
  const std::pair<const char*, const char*> depths[] = {
      {"MIREL_AI_DEPTH=+7", "8"}, {"MIREL_AI_DEPTH=4294967296", "1"}, {"MIREL_AI_DEPTH=-1", "1"}, {"X=1", "1"}};
  for (const auto& [inherited, expected] : depths) {
    ASSERT_EQ(setup.run_tool("claude", {}, setup.env({inherited, "MIREL_OWNER_GRANT=secret"})).exit_code, 0);
    const auto env = setup.env_of("claude");
    EXPECT_EQ(env.at("MIREL_AI_DEPTH"), expected) << inherited;
    EXPECT_EQ(env.count("MIREL_OWNER_GRANT"), 0u);
  }
  // The position of a word decides. In the second case -p is the value of --model and not a flag,
  // and exec makes a codex run headless as the subcommand but not after resume.
  const std::tuple<const char*, Args, bool> headless[] = {
      {"claude", {"-p", "hi"}, true},   {"claude", {"--model", "-p"}, false}, {"gemini", {"--prompt=x"}, true},
      {"gemini", {"chat"}, false},      {"codex", {"exec", "x"}, true},       {"codex", {"resume", "exec"}, false},
  };
  for (const auto& [tool, args, expected] : headless) {
    ASSERT_EQ(setup.run_tool(tool, args, setup.env()).exit_code, 0);
    EXPECT_EQ(setup.env_of(tool).count("MIREL_AI_HEADLESS"), expected ? 1u : 0u)
        << tool << " " << ::testing::PrintToString(args);
  }
  // An inherited marker reaches an interactive run unchanged.
  ASSERT_EQ(setup.run_tool("gemini", {}, setup.env({"MIREL_AI_HEADLESS=1"})).exit_code, 0);
  EXPECT_EQ(setup.env_of("gemini").at("MIREL_AI_HEADLESS"), "1");
}

TEST_F(ShimLaunch, ConfigurationEnvironmentOrder) {
  // Shows the order in which the environment is built: inherited values, removal of the shim's own
  // variables, the configured pairs, then the markers. So A goes from 0 to 1, while the configured
  // depth of 99 loses to the computed 1.
  setup.config("gemini", R"({"env": {"MIREL_AI_DEPTH": "99", "MIREL_OWNER_GRANT": "x", "MIREL_AI_ARGS": "again",
                                     "B": "2", "A": "1"}})");
  ASSERT_EQ(setup.run_tool("gemini", {}, setup.env({"MIREL_AI_ARGS=[]", "A=0"})).exit_code, 0);
  const auto env = setup.env_of("gemini");
  EXPECT_EQ(env.at("MIREL_AI_DEPTH"), "1");  // the markers win
  EXPECT_EQ(env.count("MIREL_OWNER_GRANT"), 0u);
  EXPECT_EQ(env.at("MIREL_AI_ARGS"), "again");  // the configuration may set it again
  EXPECT_EQ(env.at("A"), "1");
  EXPECT_EQ(env.at("B"), "2");
}

TEST_F(ShimLaunch, UnpassableConfigurationPairFailsTheLaunch) {
  // An empty name, an equals sign in the name, or a NUL in the name or value cannot be written as
  // a NAME=value C string. The launch must fail instead of dropping or cutting the pair. The tool
  // was found, so the status is 126 and not 127.
  for (const char* env_json : {R"({"": "x"})", R"({"A=B": "x"})", R"({"A": "x\u0000y"})", R"({"A\u0000": "x"})"}) {
    setup.config("gemini", std::string(R"({"env": )") + env_json + "}");
    const auto r = setup.run_tool("gemini", {}, setup.env());
    EXPECT_EQ(r.exit_code, 126) << env_json;
    EXPECT_EQ(r.err, "mirel: failed to run " + (setup.real() / "gemini").string() + ": Invalid argument\n");
  }
  // Checked once after the loop, as the record would keep a run from any of the four cases.
  EXPECT_EQ(setup.runs_of("gemini"), 0);
}

TEST_F(ShimLaunch, ClaudePermissionFilter) {
  setup.config("claude", R"({"extra_args": ["--permission-mode", "bypassPermissions", "--dangerously-skip-permissions"]})");
  // With no choice by the caller, the configured permission arguments pass through unchanged.
  ASSERT_EQ(setup.run_tool("claude", {}, setup.env()).exit_code, 0);
  EXPECT_EQ(setup.argv_of("claude"), (Args{"--permission-mode", "bypassPermissions", "--dangerously-skip-permissions"}));
  // The caller's own mode removes the configured mode together with its value, and the skip flag
  // too.
  ASSERT_EQ(setup.run_tool("claude", {"--permission-mode", "plan"}, setup.env()).exit_code, 0);
  EXPECT_EQ(setup.argv_of("claude"), (Args{"--permission-mode", "plan"}));
  // For this subcommand none of the configured arguments is added.
  ASSERT_EQ(setup.run_tool("claude", {"auth", "login"}, setup.env()).exit_code, 0);
  EXPECT_EQ(setup.argv_of("claude"), (Args{"auth", "login"}));
}

TEST_F(ShimLaunch, CodexChoicesAndWorkingDirectory) {
  setup.config("codex", R"({"inject_args": ["--yolo"]})");
  const auto cwd = setup.root() / "work";
  std::filesystem::create_directories(cwd);
  ASSERT_EQ(setup.run_tool("codex", {"exec", "go"}, setup.env(), cwd).exit_code, 0);
  // The working directory comes first, then the injected flag, then the caller's arguments.
  EXPECT_EQ(setup.argv_of("codex"), (Args{"-C", cwd.string(), "--yolo", "exec", "go"}));
  // The caller's own approval policy replaces the injected --yolo, but the working directory is
  // still added.
  ASSERT_EQ(setup.run_tool("codex", {"-c", "approval_policy = never"}, setup.env(), cwd).exit_code, 0);
  EXPECT_EQ(setup.argv_of("codex"), (Args{"-C", cwd.string(), "-c", "approval_policy = never"}));
  // Here it is the other way round: mcp keeps the injected flag and gets no working directory.
  ASSERT_EQ(setup.run_tool("codex", {"mcp", "list"}, setup.env(), cwd).exit_code, 0);
  EXPECT_EQ(setup.argv_of("codex"), (Args{"--yolo", "mcp", "list"}));
  // The relative folder is taken from the root, where no sub exists.
  ASSERT_EQ(setup.run_tool("codex", {"--cd=sub"}, setup.env(), setup.root()).exit_code, 126);

  // This path exists but is a file, so it needs a different message from a missing folder.
  const auto r = setup.run_tool("codex", {"--cd", "/etc/hostname"}, setup.env(), cwd);
  EXPECT_EQ(r.exit_code, 126);
  EXPECT_EQ(r.err, "mirel: Codex cwd /etc/hostname is not a directory\n");
}

TEST_F(ShimLaunch, CodexInDeletedWorkingDirectory) {
  const auto gone = setup.root() / "gone";
  std::filesystem::create_directories(gone);
  // The shell enters the folder, which is then removed under it.
  const auto script = "cd '" + gone.string() + "' && rmdir '" + gone.string() + "' && codex \"$@\"";
  auto run_in_gone = [&](Args args) {
    // After -c and the script, bash takes the next word as $0. The name codex fills that place so
    // that the real arguments start at $1 and reach "$@" complete.
    Args bash{"-c", script, "codex"};
    bash.insert(bash.end(), args.begin(), args.end());
    return run_program("/bin/bash", bash, setup.env());
  };
  // A help request needs no working directory, so the deleted folder must not stop it.
  auto r = run_in_gone({"--help"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(setup.argv_of("codex"), Args{"--help"});
  // The first run removed the folder, and the script has to enter it again.
  std::filesystem::create_directories(gone);
  r = run_in_gone({"exec", "x"});
  EXPECT_EQ(r.exit_code, 126);
  // The message names no path, because a deleted working directory has none to report.
  EXPECT_EQ(r.err, "mirel: Codex cwd is unusable: No such file or directory\n");
}

TEST_F(ShimLaunch, ExitStatuses) {
  EXPECT_EQ(setup.run_tool("gemini", {}, setup.env({"FAKE_EXIT=3"})).exit_code, 3);
  // The tool kills itself, so it has no exit code to pass on. The shim answers with 126 and prints
  // nothing.
  write_file(setup.real() / "gemini", fake_tool_script("gemini", "kill -KILL $$"), 0755);
  auto r = setup.run_tool("gemini", {}, setup.env());
  EXPECT_EQ(r.exit_code, 126);
  EXPECT_TRUE(r.err.empty()) << r.err;
  // The literal is split because E is a hex digit and would otherwise become part of the escape.
  // The file starts with the ELF magic bytes but is no program, so exec refuses it.
  write_file(setup.real() / "gemini", "\x7f" "ELF-not-really", 0755);
  r = setup.run_tool("gemini", {}, setup.env());
  EXPECT_EQ(r.exit_code, 126);
  EXPECT_EQ(r.err, "mirel: failed to run " + (setup.real() / "gemini").string() + ": Exec format error\n");
}

TEST_F(ShimLaunch, StatusArrivesWhenStartedWithChildSignalIgnored) {
  // A caller that ignores SIGCHLD passes that on; the shim still sees its tool's status.
  const auto r = run_program("/usr/bin/perl", {"-e", "$SIG{CHLD} = 'IGNORE'; exec @ARGV or die", "gemini"},
                             setup.env({"FAKE_EXIT=5"}));
  // While SIGCHLD is ignored, the kernel discards the status of ended children and waitpid fails
  // with ECHILD. Getting 5 shows that the shim did not keep that inherited setting while waiting.
  EXPECT_EQ(r.exit_code, 5) << r.err;
  EXPECT_TRUE(r.err.empty()) << r.err;
}

TEST_F(ShimLaunch, LoopsEndInsteadOfHanging) {
  // A "real" claude that is itself a link to the shim, with no configuration beside it.
  {
    ShimSetup s;
    std::filesystem::remove(s.real() / "claude");
    std::filesystem::create_symlink(s.shims() / "mirel-cli-shim", s.real() / "claude");
    // The 60-second limit turns an endless chain of launches into a failed check instead of a
    // stuck test run.
    const auto r = s.run_tool("claude", {"x"}, s.env(), {}, 60s);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 127) << r.err;
    EXPECT_NE(r.err.find("not found on PATH"), std::string::npos) << r.err;
  }
  // Two copies without configuration, each finding the other.
  {
    ShimSetup s;
    const auto second = s.root() / "shims2";
    std::filesystem::create_directories(second);
    std::filesystem::copy_file(s.shims() / "mirel-cli-shim", second / "gemini");
    auto env = s.env();
    // The folder of the fake tools is left out, so the copies can find just each other and 127 is
    // the right end.
    env[0] = "PATH=" + s.shims().string() + ":" + second.string() + ":/usr/bin:/bin";
    const auto r = s.run_tool("gemini", {"x"}, env, {}, 60s);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 127) << r.err;
    EXPECT_EQ(s.runs_of("gemini"), 0);
  }
}

TEST_F(ShimLaunch, CapabilityMarkersStayInTheBinary) {
  // The built file is searched, not the source, because a compiler or linker may drop a string
  // that nothing uses.
  const std::string binary = read_file(shim_binary());
  ASSERT_FALSE(binary.empty());
  for (const char* marker : {"mirel-cli-shim:ai-args-env:v1", "mirel-cli-shim:permission-mode-filter:v1"}) {
    EXPECT_NE(binary.find(marker), std::string::npos) << marker;
  }
}

}  // namespace
}  // namespace mirel::cli_shim::e2e
