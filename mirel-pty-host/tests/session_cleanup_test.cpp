// Session cleanup against a fake process table (reused ids, reactions to signals, listing
// failures) and against real processes (the /proc reader, the fallback for a shell that
// does not lead its own session).
#include "session_cleanup.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "mirel/testing/temp_dir.hpp"

namespace mirel::pty_host {
namespace {

using namespace std::chrono_literals;
using support::Error;

// Fake ids lie above any real pid_max, so they never name a process of this machine.
constexpr int32_t kShell = 5'000'100;
constexpr int32_t kOwnSid = 5'000'001;

struct FakeProcess {
  ProcessInfo info;
  uint64_t token = 0;   // the process's identity; a reused id gets a new one
  bool hup_pending = false;
  bool stopped = false;
  // How the process reacts to a signal it receives.
  enum class Kind { Ordinary, CatchesHup, StartsIgnoringHup, Unkillable } kind = Kind::Ordinary;
};

struct Sent {
  int32_t pid;
  uint64_t token;
  int signal;
  bool operator==(const Sent&) const = default;
};

class FakeTable : public ProcessTable {
 public:
  uint64_t add(int32_t pid, int32_t sid, StartTime start, FakeProcess::Kind kind = FakeProcess::Kind::Ordinary,
               bool ignores_hup = false) {
    FakeProcess p;
    p.info = ProcessInfo{start, sid, true, ignores_hup};
    p.token = ++next_token_;
    p.kind = kind;
    procs[pid] = p;
    order.push_back(pid);
    return p.token;
  }

  std::expected<ProcessInfo, Error> info(int32_t pid) override {
    ++info_calls;
    auto it = procs.find(pid);
    if (it == procs.end()) return std::unexpected(Error("no such process"));
    return it->second.info;
  }
  std::expected<std::vector<int32_t>, Error> all_pids() override {
    if (listings_fail_after >= 0 && listings >= listings_fail_after) return std::unexpected(Error("listing broke"));
    ++listings;
    std::vector<int32_t> out;
    for (int32_t pid : order) {
      if (procs.contains(pid)) out.push_back(pid);
    }
    if (after_listing) after_listing(*this);
    return out;
  }
  std::optional<int32_t> session_of(int32_t pid) override {
    if (pid == 0) return own_sid;
    auto it = procs.find(pid);
    if (it == procs.end()) return std::nullopt;
    return it->second.info.sid;
  }
  std::optional<ProcessPin> pin(int32_t pid) override {
    auto it = procs.find(pid);
    if (it == procs.end()) return std::nullopt;
    ProcessPin p{pid, UniqueFd(), it->second.token};
    if (after_pin) after_pin(*this, pid);
    return p;
  }
  bool send(const ProcessPin& pin, int signal) override {
    auto it = procs.find(pin.pid);
    // The pinned process is gone when its id now names another one.
    if (it == procs.end() || it->second.token != pin.token) return false;
    sent.push_back({pin.pid, pin.token, signal});
    react(it->second, signal);
    return true;
  }

  // The id now names another process.
  uint64_t reuse(int32_t pid, int32_t sid, StartTime start) {
    procs.erase(pid);
    return add(pid, sid, start);
  }

  std::vector<int> signals_to(uint64_t token) const {
    std::vector<int> out;
    for (const auto& s : sent) {
      if (s.token == token) out.push_back(s.signal);
    }
    return out;
  }

  std::map<int32_t, FakeProcess> procs;
  std::vector<int32_t> order;
  std::vector<Sent> sent;
  int32_t own_sid = kOwnSid;
  int listings = 0;
  int listings_fail_after = -1;
  int info_calls = 0;
  std::function<void(FakeTable&)> after_listing;
  std::function<void(FakeTable&, int32_t)> after_pin;

 private:
  static void react(FakeProcess& p, int signal) {
    using K = FakeProcess::Kind;
    if (signal == SIGKILL) {
      if (p.kind != K::Unkillable) p.info.alive = false;
      return;
    }
    if (signal == SIGHUP) {
      if (p.kind == K::StartsIgnoringHup) {
        p.info.ignores_hup = true;
        return;
      }
      if (p.kind != K::Ordinary) return;
      if (p.stopped) {
        p.hup_pending = true;
        return;
      }
      p.info.alive = false;
    }
    if (signal == SIGCONT) {
      p.stopped = false;
      if (p.hup_pending) p.info.alive = false;
    }
  }

