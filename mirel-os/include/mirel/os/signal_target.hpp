// The check made before any signal is sent to a process group. It refuses the ids that
// would reach the caller itself, init or every process; a refused signal is never sent.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace mirel::os::signal_target {

// Why a target is refused, in the order the check applies the conditions.
enum class RefusalReason {
  NonPositive,    // 0 and negative ids address the caller's group or every process
  Init,           // 1 is init
  DoesNotFitPid,  // an unsigned process id above 2147483647 would wrap negative
  OwnGroup,       // the caller's own process group
};

// The fixed text of each reason.
std::string_view reason_text(RefusalReason reason);

class SignalTargetError {
 public:
  enum class Kind { Refused, Failed };

  static SignalTargetError refused(int64_t id, RefusalReason reason) {
    return SignalTargetError(Kind::Refused, id, reason, 0);
  }
  static SignalTargetError failed(int os_error) {
    return SignalTargetError(Kind::Failed, 0, RefusalReason::NonPositive, os_error);
  }

  Kind kind() const { return kind_; }
  // For a refusal: the id as it was given, and why.
  int64_t id() const { return id_; }
  RefusalReason reason() const { return reason_; }
  // For a failed signal call: the errno value.
  int os_error() const { return os_error_; }

  // "refusing to signal id {id}: {reason}" or "signal failed: {system text}".
  std::string display() const;

  bool operator==(const SignalTargetError&) const = default;
  // Lets test frameworks print the error readably.
  friend void PrintTo(const SignalTargetError& e, std::ostream* os) { *os << e.display(); }

 private:
  SignalTargetError(Kind kind, int64_t id, RefusalReason reason, int os_error)
      : kind_(kind), id_(id), reason_(reason), os_error_(os_error) {}

  Kind kind_;
  int64_t id_;
  RefusalReason reason_;
  int os_error_;
};

// The calling process's own process group.
pid_t own_group();

// The check for a signed group id, against the given own group. Nothing when allowed.
std::optional<SignalTargetError> check_group(int32_t id, pid_t own);
// The check for a group given as an unsigned process id (a child's pid as the
// process-spawning facility reports it).
std::optional<SignalTargetError> check_unsigned_pid(uint32_t id, pid_t own);

// Checks the target and, when allowed, sends `signo` to the group with killpg. A refusal is
// recorded with log_refusal and returned without sending anything; a failed killpg is
// returned as Failed. Callers that must not report either simply drop the result.
std::expected<void, SignalTargetError> signal_group(int32_t id, int signo);
std::expected<void, SignalTargetError> signal_group_unsigned(uint32_t id, int signo);

// One structured diagnostic event, as offered to the event hook.
struct DiagnosticEvent {
  std::string_view level;   // "error"
  std::string_view target;  // "mirel_os::signal_target"
  std::string message;      // the error's display text
  int signal;               // the signal that was not sent
};
using EventHook = std::function<void(const DiagnosticEvent&)>;

// Installs (or, with an empty function, removes) the process-wide receiver of refusal
// events. With no receiver installed a refusal produces no output at all.
void set_event_hook(EventHook hook);

// Records a refusal: offers it to the event hook as one event of level error.
void log_refusal(const SignalTargetError& error, int signo);

}  // namespace mirel::os::signal_target
