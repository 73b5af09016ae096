/*
 * Tests spawning a command as the leader of its own process group, signalling that group, and
 * detaching a runner from its caller. Most cases build a small shell command, spawn it, read its
 * pipes to the end and then reap it, since the test owns both the pipes and the child's pid. The
 * detach test runs in a forked child because it changes the session and the signal handling of the
 * process it runs in.
 */
#include "mirel/os/job_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "file_helpers.hpp"

using mirel::os::ProcessGroup;
using mirel::os::UniqueFd;
using mirel::os::testing::TempDir;
using mirel::os::testing::write_file;
namespace jp = mirel::os::job_process::unix;

namespace {

// Reads until end of file, retrying when a signal interrupts; any other error ends the read with
// what has arrived. End of file comes only once every process holding the write end has closed it,
// so a background process that keeps stdout open delays the return.
std::string read_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Waits for the child and returns its raw wait status.
int reap(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

jp::Command sh(const std::string& script) {
  jp::Command c;
  c.program = "sh";
  c.args = {"-c", script};
  // This is the whole environment, so the script sees nothing of the test's own variables.
  c.env = {{"PATH", "/usr/bin:/bin"}};
  return c;
}

struct Ran {
  std::string out, err;
  int status = 0;
};

// Runs a command to its end and collects both outputs and the raw wait status. Standard error is
// drained on a second thread, because a child blocked on one full pipe while we wait on the other
// would never finish. Keep the input short: it is written before any output is read.
Ran run(const jp::Command& c, const std::string& input = {}) {
  auto child = jp::spawn_grouped(c);
  EXPECT_TRUE(child.has_value()) << (child ? "" : child.error().message);
  if (!child) return {};
  if (child->stdin_pipe) {
    (void)!::write(child->stdin_pipe.get(), input.data(), input.size());
    // Closing our end is what gives the child end of file; without it, cat would wait for ever.
    child->stdin_pipe.reset();
  }
  Ran r;
  std::thread t([&] { r.err = read_all(child->stderr_pipe.get()); });
  r.out = read_all(child->stdout_pipe.get());
  t.join();
  r.status = reap(child->pid);
  return r;
}

// chmod ignores the umask, so the script ends up with exactly the given mode.
void make_script(const std::filesystem::path& p, const std::string& body, mode_t mode) {
  write_file(p, "#!/bin/sh\n" + body + "\n");
  ::chmod(p.c_str(), mode);
}

TEST(SpawnGrouped, ChildLeadsItsGroupWithCleanSignalsAndOnlyStdDescriptors) {
  // A careless spawner would hand these on: an ignored SIGPIPE, a blocked SIGUSR2 and a
  // descriptor without close-on-exec.
  signal(SIGPIPE, SIG_IGN);
  sigset_t usr2, old;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &usr2, &old);
  int leaked = ::open("/dev/null", O_RDONLY);

  // The descriptors are listed by a plain ls: in a pipeline the shell would hold the pipe's own
  // descriptors while ls looks.
  auto r = run(sh("echo pid=$$ pgid=$(cut -d' ' -f5 /proc/$$/stat); ls /proc/$$/fd"));
  // The signal state is read by the spawned program itself, with no shell in between: dash
  // blocks every signal around the vfork of each command it runs and clears its mask once the
  // command has exec'd, so a command reading its shell's status could see every signal
  // blocked, and a signal the spawner left blocked would be hidden by the time it looked.
  jp::Command masks;
  masks.program = "grep";
  masks.args = {"-E", "^Sig(Ign|Blk)", "/proc/self/status"};
  masks.env = {{"PATH", "/usr/bin:/bin"}};
  auto m = run(masks);
  ::close(leaked);
  // The caller's signal state is restored before the first assertion, since a failed ASSERT leaves
  // the test at once.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  signal(SIGPIPE, SIG_DFL);

  ASSERT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0) << r.err;
  ASSERT_TRUE(WIFEXITED(m.status) && WEXITSTATUS(m.status) == 0) << m.err;
  auto pid_at = r.out.find("pid=");
  auto pgid_at = r.out.find(" pgid=");
  ASSERT_NE(pgid_at, std::string::npos) << r.out;
  // For "pid=812 pgid=812" the second label is found at 7, so the pid is the 3 characters from 4
  // and the group the 3 from 13. The script takes the group from field 5 of the stat file.
  std::string pid = r.out.substr(pid_at + 4, pgid_at - pid_at - 4);
  std::string pgid = r.out.substr(pgid_at + 6, r.out.find('\n') - pgid_at - 6);
  EXPECT_EQ(pid, pgid);
  EXPECT_NE(m.out.find("SigBlk:\t0000000000000000"), std::string::npos) << m.out;
  EXPECT_NE(m.out.find("SigIgn:\t0000000000000000"), std::string::npos) << m.out;
  // ls sorts its output and the leading newline pins 0 as a whole line, so an extra descriptor
  // such as 3 or 10 would break this ending.
  EXPECT_TRUE(r.out.ends_with("\n0\n1\n2\n")) << r.out;
}

