// The shim's runs of the tool before the launch: the observer's "--version" probe and the
// session-isolation "--help" probe, each in a process group of its own with a deadline.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "mirel/cli_shim/claude_context.hpp"
#include "mirel/cli_shim/session_isolation.hpp"
#include "shim_harness.hpp"

namespace mirel::cli_shim::e2e {
namespace {

using Args = std::vector<std::string>;

// A claude that answers "--version" and "--help" from the environment and records each probe.
std::string probing_claude() {
  // Offset 10 is the length of "#!/bin/sh" plus its newline, so the case block lands after a first
  // line of that size. Both probe branches end in exit, so a probe never reaches the ordinary body
  // that follows. In ${FAKE_HELP_FLAG:---isolated} the operator is ":-" and the default is
  // "--isolated".
  return fake_tool_script("claude",
                          "exit \"${FAKE_EXIT:-0}\"")
      .insert(10,
              "case \"$1\" in\n"
              "--version) env -0 > \"$RECORD_DIR/version.env\"; echo run >> \"$RECORD_DIR/version.runs\"\n"
              "  printf '%s\\n' \"${FAKE_VERSION:-2.1.300 (Claude Code)}\"; exit \"${FAKE_VERSION_EXIT:-0}\";;\n"
              "--help) env -0 > \"$RECORD_DIR/help.env\"; echo run >> \"$RECORD_DIR/help.runs\"\n"
              "  if [ -n \"$FAKE_HELP_HANG\" ]; then sh -c 'echo $$ > \"$RECORD_DIR/help.grandchild\"; sleep 60' &\n"
              "    echo $$ > \"$RECORD_DIR/help.pid\"; sleep 60; fi\n"
              "  printf 'Usage: claude\\n  %s   isolate this session\\n' \"${FAKE_HELP_FLAG:---isolated}\";\n"
              "  exit \"${FAKE_HELP_EXIT:-0}\";;\n"
              "esac\n");
}

// True when no live (non-zombie) process is in process group `group`.
bool group_gone(pid_t group) {
  DIR* proc = ::opendir("/proc");
  // Without /proc nothing can be shown to have ended, so the answer is "not gone" and a test fails
  // instead of passing unproven.
  if (proc == nullptr) return false;
  bool found = false;
  while (dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    // Process folders have purely numeric names; the other entries of /proc are passed over.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file(std::filesystem::path("/proc") / name / "stat");
    // The command name stands in parentheses and may itself contain spaces or ")", so the fields
    // are counted from the last ")". A text without one is skipped.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    // After ") ": state, ppid, pgrp.
    std::istringstream fields(stat.substr(close + 2));
    char state = 0;
    long ppid = 0;
    long pgrp = 0;
    fields >> state >> ppid >> pgrp;
    // A killed process keeps its group number as a zombie until its parent reaps it, so counting
    // zombies would report a dead group as alive.
    if (pgrp == group && state != 'Z' && state != 'X') found = true;
  }
  ::closedir(proc);
  return !found;
}

// Processes end some time after they are signalled, so the tests poll for the result instead of
// checking it once.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last check covers a condition that came true during the final sleep.
  return condition();
}

// A launch in which the shim leaves something out, and whether the tool was probed first.
struct LeftOutCase {
  const char* name;
  Args args;
  Args env;
  // Compared with the recorded probe runs: true expects exactly one, false expects none. This
  // separates "probed and refused" from "never asked".
  bool probed;
};

// Sets up a launch in which the observer can be added: a claude that answers probes, an existing
// plugin folder and an executable reporter. Each test then varies the environment, arguments or
// configuration.
class ObserverLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(setup.real() / "claude", probing_claude(), 0755);
    std::filesystem::create_directories(setup.root() / "plugin");
    write_file(setup.root() / "reporter", "#!/bin/sh\n", 0755);
    // The paths go into the JSON text unescaped, so the root folder's name must not contain quotes
    // or backslashes.
    setup.config("claude", R"({"context_observer": {"plugin_dir": ")" + (setup.root() / "plugin").string() +
                               R"(", "reporter": ")" + (setup.root() / "reporter").string() + R"("}})");
  }
  int probes() const { return setup.runs_of("version"); }
  ShimSetup setup;
};

