// The daemon stub, run as a real process: the same line and status whatever it is given.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

std::string drain(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n = 0;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return text;
}

Result run(std::vector<std::string> args, bool close_stdin) {
  int out[2];
  int err[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  std::vector<char*> argv;
  std::string bin = MIREL_PTY_DAEMON_BIN;
  argv.push_back(bin.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    if (close_stdin) ::close(0);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  Result r;
  // Both pipes are small: the stub writes one line, so reading one after the other cannot block.
  r.out = drain(out[0]);
  r.err = drain(err[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

TEST(PtyDaemonStub, SaysItIsWindowsOnlyAndFails) {
  struct Case {
    std::vector<std::string> args;
    bool close_stdin;
  } cases[] = {{{}, false}, {{"--help"}, false}, {{"--version", "x", "--", "-"}, false}, {{}, true}};
  for (const auto& c : cases) {
    Result r = run(c.args, c.close_stdin);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "mirel-pty-daemon: this binary is Windows-only\n");
  }
}

}  // namespace