  uint64_t next_token_ = 0;
};

// The shell's handle, backed by the fake table: it has exited once its process is dead.
class FakeShell : public ShellControl {
 public:
  explicit FakeShell(FakeTable& t) : table_(t) {}
  std::expected<std::optional<int>, Error> try_wait() override {
    auto it = table_.procs.find(kShell);
    if (it == table_.procs.end() || !it->second.info.alive) return std::optional<int>(0);
    return std::optional<int>();
  }
  std::expected<void, Error> kill() override {
    ++kills;
    table_.procs[kShell].info.alive = false;
    return {};
  }
  int kills = 0;

 private:
  FakeTable& table_;
};

const StartTime kBirth{1000, 250};
const CleanupTimings kShort{200ms, 400ms, 5ms, 3};

std::string capture_end() { return ::testing::internal::GetCapturedStderr(); }

// Runs the clean-up and returns what it wrote on standard error.
template <typename Shell>
std::string cleanup_output(const SessionCleanup& s, Shell& shell) {
  ::testing::internal::CaptureStderr();
  s.cleanup(shell);
  return capture_end();
}

TEST(SessionCleanupSetup, OwnsSessionOnlyWhenTheShellLeadsASessionOfItsOwn) {
  struct Case {
    const char* name;
    int32_t shell_sid;
    int32_t own_sid;
    bool owns;
  } cases[] = {
      {"leads its own session", kShell, kOwnSid, true},
      {"in another session", 4'999'999, kOwnSid, false},
      {"leads the host's session", kShell, kShell, false},
  };
  for (const auto& c : cases) {
    auto t = std::make_shared<FakeTable>();
    t->own_sid = c.own_sid;
    t->add(kShell, c.shell_sid, kBirth);
    SessionCleanup s(kShell, t, kShort);
    EXPECT_EQ(s.owns_session(), c.owns) << c.name;
    EXPECT_EQ(s.sid(), c.owns ? kShell : 0) << c.name;
    EXPECT_EQ(s.birth(), std::optional<StartTime>(kBirth)) << c.name;
  }
  // Unsafe or unknown pids: nothing is recorded and nothing will be signalled.
  for (int32_t pid : {-5, 0, 1, static_cast<int32_t>(::getpid())}) {
    auto t = std::make_shared<FakeTable>();
    SessionCleanup s(pid, t, kShort);
    EXPECT_FALSE(s.owns_session()) << pid;
    EXPECT_FALSE(s.birth()) << pid;
    EXPECT_EQ(t->info_calls, 0) << pid;
  }
}

TEST(SessionCleanupMembers, ListsLiveProcessesOfTheSessionOnly) {
  auto t = std::make_shared<FakeTable>();
  t->add(kShell, kShell, kBirth);
  t->add(kShell + 1, kShell, {1001, 0});
  t->add(kShell + 2, 4'000'000, {1002, 0});           // another session
  t->add(kShell + 3, kShell, {1003, 0});
  t->procs[kShell + 3].info.alive = false;            // a zombie
  t->add(kShell + 4, kShell, {1004, 0}, FakeProcess::Kind::Ordinary, true);  // ignores SIGHUP: still a member
  t->add(1, kShell, {0, 0});                          // never a member
  SessionCleanup s(kShell, t, kShort);
  auto m = s.members();
  ASSERT_TRUE(m);
  std::vector<int32_t> pids;
  for (const auto& x : *m) pids.push_back(x.pid);
  EXPECT_EQ(pids, (std::vector<int32_t>{kShell, kShell + 1, kShell + 4}));

  // Once the shell is gone its orphans are still found.
  t->procs.erase(kShell);
  m = s.members();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->size(), 2u);
}

TEST(SessionCleanupMembers, AReusedSessionIdGivesNoMembers) {
  auto t = std::make_shared<FakeTable>();
  t->add(kShell, kShell, kBirth);
  SessionCleanup s(kShell, t, kShort);
  // The shell went; its id now leads another session that started later.
  t->reuse(kShell, kShell, {2000, 0});
  uint64_t stranger = t->add(kShell + 1, kShell, {2001, 0});
  auto m = s.members();
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->empty());

