#include "mirel/os/signal_target.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace st = mirel::os::signal_target;
using st::RefusalReason;
using st::SignalTargetError;

namespace {

// A child that leads its own process group and waits to be signalled. The test process
// keeps SIGUSR1 blocked, so a signal that strays into its own group stays pending where
// sigpending can see it instead of killing the test.
class GroupChild : public ::testing::Test {
 protected:
  void SetUp() override {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    ASSERT_EQ(sigprocmask(SIG_BLOCK, &set, &old_mask_), 0);
    drain_pending();
    child_ = fork();
    ASSERT_GE(child_, 0);
    if (child_ == 0) {
      setpgid(0, 0);
      sigprocmask(SIG_UNBLOCK, &set, nullptr);
      for (;;) pause();
    }
    // Both sides set the group so the test never races the child's own call.
    setpgid(child_, child_);
    wait_for_group();
  }

  void TearDown() override {
    if (child_ > 0 && !reaped_) {
      kill(child_, SIGKILL);
      waitpid(child_, nullptr, 0);
    }
    drain_pending();
    sigprocmask(SIG_SETMASK, &old_mask_, nullptr);
  }

  void wait_for_group() {
    for (int i = 0; i < 1000 && getpgid(child_) != child_; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(getpgid(child_), child_);
  }

  static bool usr1_pending() {
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, SIGUSR1) == 1;
  }

  static void drain_pending() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    timespec zero{};
    while (sigtimedwait(&set, nullptr, &zero) == SIGUSR1) {
    }
  }

  bool child_alive() {
    int status = 0;
    pid_t r = waitpid(child_, &status, WNOHANG);
    if (r == child_) reaped_ = true;
    return r == 0;
  }

  // Waits (generously) for the child to end and returns the signal that ended it.
  int child_end_signal() {
    int status = 0;
    pid_t r = waitpid(child_, &status, 0);
    if (r != child_) return -1;
    reaped_ = true;
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }

  pid_t child_ = -1;
  bool reaped_ = false;
  sigset_t old_mask_{};
};

// The table runs in a forked caller that leads a process group of its own, so a signal that
// strays into "our own group" reaches only that caller (which keeps SIGUSR1 blocked and
// reports it as pending) and never the test runner's group.
TEST_F(GroupChild, RefusedTargetsSendNothing) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t target = child_;
  pid_t caller = fork();
  ASSERT_GE(caller, 0);
  if (caller == 0) {
    close(fds[0]);
    setpgid(0, 0);
    const pid_t own = getpgrp();
    struct Case {
      const char* name;
      bool is_unsigned;
      int64_t id;
      RefusalReason reason;
    };
    const std::vector<Case> cases = {
        {"zero", false, 0, RefusalReason::NonPositive},
        {"negated child group", false, -static_cast<int64_t>(target), RefusalReason::NonPositive},
        {"minus one", false, -1, RefusalReason::NonPositive},
        {"init", false, 1, RefusalReason::Init},
        {"own group", false, own, RefusalReason::OwnGroup},
        {"unsigned zero", true, 0, RefusalReason::NonPositive},
        {"unsigned init", true, 1, RefusalReason::Init},
        {"unsigned 2147483648", true, 2147483648LL, RefusalReason::DoesNotFitPid},
        // Cast to pid_t, this one would become the negated child group.
        {"unsigned wrap onto child group", true, 4294967296LL - target, RefusalReason::DoesNotFitPid},
        {"unsigned max", true, 4294967295LL, RefusalReason::DoesNotFitPid},
        {"unsigned own group", true, own, RefusalReason::OwnGroup},
    };
    std::string report;
    for (const auto& c : cases) {
      auto r = c.is_unsigned ? st::signal_group_unsigned(static_cast<uint32_t>(c.id), SIGUSR1)
                             : st::signal_group(static_cast<int32_t>(c.id), SIGUSR1);
      if (r.has_value() || r.error() != SignalTargetError::refused(c.id, c.reason))
        report += std::string(c.name) + ": not refused as expected\n";
      if (usr1_pending()) {
        report += std::string(c.name) + ": the signal reached the caller's own group\n";
        drain_pending();
      }
    }
    (void)!write(fds[1], report.data(), report.size());
    _exit(0);
  }
  close(fds[1]);
  std::string report;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    ASSERT_GT(n, 0);
    report.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(caller, &status, 0), caller);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "caller ended by signal " << WTERMSIG(status);
  EXPECT_EQ(report, "");
  EXPECT_TRUE(child_alive()) << "a refused signal reached the child's group";
  EXPECT_FALSE(usr1_pending());
}

