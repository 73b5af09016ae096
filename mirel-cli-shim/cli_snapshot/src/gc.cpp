/*
 * Collects old snapshots from the cache in two passes: per package, whatever exceeds the number to
 * keep, then across packages, oldest first, until the total size fits. A stamp file's time limits
 * how often this runs. Reading a package's snapshots also clears stale temporary folders, orphaned
 * lock files and abandoned builds. Removing a snapshot needs its exclusive lock, and conditions
 * are tested while that lock is held. The folder is then renamed away before its contents are
 * deleted, so its name disappears in one step.
 */
#include "mirel/cli_shim/cli_snapshot/gc.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "mirel/cli_shim/cli_snapshot/live.hpp"
#include "mirel/cli_shim/cli_snapshot/lock.hpp"
#include "mirel/cli_shim/cli_snapshot/pin.hpp"
#include "mirel/cli_shim/text.hpp"

namespace mirel::cli_shim::cli_snapshot::gc {
namespace {

constexpr int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool later(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// A time in the future gives zero, so a clock set back makes things look new, not old. Otherwise
// nanoseconds borrow from seconds: from 10.9 s to 12.1 s gives 2 s and -0.8 s, stored as 1 s and
// 200000000 ns.
Duration between(const timespec& earlier, const timespec& now) {
  if (later(earlier, now)) return {};
  int64_t secs = now.tv_sec - earlier.tv_sec;
  int64_t nanos = now.tv_nsec - earlier.tv_nsec;
  if (nanos < 0) {
    nanos += 1000000000;
    secs -= 1;
  }
  return {static_cast<uint64_t>(secs), static_cast<uint32_t>(nanos)};
}

// Recurses through dir_size. Sizes are summed per name, so a file with two hard links in the tree
// counts twice.
uint64_t size_of_folder(int fd) {
  uint64_t total = 0;
  std::vector<std::string> names;
  (void)cache_fs::list(fd, [&](std::string_view name, unsigned char) { names.emplace_back(name); });
  for (const auto& name : names) total += dir_size(fd, name);
  return total;
}

// The removal: rename to ".gc-<pid>-<nanos>" under the held lock, drop the lock file, release,
// then delete at leisure. True once the rename is done.
bool remove_locked(const cache_fs::Dir& package, std::string_view name, lock::LockFile held) {
  const timespec t = gc::now();
  const uint64_t nanos = t.tv_sec < 0 ? 0 : static_cast<uint64_t>(t.tv_sec) * 1000000000ULL + static_cast<uint64_t>(t.tv_nsec);
  const std::string removal = fmt::format(".gc-{}-{}", ::getpid(), nanos);
  const std::string from(name);
  if (::renameat(package.get(), from.c_str(), package.get(), removal.c_str()) != 0) return false;
  // The lock file goes before its lock is released, so a waiting registration finds no file or
  // a new one, never this one.
  ::unlinkat(package.get(), lock::lock_name(name).c_str(), 0);
  held.reset();
  // The result is ignored: leftovers keep their ".gc-" name, and a later read_snapshots tries
  // again once they are old enough.
  cache_fs::remove_tree(package.get(), removal);
  return true;
}

// A stat that fails for whatever reason counts as absent.
bool exists_at(int dir, std::string_view name) { return cache_fs::stat_at(dir, name).has_value(); }

timespec complete_time(const cache_fs::Dir& snapshot) {
  const auto st = cache_fs::stat_at(snapshot.get(), pin::COMPLETE);
  // Without the marker the time is zero, which sorts the snapshot as the oldest.
  return st ? st->st_mtim : timespec{0, 0};
}

}  // namespace

// Wall-clock time, because it is compared with file modification times.
timespec now() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

// A missing entry has age zero, the same as a brand-new one, so callers that must tell them apart
// test for existence first.
Duration age(int dir, std::string_view name, const timespec& now) {
  const auto st = cache_fs::stat_at(dir, name);
  if (!st) return {};
  return between(st->st_mtim, now);
}

bool due(const cache_fs::Dir& cache, const GcPolicy& policy, const timespec& now) {
  // Needed because the zero age of a missing stamp would otherwise postpone the first run.
  if (!exists_at(cache.get(), STAMP)) return true;
  return age(cache.get(), STAMP, now) >= policy.interval;
}

// Links, special files and unreadable folders add 0, so the figure can be below the real use.
uint64_t dir_size(int dir, std::string_view name) {
  const auto st = cache_fs::stat_at(dir, name);
  if (!st) return 0;
  if (S_ISREG(st->st_mode)) return static_cast<uint64_t>(st->st_size);
  if (!S_ISDIR(st->st_mode)) return 0;
  const std::string n(name);
  support::UniqueFd fd(::openat(dir, n.c_str(), DIR_FLAGS));
  if (!fd) return 0;
  return size_of_folder(fd.get());
}

// `keep_if` runs under the exclusive lock and after the folder check, so its answer still holds
// when the removal starts. Neither age nor live users are tested here; that is left to the
// callback.
bool evict(const cache_fs::Dir& package, std::string_view name,
           const std::function<bool(const cache_fs::Dir&, std::string_view)>& keep_if) {
  auto held = lock::try_exclusive(package, name);
  if (!held) return false;
  // A folder of another user is never removed, whatever it holds.
  if (!cache_fs::enter(package, name) || keep_if(package, name)) return false;
  return remove_locked(package, name, std::move(*held));
}

bool try_remove(const cache_fs::Dir& package, std::string_view name, Duration min_age, const timespec& now) {
  auto held = lock::try_exclusive(package, name);
  if (!held) return false;
  auto snapshot = cache_fs::enter(package, name);
  if (!snapshot) return false;
  // Age is measured on the completion marker, not the folder. If the marker is missing the age is
  // zero, so a positive min_age keeps the snapshot.
  if (age(snapshot->get(), pin::COMPLETE, now) < min_age) return false;
  // Users register under the shared lock, so none can be added between this test and the rename.
  if (live::has_live(*snapshot)) return false;
  return remove_locked(package, name, std::move(*held));
}

std::vector<Snapshot> read_snapshots(const PackageDir& package, const GcPolicy& policy, const timespec& now) {
  std::vector<std::pair<std::string, unsigned char>> entries;
  (void)cache_fs::list(package->get(), [&](std::string_view name, unsigned char type) { entries.emplace_back(name, type); });
  std::vector<Snapshot> out;
  for (const auto& [raw_name, type] : entries) {
    // The lossy text serves the prefix and suffix tests; file calls use raw_name, since a replaced
    // byte would name a different entry.
    const std::string name = text::lossy_utf8(raw_name);
    const auto st = cache_fs::stat_at(package->get(), raw_name);
    const bool is_folder = st && S_ISDIR(st->st_mode);
    if (name.starts_with(".tmp-") || name.starts_with(".gc-")) {
      // The entry itself is judged and removed: a link goes, never what it points at.
      if (age(package->get(), raw_name, now) >= policy.temp_age) cache_fs::remove_tree(package->get(), raw_name);
      continue;
    }
    if (name.ends_with(".lock") && !is_folder) {
      // Cuts the five characters of ".lock": "abc.lock" belongs to snapshot "abc".
      const std::string snapshot = raw_name.substr(0, raw_name.size() - 5);
      if (exists_at(package->get(), snapshot)) continue;
      auto held = lock::try_exclusive(*package, snapshot);
      // Looked up again under the lock, because the snapshot may have appeared since the first
      // look.
      if (held && !exists_at(package->get(), snapshot)) ::unlinkat(package->get(), raw_name.c_str(), 0);
      continue;
    }
    if (!is_folder || name.starts_with(".")) continue;
    auto snapshot = cache_fs::enter(*package, raw_name);
    if (!snapshot) continue;  // foreign folders are left alone
    // No marker means the build has not finished. A young folder may still be in progress, so it
    // gets temp_age before it is removed, and the marker is tested again under the lock.
    if (!exists_at(snapshot->get(), pin::COMPLETE)) {
      if (age(package->get(), raw_name, now) < policy.temp_age) continue;
      auto held = lock::try_exclusive(*package, raw_name);
      if (held && !exists_at(snapshot->get(), pin::COMPLETE)) remove_locked(*package, raw_name, std::move(*held));
      continue;
    }
    live::has_live(*snapshot);
    out.push_back(Snapshot{package, raw_name, complete_time(*snapshot), size_of_folder(snapshot->get())});
  }
  return out;
}

// Gives no result: a missing cache, a recent stamp or an unusable stamp file ends it quietly.
void run(const std::filesystem::path& cache_path, const GcPolicy& policy, const timespec& now) {
  auto cache = cache_fs::open_cache_root(cache_path, false);
  if (!cache) return;
  if (!due(*cache, policy, now)) return;
  {
    // Opened without truncation and checked first: a link here must never empty its target.
    auto stamp = cache_fs::open_own_file(*cache, STAMP, O_WRONLY);
    if (!stamp) return;
    const timespec times[2] = {now, now};
    // The stamp is set before the work, so collectors started meanwhile find nothing due. The time
    // is set explicitly because truncating an already empty file need not change it.
    if (::ftruncate(stamp->get(), 0) != 0 || ::futimens(stamp->get(), times) != 0) return;
  }
  std::vector<std::pair<std::string, unsigned char>> entries;
  (void)cache_fs::list(cache->get(), [&](std::string_view name, unsigned char type) { entries.emplace_back(name, type); });
  uint64_t total = 0;
  std::vector<Snapshot> global;
  for (const auto& [raw_name, type] : entries) {
    const auto st = cache_fs::stat_at(cache->get(), raw_name);
    if (!st || !S_ISDIR(st->st_mode) || text::lossy_utf8(raw_name).starts_with(".")) continue;
    auto package = cache_fs::enter(*cache, raw_name);
    if (!package) continue;
    // Shared ownership keeps the package descriptor open for snapshots that stay in `global` after
    // this turn of the loop.
    const auto shared = std::make_shared<const cache_fs::Dir>(std::move(*package));
    auto snapshots = read_snapshots(shared, policy, now);
    std::stable_sort(snapshots.begin(), snapshots.end(),
                     [](const Snapshot& a, const Snapshot& b) { return later(a.modified, b.modified); });
    for (const auto& s : snapshots) total += s.size;
    for (size_t i = 0; i < snapshots.size(); ++i) {
      // Newest come first: with keep = 2 and five snapshots, indexes 0 and 1 are spared and 2 to 4
      // are tried. Those that cannot be removed now go on to the size pass.
      if (i >= policy.keep && try_remove(*snapshots[i].package, snapshots[i].name, policy.min_age, now)) {
        total -= snapshots[i].size;
        continue;
      }
      global.push_back(snapshots[i]);
    }
  }
  std::stable_sort(global.begin(), global.end(),
                   [](const Snapshot& a, const Snapshot& b) { return later(b.modified, a.modified); });
  for (const auto& s : global) {
    // The limit is a goal: with a total of 12, a maximum of 10 and an oldest snapshot of 3, one
    // removal gives 9 and ends the loop. Refused snapshots keep their size in the total, which may
    // stay above the limit. This pass ignores policy.keep.
    if (total <= policy.max_bytes) break;
    if (try_remove(*s.package, s.name, policy.min_age, now)) total -= s.size;
  }
}

}  // namespace mirel::cli_shim::cli_snapshot::gc
