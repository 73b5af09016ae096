/*
 * Describes folder trees as views and reproduces them with real folders, recreated symbolic links
 * and a caller-supplied link function for the remaining entries. Both the viewing and the copying
 * recursion take a full listing, classify entries without following links and stop at the first
 * error. A view holds relative paths with kinds and file sizes plus the newest file time, so views
 * of a source and its copy can be compared. Package copying first creates the destination, then
 * refuses overlapping trees, then starts the recursion.
 */
#include "mirel/cli_shim/cli_snapshot/copy.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "mirel/cli_shim/cli_snapshot/sources.hpp"
#include "mirel/support/unique_fd.hpp"

namespace mirel::cli_shim::cli_snapshot::copy {
namespace fs = std::filesystem;
namespace {

constexpr int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::unexpected<IoError> last_error() { return std::unexpected(IoError::from_errno(errno)); }

// Strictly later: equal times give false. Seconds decide first, so 5 s 0 ns is later than 4 s
// 999999999 ns.
bool later(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// The kind of an entry without following a link: d_type when the listing gives it, else lstat.
enum class Kind { Dir, Symlink, Other };

// File systems may report DT_UNKNOWN, and then a stat is needed. Sockets, FIFOs and devices fall
// under Other together with regular files.
IoResult<Kind> kind_of(int dir, const char* name, unsigned char type) {
  if (type == DT_DIR) return Kind::Dir;
  if (type == DT_LNK) return Kind::Symlink;
  if (type != DT_UNKNOWN) return Kind::Other;
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
  if (S_ISDIR(st.st_mode)) return Kind::Dir;
  if (S_ISLNK(st.st_mode)) return Kind::Symlink;
  return Kind::Other;
}

// The listing's descriptor is closed before the caller recurses, so it does not stay open at
// deeper levels.
IoResult<std::vector<std::pair<std::string, unsigned char>>> listing(int dir) {
  std::vector<std::pair<std::string, unsigned char>> names;
  auto listed = cache_fs::list(dir, [&](std::string_view name, unsigned char type) { names.emplace_back(name, type); });
  if (!listed) return std::unexpected(listed.error());
  return names;
}

// Adds what lies below `dir` to `view`, with `rel` as the path prefix. On error the view stays
// partly filled, and the callers drop it.
IoResult<> walk(int dir, const fs::path& rel, View& view) {
  auto names = listing(dir);
  if (!names) return std::unexpected(names.error());
  for (const auto& [name, type] : *names) {
    fs::path child_rel = rel / name;
    auto kind = kind_of(dir, name.c_str(), type);
    if (!kind) return std::unexpected(kind.error());
    if (*kind == Kind::Dir) {
      // Never through a link: a folder swapped for one after the listing fails to open here.
      support::UniqueFd child(::openat(dir, name.c_str(), DIR_FLAGS));
      if (!child) return last_error();
      // The recursion needs child_rel, so it runs before the path is moved into the entry.
      if (auto r = walk(child.get(), child_rel, view); !r) return r;
      view.entries.emplace(std::move(child_rel), Entry::dir());
      continue;
    }
    if (*kind == Kind::Symlink) {
      view.entries.emplace(std::move(child_rel), Entry::symlink());
      continue;
    }
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
    if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) {
      // The entry changed kind since the listing; report what it is now, unentered.
      view.entries.emplace(std::move(child_rel), S_ISDIR(st.st_mode) ? Entry::dir() : Entry::symlink());
      continue;
    }
    view.entries.emplace(std::move(child_rel), Entry::file(static_cast<uint64_t>(st.st_size)));
    // Folders and links do not touch `newest`; a tree without files leaves it empty.
    if (!view.newest || later(st.st_mtim, *view.newest)) view.newest = st.st_mtim;
  }
  return {};
}

// Asks the kernel through /proc for the path of an open descriptor, which gives a path with links
// resolved.
IoResult<fs::path> path_of_fd(int fd) {
  std::string buf(4096, '\0');
  const std::string link = fmt::format("/proc/self/fd/{}", fd);
  const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n < 0) return last_error();
  // readlink cuts silently, so a completely filled buffer may be a truncated path and is refused.
  if (static_cast<size_t>(n) >= buf.size()) return std::unexpected(IoError::from_errno(ENAMETOOLONG));
  buf.resize(static_cast<size_t>(n));
  return fs::path(buf);
}

// A target that exactly fills the buffer cannot be told from a cut one: 256 bytes returned into
// 256 leads to a second try with 512.
IoResult<std::string> read_link_at(int dir, const char* name) {
  std::string buf(256, '\0');
  while (true) {
    const ssize_t n = ::readlinkat(dir, name, buf.data(), buf.size());
    if (n < 0) return last_error();
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

IoResult<> hard_link(const EntryRef& from, const EntryRef& to) {
  const std::string a(from.name);
  const std::string b(to.name);
  // Flag 0 links a symbolic link itself instead of its target. The call fails if the new name
  // exists or lies on another file system.
  if (::linkat(from.dir, a.c_str(), to.dir, b.c_str(), 0) != 0) return last_error();
  return {};
}

// The root may itself be reached through a link, unlike the folders below it. It gets no entry of
// its own, so an empty folder yields an empty view.
IoResult<View> tree_view(const fs::path& root) {
  support::UniqueFd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return last_error();
  View view;
  if (auto r = walk(fd.get(), fs::path(), view); !r) return std::unexpected(r.error());
  return view;
}

// Descends one component at a time without following links, so a link planted along `rel` makes
// the call fail. An empty `rel` views `base` itself.
IoResult<View> tree_view_at(const cache_fs::Dir& base, const fs::path& rel) {
  support::UniqueFd fd(::openat(base.get(), ".", DIR_FLAGS));
  if (!fd) return last_error();
  for (const auto& part : rel) {
    if (part.empty()) continue;
    support::UniqueFd next(::openat(fd.get(), part.c_str(), DIR_FLAGS));
    if (!next) return last_error();
    fd = std::move(next);
  }
  View view;
  if (auto r = walk(fd.get(), fs::path(), view); !r) return std::unexpected(r.error());
  return view;
}

// The path arguments serve messages and the link function; the work goes through the descriptors.
// An error leaves what was copied so far in place, and cleaning up is the caller's task.
IoResult<> copy_tree(int source, const fs::path& source_path, int destination, const fs::path& destination_path,
                     const LinkFn& link) {
  auto names = listing(source);
  if (!names) return std::unexpected(names.error());
  for (const auto& [name, type] : *names) {
    auto kind = kind_of(source, name.c_str(), type);
    if (!kind) return std::unexpected(kind.error());
    const fs::path from_path = source_path / name;
    const fs::path to_path = destination_path / name;
    if (*kind == Kind::Dir) {
      support::UniqueFd from(::openat(source, name.c_str(), DIR_FLAGS));
      if (!from) return last_error();
      // An existing destination folder is merged into, provided it is a private folder of this
      // user.
      auto to = cache_fs::make_or_enter(destination, destination_path, name);
      if (!to) return std::unexpected(to.error());
      if (auto r = copy_tree(from.get(), from_path, to->get(), to_path, link); !r) return r;
      continue;
    }
    if (*kind == Kind::Symlink) {
      // The target text is copied unchanged: a relative link resolves from its new place, while an
      // absolute one still points where it did before.
      auto target = read_link_at(source, name.c_str());
      if (!target) return std::unexpected(target.error());
      if (::symlinkat(target->c_str(), destination, name.c_str()) != 0) return last_error();
      continue;
    }
    auto linked = link(EntryRef{source, name, from_path}, EntryRef{destination, name, to_path});
    // The error code survives the added text, so callers can still tell causes such as a
    // cross-device link apart.
    if (!linked)
      return std::unexpected(IoError{linked.error().code, fmt::format("cannot hardlink {}: {}", from_path.native(),
                                                                      linked.error().message)});
  }
  return {};
}

IoResult<> copy_package(const fs::path& source, const cache_fs::Dir& base, const fs::path& rel, const LinkFn& link) {
  // The destination must exist before the overlap check, which needs its canonical path; a refused
  // copy therefore leaves the folder behind.
  auto destination = cache_fs::ensure_dirs(base, rel);
  if (!destination) return std::unexpected(destination.error());
  support::UniqueFd from(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!from) return last_error();
  // Both canonical paths come from the opened folders themselves, so they name what is copied.
  auto source_canonical = path_of_fd(from.get());
  if (!source_canonical) return std::unexpected(source_canonical.error());
  auto destination_canonical = path_of_fd(destination->get());
  if (!destination_canonical) return std::unexpected(destination_canonical.error());
  // Checked both ways. With source /p and destination /p/c the copy would descend into its own
  // output; the reverse would write the copy around its source.
  if (sources::relative(*source_canonical, *destination_canonical) ||
      sources::relative(*destination_canonical, *source_canonical))
    return std::unexpected(IoError::other("snapshot destination overlaps its source"));
  return copy_tree(from.get(), source, destination->get(), base.path / rel, link);
}

// Results keep the order of `roots`. One root outside the prefix or one failed walk discards the
// whole result.
std::expected<std::vector<SourceView>, std::string> source_views(const std::vector<fs::path>& roots,
                                                                 const fs::path& prefix) {
  std::vector<SourceView> out;
  out.reserve(roots.size());
  for (const auto& root : roots) {
    // The relative path is where the root sits below the prefix, for example "lib/x" for /p/lib/x
    // under /p.
    auto rel = sources::relative(root, prefix);
    if (!rel) return std::unexpected(std::string("dependency outside the prefix"));
    auto view = tree_view(root);
    if (!view) return std::unexpected(fmt::format("walk {}: {}", root.native(), view.error().message));
    out.push_back(SourceView{root, std::move(*rel), std::move(*view)});
  }
  return out;
}

}  // namespace mirel::cli_shim::cli_snapshot::copy