TEST_F(GroupChild, AllowedGroupIsSignalled) {
  ASSERT_TRUE(st::signal_group(child_, SIGUSR1).has_value());
  EXPECT_EQ(child_end_signal(), SIGUSR1);
  EXPECT_FALSE(usr1_pending());
}

TEST_F(GroupChild, AllowedUnsignedPidIsSignalled) {
  ASSERT_TRUE(st::signal_group_unsigned(static_cast<uint32_t>(child_), SIGUSR1).has_value());
  EXPECT_EQ(child_end_signal(), SIGUSR1);
}

TEST(SignalTarget, CheckOrderAndOwnGroup) {
  // The first condition that holds decides the reason.
  EXPECT_EQ(st::check_group(1, 1), SignalTargetError::refused(1, RefusalReason::Init));
  EXPECT_EQ(st::check_group(0, 0), SignalTargetError::refused(0, RefusalReason::NonPositive));
  EXPECT_EQ(st::check_group(4242, 4242), SignalTargetError::refused(4242, RefusalReason::OwnGroup));
  EXPECT_EQ(st::check_group(2147483647, 5), std::nullopt);
  EXPECT_EQ(st::check_unsigned_pid(2147483647u, 5), std::nullopt);
  EXPECT_EQ(st::own_group(), getpgrp());
}

TEST(SignalTarget, DisplayTexts) {
  EXPECT_EQ(SignalTargetError::refused(0, RefusalReason::NonPositive).display(),
            "refusing to signal id 0: 0 and negative ids address our own group or every process");
  EXPECT_EQ(SignalTargetError::refused(1, RefusalReason::Init).display(), "refusing to signal id 1: id 1 is init");
  EXPECT_EQ(SignalTargetError::refused(2147483648LL, RefusalReason::DoesNotFitPid).display(),
            "refusing to signal id 2147483648: id does not fit a pid_t (the cast would wrap negative)");
  EXPECT_EQ(SignalTargetError::refused(77, RefusalReason::OwnGroup).display(),
            "refusing to signal id 77: id is our own process group");
  EXPECT_EQ(SignalTargetError::failed(ESRCH).display(), "signal failed: No such process");
}

TEST(SignalTarget, FailedSignalCallIsReturnedNotLogged) {
  int pid_max = 0;
  std::ifstream("/proc/sys/kernel/pid_max") >> pid_max;
  ASSERT_GT(pid_max, 1);
  int events = 0;
  st::set_event_hook([&](const st::DiagnosticEvent&) { ++events; });
  // No process can have an id at or above pid_max, so no such group exists.
  auto r = st::signal_group(pid_max, 0);
  st::set_event_hook({});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), SignalTargetError::failed(ESRCH));
  EXPECT_EQ(events, 0);
}

TEST(SignalTarget, RefusalIsOfferedToTheEventHookOnly) {
  std::vector<st::DiagnosticEvent> seen;
  st::set_event_hook([&](const st::DiagnosticEvent& e) { seen.push_back(e); });
  (void)st::signal_group(1, SIGTERM);
  (void)st::signal_group_unsigned(3000000000u, SIGKILL);
  st::set_event_hook({});
  (void)st::signal_group(0, SIGTERM);  // no receiver: silently dropped
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].level, "error");
  EXPECT_EQ(seen[0].target, "mirel_os::signal_target");
  EXPECT_EQ(seen[0].message, "refusing to signal id 1: id 1 is init");
  EXPECT_EQ(seen[0].signal, SIGTERM);
  EXPECT_EQ(seen[1].message,
            "refusing to signal id 3000000000: id does not fit a pid_t (the cast would wrap negative)");
  EXPECT_EQ(seen[1].signal, SIGKILL);
}

}  // namespace
