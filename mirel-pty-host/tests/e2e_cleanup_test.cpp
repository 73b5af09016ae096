// Session cleanup and the lifeline with the real host, a real shell and real processes
// started from it.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <functional>
#include <thread>

#include "host_fixture.hpp"
#include "session_process.hpp"

namespace mirel::pty_host::test {
namespace {

using mirel::testing::read_file;
using Clock = std::chrono::steady_clock;

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 15s) {
  auto deadline = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A process the test started through the shell, known by its id and start time.
struct Tracked {
  int32_t pid = 0;
  StartTime start;
};

// Processes of a test, killed at its end if they are still the same processes.
class Tracker {
 public:
  ~Tracker() {
    for (const auto& t : tracked_) {
      auto pin = table_->pin(t.pid);
      auto info = table_->info(t.pid);
      if (pin && info && info->start == t.start) table_->send(*pin, SIGKILL);
    }
  }

  // Reads the pid the shell wrote to `file` and records the process.
  std::optional<Tracked> track(const fs::path& file) {
    int32_t pid = 0;
    if (!wait_until([&] {
          std::string text = read_file(file);
          while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
          auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
          return !text.empty() && ec == std::errc() && end == text.data() + text.size();
        })) {
      return std::nullopt;
    }
    auto info = table_->info(pid);
    if (!info) return std::nullopt;
    tracked_.push_back({pid, info->start});
    return tracked_.back();
  }

  // Still the same process, and not a zombie.
  bool alive(const Tracked& t) {
    auto info = table_->info(t.pid);
    return info && info->alive && info->start == t.start;
  }

  std::optional<ProcessInfo> info(const Tracked& t) {
    auto i = table_->info(t.pid);
    if (!i || i->start != t.start) return std::nullopt;
    return *i;
  }

 private:
  std::shared_ptr<ProcessTable> table_ = system_process_table();
  std::vector<Tracked> tracked_;
};

// The field of /proc/<pid>/status named `key`, as a hexadecimal mask.
uint64_t status_mask(int32_t pid, const std::string& key) {
  std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find(key + ":\t");
  if (at == std::string::npos) return 0;
  return std::strtoull(status.c_str() + at + key.size() + 2, nullptr, 16);
}

constexpr uint64_t kHupBit = uint64_t{1} << (SIGHUP - 1);

std::string program_of(int32_t pid) {
  std::string comm = read_file("/proc/" + std::to_string(pid) + "/comm");
  while (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

char state_of(int32_t pid) {
  auto s = parse_stat(read_file("/proc/" + std::to_string(pid) + "/stat"));
  return s ? s->state : '?';
}

TEST(HostCleanup, HangsUpTheSessionSparesTheDetachedAndKillsTheStubborn) {
  Tracker tracker;
  HostRun h;
  ASSERT_TRUE(h.ready());
  auto c = h.attach();
  const fs::path d = h.dir();
  struct Start {
    const char* name;
    std::string command;
  } starts[] = {
      {"ordinary", "sleep 1000 & echo $! > ordinary.pid"},
      {"nohup", "nohup sleep 1000 >/dev/null 2>&1 & echo $! > nohup.pid"},
      // Ignores SIGHUP and notes any SIGCONT it receives.
      {"trapped", "(trap '' HUP; trap 'echo CONT >> cont.log' CONT; while :; do sleep 0.1; done) & echo $! > trapped.pid"},
      {"catcher", "perl -e '$SIG{HUP} = sub {}; sleep 1 while 1' & echo $! > catcher.pid"},
      {"stopped", "sleep 1000 & echo $! > stopped.pid"},
  };
  std::map<std::string, Tracked> p;
  int n = 0;
  for (const auto& s : starts) {
    ASSERT_TRUE(HostRun::run_command(c, s.command, "STARTED-" + std::to_string(++n))) << s.name << ": " << c.output();
    auto t = tracker.track(d / (std::string(s.name) + ".pid"));
    ASSERT_TRUE(t) << s.name;
    p[s.name] = *t;
  }
  // Each is set up as meant before the host is asked to end. A pid that the shell reports
  // may still be the shell's own fork, which catches SIGHUP until the program is started.
  for (const auto& [name, program] : {std::pair{"ordinary", "sleep"}, std::pair{"nohup", "sleep"},
                                      std::pair{"catcher", "perl"}, std::pair{"stopped", "sleep"}}) {
    ASSERT_TRUE(wait_until([&] { return program_of(p[name].pid) == program; })) << name;
  }
  ASSERT_EQ(::kill(p["stopped"].pid, SIGSTOP), 0);
  ASSERT_TRUE(wait_until([&] { return (status_mask(p["nohup"].pid, "SigIgn") & kHupBit) != 0; }));
  ASSERT_TRUE(wait_until([&] { return (status_mask(p["trapped"].pid, "SigIgn") & kHupBit) != 0; }));
  ASSERT_TRUE(wait_until([&] { return (status_mask(p["catcher"].pid, "SigCgt") & kHupBit) != 0; }));
  ASSERT_TRUE(wait_until([&] { return state_of(p["stopped"].pid) == 'T'; }));
  for (const auto& [name, t] : p) {
    auto info = tracker.info(t);
    ASSERT_TRUE(info && info->alive) << name;
  }
  const int32_t sid = tracker.info(p["ordinary"])->sid;
  for (const auto& [name, t] : p) EXPECT_EQ(tracker.info(t)->sid, sid) << name << " is in the shell's session";

  const auto shutdown_at = Clock::now();
  ASSERT_TRUE(c.send_frame(8));
  auto line = h.proc->wait_for_stderr("mirel-pty-host: session cleanup killed", 15s);
  const auto line_at = Clock::now();
  ASSERT_TRUE(line);
  ASSERT_EQ(h.proc->wait_exit(15s), 0);
  const auto exit_at = Clock::now();

  // Only the process that caught SIGHUP had to be killed.
  EXPECT_EQ(*line, "mirel-pty-host: session cleanup killed 1 surviving processes");
  EXPECT_FALSE(tracker.alive(p["ordinary"]));
  EXPECT_FALSE(tracker.alive(p["stopped"]));
  EXPECT_FALSE(tracker.alive(p["catcher"]));
  EXPECT_TRUE(tracker.alive(p["nohup"]));
  EXPECT_TRUE(tracker.alive(p["trapped"]));
  EXPECT_EQ(read_file(d / "cont.log"), "") << "a spared process received SIGCONT";
  EXPECT_FALSE(h.proc->stderr_contains("did not converge"));

  // The catcher kept the clean-up waiting its full 3 s; all of it ended within about 4.3 s.
  auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  std::printf("cleanup line after %lld ms, host exit after %lld ms\n", static_cast<long long>(ms(line_at - shutdown_at)),
              static_cast<long long>(ms(exit_at - shutdown_at)));
  EXPECT_GE(line_at - shutdown_at, 2900ms);
  EXPECT_LE(line_at - shutdown_at, 4300ms);
}

TEST(HostCleanup, AfterTheShellExitsItsBackgroundJobsAreHungUp) {
  Tracker tracker;
  HostRun h;
  ASSERT_TRUE(h.ready());
  auto c = h.attach();
  // An interactive shell leaves its running jobs behind when it exits.
  ASSERT_TRUE(HostRun::run_command(c, "sleep 1000 & echo $! > orphan.pid", "STARTED"));
  auto orphan = tracker.track(h.dir() / "orphan.pid");
  ASSERT_TRUE(orphan);
  ASSERT_TRUE(wait_until([&] { return program_of(orphan->pid) == "sleep"; }));
  ASSERT_TRUE(c.send_input("exit\n"));
  auto exited = c.read_until_type(5, 15s);
  ASSERT_TRUE(exited);
  ASSERT_EQ(h.proc->wait_exit(15s), 0);
  EXPECT_TRUE(h.proc->wait_for_stderr("mirel-pty-host: session cleanup killed 0 surviving processes", 5s));
  EXPECT_TRUE(wait_until([&] { return !tracker.alive(*orphan); }, 5s));
}

struct LifelinePipe {
  LifelinePipe() {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    read_end = p[0];
    write_end = p[1];
    ::fcntl(read_end, F_SETFD, 0);  // the host inherits the read end only
  }
  ~LifelinePipe() {
    if (read_end >= 0) ::close(read_end);
    close_write();
  }
  void close_write() {
    if (write_end >= 0) ::close(write_end);
    write_end = -1;
  }
  int read_end = -1, write_end = -1;
};

TEST(HostLifeline, SettingsTable) {
  struct Case {
    const char* name;
    std::optional<std::string> value;  // "{fd}" stands for the pipe's read end
    std::string line;                  // expected on standard error; empty: none
    bool armed;
  } cases[] = {
      {"unset", std::nullopt, "", false},
      {"2", "2", "mirel-pty-host: ignoring invalid MIREL_PTY_HOST_LIFELINE_FD=2", false},
      {"abc", "abc", "mirel-pty-host: ignoring invalid MIREL_PTY_HOST_LIFELINE_FD=abc", false},
      {"not open", "97", "mirel-pty-host: MIREL_PTY_HOST_LIFELINE_FD=97 is not an open descriptor", false},
      {"+N of an open pipe", "+{fd}", "", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Tracker tracker;
    LifelinePipe pipe;
    ASSERT_EQ(::fcntl(97, F_GETFD), -1);
    HostOptions o;
    if (k.value) {
      std::string v = *k.value;
      if (auto at = v.find("{fd}"); at != std::string::npos) v.replace(at, 4, std::to_string(pipe.read_end));
      o.env["MIREL_PTY_HOST_LIFELINE_FD"] = v;
    }
    HostRun h(o);
    ::close(std::exchange(pipe.read_end, -1));
    ASSERT_TRUE(h.ready());
    auto c = h.attach();
    if (!k.line.empty()) {
      EXPECT_TRUE(h.proc->wait_for_stderr(k.line, 5s));
    }
    EXPECT_EQ(h.proc->stderr_contains("MIREL_PTY_HOST_LIFELINE_FD"), !k.line.empty());

    // Neither the variable nor the descriptor reaches the shell.
    const std::string fd = std::to_string(k.value && *k.value == "97" ? 97 : pipe.read_end);
    ASSERT_TRUE(HostRun::run_command(c,
                                     "echo \"var-[${MIREL_PTY_HOST_LIFELINE_FD-unset}]\" "
                                     "\"fd-$(test -e /proc/$$/fd/" + fd + " && echo open || echo closed)\"",
                                     "CHECKED"))
        << c.output();
    EXPECT_NE(c.output().find("var-[unset] fd-closed"), std::string::npos) << c.output();

    ASSERT_TRUE(HostRun::run_command(c, "nohup sleep 1000 >/dev/null 2>&1 & echo $! > spared.pid", "SPARED"));
    auto spared = tracker.track(h.dir() / "spared.pid");
    ASSERT_TRUE(spared);
    ASSERT_TRUE(wait_until([&] { return (status_mask(spared->pid, "SigIgn") & kHupBit) != 0; }));

    const auto closed_at = Clock::now();
    pipe.close_write();
    if (!k.armed) {
      // No lifeline: the host goes on, and ends normally on Shutdown.
      EXPECT_TRUE(HostRun::run_command(c, "true", "STILL-HERE")) << c.output();
      ASSERT_TRUE(c.send_frame(8));
      EXPECT_EQ(h.proc->wait_exit(20s), 0);
      EXPECT_TRUE(h.proc->wait_for_stderr("session cleanup killed", 5s));
      continue;
    }
    // The agent is gone: exit 0 at once, without any clean-up.
    ASSERT_EQ(h.proc->wait_exit(10s), 0);
    EXPECT_LT(Clock::now() - closed_at, 2s);
    EXPECT_TRUE(h.proc->wait_for_stderr("mirel-pty-host: the process that started this host is gone, exiting", 5s));
    EXPECT_FALSE(h.proc->stderr_contains("session cleanup"));
    for (const auto& f : {h.socket, h.pid_file, h.metadata, h.heartbeat}) EXPECT_TRUE(fs::exists(f)) << f;
    EXPECT_TRUE(tracker.alive(*spared));
  }
}

}  // namespace
}  // namespace mirel::pty_host::test
