// Ctrl-C and Ctrl-\ typed in a real terminal while the tool runs: the terminal signals the
// whole foreground group, the tool handles the signal, and the shim passes on its status.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "shim_harness.hpp"

namespace mirel::cli_shim::e2e {
namespace {

// An interactive bash in a new pseudo-terminal, with the environment given.
class TerminalShell {
 public:
  explicit TerminalShell(const std::vector<std::string>& env) {
    // The pointers in envp point into these copied strings, since execve takes char* and the
    // parameter is const. The copy must not change once they are taken, and the list ends with the
    // null pointer execve expects.
    std::vector<std::string> env_copy = env;
    std::vector<char*> envp;
    for (auto& e : env_copy) envp.push_back(e.data());
    envp.push_back(nullptr);
    winsize size{24, 100, 0, 0};
    // The child gets a new session with this terminal as its controlling one, so a control
    // character written to the master side becomes a signal there. On failure pid_ is -1 and
    // started() is false.
    pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      char bash[] = "/bin/bash";
      char norc[] = "--norc";
      char noprofile[] = "--noprofile";
      char interactive[] = "-i";
      // Interactive mode turns on job control, so the command line runs as the terminal's
      // foreground group. Ignored signals survive an exec, so both are set back to their defaults
      // first.
      char* argv[] = {bash, norc, noprofile, interactive, nullptr};
      ::signal(SIGINT, SIG_DFL);
      ::signal(SIGQUIT, SIG_DFL);
      ::execve(bash, argv, envp.data());
      ::_exit(127);
    }
  }
  ~TerminalShell() {
    // The check matters: kill with -1 would signal every process the user may signal. SIGKILL is
    // used because an interactive bash ignores SIGTERM, and waitpid then reaps the child.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }

  bool started() const { return pid_ > 0; }
  void type(const std::string& text) { (void)!::write(master_, text.data(), text.size()); }

  // Reads the terminal until `needle` appears in what was read since the last call.
  bool wait_for(const std::string& needle, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      // The buffer is searched as a whole, so a needle split over two reads is still found. What
      // follows the match stays for the next call.
      if (seen_.find(needle) != std::string::npos) {
        seen_.erase(0, seen_.find(needle) + needle.size());
        return true;
      }
      pollfd pfd{master_, POLLIN, 0};
      // The short poll lets the loop look at the deadline again while the terminal is silent.
      if (::poll(&pfd, 1, 50) > 0) {
        char buffer[4096];
        const ssize_t n = ::read(master_, buffer, sizeof buffer);
        // On Linux the master side fails with EIO once the other side is closed, so a shell that
        // ended gives false at once.
        if (n <= 0) return false;
        seen_.append(buffer, static_cast<size_t>(n));
      }
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  int master_ = -1;
  std::string seen_;
};

TEST(TerminalInterrupt, ShimSurvivesAndPassesOnTheToolsStatus) {
  struct Case {
    const char* key;
    const char* name;
    const char* got;
    const char* status;
  };
  // The bytes 3 and 28 are the terminal's default interrupt and quit characters. Separate exit
  // codes, 42 and 43, show which trap ran.
  for (const Case c : {Case{"\x03", "Ctrl-C", "int", "rc=42"}, Case{"\x1c", "Ctrl-\\", "quit", "rc=43"}}) {
    SCOPED_TRACE(c.name);
    ShimSetup setup;
    write_file(setup.real() / "claude",
               "#!/bin/sh\n"
               "trap 'echo int > \"$RECORD_DIR/got\"; exit 42' INT\n"
               "trap 'echo quit > \"$RECORD_DIR/got\"; exit 43' QUIT\n"
               "echo ready > \"$RECORD_DIR/ready\"\n"
               "while :; do sleep 0.05; done\n",
               0755);
    TerminalShell shell(setup.env({"PS1=$ ", "TERM=dumb"}));
    ASSERT_TRUE(shell.started());
    // The terminal echoes this line, but as the text rc=$?, so waiting for rc=42 can match only
    // the printed result.
    shell.type("claude; echo \"rc=$?\"\n");
    const auto ready = setup.rec() / "ready";
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!std::filesystem::exists(ready) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    // The tool writes this file after setting both traps, so a key typed from here on cannot
    // arrive before they are in place.
    ASSERT_TRUE(std::filesystem::exists(ready));
    shell.type(c.key);
    EXPECT_TRUE(shell.wait_for(c.status)) << "the shim did not pass on the tool's status";
    EXPECT_EQ(read_file(setup.rec() / "got"), std::string(c.got) + "\n");
  }
}

}  // namespace
}  // namespace mirel::cli_shim::e2e
