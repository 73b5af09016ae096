#include "session_cleanup.hpp"

#include <signal.h>

#include <algorithm>
#include <thread>

#include "mirel/support/diag.hpp"

namespace mirel::pty_host {

using support::Error;
using Clock = std::chrono::steady_clock;

namespace {

class ChildShell final : public ShellControl {
 public:
  explicit ChildShell(Child& child) : child_(child) {}
  std::expected<std::optional<int>, Error> try_wait() override { return child_.try_wait(); }
  std::expected<void, Error> kill() override { return child_.kill(); }

 private:
  Child& child_;
};

bool has_exited(ShellControl& child) {
  auto st = child.try_wait();
  return st && st->has_value();
}

// Sleeps one poll interval, or less when `until` is nearer.
void nap(std::chrono::milliseconds poll, Clock::time_point until) {
  auto left = until - Clock::now();
  if (left <= Clock::duration::zero()) return;
  std::this_thread::sleep_for(std::min<Clock::duration>(poll, left));
}

}  // namespace

SessionCleanup::SessionCleanup(int32_t pid, std::shared_ptr<ProcessTable> table, CleanupTimings timings)
    : table_(std::move(table)), timings_(timings), pid_(pid < 0 ? 0 : pid) {
  if (!safe_pid(pid_)) return;
  if (auto sid = table_->session_of(pid_); sid && *sid == pid_) {
    auto own = table_->session_of(0);
    owns_session_ = !own || *own != pid_;
    if (owns_session_) sid_ = pid_;
  }
  if (auto info = table_->info(pid_)) birth_ = info->start;
}

std::expected<std::vector<SessionMember>, Error> SessionCleanup::members() const {
  if (!birth_) return std::unexpected(Error("shell birth identity unavailable"));
  // Without a session of its own the shell has no members to speak of (and session 0 would
  // be the kernel's threads).
  if (!owns_session_) return {};
  // The process whose id is the session id still leads that session but started at
  // another time: the id was reused, and the session is not the shell's.
  if (auto leader = table_->info(sid_); leader && leader->sid == sid_ && leader->start != *birth_) return {};

  auto pids = table_->all_pids();
  if (!pids) return std::unexpected(pids.error());
  std::vector<SessionMember> out;
  for (int32_t pid : *pids) {
    if (!safe_pid(pid)) continue;
    if (auto sid = table_->session_of(pid); !sid || *sid != sid_) continue;
    auto info = table_->info(pid);
    if (!info || !info->alive || info->sid != sid_) continue;
    out.push_back(SessionMember{pid, *info});
  }
  return out;
}

bool SessionCleanup::signal_member(int32_t sid, const SessionMember& member, int signal) const {
  if (!safe_pid(member.pid)) return false;
  // Pin first, then check: a process that still has the listed start time after the pin
  // was taken is the pinned one, so the signal cannot reach a newcomer with the same id.
  auto pin = table_->pin(member.pid);
  if (!pin) return false;
  auto now = table_->info(member.pid);
  if (!now || !now->alive || now->ignores_hup || now->start != member.info.start) return false;
  if (auto s = table_->session_of(member.pid); !s || *s != sid) return false;
  return table_->send(*pin, signal);
}

bool SessionCleanup::shell_still_ours() const {
  if (!safe_pid(pid_) || !birth_) return false;
  auto info = table_->info(pid_);
  return info && info->alive && !info->ignores_hup && info->start == *birth_;
}

void SessionCleanup::cleanup_child(ShellControl& child, Clock::time_point deadline) const {
  auto pin = safe_pid(pid_) ? table_->pin(pid_) : std::nullopt;
  if (!pin || !shell_still_ours()) return;
  // Only the shell's own process, never its group: the shell shares its session with
  // processes that are not ours to end.
  if (!table_->send(*pin, SIGHUP)) return;
  (void)table_->send(*pin, SIGCONT);
  while (Clock::now() < deadline) {
    if (has_exited(child)) return;
    if (!shell_still_ours()) return;
    nap(timings_.poll, deadline);
  }
}

size_t SessionCleanup::kill_survivors() const {
  std::set<int32_t> killed;
  auto victims_of = [](const std::vector<SessionMember>& list) {
    std::vector<SessionMember> v;
    std::copy_if(list.begin(), list.end(), std::back_inserter(v), [](const auto& m) { return !m.info.ignores_hup; });
    return v;
  };
  for (int round = 0; round < timings_.kill_rounds; ++round) {
    auto list = members();
    if (!list) {
      support::diag("mirel-pty-host: cannot enumerate session survivors: {}", list.error().message());
      return 0;
    }
    auto victims = victims_of(*list);
    if (victims.empty()) return killed.size();
    for (const auto& v : victims) {
      if (signal_member(sid_, v, SIGKILL)) killed.insert(v.pid);
    }
    std::this_thread::sleep_for(timings_.poll);
  }
  auto list = members();
  if (!list) {
    support::diag("mirel-pty-host: cannot enumerate session survivors: {}", list.error().message());
    return 0;
  }
  if (!victims_of(*list).empty()) {
    support::diag("mirel-pty-host: session cleanup did not converge after {} kill rounds", timings_.kill_rounds);
  }
  return killed.size();
}

void SessionCleanup::cleanup(Child& child) const {
  ChildShell shell(child);
  cleanup(shell);
}

void SessionCleanup::cleanup(ShellControl& child) const {
  const auto start = Clock::now();
  const auto deadline = start + timings_.hang_up_wait;
  size_t killed = 0;

  if (!owns_session_) {
    cleanup_child(child, deadline);
  } else if (auto list = members(); !list) {
    support::diag("mirel-pty-host: cannot enumerate session cleanup: {}", list.error().message());
    cleanup_child(child, deadline);
  } else {
    std::set<int32_t> hung_up;
    for (const auto& m : *list) {
      if (!signal_member(sid_, m, SIGHUP)) continue;
      hung_up.insert(m.pid);
      // A stopped process acts on the hang-up only once it runs again.
      (void)signal_member(sid_, m, SIGCONT);
    }
    for (;;) {
      auto now_list = members();
      if (!now_list) {
        support::diag("mirel-pty-host: cannot poll session cleanup: {}", now_list.error().message());
        break;
      }
      bool waiting = std::any_of(now_list->begin(), now_list->end(), [&](const SessionMember& m) {
        return hung_up.contains(m.pid) && m.info.alive && !m.info.ignores_hup;
      });
      if (hung_up.empty() || !waiting || Clock::now() >= deadline) break;
      nap(timings_.poll, deadline);
    }
    killed = kill_survivors();
  }
  support::diag("mirel-pty-host: session cleanup killed {} surviving processes", killed);

  // The shell itself.
  if (has_exited(child)) return;
  if (!shell_still_ours()) return;
  if (auto r = child.kill(); !r) {
    support::diag("mirel-pty-host: cannot kill original child: {}", r.error().message());
    return;
  }
  const auto end = start + timings_.shell_wait;
  while (!has_exited(child) && Clock::now() < end) nap(timings_.poll, end);
}

}  // namespace mirel::pty_host