TEST_F(ObserverLaunch, GoodVersionAddsThePlugin) {
  const auto r = setup.run_tool("claude", {"fix it"},
                                setup.env({"MIREL_TERMINAL_ID=t1", "MIREL_OWNER_GRANT=g", "MIREL_AI_ARGS=[]"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The plugin option comes ahead of the user's own arguments, which follow unchanged.
  EXPECT_EQ(setup.argv_of("claude"), (Args{"--plugin-dir", (setup.root() / "plugin").string(), "fix it"}));
  EXPECT_EQ(setup.env_of("claude").at("MIREL_CLAUDE_CONTEXT_CLI"), (setup.root() / "reporter").string());
  // The probe saw the same cleaned environment as the launch.
  const auto probe_env = env_map(read_file(setup.rec() / "version.env"));
  EXPECT_EQ(probe_env.count("MIREL_OWNER_GRANT"), 0u);
  EXPECT_EQ(probe_env.count("MIREL_AI_ARGS"), 0u);
  EXPECT_EQ(probe_env.at("MIREL_TERMINAL_ID"), "t1");
  // Its output file is gone.
  EXPECT_TRUE(std::filesystem::is_empty(setup.tmp()));
}

// With standard descriptors closed, the probe's output file may get one of 0-2; the version
// text must still reach it.
TEST_F(ObserverLaunch, ClosedStandardDescriptorsKeepTheVersionText) {
  for (const std::string closing : {"0<&-", "1>&-", "0<&- 1>&- 2>&-"}) {
    // Removes the previous round's record, so that a round whose tool never started cannot pass on
    // old arguments.
    std::filesystem::remove(setup.rec() / "claude.argv");
    // exec with redirections and no command changes bash itself, so the shim started next inherits
    // the closed descriptors.
    const auto r = run_program("/bin/bash", {"-c", "exec " + closing + "; claude hi"},
                               setup.env({"MIREL_TERMINAL_ID=t1"}));
    ASSERT_EQ(r.exit_code, 0) << closing << r.err;
    EXPECT_EQ(setup.argv_of("claude"), (Args{"--plugin-dir", (setup.root() / "plugin").string(), "hi"})) << closing;
  }
}

TEST_F(ObserverLaunch, LeftOutWhenAConditionFails) {
  // The first three cases reach the probe and fail on its answer; the last three are settled
  // beforehand, so no probe may be run for them.
  const LeftOutCase cases[] = {
      {"old version", {}, {"MIREL_TERMINAL_ID=t", "FAKE_VERSION=2.1.287"}, true},
      {"version with a v", {}, {"MIREL_TERMINAL_ID=t", "FAKE_VERSION=v2.1.300"}, true},
      {"good version but exit 1", {}, {"MIREL_TERMINAL_ID=t", "FAKE_VERSION_EXIT=1"}, true},
      {"not in an agent terminal", {}, {"MIREL_TERMINAL_ID="}, false},
      {"print run", {"-p", "x"}, {"MIREL_TERMINAL_ID=t"}, false},
      {"management command", {"mcp"}, {"MIREL_TERMINAL_ID=t"}, false},
  };
  for (const auto& c : cases) {
    // The fake tool appends a line per probe, so the file has to go before each case for the count
    // to be that case's own.
    std::filesystem::remove(setup.rec() / "version.runs");
    const auto r = setup.run_tool("claude", c.args, setup.env(c.env));
    ASSERT_EQ(r.exit_code, 0) << c.name << r.err;
    // Equal to the given arguments, which shows that no plugin option was added.
    EXPECT_EQ(setup.argv_of("claude"), c.args) << c.name;
    EXPECT_EQ(setup.env_of("claude").count("MIREL_CLAUDE_CONTEXT_CLI"), 0u) << c.name;
    EXPECT_EQ(probes(), c.probed ? 1 : 0) << c.name;
    EXPECT_TRUE(std::filesystem::is_empty(setup.tmp())) << c.name;
  }
  // A plugin folder that does not exist: nothing is probed.
  setup.config("claude", R"({"context_observer": ["/nonexistent-plugin", "/bin/sh"]})");
  std::filesystem::remove(setup.rec() / "version.runs");
  ASSERT_EQ(setup.run_tool("claude", {}, setup.env({"MIREL_TERMINAL_ID=t"})).exit_code, 0);
  EXPECT_EQ(probes(), 0);
}

// The probe itself, with scripts standing in for the tool.
class VersionProbe : public ::testing::Test {
 protected:
  // Writes the body as a shell script and probes it directly, without a shim launch. Settings
  // other than the output path keep their defaults unless a test passes its own.
  bool probe(const std::string& body, claude_context::probe::Settings settings = {}) {
    write_file(dir.path() / "tool", "#!/bin/sh\n" + body + "\n", 0755);
    Environment env({"PATH=/usr/bin:/bin", "DIR=" + dir.path().string()});
    // A fixed name lets the tests check that the output file is removed afterwards, or place a
    // file there beforehand.
    settings.output_path = [this] { return (dir.path() / "out").string(); };
    return claude_context::probe::probe({(dir.path() / "tool").string(), {"--version"}, env},
                                        claude_context::supported, settings);
  }
  mirel::testing::TempDir dir;
};

TEST_F(VersionProbe, Outcomes) {
  // 2.1.288 is accepted here with text after it, while the launch test refuses 2.1.287, so
  // together they pin the lowest accepted patch number of 2.1.
  EXPECT_TRUE(probe("echo 2.1.288 extra"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "out"));
  EXPECT_FALSE(probe("echo 2.1.300; exit 1"));
  // Output of exactly 4096 bytes is judged; one byte more is too much.
  EXPECT_TRUE(probe("printf '2.2.0'; head -c 4091 /dev/zero | tr '\\0' ' '"));
  // "2.2.0" is 5 bytes: with 4091 spaces the output is 4096 bytes, with 4092 it is 4097. The
  // version is good both times, so size alone decides.
  EXPECT_FALSE(probe("printf '2.2.0'; head -c 4092 /dev/zero | tr '\\0' ' '"));
  EXPECT_FALSE(probe("head -c 100000 /dev/zero | tr '\\0' 'x'; sleep 30"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "out"));
}

TEST_F(VersionProbe, SlowToolWithGrandchildIsKilledWithItsGroup) {
  const auto started = std::chrono::steady_clock::now();
  // The script is started as leader of its own process group, so its $$ is also the group number.
  // The background child stays in that group, and killing the script alone would leave it asleep
  // for a minute.
  EXPECT_FALSE(probe("sh -c 'echo $$ > \"$DIR/grandchild\"; exec sleep 60' & echo $$ > \"$DIR/pid\"; sleep 60"));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, 3500ms);
  // The lower bound shows that the probe waited for its deadline instead of failing at once; the
  // upper one shows that it did not wait out the 60 second sleep.
  EXPECT_GE(took, 1700ms);
  const pid_t group = std::stoi(read_file(dir.path() / "pid"));
  const pid_t grandchild = std::stoi(read_file(dir.path() / "grandchild"));
  ASSERT_FALSE(group_gone(::getpgrp()));  // the check does see a live group
  EXPECT_TRUE(eventually([&] { return group_gone(group); }));
  // Signal 0 tests for existence without sending anything. It still succeeds on a zombie, so an
  // empty group counts as proof too.
  EXPECT_TRUE(eventually([&] { return ::kill(grandchild, 0) != 0 || group_gone(group); }));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "out"));
}

