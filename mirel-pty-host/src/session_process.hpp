// Facts about processes, read from the kernel's process table, as session cleanup needs
// them: start time (the identity that survives pid reuse), session, liveness and whether
// SIGHUP is ignored; the list of all processes; and signalling through a pinned process.
#pragma once

#include <sys/types.h>

#include <compare>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "mirel/support/error.hpp"
#include "fd_io.hpp"

namespace mirel::pty_host {

// When a process started, as seconds and microseconds since boot.
struct StartTime {
  int64_t seconds = 0;
  int32_t micros = 0;
  friend bool operator==(const StartTime&, const StartTime&) = default;
};

struct ProcessInfo {
  StartTime start;
  int32_t sid = 0;
  bool alive = false;  // false for a zombie (or a dead task not yet gone)
  bool ignores_hup = false;
};

// True when `pid` may ever be signalled: at least 2 and not this process.
bool safe_pid(int32_t pid);

// A process held by identity (a pidfd): a signal sent through it reaches that very
// process or nothing, even if its id has been reused since.
struct ProcessPin {
  int32_t pid = 0;
  UniqueFd fd;
  uint64_t token = 0;  // identifies the pinned process in fake tables
};

// The process table. The system's is the kernel's; tests put a fake in its place to show
// what happens when ids are reused.
class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  virtual std::expected<ProcessInfo, support::Error> info(int32_t pid) = 0;
  virtual std::expected<std::vector<int32_t>, support::Error> all_pids() = 0;
  // getsid(pid); nothing when it fails. `pid` 0 asks for the caller's own session.
  virtual std::optional<int32_t> session_of(int32_t pid) = 0;
  // Pins the process that has `pid` now; nothing when there is none.
  virtual std::optional<ProcessPin> pin(int32_t pid) = 0;
  // Sends `signal` to the pinned process; false when it was not sent.
  virtual bool send(const ProcessPin& pin, int signal) = 0;
};

// The kernel's process table, through /proc and pidfds.
std::shared_ptr<ProcessTable> system_process_table();

// The parts of /proc/<pid>/stat that matter here.
struct StatFields {
  int32_t pid = 0;
  char state = '?';
  uint64_t start_ticks = 0;
};
// Parses a /proc/<pid>/stat line: the fields after the last ')' (the command name may
// hold anything, parentheses and spaces included).
std::expected<StatFields, support::Error> parse_stat(std::string_view text);
// The SigIgn mask from /proc/<pid>/status.
std::expected<uint64_t, support::Error> parse_sig_ign(std::string_view status);
// Clock ticks since boot as seconds and microseconds.
StartTime start_time_from_ticks(uint64_t ticks, long ticks_per_second);

}  // namespace mirel::pty_host