  FakeShell shell(*t);
  std::string err = cleanup_output(s, shell);
  EXPECT_TRUE(t->sent.empty());
  EXPECT_TRUE(t->signals_to(stranger).empty());
  EXPECT_EQ(shell.kills, 0);
  EXPECT_NE(err.find("mirel-pty-host: session cleanup killed 0 surviving processes"), std::string::npos) << err;
}

TEST(SessionCleanupMembers, WithoutABirthRecordNothingIsListed) {
  auto t = std::make_shared<FakeTable>();
  SessionCleanup s(kShell, t, kShort);  // the shell could not be read at start
  auto m = s.members();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "shell birth identity unavailable");
}

// A shell leading its session, with one more member.
std::shared_ptr<FakeTable> shell_and_one_member() {
  auto t = std::make_shared<FakeTable>();
  t->add(kShell, kShell, kBirth);
  t->add(kShell + 1, kShell, {1001, 0});
  return t;
}

TEST(SessionCleanupSignals, AMemberWhoseIdNowNamesAnotherProcessReceivesNothing) {
  // The id is reused before the pin (the pin holds the newcomer) and after it (the pin
  // holds the old process, which is gone): either way nothing is sent.
  for (bool after_pin : {false, true}) {
    auto t = shell_and_one_member();
    SessionCleanup s(kShell, t, kShort);
    auto m = s.members();
    ASSERT_TRUE(m);
    ASSERT_EQ(m->size(), 2u);
    uint64_t newcomer = 0;
    if (after_pin) {
      t->after_pin = [&](FakeTable& tt, int32_t pid) {
        if (pid == kShell + 1 && newcomer == 0) newcomer = tt.reuse(pid, kShell, {3000, 0});
      };
    } else {
      newcomer = t->reuse(kShell + 1, kShell, {3000, 0});
    }
    EXPECT_FALSE(s.signal_member(kShell, (*m)[1], SIGHUP)) << after_pin;
    EXPECT_TRUE(t->sent.empty()) << after_pin;
    EXPECT_NE(newcomer, 0u);
  }
}

TEST(SessionCleanupSignals, ChecksLivenessSessionAndSighupBeforeSending) {
  auto t = shell_and_one_member();
  SessionCleanup s(kShell, t, kShort);
  auto m = s.members();
  ASSERT_TRUE(m);
  SessionMember member = (*m)[1];

  EXPECT_FALSE(s.signal_member(kShell + 7, member, SIGHUP));  // another session
  t->procs[kShell + 1].info.ignores_hup = true;
  EXPECT_FALSE(s.signal_member(kShell, member, SIGKILL));
  t->procs[kShell + 1].info.ignores_hup = false;
  t->procs[kShell + 1].info.sid = kShell + 7;  // moved to a session of its own
  EXPECT_FALSE(s.signal_member(kShell, member, SIGHUP));
  t->procs[kShell + 1].info.sid = kShell;
  t->procs[kShell + 1].info.alive = false;
  EXPECT_FALSE(s.signal_member(kShell, member, SIGHUP));
  EXPECT_TRUE(t->sent.empty());
  t->procs[kShell + 1].info.alive = true;
  EXPECT_TRUE(s.signal_member(kShell, member, SIGHUP));
  EXPECT_EQ(t->sent.size(), 1u);
}

