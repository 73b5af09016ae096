// The lock file beside each snapshot folder: taken shared while a user registers, exclusively
// while the snapshot is removed. A lock on a file that no longer sits at the lock path counts
// for nothing.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "mirel/cli_shim/cli_snapshot/cache_fs.hpp"
#include "mirel/support/unique_fd.hpp"

namespace mirel::cli_shim::cli_snapshot::lock {

// The lock's name for folder `name`: "<name>.lock", or ".lock" for an empty name.
std::string lock_name(std::string_view name);
// The lock path of `folder`: its sibling named lock_name(final name).
std::filesystem::path lock_path(const std::filesystem::path& folder);

// An open lock file; the lock is held until it is closed.
using LockFile = support::UniqueFd;

// True when the open file is the entry `name` of `dir` (device and inode, no link followed).
bool same_file(int file, int dir, std::string_view name);

// The exclusive lock of snapshot `name` in the package folder, without waiting.
std::optional<LockFile> try_exclusive(const cache_fs::Dir& package, std::string_view name);

inline constexpr std::chrono::milliseconds SHARED_WAIT{2000};
inline constexpr std::chrono::milliseconds SHARED_RETRY{20};

// The shared lock of snapshot `name`, waiting at most `wait`; "snapshot lock busy" after that.
IoResult<LockFile> shared(const cache_fs::Dir& package, std::string_view name,
                          std::chrono::milliseconds wait = SHARED_WAIT);

}  // namespace mirel::cli_shim::cli_snapshot::lock
