// The initial command and the task brief with real shells in a real pseudo-terminal and a
// real client on the socket.
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "host_fixture.hpp"

namespace mirel::pty_host::test {
namespace {

using mirel::testing::read_file;

struct ShellCase {
  std::string shell;
  std::vector<std::string> args;
  bool pastes;  // switches bracketed paste on
};

// Keeps a shell's own configuration and history out of the user's home.
const mirel::testing::TempDir& shell_home() {
  static mirel::testing::TempDir dir;
  return dir;
}

std::vector<ShellCase> shells() {
  return {
      {"/bin/bash", {"--shell-arg=--norc", "--shell-arg=--noprofile", "--shell-arg=-i"}, true},
      {"/bin/dash", {"--shell-arg=-i"}, false},
      {"/usr/bin/zsh", {"--shell-arg=-f", "--shell-arg=-i"}, true},
      // With its stock configuration, which switches bracketed paste on.
      {"/usr/bin/fish", {"--shell-arg=-i"}, true},
  };
}

HostOptions options_for(const ShellCase& s, const std::string& command) {
  HostOptions o;
  o.shell = s.shell;
  o.shell_args = s.args;
  o.extra_args = {"--initial-command=" + command};
  o.env["XDG_CONFIG_HOME"] = shell_home().path().string();
  o.env["XDG_DATA_HOME"] = shell_home().path().string();
  return o;
}

size_t count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + 1)) ++n;
  return n;
}

// Connects and reads the greeting without waiting for anything else.
ProtocolClient connect_raw(HostRun& h, std::vector<Frame>& greeting) {
  ProtocolClient c;
  EXPECT_TRUE(c.connect(h.socket));
  greeting = c.read_greeting();
  EXPECT_EQ(greeting.size(), 3u);
  return c;
}

// The whole scrollback so far.
std::string screen(ProtocolClient& c) {
  if (!c.send_frame(9)) return {};
  auto snap = c.read_until_type(10);
  return snap ? snap->payload : std::string();
}

TEST(HostInitialCommand, TypedOnceAfterTheFirstAttachInEveryShell) {
  for (const auto& s : shells()) {
    SCOPED_TRACE(s.shell);
    HostRun h(options_for(s, "echo hi!"));
    ASSERT_TRUE(h.ready());
    // However ready the shell is, nothing is typed before a client attaches.
    std::this_thread::sleep_for(1500ms);
    std::vector<Frame> greeting;
    auto c = connect_raw(h, greeting);
    ASSERT_EQ(greeting.size(), 3u);
    EXPECT_EQ(count(greeting[2].payload, "hi!"), 0u) << greeting[2].payload;
    ASSERT_TRUE(HostRun::wait_for_screen(c, "hi!\r\n", 15s)) << c.output();
    // A later command shows that the initial one ran exactly once.
    ASSERT_TRUE(HostRun::run_command(c, "echo after", "AFTER-1")) << c.output();
    std::string all = screen(c);
    EXPECT_EQ(count(all, "hi!\r\n"), 1u) << all;

    const std::string text = s.shell.ends_with("dash") ? "command eval 'echo hi!'" : "builtin eval 'echo hi!'";
    EXPECT_EQ(all.find("\x1b[?2004h") != std::string::npos, s.pastes) << all;
    if (s.shell.ends_with("bash") || s.shell.ends_with("zsh")) {
      // These editors show a paste highlighted: the wrapped command went in as one.
      EXPECT_NE(all.find("\x1b[7m" + text), std::string::npos) << all;
    }
    if (!s.pastes) {
      // Typed plainly after the first prompt: the terminal echoed no paste markers.
      EXPECT_NE(all.find(text), std::string::npos) << all;
      EXPECT_EQ(all.find("[200~"), std::string::npos) << all;
    }
  }
}