TEST(SessionCleanupRun, HangsUpWaitsAndKillsWhatIsLeft) {
  auto t = std::make_shared<FakeTable>();
  using K = FakeProcess::Kind;
  uint64_t shell = t->add(kShell, kShell, kBirth);
  uint64_t ordinary = t->add(kShell + 1, kShell, {1001, 0});
  uint64_t nohup = t->add(kShell + 2, kShell, {1002, 0}, K::Ordinary, true);
  uint64_t catcher = t->add(kShell + 3, kShell, {1003, 0}, K::CatchesHup);
  uint64_t stopped = t->add(kShell + 4, kShell, {1004, 0});
  t->procs[kShell + 4].stopped = true;
  uint64_t turncoat = t->add(kShell + 5, kShell, {1005, 0}, K::StartsIgnoringHup);
  SessionCleanup s(kShell, t, kShort);
  FakeShell sh(*t);

  auto start = std::chrono::steady_clock::now();
  std::string err = cleanup_output(s, sh);
  auto took = std::chrono::steady_clock::now() - start;

  EXPECT_EQ(t->signals_to(shell), (std::vector<int>{SIGHUP}));  // gone on SIGHUP: no SIGCONT needed
  EXPECT_EQ(t->signals_to(ordinary), (std::vector<int>{SIGHUP}));
  EXPECT_TRUE(t->signals_to(nohup).empty());
  EXPECT_EQ(t->signals_to(catcher), (std::vector<int>{SIGHUP, SIGCONT, SIGKILL}));
  EXPECT_EQ(t->signals_to(stopped), (std::vector<int>{SIGHUP, SIGCONT}));
  // It began ignoring SIGHUP once hung up: neither waited for nor killed.
  EXPECT_EQ(t->signals_to(turncoat), (std::vector<int>{SIGHUP}));
  EXPECT_TRUE(t->procs[kShell + 5].info.alive);
  EXPECT_NE(err.find("mirel-pty-host: session cleanup killed 1 surviving processes\n"), std::string::npos) << err;
  EXPECT_EQ(sh.kills, 0);
  // The catcher kept it waiting for the whole hang-up time.
  EXPECT_GE(took, kShort.hang_up_wait);
}

TEST(SessionCleanupRun, StopsWaitingOnceTheHungUpAreGone) {
  auto t = shell_and_one_member();
  CleanupTimings long_wait{30s, 30s, 5ms, 3};
  SessionCleanup s(kShell, t, long_wait);
  FakeShell sh(*t);
  auto start = std::chrono::steady_clock::now();
  std::string err = cleanup_output(s, sh);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_NE(err.find("killed 0 surviving processes"), std::string::npos) << err;
}

TEST(SessionCleanupRun, AProcessThatSurvivesEveryKillRoundIsReported) {
  auto t = std::make_shared<FakeTable>();
  t->add(kShell, kShell, kBirth);
  uint64_t stubborn = t->add(kShell + 1, kShell, {1001, 0}, FakeProcess::Kind::Unkillable);
  t->procs[kShell + 1].kind = FakeProcess::Kind::Unkillable;
  SessionCleanup s(kShell, t, kShort);
  FakeShell sh(*t);
  std::string err = cleanup_output(s, sh);
  auto sig = t->signals_to(stubborn);
  EXPECT_EQ(std::count(sig.begin(), sig.end(), SIGKILL), 3);
  EXPECT_NE(err.find("mirel-pty-host: session cleanup did not converge after 3 kill rounds\n"), std::string::npos)
      << err;
  EXPECT_NE(err.find("mirel-pty-host: session cleanup killed 1 surviving processes\n"), std::string::npos) << err;
}

TEST(SessionCleanupRun, ListingFailuresMakeItDoLess) {
  using K = FakeProcess::Kind;
  struct Case {
    const char* name;
    int fail_after;  // listings that succeed before they break
    K shell_kind, other_kind;
    const char* line;
    std::vector<int> to_shell, to_other;
    int shell_kills;
  } cases[] = {
      // Only the shell is hung up; as it catches SIGHUP, the facility's kill ends it.
      {"first listing", 0, K::CatchesHup, K::CatchesHup, "mirel-pty-host: cannot enumerate session cleanup: listing broke",
       {SIGHUP, SIGCONT}, {}, 1},
      {"while waiting", 1, K::CatchesHup, K::CatchesHup, "mirel-pty-host: cannot poll session cleanup: listing broke",
       {SIGHUP, SIGCONT}, {SIGHUP, SIGCONT}, 1},
      {"in the kill rounds", 2, K::Ordinary, K::StartsIgnoringHup,
       "mirel-pty-host: cannot enumerate session survivors: listing broke", {SIGHUP}, {SIGHUP}, 0},
  };
  for (const auto& c : cases) {
    auto t = std::make_shared<FakeTable>();
    uint64_t shell = t->add(kShell, kShell, kBirth, c.shell_kind);
    uint64_t other = t->add(kShell + 1, kShell, {1001, 0}, c.other_kind);
    SessionCleanup s(kShell, t, kShort);
    t->listings_fail_after = c.fail_after;
    FakeShell sh(*t);
    std::string err = cleanup_output(s, sh);
    EXPECT_NE(err.find(c.line), std::string::npos) << c.name << ": " << err;
    EXPECT_NE(err.find("session cleanup killed 0 surviving processes"), std::string::npos) << c.name << ": " << err;
    EXPECT_EQ(t->signals_to(shell), c.to_shell) << c.name;
    EXPECT_EQ(t->signals_to(other), c.to_other) << c.name;
    EXPECT_EQ(sh.kills, c.shell_kills) << c.name;
  }
}

