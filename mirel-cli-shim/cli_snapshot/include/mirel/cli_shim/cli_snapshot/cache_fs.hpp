// The file layer of the snapshot store. The cache is private to its user: its root is opened once
// and checked, and below it every open, create, link, rename and delete goes relative to an opened
// folder without following links, so no name planted in the cache can aim a write elsewhere.
#pragma once

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "mirel/support/unique_fd.hpp"

namespace mirel::cli_shim::cli_snapshot {

// An I/O failure: the system's error number (0 for a failure of kind "other") and its text.
struct IoError {
  int code = 0;
  std::string message;

  static IoError from_errno(int err);
  static IoError other(std::string message) { return IoError{0, std::move(message)}; }
};

template <typename T = void>
using IoResult = std::expected<T, IoError>;

namespace cache_fs {

// An opened folder and the path it was reached by (for messages and for paths handed out).
struct Dir {
  support::UniqueFd fd;
  std::filesystem::path path;

  int get() const { return fd.get(); }
};

// The text given for a folder that is not a private folder of this user.
std::string not_private_message(const std::filesystem::path& path);

// True for a folder owned by the effective uid and writable by neither group nor others.
bool is_private_dir(const struct stat& st);

// Opens the cache root. A missing root (and its missing parents) is created 0700 when `create`
// is set. The root must not be a link and must be a private folder of this user; otherwise the
// error reads "{}: not a private folder of this user" and nothing is written.
IoResult<Dir> open_cache_root(const std::filesystem::path& root, bool create);

// Opens folder `name` of the opened folder `parent` (reached by `parent_path`) without following
// a link; it must be private to this user.
IoResult<Dir> enter(int parent, const std::filesystem::path& parent_path, std::string_view name);
inline IoResult<Dir> enter(const Dir& parent, std::string_view name) { return enter(parent.get(), parent.path, name); }
// Makes folder `name` (0700 whatever the umask; an existing name fails with EEXIST) and enters it.
IoResult<Dir> make_dir(int parent, const std::filesystem::path& parent_path, std::string_view name);
inline IoResult<Dir> make_dir(const Dir& parent, std::string_view name) { return make_dir(parent.get(), parent.path, name); }
// Enters folder `name`, making it first when it is missing.
IoResult<Dir> ensure_dir(int parent, const std::filesystem::path& parent_path, std::string_view name);
// The same for a folder that is most likely new (a copy): tries to make it first.
IoResult<Dir> make_or_enter(int parent, const std::filesystem::path& parent_path, std::string_view name);
inline IoResult<Dir> ensure_dir(const Dir& parent, std::string_view name) {
  return ensure_dir(parent.get(), parent.path, name);
}
// Enters (making as needed) every component of the relative path `rel`, which must consist of
// plain names; the empty path gives a new descriptor of `parent` itself.
IoResult<Dir> ensure_dirs(const Dir& parent, const std::filesystem::path& rel);

// The status of `name` in `dir` without following a link.
IoResult<struct stat> stat_at(int dir, std::string_view name);

// Opens (creating 0600 when missing, never truncating) the regular file `name` of `dir` for
// `access` (O_RDWR or O_WRONLY, with optional extra flags such as O_APPEND). A link, a non-regular
// file or a file of another user is refused.
IoResult<support::UniqueFd> open_own_file(const Dir& dir, std::string_view name, int access);

// Writes all of `data` (retrying short writes and interruptions); false on a failed write.
bool write_all(int fd, std::string_view data);

// Deletes `name` in `dir` and, for a folder, everything below it: by descriptors, never following
// a link, never crossing to another file system. A folder of another user is left alone. Errors
// are skipped; the answer tells whether `name` is gone.
bool remove_tree(int dir, std::string_view name);

// Calls `each` with every entry name of the opened folder `dir` (not "." and "..") and its
// d_type. A folder that cannot be listed, or a failure while reading the listing, is an error.
IoResult<> list(int dir, const std::function<void(std::string_view name, unsigned char type)>& each);

}  // namespace cache_fs
}  // namespace mirel::cli_shim::cli_snapshot
