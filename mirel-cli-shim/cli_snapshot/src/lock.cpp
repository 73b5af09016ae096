/*
 * Guards a folder with flock on a file beside it, named after the folder plus ".lock". The
 * exclusive attempt gives up at once, the shared one retries until a deadline, and both hand back
 * the open descriptor, which carries the lock until it is closed. After locking, each checks that
 * the name still leads to the locked file, because a lock on an unlinked or replaced file excludes
 * nobody who opens the name afresh.
 */
#include "mirel/cli_shim/cli_snapshot/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <thread>

namespace mirel::cli_shim::cli_snapshot::lock {

std::string lock_name(std::string_view name) { return std::string(name) + ".lock"; }

std::filesystem::path lock_path(const std::filesystem::path& folder) {
  std::filesystem::path trimmed = folder;
  // A trailing slash leaves the filename empty: "/a/b/" is cut to "/a/b" and gives "/a/b.lock"
  // instead of "/a/b/.lock".
  if (!trimmed.has_filename() && trimmed.has_relative_path()) trimmed = trimmed.parent_path();
  const std::string name = trimmed.has_relative_path() ? trimmed.filename().native() : std::string();
  return trimmed.parent_path() / lock_name(name);
}

bool same_file(int file, int dir, std::string_view name) {
  struct stat opened {};
  if (::fstat(file, &opened) != 0) return false;
  const auto at_path = cache_fs::stat_at(dir, name);
  return at_path && at_path->st_dev == opened.st_dev && at_path->st_ino == opened.st_ino;
}

std::optional<LockFile> try_exclusive(const cache_fs::Dir& package, std::string_view name) {
  const std::string file_name = lock_name(name);
  auto file = cache_fs::open_own_file(package, file_name, O_RDWR);
  if (!file) return std::nullopt;
  if (::flock(file->get(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;
  if (!same_file(file->get(), package.get(), file_name)) return std::nullopt;
  return std::move(*file);
}

IoResult<LockFile> shared(const cache_fs::Dir& package, std::string_view name, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  const std::string file_name = lock_name(name);
  while (true) {
    auto file = cache_fs::open_own_file(package, file_name, O_RDWR);
    if (!file) return std::unexpected(file.error());
    if (::flock(file->get(), LOCK_SH | LOCK_NB) == 0) {
      if (same_file(file->get(), package.get(), file_name)) return std::move(*file);
    } else if (errno != EWOULDBLOCK) {
      return std::unexpected(IoError::from_errno(errno));
    }
    // Tested after the attempt, so even a zero wait tries once. A file that was replaced under the
    // lock also lands here and is opened again.
    if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(IoError::other("snapshot lock busy"));
    std::this_thread::sleep_for(SHARED_RETRY);
  }
}

}  // namespace mirel::cli_shim::cli_snapshot::lock