TEST(SpawnGrouped, LooksUpTheProgramOnTheCommandsOwnPath) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "noexec");
  std::filesystem::create_directories(dir.path() / "bin");
  std::filesystem::create_directories(dir.path() / "work" / "rel");
  make_script(dir.path() / "noexec" / "tool", "echo wrong", 0644);
  make_script(dir.path() / "bin" / "tool", "echo right \"$@\"", 0755);
  make_script(dir.path() / "work" / "rel" / "reltool", "echo relative", 0755);
  make_script(dir.path() / "noexec" / "only", "echo never", 0644);

  // The rows fix the lookup rules. A file without execute permission is passed over while later
  // directories are tried, but the result is EACCES if none of them has a usable one, even when
  // the last directory is missing. A name with a slash skips PATH. A relative PATH entry counts
  // from the command's working directory, so "rel" is found under work. A missing working
  // directory gives ENOENT although the tool itself exists.
  struct Case {
    std::string program;
    std::string path;
    std::optional<std::string> cwd;
    int want_errno;  // 0: runs
    std::string want_out;
  } cases[] = {
      {"tool", (dir.path() / "noexec").string() + ":" + (dir.path() / "bin").string(), {}, 0, "right a b\n"},
      {"tool", "/nonexistent:" + (dir.path() / "bin").string(), {}, 0, "right a b\n"},
      {"only", (dir.path() / "noexec").string(), {}, EACCES, ""},
      {"only", (dir.path() / "noexec").string() + ":/nonexistent", {}, EACCES, ""},
      {"missing-tool", (dir.path() / "bin").string(), {}, ENOENT, ""},
      {(dir.path() / "noexec" / "only").string(), "/usr/bin", {}, EACCES, ""},
      {"reltool", "rel", (dir.path() / "work").string(), 0, "relative\n"},
      {"tool", (dir.path() / "bin").string(), (dir.path() / "no-such-dir").string(), ENOENT, ""},
      {"", "/usr/bin", {}, ENOENT, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + " on " + c.path);
    jp::Command cmd;
    cmd.program = c.program;
    cmd.args = {"a", "b"};
    cmd.env = {{"PATH", c.path}};
    cmd.cwd = c.cwd;
    auto child = jp::spawn_grouped(cmd);
    if (c.want_errno != 0) {
      ASSERT_FALSE(child.has_value());
      EXPECT_EQ(child.error().os_error, c.want_errno) << child.error().message;
      // A failed start comes back from the spawn call itself, so there is no child to read from or
      // reap.
      continue;
    }
    ASSERT_TRUE(child.has_value()) << child.error().message;
    EXPECT_EQ(read_all(child->stdout_pipe.get()), c.want_out);
    int status = reap(child->pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
}

TEST(SpawnGrouped, RefusesCommandsTheSystemCannotExpress) {
  // The length is given because construction from the bare literal would stop at the NUL and yield
  // just "a".
  const std::string nul("a\0b", 3);
  auto base = sh("exit 0");
  // Six copies of a valid command, each spoiled in one place, so each EINVAL has a single cause. A
  // name like A=B must be refused because "A=B=v" would read back as A with the value "B=v".
  std::vector<jp::Command> bad(6, base);
  bad[0].program = nul;
  bad[1].args.push_back(nul);
  bad[2].env.push_back({"K", nul});
  bad[3].env.push_back({"", "v"});
  bad[4].env.push_back({"A=B", "v"});
  bad[5].cwd = nul;
  for (size_t i = 0; i < bad.size(); ++i) {
    SCOPED_TRACE(i);
    auto child = jp::spawn_grouped(bad[i]);
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error().os_error, EINVAL);
  }
}