TEST_F(VersionProbe, ExistingOutputFileStartsNothing) {
  write_file(dir.path() / "out", "keep");
  // A file already at the output path belongs to someone else: the probe must neither run the tool
  // nor overwrite or delete that file.
  EXPECT_FALSE(probe("touch \"$DIR/started\"; echo 2.1.300"));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "started"));
  EXPECT_EQ(read_file(dir.path() / "out"), "keep");
}

TEST_F(VersionProbe, DefaultOutputNamesAreFreshAndPrivate) {
  const auto a = claude_context::probe::default_output_path();
  const auto b = claude_context::probe::default_output_path();
  // The process number in the name is the same for both calls, so another part of the name has to
  // differ.
  EXPECT_NE(a, b);
  EXPECT_NE(a.find("mirel-context-version-" + std::to_string(::getpid()) + "-"), std::string::npos);
}

// Runs the "--help" check directly on small scripts. Each script first records its process number,
// which doubles as its group number.
class HelpProbe : public ::testing::Test {
 protected:
  bool supported(const std::string& body) {
    write_file(dir.path() / "tool", "#!/bin/sh\necho $$ > \"$DIR/pid\"\n" + body + "\n", 0755);
    const SessionIsolation rule{"--isolated", "X", {}, {}, {}};
    // The 60 second deadline is far longer than these scripts need, so a refusal comes from the
    // text or its size and not from time.
    return rule.supported_by((dir.path() / "tool").string(),
                             Environment({"PATH=/usr/bin:/bin", "DIR=" + dir.path().string()}), 60s);
  }
  mirel::testing::TempDir dir;
};

