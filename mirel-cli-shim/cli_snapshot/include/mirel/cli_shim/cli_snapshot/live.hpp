// Live markers: the processes that use a snapshot, each an empty file "<pid>-<start>" in the
// snapshot's `.live` folder, and the check whether any of them still runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mirel/cli_shim/cli_snapshot/cache_fs.hpp"

namespace mirel::cli_shim::cli_snapshot::live {

inline constexpr std::string_view LIVE_DIR = ".live";

struct Owner {
  uint32_t pid = 0;
  // Microseconds since boot; absent when the system would not tell it.
  std::optional<uint64_t> start_time;

  // The owner when process `pid` runs, nothing when it does not (ended, zombie, pid 0, or a pid
  // above 2147483647).
  static std::optional<Owner> of(uint32_t pid);

  // "{pid}-{start}", or "{pid}-x" without a start time.
  std::string marker_name() const;

  bool operator==(const Owner&) const = default;
};

// The owner a marker name records, when the name is well formed.
std::optional<Owner> parse_marker(std::string_view name);

// True when the process a marker records still runs (same start time, when one was recorded).
bool is_running(const Owner& recorded);

// Records `owner` as a user of the snapshot folder.
IoResult<> register_owner(const cache_fs::Dir& snapshot, const Owner& owner);

// True when a recorded user still runs, or when that cannot be ruled out; stale markers go.
bool has_live(const cache_fs::Dir& snapshot);

}  // namespace mirel::cli_shim::cli_snapshot::live