TEST(SessionCleanupRun, WithoutItsOwnSessionOnlyTheShellIsSignalled) {
  auto t = std::make_shared<FakeTable>();
  uint64_t shell = t->add(kShell, kOwnSid, kBirth);
  uint64_t neighbour = t->add(kShell + 1, kOwnSid, {1001, 0});
  SessionCleanup s(kShell, t, kShort);
  ASSERT_FALSE(s.owns_session());
  FakeShell sh(*t);
  std::string err = cleanup_output(s, sh);
  EXPECT_EQ(t->signals_to(shell), (std::vector<int>{SIGHUP, SIGCONT}));
  EXPECT_TRUE(t->signals_to(neighbour).empty());
  EXPECT_EQ(t->listings, 0);
  EXPECT_NE(err.find("mirel-pty-host: session cleanup killed 0 surviving processes\n"), std::string::npos) << err;
}

TEST(SessionCleanupRun, AShellWhoseIdWasReusedIsLeftAlone) {
  auto t = std::make_shared<FakeTable>();
  t->add(kShell, kOwnSid, kBirth);
  SessionCleanup s(kShell, t, kShort);
  uint64_t stranger = t->reuse(kShell, kOwnSid, {4000, 0});
  FakeShell sh(*t);
  cleanup_output(s, sh);
  EXPECT_TRUE(t->signals_to(stranger).empty());
  EXPECT_EQ(sh.kills, 0);
}

// Real processes.

// Waits for a child's exit; its wait status, or nothing on time-out.
std::optional<int> wait_child(pid_t pid, std::chrono::milliseconds timeout = 10s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) return st;
    if (r < 0 || std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

pid_t spawn(const std::vector<std::string>& argv, bool ignore_hup = false) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGHUP, ignore_hup ? SIG_IGN : SIG_DFL);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

// Waits until `pid` runs `program`, past the fork's own set-up.
bool wait_program(pid_t pid, const std::string& program) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    comm >> name;
    if (name == program) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(SessionProcess, ReadsRealProcesses) {
  auto table = system_process_table();
  auto self = table->info(::getpid());
  ASSERT_TRUE(self) << self.error().message();
  EXPECT_TRUE(self->alive);
  EXPECT_EQ(self->sid, ::getsid(0));

  pid_t plain = spawn({"sleep", "30"});
  pid_t deaf = spawn({"sleep", "30"}, true);
  ASSERT_GT(plain, 0);
  ASSERT_GT(deaf, 0);
  // The ignored disposition survives exec.
  ASSERT_TRUE(wait_program(plain, "sleep"));
  ASSERT_TRUE(wait_program(deaf, "sleep"));
  auto p = table->info(plain);
  auto d = table->info(deaf);
  ASSERT_TRUE(p && d);
  EXPECT_FALSE(p->ignores_hup);
  EXPECT_TRUE(d->ignores_hup);
  EXPECT_TRUE(p->alive);
  EXPECT_EQ(p->sid, ::getsid(0));
  // Started after this process.
  EXPECT_TRUE(p->start.seconds > self->start.seconds ||
              (p->start.seconds == self->start.seconds && p->start.micros >= self->start.micros));

  auto pids = table->all_pids();
  ASSERT_TRUE(pids);
  EXPECT_NE(std::find(pids->begin(), pids->end(), plain), pids->end());

  // Signals go through the pin; a zombie is not alive; a reaped process cannot be pinned.
  auto pin = table->pin(plain);
  ASSERT_TRUE(pin);
  EXPECT_TRUE(table->send(*pin, SIGKILL));
  auto zombie_deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < zombie_deadline) {
    auto z = table->info(plain);
    if (z && !z->alive) break;
    std::this_thread::sleep_for(5ms);
  }
  auto z = table->info(plain);
  ASSERT_TRUE(z);
  EXPECT_FALSE(z->alive);
  ASSERT_TRUE(wait_child(plain));
  EXPECT_FALSE(table->info(plain));
  EXPECT_FALSE(table->send(*pin, SIGKILL));  // the pinned process is gone for good

  ::kill(deaf, SIGKILL);
  wait_child(deaf);
}

