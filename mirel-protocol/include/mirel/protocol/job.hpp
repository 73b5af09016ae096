// The records of a job directory: the job specification the agent writes (spec.json) and
// the two receipts the runner writes (runner.json, exit.json).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirel::protocol::job {

using Timestamp = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

inline constexpr uint32_t kVersion = 1;
inline constexpr uint64_t kDefaultMaxRuntimeMs = 10'800'000;  // three hours
inline constexpr uint64_t kDefaultLogCapBytes = 33'554'432;   // 32 MiB

enum class JobState { Starting, Running, Exited, Stopped, TimedOut, Lost, Unknown };

// "starting", "running", "exited", "stopped", "timed_out", "lost" or "unknown".
std::string_view to_text(JobState state);

// The agent's own description of the job. The runner uses only `env` and `stdin_base64`.
struct JobSpec {
  std::optional<std::string> command;
  std::optional<std::vector<std::string>> argv;
  std::optional<std::string> shell;
  std::optional<std::string> cwd;
  std::map<std::string, std::string> env;
  std::optional<std::string> stdin_base64;
  std::optional<uint64_t> max_runtime_ms;
  std::optional<std::string> label;
  bool notify = false;

  bool operator==(const JobSpec&) const = default;
};

// The content of spec.json.
struct JobSpecReceipt {
  uint32_t v = 0;
  std::string id;
  JobSpec spec;
  Timestamp created_at{};
  std::vector<std::string> exec;
  std::optional<std::string> cwd;
  uint64_t max_runtime_ms = kDefaultMaxRuntimeMs;
  uint64_t log_cap_bytes = kDefaultLogCapBytes;

  bool operator==(const JobSpecReceipt&) const = default;
};

// The content of runner.json.
struct JobRunnerReceipt {
  uint32_t v = kVersion;
  std::string id;
  uint32_t runner_pid = 0;
  std::optional<uint32_t> child_pid;  // only once the job has started
  std::string boot_id;
  Timestamp started_at{};
};

// The content of exit.json.
struct JobExitReceipt {
  uint32_t v = kVersion;
  std::string id;
  JobState state = JobState::Exited;
  std::optional<int32_t> exit_code;
  std::optional<int32_t> signal;
  Timestamp ended_at{};
  uint64_t log_bytes = 0;
  uint64_t dropped_bytes = 0;     // written only when not 0
  bool log_write_failed = false;  // written only when true
  bool output_incomplete = false; // written only when true
};

// Reads spec.json strictly: one JSON value (an object, or an array of the values in field
// order) and nothing but white space after it; a field given twice, a missing required
// field and a value of the wrong type are errors. Unknown keys are ignored. The error is
// the reader's message. Running out of memory throws std::bad_alloc.
std::expected<JobSpecReceipt, std::string> read_job_spec(std::string_view bytes);

// The receipts as two-space indented JSON, keys in their fixed order, no final newline.
std::string write_pretty(const JobRunnerReceipt& receipt);
std::string write_pretty(const JobExitReceipt& receipt);

// RFC 3339 in UTC with "Z", and a fraction of 3, 6 or 9 digits only when the time is not a
// whole second (the fewest digits that show it exactly).
std::string format_timestamp(Timestamp t);
// Any RFC 3339 date-time ("T", "t" or a space between date and time; "Z", "z" or a numeric
// offset), converted to UTC. Nothing when the text is not one.
std::optional<Timestamp> parse_timestamp(std::string_view text);

}  // namespace mirel::protocol::job
