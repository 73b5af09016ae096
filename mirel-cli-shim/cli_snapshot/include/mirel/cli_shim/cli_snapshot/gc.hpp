// Garbage collection of the snapshot cache: abandoned builds and removals, lock files without a
// snapshot, incomplete snapshots, and old snapshots beyond the kept ones and the size limit.
// A snapshot with a live user, or used within the minimum age, is never removed.
#pragma once

#include <time.h>

#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mirel/cli_shim/cli_snapshot/cache_fs.hpp"

namespace mirel::cli_shim::cli_snapshot::gc {

// Whole seconds plus nanoseconds, compared seconds first.
struct Duration {
  uint64_t secs = 0;
  uint32_t nanos = 0;
  auto operator<=>(const Duration&) const = default;
};

struct GcPolicy {
  uint64_t keep = 3;
  uint64_t max_bytes = 2147483648ULL;
  Duration interval{3600, 0};
  Duration min_age{600, 0};
  Duration temp_age{3600, 0};
};

inline constexpr std::string_view STAMP = ".gc-stamp";

// The wall clock, read once per collection.
timespec now();

// `now` minus the modification time of entry `name` of `dir` (the entry itself, never through a
// link); zero when it cannot be read or lies in the future.
Duration age(int dir, std::string_view name, const timespec& now);

// True when no collection ran within the interval (by `.gc-stamp`'s modification time).
bool due(const cache_fs::Dir& cache, const GcPolicy& policy, const timespec& now);

// The bytes of all regular files below entry `name` of `dir`, by descriptors, links not followed.
uint64_t dir_size(int dir, std::string_view name);

// A package folder shared by the snapshots found in it.
using PackageDir = std::shared_ptr<const cache_fs::Dir>;

struct Snapshot {
  PackageDir package;
  std::string name;
  timespec modified{};  // of its `.complete`; the epoch when unreadable
  uint64_t size = 0;
};

// Removes snapshot `name` of the package folder unless `keep_if(package, name)` holds under its
// exclusive lock. True when the folder was renamed away.
bool evict(const cache_fs::Dir& package, std::string_view name,
           const std::function<bool(const cache_fs::Dir&, std::string_view)>& keep_if);

// Removes one complete snapshot that is at least `min_age` unused and has no live user.
bool try_remove(const cache_fs::Dir& package, std::string_view name, Duration min_age, const timespec& now);

// One package folder's pass: old build and removal folders, orphaned lock files and abandoned
// incomplete snapshots go; the complete snapshots are returned.
std::vector<Snapshot> read_snapshots(const PackageDir& package, const GcPolicy& policy, const timespec& now);

// One collection of the cache at `cache`. Never reports anything.
void run(const std::filesystem::path& cache, const GcPolicy& policy, const timespec& now);

}  // namespace mirel::cli_shim::cli_snapshot::gc
