/*
 * Sends a signal to a process group after checking that the id cannot mean init, the caller's own
 * group or, through a zero or negative value, something wider. The signed and unsigned entry
 * points each run their own check against the current group and pass the outcome to one shared
 * sender. That sender either reports a refusal to the hook and returns it, or calls killpg and
 * returns any errno without telling the hook. The checks touch no shared state; the only state
 * here is the hook slot, which its mutex guards.
 */
#include "mirel/os/signal_target.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <mutex>

#include "mirel/support/error.hpp"

namespace mirel::os::signal_target {
namespace {

// The hook is process-wide by nature (a diagnostic receiver), so it lives in one guarded
// slot; callers copy the function out before calling it so a slow receiver never holds
// the lock.
struct HookSlot {
  std::mutex mutex;
  // Null means no receiver. Shared ownership keeps a function alive for a caller that copied it
  // out just before it was replaced.
  std::shared_ptr<const EventHook> hook;
};

// The local static is built on first use, and the language makes that thread-safe.
HookSlot& hook_slot() {
  static HookSlot slot;
  return slot;
}

// The refusal is tested before the group is used. That order matters because a refused unsigned id
// arrives here with group 0, which killpg would take as our own group.
std::expected<void, SignalTargetError> send_checked(std::optional<SignalTargetError> refusal, pid_t group,
                                                    int signo) {
  if (refusal) {
    log_refusal(*refusal, signo);
    return std::unexpected(*refusal);
  }
  if (killpg(group, signo) != 0) return std::unexpected(SignalTargetError::failed(errno));
  return {};
}

}  // namespace

std::string_view reason_text(RefusalReason reason) {
  switch (reason) {
    case RefusalReason::NonPositive:
      return "0 and negative ids address our own group or every process";
    case RefusalReason::Init:
      return "id 1 is init";
    case RefusalReason::DoesNotFitPid:
      return "id does not fit a pid_t (the cast would wrap negative)";
    case RefusalReason::OwnGroup:
      return "id is our own process group";
  }
  return "";
}

std::string SignalTargetError::display() const {
  if (kind_ == Kind::Refused) return fmt::format("refusing to signal id {}: {}", id_, reason_text(reason_));
  return fmt::format("signal failed: {}", mirel::support::errno_text(os_error_));
}

pid_t own_group() { return getpgrp(); }

// The first match wins, so id 1 is reported as init even when our own group is also 1.
std::optional<SignalTargetError> check_group(int32_t id, pid_t own) {
  if (id <= 0) return SignalTargetError::refused(id, RefusalReason::NonPositive);
  if (id == 1) return SignalTargetError::refused(id, RefusalReason::Init);
  if (id == own) return SignalTargetError::refused(id, RefusalReason::OwnGroup);
  return std::nullopt;
}

std::optional<SignalTargetError> check_unsigned_pid(uint32_t id, pid_t own) {
  if (id == 0) return SignalTargetError::refused(id, RefusalReason::NonPositive);
  if (id == 1) return SignalTargetError::refused(id, RefusalReason::Init);
  // This must come before the cast below: 4294967295 would turn into -1, while 2147483647 is the
  // largest id that passes.
  if (id > static_cast<uint32_t>(INT32_MAX)) return SignalTargetError::refused(id, RefusalReason::DoesNotFitPid);
  if (static_cast<pid_t>(id) == own) return SignalTargetError::refused(id, RefusalReason::OwnGroup);
  return std::nullopt;
}

std::expected<void, SignalTargetError> signal_group(int32_t id, int signo) {
  return send_checked(check_group(id, own_group()), id, signo);
}

std::expected<void, SignalTargetError> signal_group_unsigned(uint32_t id, int signo) {
  auto refusal = check_unsigned_pid(id, own_group());
  // The cast happens only after the check has ruled out ids that would wrap.
  return send_checked(refusal, refusal ? 0 : static_cast<pid_t>(id), signo);
}

void set_event_hook(EventHook hook) {
  auto& slot = hook_slot();
  std::shared_ptr<const EventHook> next;
  // An empty function is stored as a null pointer, so the null test in log_refusal is enough to
  // skip it. The allocation is done before the lock is taken.
  if (hook) next = std::make_shared<const EventHook>(std::move(hook));
  std::lock_guard lock(slot.mutex);
  slot.hook = std::move(next);
}

void log_refusal(const SignalTargetError& error, int signo) {
  std::shared_ptr<const EventHook> hook;
  {
    auto& slot = hook_slot();
    std::lock_guard lock(slot.mutex);
    hook = slot.hook;
  }
  if (!hook) return;
  (*hook)(DiagnosticEvent{"error", "mirel_os::signal_target", error.display(), signo});
}

}  // namespace mirel::os::signal_target
