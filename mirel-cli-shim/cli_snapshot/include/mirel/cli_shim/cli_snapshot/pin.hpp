// The shim's own commands: `snapshot-path`, which returns an entry's path inside a complete,
// registered snapshot of the codex package (building it when needed), and `gc-cache`.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mirel/cli_shim/cli_snapshot/cache_fs.hpp"
#include "mirel/cli_shim/cli_snapshot/copy.hpp"
#include "mirel/cli_shim/cli_snapshot/sources.hpp"

namespace mirel::cli_shim::cli_snapshot::pin {

inline constexpr std::string_view COMPLETE = ".complete";
inline constexpr std::string_view PACKAGE = "@openai/codex";

// Builds started by this process; part of every build folder's name.
extern std::atomic<uint64_t> BUILDS;

// The command dispatcher (arguments after argument zero); returns the exit status.
int run(std::span<const std::string> args);

// The command lines run() acts on; any other line is a usage error (status 2).
struct SnapshotPathCommand {
  std::filesystem::path cache;
  uint32_t owner_pid = 0;
  std::string entry;
};
struct GcCacheCommand {
  std::filesystem::path cache;
};
using Command = std::variant<SnapshotPathCommand, GcCacheCommand>;

// The command of `args` (arguments after argument zero), or nothing for a usage error. Reads
// only the arguments: no file, process or network is touched.
std::optional<Command> parse_command(std::span<const std::string> args);

// The path of `entry` inside a registered snapshot, or the entry unchanged when its package is
// not snapshotted; an error message otherwise.
std::expected<std::string, std::string> snapshot_path(const std::filesystem::path& cache, const std::string& entry,
                                                      uint32_t owner_pid);

// True when `.complete` of snapshot `name` is a regular file (the entry itself, never a link).
bool is_complete(const cache_fs::Dir& package, std::string_view name);

// The copy equals the views made before it, and the install still does.
std::expected<void, std::string> check_copy(const cache_fs::Dir& build, const std::vector<copy::SourceView>& views);
// The native binary of `sources` is in the copy: a non-empty regular file with an execute bit.
std::expected<void, std::string> check_native(const cache_fs::Dir& build, const std::filesystem::path& prefix,
                                              const sources::Sources& sources);

// Starts a detached collector when one is due.
void spawn_gc(const std::filesystem::path& cache);

}  // namespace mirel::cli_shim::cli_snapshot::pin