TEST_F(HelpProbe, HelpTextPastOneMebibyteCountsAsNoSupport) {
  // The flag is printed first, so it is present in the large outputs as well. The line is 22
  // bytes: 1000022 bytes stay below the limit of 1048576, 1100022 exceed it.
  const std::string listed = "printf '  --isolated  isolate\\n'; ";
  EXPECT_TRUE(supported(listed + "head -c 1000000 /dev/zero | tr '\\0' x"));
  EXPECT_FALSE(supported(listed + "head -c 1100000 /dev/zero | tr '\\0' x"));
  // Help that never ends is cut off well before the 60 s deadline, and its group is killed.
  EXPECT_FALSE(supported(listed + "exec yes"));
  // exec keeps the process number, so the one the shell wrote now belongs to "yes" and still names
  // the group.
  const pid_t group = std::stoi(read_file(dir.path() / "pid"));
  EXPECT_TRUE(eventually([&] { return group_gone(group); }));
}

// Sets up launches governed by a session-isolation record, with the same fake claude answering
// "--help".
class IsolationLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(setup.real() / "claude", probing_claude(), 0755);
    setup.config("claude", R"({"session_isolation": {"flag": "--isolated", "context_env": "MIREL_TERMINAL_ID",
        "passthrough_commands": ["mcp"], "value_options": ["--model"], "passthrough_options": ["--resume"]}})");
  }
  ShimSetup setup;
};