TEST(SpawnGrouped, StandardInputIsAPipeOrTheNullDevice) {
  auto piped = sh("cat; echo done");
  piped.stdin_mode = jp::StdinMode::Pipe;
  EXPECT_EQ(run(piped, "hello\n").out, "hello\ndone\n");
  // The default mode connects the null device, so cat meets end of file at once and no input pipe
  // is handed back.
  auto null = sh("cat; echo done");
  EXPECT_EQ(run(null).out, "done\n");
  // The environment is exactly the command's.
  auto env = sh("env | sort");
  // PWD in the expected output is not set by the command; the shell adds it.
  env.env.push_back({"MIREL_X", "1"});
  EXPECT_EQ(run(env).out, "MIREL_X=1\nPATH=/usr/bin:/bin\nPWD=" + std::filesystem::current_path().string() + "\n");
}

TEST(ProcessGroup, TerminateAndKillReachTheWholeGroup) {
  // The background sleeper ignores TERM, so only KILL ends it; the group must be empty after.
  auto child = jp::spawn_grouped(sh("trap '' TERM; sleep 300 & echo started; wait; wait"));
  ASSERT_TRUE(child.has_value());
  // Waiting for this line proves that the trap is set and the sleeper started before TERM is sent.
  // An ignored signal stays ignored across exec, so sleep inherits it.
  std::string line;
  char c;
  while (::read(child->stdout_pipe.get(), &c, 1) == 1 && c != '\n') line += c;
  ASSERT_EQ(line, "started");
  ProcessGroup group{child->pid};
  group.terminate();
  // Leaves time for a wrongly delivered death by TERM to show before the group is probed. Signal 0
  // only tests that the group exists.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(killpg(child->pid, 0), 0) << "the group ignores TERM and must still be there";
  group.kill();
  int status = reap(child->pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // Reaping the leader does not reap the sleeper, which is not our child. It may count as a group
  // member until its new parent collects it, so the group is polled for up to 10 seconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (killpg(child->pid, 0) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(killpg(child->pid, 0), 0) << "a member of the group survived";
}

TEST(DetachFromCaller, RecordsTerminationSignalsAndIgnoresHangUp) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    jp::detach_from_caller();
    // Each failed check sets its own bit, so the exit code names them all: 12 means that 4 and 8
    // both failed.
    int code = 0;
    if (getsid(0) != getpid()) code |= 1;
    raise(SIGHUP);
    if (jp::take_terminate_signal().has_value()) code |= 2;
    // After INT and then TERM, one take must give 15 and the next nothing: the pending signals
    // collapse into one value, and taking it clears it.
    raise(SIGINT);
    raise(SIGTERM);
    if (jp::take_terminate_signal() != 15) code |= 4;
    if (jp::take_terminate_signal().has_value()) code |= 8;
    // Recording must still work after a take, and INT must be reported as itself.
    raise(SIGINT);
    if (jp::take_terminate_signal() != 2) code |= 16;
    raise(SIGPIPE);  // ignored: a closed pipe must not end the runner
    struct sigaction sa{};
    // A null new action only reads the current one. SIGCHLD must keep its default, because
    // ignoring it would make the system discard the exit statuses of children.
    sigaction(SIGCHLD, nullptr, &sa);
    if (sa.sa_handler != SIG_DFL) code |= 32;
    _exit(code);
  }
  int status = reap(pid);
  // A hang-up or broken pipe that was not ignored would end the child by signal and fail here,
  // before the code is looked at.
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
