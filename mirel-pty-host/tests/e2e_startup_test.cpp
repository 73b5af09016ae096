// Start-up, published files, the peer check, privileges and the ways the host ends,
// against the real binary.
#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>
#include <nlohmann/json.hpp>
#include <regex>

#include "host_fixture.hpp"
#include "protocol.hpp"

namespace mirel::pty_host::test {
namespace {

// Runs the real host binary against a fresh folder and judges it from outside, by exit status,
// stderr, the files it publishes and the frames it sends. Start-up tests either pass the options
// listed here to a bare Process or let HostRun start the host and wait for its PID file; lifecycle
// tests then attach a client and end the host by timeout, signal, frame or shell exit. The
// root-only tests add a forked client under another uid and a listener that counts registration
// attempts. Files are checked for absence only after wait_exit, when the host's own clean-up is
// over.
std::vector<std::string> required_args(const fs::path& d) {
  return {"--id", "t", "--workspace", "w", "--socket", (d / "s").string(), "--pid-file", (d / "p.pid").string(),
          "--metadata-file", (d / "m.json").string()};
}

TEST(HostStartup, UsageErrorsExitTwoAndCreateNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> drop;   // required options left out
    // The numeric cases sit just past a limit: 1048577 KiB is one more than the 1048576 that make
    // 1 GiB, and 18446744073709551615 is the largest 64-bit value, so multiplying it by 1024 would
    // wrap.
    std::vector<std::string> extra;  // added words
  } cases[] = {
      {"no --id", {"--id"}, {}},
      {"no --workspace", {"--workspace"}, {}},
      {"no --socket", {"--socket"}, {}},
      {"no --pid-file", {"--pid-file"}, {}},
      {"no --metadata-file", {"--metadata-file"}, {}},
      {"cols beyond 16 bits", {}, {"--cols", "70000"}},
      {"hyphen value as a separate word", {}, {"--shell-arg", "-l"}},
      {"unknown option", {}, {"--frobnicate"}},
      {"single option given twice", {}, {"--rows", "10", "--rows", "12"}},
      {"scrollback beyond 1 GiB", {}, {"--scrollback-kb", "1048577"}},
      {"scrollback overflowing bytes", {}, {"--scrollback-kb", "18446744073709551615"}},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so a file left by one case cannot fail the emptiness check of
    // the next.
    TempDir dir;
    std::vector<std::string> args;
    auto req = required_args(dir.path());
    // The list alternates option and value, so the loop steps by two and drops both words; a value
    // left alone would be a different usage error.
    for (size_t i = 0; i < req.size(); i += 2) {
      if (std::find(c.drop.begin(), c.drop.end(), req[i]) != c.drop.end()) continue;
      args.push_back(req[i]);
      args.push_back(req[i + 1]);
    }
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    Process p(ProcessOptions{host_binary(), args, dir.path(), {}, false});
    EXPECT_EQ(p.wait_exit(), 2) << c.name;
    EXPECT_TRUE(fs::is_empty(dir.path())) << c.name;
  }
}

TEST(HostStartup, VersionAndHelp) {
  Process v(ProcessOptions{host_binary(), {"--version"}, {}, {}, true});
  EXPECT_EQ(v.wait_exit(), 0);
  // The whole output is compared, newline included, so a version change has to be made here too.
  EXPECT_EQ(v.stdout_text(), "mirel-pty-host 0.3.317\n");
  Process h(ProcessOptions{host_binary(), {"--help"}, {}, {}, true});
  EXPECT_EQ(h.wait_exit(), 0);
  EXPECT_NE(h.stdout_text().find("When ANY `--shell-arg` is supplied, the agent owns the full argv — no defaults appended"),
            std::string::npos);
}

TEST(HostStartup, PublishesMetadataPidHeartbeatAndPrivateSocket) {
  HostOptions o;
  o.shell_args = {"--shell-arg=--norc", "--shell-arg=-i"};
  HostRun h(o);
  ASSERT_TRUE(h.ready());
  // The PID file is the readiness sentinel: a connect succeeds at once.
  ProtocolClient c;
  ASSERT_TRUE(c.connect(h.socket));
  // The file holds the bare decimal number; a trailing newline would fail this comparison.
  EXPECT_EQ(mirel::testing::read_file(h.pid_file), std::to_string(h.proc->pid()));

  std::string meta = mirel::testing::read_file(h.metadata);
  auto j = nlohmann::ordered_json::parse(meta);
  SessionInfoPayload expect;
  expect.terminal_id = "t1";
  expect.workspace_id = "w1";
  // The pid, start time and instance id differ on every run, so they are copied from the file
  // itself and checked on their own below.
  expect.pid = j["pid"].get<uint32_t>();
  expect.shell = "/bin/bash --norc -i";
  expect.cols = 80;
  expect.rows = 24;
  expect.cwd = h.dir().string();
  expect.started_at = j["started_at"].get<std::string>();
  expect.host_instance_id = j["host_instance_id"].get<std::string>();
  // Comparing text rather than parsed JSON also pins the field order, the indentation and the
  // absence of extra fields.
  EXPECT_EQ(meta, session_info_json_pretty(expect));
  EXPECT_GT(expect.pid, 0u);
  // The fraction has 0, 3, 6 or 9 digits and the offset is written out: 05.123+00:00 matches,
  // while 05.12+00:00 and 05Z do not.
  EXPECT_TRUE(std::regex_match(expect.started_at,
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")));
  // The fixed 4 and the [89ab] are the version and variant digits of a random (version 4) UUID.
  EXPECT_TRUE(std::regex_match(expect.host_instance_id,
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));

  ASSERT_TRUE(mirel::testing::wait_for_file(h.heartbeat));
  std::string beat;
  // The file can be seen before its text is, so an empty read is retried for about a second.
  for (int i = 0; i < 100 && beat.empty(); ++i) {
    beat = mirel::testing::read_file(h.heartbeat);
    if (beat.empty()) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(std::regex_match(beat, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
      << beat;

  struct stat st{};
  ASSERT_EQ(::stat(h.socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(h.dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(h.dir() / "t1.tmp"));
  EXPECT_FALSE(fs::exists(h.dir() / "t1.pid.tmp"));
}

TEST(HostStartup, SomethingOtherThanASocketAtTheSocketPathIsFatal) {
  TempDir dir;
  fs::path occupied = dir / "s";
  { std::ofstream(occupied) << "keep me"; }
  Process p(ProcessOptions{host_binary(), required_args(dir.path()), dir.path(), {}, false});
  // Status 1 marks a failure at run time, as against 2 for a usage error.
  EXPECT_EQ(p.wait_exit(), 1);
  EXPECT_TRUE(p.stderr_contains("mirel-pty-host fatal: "));
  EXPECT_EQ(mirel::testing::read_file(occupied), "keep me");
  // A failed start leaves no readiness sentinel, metadata or heartbeat behind.
  EXPECT_FALSE(fs::exists(dir / "p.pid"));
  EXPECT_FALSE(fs::exists(dir / "m.json"));
  // No option names this file; its path is the PID file's with the extension replaced.
  EXPECT_FALSE(fs::exists(dir / "p.heartbeat"));
}

TEST(HostStartup, SharedSocketFolderKeepsItsMode) {
  // A sticky, world-writable folder (like /tmp) is not made private; a folder of our own is.
  TempDir dir;
  // chmod sets the mode exactly, whereas a mode given at creation would be cut down by the umask.
  ASSERT_EQ(::chmod(dir.path().c_str(), 01777), 0);
  HostRun h(HostOptions{}, dir.path());
  ASSERT_TRUE(h.ready());
  struct stat st{};
  ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
  // The mask 07777 keeps the sticky bit in the comparison; 0777 would hide its loss.
  EXPECT_EQ(st.st_mode & 07777, 01777u);
  ASSERT_EQ(::stat(h.socket.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(HostStartup, StartsWithStandardDescriptorsClosed) {
  // Started with 0, 1 and 2 closed, the host still serves a working terminal.
  TempDir dir;
  // sh -c takes the next word, the host's path, as $0 and the rest as $@. Because of exec the host
  // replaces the shell, so p's exit status is the host's own. With 0 to 2 free, the first
  // descriptors the host opens would get those numbers, which a shell's set-up also uses.
  std::string cmd = std::string("exec \"$0\" \"$@\" <&- >&- 2>&-");
  std::vector<std::string> args = {"-c", cmd, host_binary()};
  auto req = required_args(dir.path());
  args.insert(args.end(), req.begin(), req.end());
  args.insert(args.end(), {"--shell", "/bin/bash", "--shell-arg=--norc", "--shell-arg=-i"});
  Process p(ProcessOptions{"/bin/sh", args, dir.path(), {{"PS1", "$ "}}, false});
  ASSERT_TRUE(mirel::testing::wait_for_file(dir / "p.pid"));
  ProtocolClient c;
  ASSERT_TRUE(c.connect(dir / "s"));
  ASSERT_EQ(c.read_greeting().size(), 3u);
  ASSERT_TRUE(HostRun::wait_for_screen(c, "$ ", 15s, true));
  EXPECT_TRUE(HostRun::run_command(c, "echo fds-ok", "FDS-9"));
  ASSERT_TRUE(c.send_frame(8));
  EXPECT_EQ(p.wait_exit(), 0);
}

TEST(HostLifecycle, NoClientWithinZeroSecondsShutsDownCleanly) {
  HostOptions o;
  o.env["MIREL_PTY_STARTUP_TIMEOUT_SECS"] = "0";
  HostRun h(o);
  // ready() is not asked for, since the host may already have removed its PID file.
  EXPECT_EQ(h.proc->wait_exit(), 0);
  EXPECT_TRUE(h.proc->stderr_contains("mirel-pty-host: no agent connected within 0s, shutting down"));
  for (const auto& p : {h.socket, h.pid_file, h.metadata, h.heartbeat}) EXPECT_FALSE(fs::exists(p)) << p;
}

TEST(HostLifecycle, TerminationSignalsChangeNothing) {
  HostRun h;
  ASSERT_TRUE(h.ready());
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) h.proc->signal(sig);
  // A host dying from a signal could still look alive right after the call, so it gets time to end
  // first.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(h.proc->running());
  auto c = h.attach();
  EXPECT_TRUE(HostRun::run_command(c, "echo alive", "MARK-1"));
}

TEST(HostLifecycle, ShutdownFrameEndsTheHostAndRemovesEveryFile) {
  HostRun h;
  ASSERT_TRUE(h.ready());
  auto c = h.attach();
  ASSERT_TRUE(c.send_frame(8));
  EXPECT_EQ(h.proc->wait_exit(), 0);
  for (const auto& p : {h.socket, h.pid_file, h.metadata, h.heartbeat}) EXPECT_FALSE(fs::exists(p)) << p;
}

TEST(HostLifecycle, ShellExitSendsExitedAfterTheLastOutput) {
  HostRun h;
  ASSERT_TRUE(h.ready());
  auto c = h.attach();
  // The terminal echoes the typed line with its quotes, bye''bye; only the shell's output joins it
  // to byebye, so the search below cannot match the echo.
  ASSERT_TRUE(c.send_input("echo bye''bye; exit 3\n"));
  auto exited = c.read_until_type(5, 15s);
  ASSERT_TRUE(exited);
  // The exit status 3 as four little-endian bytes; the explicit length keeps the zero bytes in the
  // string.
  EXPECT_EQ(exited->payload, std::string("\x03\0\0\0", 4));
  EXPECT_NE(c.output().find("byebye"), std::string::npos);
  // Nothing follows Exited but the end of the connection.
  EXPECT_FALSE(c.read_frame(3s));
  EXPECT_EQ(h.proc->wait_exit(), 0);
  EXPECT_FALSE(fs::exists(h.pid_file));
}

// A connection made as another user, from a child process that keeps it open until
// release() (so the host's handshake is not cut short by the child's exit).
class ConnectionAs {
 public:
  ConnectionAs(uid_t uid, gid_t gid, const fs::path& socket) {
    // data carries the greeting to the parent, hold keeps the child waiting. Both sides close the
    // ends they do not use, because a read sees end of file only once every write end is closed.
    int data[2], hold[2];
    EXPECT_EQ(::pipe(data), 0);
    EXPECT_EQ(::pipe(hold), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(data[0]);
      ::close(hold[1]);
      // Groups go first and the uid last, since without uid 0 the process may no longer change the
      // others. A failure here or in connect shows in the parent as an empty greeting.
      if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) _exit(3);
      int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::strncpy(a.sun_path, socket.c_str(), sizeof a.sun_path - 1);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(4);
      char buf[6];
      size_t got = 0;
      // A stream may deliver the six bytes in several reads.
      while (got < sizeof buf) {
        ssize_t n = ::read(fd, buf + got, sizeof buf - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      (void)!::write(data[1], buf, got);
      ::close(data[1]);
      char c;
      (void)!::read(hold[0], &c, 1);  // until released
      _exit(0);
    }
    ::close(data[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    char buf[64];
    // Reads until the child closes its end, so the greeting is complete, or known to be missing,
    // when the constructor returns.
    ssize_t n;
    while ((n = ::read(data[0], buf, sizeof buf)) > 0) greeting_.append(buf, static_cast<size_t>(n));
    ::close(data[0]);
  }
  ~ConnectionAs() { release(); }
  const std::string& greeting() const { return greeting_; }
  // The pipe is closed before waiting, or waitpid would block on a child that still waits for it.
  // Resetting both members makes a second call, such as the destructor's, do nothing.
  void release() {
    if (hold_ >= 0) ::close(hold_);
    hold_ = -1;
    if (pid_ > 0) {
      int st;
      ::waitpid(pid_, &st, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  std::string greeting_;
};

class HostAsRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop privileges";
    // The host creates its files here after dropping to 65534, so that user must own the folder.
    ASSERT_EQ(::chown(dir_.path().c_str(), 65534, 65534), 0);
  }
  TempDir dir_;
};

// A listening Unix socket that counts the connections it receives (a stand-in agent that
// only observes whether registration was attempted).
class CountingListener {
 public:
  explicit CountingListener(const fs::path& path) {
    // Non-blocking, so that accept4 returns at once and count_within can keep its deadline.
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    // Connecting to a Unix socket needs write permission on its file.
    EXPECT_EQ(::chmod(path.c_str(), 0777), 0);  // reachable by the dropped host
  }
  ~CountingListener() { ::close(fd_); }
  // Connections accepted within `wait`.
  int count_within(std::chrono::milliseconds wait) {
    // The full time is waited even after a connection arrives, and the count carries over from
    // earlier calls.
    auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        ::close(c);
        ++count_;
      }
      std::this_thread::sleep_for(20ms);
    }
    return count_;
  }

 private:
  int fd_ = -1;
  int count_ = 0;
};

TEST_F(HostAsRoot, PeerOfAnotherUserIsRejectedWithoutUsingAClientIdOrRegistering) {
  CountingListener agent(dir_ / "agent.sock");
  HostOptions o;
  o.extra_args = {"--uid", "65534", "--gid", "65534"};
  o.env["MIREL_PTY_REGISTRATION_SOCKET"] = (dir_ / "agent.sock").string();
  HostRun h(o, dir_.path());
  ASSERT_TRUE(h.ready());
  ProtocolClient root_client;
  ASSERT_TRUE(root_client.connect(h.socket));
  EXPECT_TRUE(root_client.wait_closed(10s));
  EXPECT_TRUE(h.proc->wait_for_stderr("mirel-pty-host: rejected connection from uid 0 (expected 65534)"));
  // Registration starts two seconds after the first same-user connection only.
  EXPECT_EQ(agent.count_within(3s), 0);
  ConnectionAs same_user(65534, 65534, h.socket);
  // Type 0, the little-endian length 1, then the payload byte 1.
  EXPECT_EQ(same_user.greeting(), std::string("\x00\x01\x00\x00\x00\x01", 6));
  // The number 1 shows that the rejected peer did not use one up.
  EXPECT_TRUE(h.proc->wait_for_stderr("mirel-pty-host: handle_client started for 1"));
  EXPECT_GE(agent.count_within(6s), 1);
}

TEST_F(HostAsRoot, PrivilegeTable) {
  // The shell reports its uid, gid and groups; 65534 is nobody/nogroup.
  struct Case {
    std::vector<std::string> args;
    // Uid, gid, then all groups. With --gid alone the uid stays 0 yet the only group left is
    // 65534; with --uid alone the gid still becomes 65534.
    std::string want;
  } cases[] = {
      {{"--uid", "65534", "--gid", "65534"}, "65534 65534 65534"},
      {{"--gid", "65534"}, "0 65534 65534"},
      {{"--uid", "65534"}, "65534 65534 65534"},
  };
  for (const auto& c : cases) {
    HostOptions o;
    // The mv makes ids appear only once it is fully written, and the sleep keeps the shell, and
    // with it the host, running during the check.
    o.shell = "/bin/sh";
    // The shell writes what it runs as into a file of the (nobody-owned) test folder.
    o.shell_args = {"--shell-arg=-c", "--shell-arg=echo \"$(id -u) $(id -g) $(id -G)\" > ids.tmp && mv ids.tmp ids; sleep 60"};
    o.extra_args = c.args;
    HostRun h(o, dir_.path());
    ASSERT_TRUE(h.ready());
    ASSERT_TRUE(mirel::testing::wait_for_file(dir_ / "ids"));
    EXPECT_EQ(mirel::testing::read_file(dir_ / "ids"), c.want + "\n") << c.args.front();
    // The host survives SIGTERM, and SIGKILL gives it no chance to clean up. The folder is shared
    // by the cases, so it is emptied below; an old ids file would satisfy the next wait.
    h.proc->signal(SIGKILL);
    h.proc->wait_exit();
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir_.path(), ec)) fs::remove_all(e.path(), ec);
  }
}

}  // namespace
}  // namespace mirel::pty_host::test