TEST_F(IsolationLaunch, FlagFirstWhenEverythingHolds) {
  // "mcp" is a passthrough command, but here it is the value of "--model", a listed value option.
  // Were it taken for the command, the flag would be left out.
  const auto r = setup.run_tool("claude", {"--model", "mcp", "hi"},
                                setup.env({"MIREL_TERMINAL_ID=t", "MIREL_OWNER_GRANT=g", "MIREL_AI_ARGS=[]"}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(setup.argv_of("claude"), (Args{"--isolated", "--model", "mcp", "hi"}));
  const auto help_env = env_map(read_file(setup.rec() / "help.env"));
  EXPECT_EQ(help_env.count("MIREL_OWNER_GRANT"), 0u);
  EXPECT_EQ(help_env.count("MIREL_AI_ARGS"), 0u);
}

TEST_F(IsolationLaunch, FlagLeftOut) {
  // The first four cases are settled from the environment and arguments without a probe.
  // "--resume=abc" matches the listed "--resume", so a value joined by "=" must not hide the
  // option. The last two run the probe and fail on its exit code or its text.
  const LeftOutCase cases[] = {
      {"variable empty", {}, {"MIREL_TERMINAL_ID="}, false},
      {"variable unset", {}, {}, false},
      {"passthrough command", {"mcp"}, {"MIREL_TERMINAL_ID=t"}, false},
      {"passthrough option with value", {"--resume=abc"}, {"MIREL_TERMINAL_ID=t"}, false},
      {"help exits 1", {}, {"MIREL_TERMINAL_ID=t", "FAKE_HELP_EXIT=1"}, true},
      {"help lacks the flag", {}, {"MIREL_TERMINAL_ID=t", "FAKE_HELP_FLAG=--other"}, true},
  };
  for (const auto& c : cases) {
    // Each case must count its own probe runs, as the record file grows by one line per run.
    std::filesystem::remove(setup.rec() / "help.runs");
    const auto r = setup.run_tool("claude", c.args, setup.env(c.env));
    ASSERT_EQ(r.exit_code, 0) << c.name << r.err;
    EXPECT_EQ(setup.argv_of("claude"), c.args) << c.name;
    EXPECT_EQ(setup.runs_of("help"), c.probed ? 1 : 0) << c.name;
  }
}

TEST_F(IsolationLaunch, HangingHelpIsBoundedAndItsGroupKilled) {
  const auto r = setup.run_tool("claude", {"hi"}, setup.env({"MIREL_TERMINAL_ID=t", "FAKE_HELP_HANG=1"}), {}, 60s);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_LT(r.took, 15s);
  // The help text would come after a 60 second sleep, so at least 4.5 seconds shows that the probe
  // ran to its 5 second deadline and was then given up.
  EXPECT_GE(r.took, 4500ms);
  // A probe that times out costs the flag, not the launch: the tool still starts with the user's
  // arguments.
  EXPECT_EQ(setup.argv_of("claude"), Args{"hi"});
  const pid_t group = std::stoi(read_file(setup.rec() / "help.pid"));
  EXPECT_TRUE(eventually([&] { return group_gone(group); }));
}

TEST_F(IsolationLaunch, TerminatedDuringTheProbeLeavesNothingRunning) {
  // The shim is told to end while its help probe hangs: it takes the probe's group with it.
  const std::string script =
      "claude hi & shim=$!\n"
      "while [ ! -s \"$RECORD_DIR/help.grandchild\" ]; do sleep 0.02; done\n"
      "start=$(date +%s%N); kill -TERM $shim; wait $shim; status=$?; end=$(date +%s%N)\n"
      "echo \"status=$status\"; echo \"$(( (end - start) / 1000000 ))\" > \"$RECORD_DIR/kill-ms\"\n";
  // The script sends the signal once the hanging help's child has recorded itself, so it arrives
  // in the middle of the probe. The times are in nanoseconds and are divided by 1000000 to give
  // milliseconds.
  const auto r = run_program("/bin/bash", {"-c", script}, setup.env({"MIREL_TERMINAL_ID=t", "FAKE_HELP_HANG=1"}), {}, 60s);
  // 143 is 128 + 15, the shell's status for a process ended by SIGTERM.
  EXPECT_EQ(r.out, "status=143\n") << r.err;
  // It did not wait out the probe's 5 second deadline.
  EXPECT_LT(std::stoi(read_file(setup.rec() / "kill-ms")), 3000);
  // Ending the shim during the probe must not let it go on to start the real tool.
  EXPECT_EQ(setup.runs_of("claude"), 0);
  const pid_t group = std::stoi(read_file(setup.rec() / "help.pid"));
  EXPECT_TRUE(eventually([&] { return group_gone(group); }));
}

}  // namespace
}  // namespace mirel::cli_shim::e2e