TEST(SessionProcess, ParsesStatAndStatus) {
  std::string tail = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 424242 19 20";
  auto s = parse_stat("4242 (a) b (c)) d)" + tail + "\n");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->pid, 4242);
  EXPECT_EQ(s->state, 'S');
  EXPECT_EQ(s->start_ticks, 424242u);
  EXPECT_FALSE(parse_stat("4242 (x) S 1 2 3"));  // cut short
  EXPECT_FALSE(parse_stat("4242 x S"));
  EXPECT_FALSE(parse_stat("x (y)" + tail));

  auto m = parse_sig_ign("Name:\tsleep\nSigBlk:\t0000000000000000\nSigIgn:\t0000000000000001\nSigCgt:\t0\n");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, 1u);
  EXPECT_FALSE(parse_sig_ign("Name:\tx\n"));
  EXPECT_FALSE(parse_sig_ign("SigIgn:\tzz\n"));

  EXPECT_EQ(start_time_from_ticks(12345, 100), (StartTime{123, 450000}));
  EXPECT_EQ(start_time_from_ticks(7, 1000), (StartTime{0, 7000}));
}

TEST(SessionCleanupReal, TheShellsKillEscalatesAndNeverSignalsAReapedChild) {
  // SIGHUP ignored: the facility's kill escalates to SIGKILL and collects the exit.
  pid_t deaf = spawn({"sleep", "30"}, true);
  ASSERT_GT(deaf, 0);
  Child child(deaf);
  ASSERT_TRUE(wait_program(deaf, "sleep"));
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(child.kill());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);  // five checks 50 ms apart first
  EXPECT_TRUE(child.reaped());
  auto st = child.try_wait();
  ASSERT_TRUE(st && *st);
  EXPECT_EQ(**st, 1);  // ended by a signal
  // Collected: nothing is sent any more, whatever now has its id.
  EXPECT_TRUE(child.kill());
}

TEST(SessionCleanupReal, AShellOutsideItsOwnSessionIsSignalledAlone) {
  mirel::testing::TempDir dir;
  const std::string log = (dir / "neighbour.log").string();
  // The "shell" and a neighbour share this test's session; the neighbour notes any signal.
  pid_t shell_pid = spawn({"sleep", "30"});
  ASSERT_TRUE(wait_program(shell_pid, "sleep"));
  pid_t neighbour = spawn({"sh", "-c", "trap 'echo HUP >> " + log + "' HUP; trap 'echo CONT >> " + log +
                                           "' CONT; echo up >> " + log + "; while :; do sleep 0.05; done"});
  auto up_deadline = std::chrono::steady_clock::now() + 10s;
  while (mirel::testing::read_file(log).find("up") == std::string::npos && std::chrono::steady_clock::now() < up_deadline) {
    std::this_thread::sleep_for(5ms);
  }
  Child child(shell_pid);
  SessionCleanup s(shell_pid);
  ASSERT_FALSE(s.owns_session());
  ASSERT_TRUE(s.birth());
  std::string err = cleanup_output(s, child);
  auto st = child.try_wait();
  ASSERT_TRUE(st && *st);  // ended by SIGHUP
  EXPECT_NE(err.find("mirel-pty-host: session cleanup killed 0 surviving processes\n"), std::string::npos) << err;
  std::this_thread::sleep_for(200ms);  // a stray signal would have been noted by now
  EXPECT_EQ(mirel::testing::read_file(log), "up\n");
  ::kill(neighbour, SIGKILL);
  wait_child(neighbour);
}

}  // namespace
}  // namespace mirel::pty_host