TEST(HostInitialCommand, AQuoteAndANewlineRunAsOneCommand) {
  for (const auto& s : shells()) {
    SCOPED_TRACE(s.shell);
    HostOptions o = options_for(s, "echo \"it's\"\necho two");
    o.env["PS2"] = "CONT> ";
    HostRun h(o);
    ASSERT_TRUE(h.ready());
    std::vector<Frame> greeting;
    auto c = connect_raw(h, greeting);
    // Both lines ran in one go: no prompt between their outputs.
    ASSERT_TRUE(HostRun::wait_for_screen(c, "it's\r\ntwo\r\n", 15s)) << c.output();
    ASSERT_TRUE(HostRun::run_command(c, "echo after", "AFTER-2")) << c.output();
    std::string all = screen(c);
    EXPECT_EQ(count(all, "it's\r\ntwo\r\n"), 1u) << all;
    // Pasted, the newline stays inside the editor's line: no continuation prompt.
    if (s.pastes && !s.shell.ends_with("fish")) {
      EXPECT_EQ(all.find("CONT> "), std::string::npos) << all;
    }
  }
}

TEST(HostTaskBrief, TheShellReadsTheBriefAndItIsGoneAfterANormalEnd) {
  const std::string brief = "Fix the flaky test. \"Quotes\" and ✓ stay as they are.";
  HostOptions o;
  o.extra_args = {R"(--initial-command=cat "$MIREL_PROMPT_DIRECTORY/mirel-brief.txt"; echo; )"
                  R"(echo "[$MIREL_PROMPT_FILE_INSTRUCTION]" # "$env:MIREL_PROMPT_FILE_INSTRUCTION")"};
  o.env["MIREL_FIRST_PROMPT"] = brief;
  HostRun h(o);
  ASSERT_TRUE(h.ready());
  const fs::path folder = h.dir() / "t1.brief";
  const fs::path file = folder / "mirel-brief.txt";
  struct stat st{};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(read_file(file), brief);

  auto c = h.attach();
  ASSERT_TRUE(HostRun::wait_for_screen(c, brief + "\r\n", 15s)) << c.output();
  const std::string instruction = "[Read and follow the UTF-8 task brief in this file: " + file.string() + "]";
  ASSERT_TRUE(HostRun::wait_for_screen(c, instruction, 15s)) << c.output();

  ASSERT_TRUE(c.send_frame(8));
  ASSERT_EQ(h.proc->wait_exit(20s), 0);
  EXPECT_FALSE(fs::exists(folder));
}

TEST(HostTaskBrief, AMissingBriefIsFatalBeforeTheShellStarts) {
  HostOptions o;
  o.extra_args = {R"(--initial-command=claude "%MIREL_PROMPT_FILE_INSTRUCTION%")"};
  HostRun h(o);
  ASSERT_EQ(h.proc->wait_exit(15s), 1);
  // Standard error is collected on a thread of its own: wait for the last line.
  EXPECT_TRUE(h.proc->wait_for_stderr(
      "mirel-pty-host fatal: initial command requests a task brief but MIREL_FIRST_PROMPT is missing", 5s));
  EXPECT_FALSE(h.proc->stderr_contains("PTY reader thread started"));
  EXPECT_FALSE(fs::exists(h.pid_file));
  EXPECT_FALSE(fs::exists(h.metadata));
  EXPECT_FALSE(fs::exists(h.dir() / "t1.brief"));
}

TEST(HostTaskBrief, AFolderThatExistsIsFatalAndLeftUntouched) {
  mirel::testing::TempDir dir;
  const fs::path folder = dir / "t1.brief";
  fs::create_directory(folder);
  { std::ofstream(folder / "mirel-brief.txt") << "an older brief"; }
  HostOptions o;
  o.extra_args = {R"(--initial-command=claude "$env:MIREL_PROMPT_FILE_INSTRUCTION")"};
  o.env["MIREL_FIRST_PROMPT"] = "a new brief";
  HostRun h(o, dir.path());
  ASSERT_EQ(h.proc->wait_exit(15s), 1);
  EXPECT_TRUE(h.proc->wait_for_stderr("mirel-pty-host fatal: failed to create task brief folder " + folder.string(), 5s));
  EXPECT_FALSE(h.proc->stderr_contains("PTY reader thread started"));
  EXPECT_EQ(read_file(folder / "mirel-brief.txt"), "an older brief");
  EXPECT_FALSE(fs::exists(h.pid_file));
}

}  // namespace
}  // namespace mirel::pty_host::test
