/*
 * Opens, creates, lists and deletes cache folders relative to open descriptors, so a path swapped
 * midway cannot redirect the work. A folder becomes a Dir after fstat on the opened descriptor has
 * shown who owns it, which leaves no gap between check and use. The makers and enterers build on
 * each other and steer by the errno kept in IoError::code, where ENOENT and EEXIST choose the next
 * step. Deletion lists names first, then descends on the same device and the same user's folders.
 * Failures come back as values; the tree removal reports a bare bool.
 */
#include "mirel/cli_shim/cli_snapshot/cache_fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <fmt/std.h>

#include "mirel/support/error.hpp"

namespace mirel::cli_shim::cli_snapshot {

IoError IoError::from_errno(int err) { return IoError{err, support::errno_text(err)}; }

namespace cache_fs {
namespace {

// O_NOFOLLOW guards the last path component alone; links in earlier components of a path are still
// followed.
constexpr int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Reads errno, so it must run before any other call that could change it.
std::unexpected<IoError> last_error() { return std::unexpected(IoError::from_errno(errno)); }

std::string name_string(std::string_view name) { return std::string(name); }

// Checks an opened folder and wraps it; a foreign folder is closed unused.
IoResult<Dir> checked(int fd, std::filesystem::path path) {
  // Ownership is taken first, so the early returns below close the descriptor too.
  support::UniqueFd owned(fd);
  struct stat st {};
  if (::fstat(owned.get(), &st) != 0) return last_error();
  if (!is_private_dir(st)) return std::unexpected(IoError::other(not_private_message(path)));
  return Dir{std::move(owned), std::move(path)};
}

// mkdir -p with 0700 for the folders that are missing; existing ones are left as they are and
// judged when the root itself is opened.
void make_missing_parents(const std::filesystem::path& root) {
  // Gives no result: after a failure the caller's second open reports what is wrong. For "/a/b" it
  // tries "/a", then "/a/b", and EEXIST counts as progress.
  std::filesystem::path walked;
  for (const auto& part : root) {
    walked /= part;
    if (part.empty() || part == "/") continue;
    if (::mkdir(walked.c_str(), 0700) != 0 && errno != EEXIST) return;
  }
}

}  // namespace

std::string not_private_message(const std::filesystem::path& path) {
  return fmt::format("{}: not a private folder of this user", path.native());
}

// Readable by others is accepted, writable is not: mode 0755 passes, 0775 and 0757 fail. The owner
// is compared with the effective user.
bool is_private_dir(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

IoResult<Dir> open_cache_root(const std::filesystem::path& root, bool create) {
  int fd = ::open(root.c_str(), DIR_FLAGS);
  // Creation is tried for a missing root alone; a root that exists but cannot be opened is left
  // untouched.
  if (fd < 0 && errno == ENOENT && create) {
    make_missing_parents(root);
    fd = ::open(root.c_str(), DIR_FLAGS);
  }
  if (fd < 0) {
    // A link, a non-folder or a folder closed to us at the root is as unusable as a folder of
    // someone else.
    if (errno == ELOOP || errno == ENOTDIR || errno == EACCES || errno == EPERM)
      return std::unexpected(IoError::other(not_private_message(root)));
    return last_error();
  }
  return checked(fd, root);
}

// Errors other than ELOOP keep their errno, because ensure_dir decides by ENOENT whether to create
// the folder.
IoResult<Dir> enter(int parent, const std::filesystem::path& parent_path, std::string_view name) {
  const std::string n = name_string(name);
  const int fd = ::openat(parent, n.c_str(), DIR_FLAGS);
  if (fd < 0) {
    if (errno == ELOOP) return std::unexpected(IoError::other(not_private_message(parent_path / n)));
    return last_error();
  }
  return checked(fd, parent_path / n);
}

// Fails with EEXIST when the name is taken, even by a suitable folder; ensure_dir and
// make_or_enter rely on that code to fall back to entering.
IoResult<Dir> make_dir(int parent, const std::filesystem::path& parent_path, std::string_view name) {
  const std::string n = name_string(name);
  if (::mkdirat(parent, n.c_str(), 0700) != 0) return last_error();
  const int fd = ::openat(parent, n.c_str(), DIR_FLAGS);
  if (fd < 0) return last_error();
  support::UniqueFd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return last_error();
  // The name could have been replaced between mkdirat and openat, so the opened folder is judged
  // again before its mode is changed.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return std::unexpected(IoError::other(not_private_message(parent_path / n)));
  // The umask may have taken bits away; a folder of ours is always exactly 0700.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) return last_error();
  return Dir{std::move(owned), parent_path / n};
}

// Enter, create, enter again: when another process creates the folder between the first two steps,
// make_dir fails with EEXIST and the last step opens the winner's folder, with the usual ownership
// check.
IoResult<Dir> ensure_dir(int parent, const std::filesystem::path& parent_path, std::string_view name) {
  auto dir = enter(parent, parent_path, name);
  if (dir || dir.error().code != ENOENT) return dir;
  dir = make_dir(parent, parent_path, name);
  if (dir || dir.error().code != EEXIST) return dir;
  return enter(parent, parent_path, name);
}

// Creation comes first here, so a fresh name needs no failed open beforehand. An existing folder
// still has to pass the checks of enter.
IoResult<Dir> make_or_enter(int parent, const std::filesystem::path& parent_path, std::string_view name) {
  auto dir = make_dir(parent, parent_path, name);
  if (dir || dir.error().code != EEXIST) return dir;
  return enter(parent, parent_path, name);
}

IoResult<Dir> ensure_dirs(const Dir& parent, const std::filesystem::path& rel) {
  // Opening "." gives the walk a descriptor of its own, so `parent` stays open and usable. An
  // empty `rel` returns this second handle on the parent.
  const int self = ::openat(parent.get(), ".", DIR_FLAGS);
  if (self < 0) return last_error();
  Dir current{support::UniqueFd(self), parent.path};
  for (const auto& part : rel) {
    if (part.empty()) continue;
    // Parts are checked as the walk reaches them, so "x/../y" fails after "x" has already been
    // created.
    if (part == "." || part == ".." || part == "/")
      return std::unexpected(IoError::other(fmt::format("{}: not a plain relative path", rel.native())));
    auto next = ensure_dir(current, part.native());
    if (!next) return std::unexpected(next.error());
    // The move closes the previous level's descriptor, so the depth of `rel` does not add up open
    // files.
    current = std::move(*next);
  }
  return current;
}

// Describes a link itself, so a dangling link still counts as an existing entry.
IoResult<struct stat> stat_at(int dir, std::string_view name) {
  struct stat st {};
  if (::fstatat(dir, name_string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
  return st;
}

// Creates the file when missing but does not truncate it, unless `access` asks for that; callers
// empty it after the checks have passed.
IoResult<support::UniqueFd> open_own_file(const Dir& dir, std::string_view name, int access) {
  const std::string n = name_string(name);
  support::UniqueFd fd(::openat(dir.get(), n.c_str(), access | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  if (!fd) return last_error();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return last_error();
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
    return std::unexpected(IoError::other(fmt::format("{}: not a regular file of this user", (dir.path / n).native())));
  if ((st.st_mode & 07777) != 0600) ::fchmod(fd.get(), 0600);
  // O_NONBLOCK only kept a planted FIFO from stalling the open; regular files ignore it, but the
  // flag is cleared so later code sees an ordinary descriptor.
  const int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

// Loops over short writes: if 4 of 10 bytes are taken, the remaining 6 are sent next. A false
// result may leave part of the data written.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    // A zero return counts as failure, since retrying it could loop forever.
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The name handed to `each` points into the directory entry, so it must be copied if kept after
// the callback. A read error can come after some entries were already reported.
IoResult<> list(int dir, const std::function<void(std::string_view name, unsigned char type)>& each) {
  // A descriptor of its own, so the listing position is not shared with `dir`.
  const int fd = ::openat(dir, ".", DIR_FLAGS);
  if (fd < 0) return last_error();
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    // Saved because close may change errno; fdopendir takes over the descriptor only on success.
    const int err = errno;
    ::close(fd);
    return std::unexpected(IoError::from_errno(err));
  }
  int err = 0;
  while (true) {
    // readdir returns null both at the end and on error, and errno tells them apart. It is reset
    // on each turn because the callback may have set it.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      err = errno;
      break;
    }
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    each(name, e->d_type);
  }
  ::closedir(d);
  if (err != 0) return std::unexpected(IoError::from_errno(err));
  return {};
}

namespace {

// Empties the opened folder `fd` that lies on device `dev`.
void empty_folder(int fd, dev_t dev) {
  // Names are gathered before anything is unlinked, so deletion does not disturb a listing in
  // progress. Entries that cannot be removed are skipped, and the folder's own removal then fails
  // in the caller.
  std::vector<std::string> names;
  (void)list(fd, [&](std::string_view name, unsigned char) { names.emplace_back(name); });
  for (const auto& name : names) {
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode)) {
      ::unlinkat(fd, name.c_str(), 0);
      continue;
    }
    // A mounted file system or another user's folder is not entered.
    if (st.st_dev != dev || st.st_uid != ::geteuid()) continue;
    support::UniqueFd child(::openat(fd, name.c_str(), DIR_FLAGS));
    if (!child) continue;
    struct stat opened {};
    // The name may have been swapped since the status was taken: only the folder that was
    // judged is emptied.
    if (::fstat(child.get(), &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) continue;
    empty_folder(child.get(), dev);
    child.reset();
    ::unlinkat(fd, name.c_str(), AT_REMOVEDIR);
  }
}

}  // namespace

// True means the name is gone, including when it was absent from the start. A link is unlinked
// itself. False can leave a partly emptied tree, which a later call can continue with.
bool remove_tree(int dir, std::string_view name) {
  const std::string n = name_string(name);
  struct stat st {};
  if (::fstatat(dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(dir, n.c_str(), 0) == 0 || errno == ENOENT;
  struct stat parent {};
  // A differing device means `name` is a mount point, whose contents must not be deleted.
  if (::fstat(dir, &parent) != 0 || parent.st_dev != st.st_dev || st.st_uid != ::geteuid()) return false;
  support::UniqueFd child(::openat(dir, n.c_str(), DIR_FLAGS));
  if (!child) return false;
  struct stat opened {};
  if (::fstat(child.get(), &opened) != 0 || opened.st_ino != st.st_ino || opened.st_dev != st.st_dev) return false;
  empty_folder(child.get(), st.st_dev);
  child.reset();
  return ::unlinkat(dir, n.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

}  // namespace cache_fs
}  // namespace mirel::cli_shim::cli_snapshot
