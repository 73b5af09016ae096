/*
 * Finds the real program behind a tool name by walking the PATH entries in order. A candidate must
 * be an executable regular file, and it is passed over if it lies in the shim's own folder, has a
 * shim configuration beside it or is a marked wrapper script. The first one left is returned as
 * joined from the entry, not in canonical form.
 */
#include "mirel/cli_shim/path_resolution.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "mirel/cli_shim/file_read.hpp"
#include "mirel/cli_shim/shim_config.hpp"
#include "mirel/cli_shim/shim_path.hpp"

namespace mirel::cli_shim::path_resolution {
namespace {

// Splits a path so that spelling differences vanish: "/usr//bin/./" gives "/", "usr", "bin". A
// ".." is kept, since dropping it correctly would need the file system. The views point into the
// given path, which must outlive them.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) out.emplace_back("/");
  size_t i = 0;
  while (i < path.size()) {
    const size_t slash = path.find('/', i);
    const size_t end = slash == std::string_view::npos ? path.size() : slash;
    const auto part = path.substr(i, end - i);
    // A "." counts only at the very start of a relative path.
    if (!part.empty() && (part != "." || (out.empty() && i == 0))) out.push_back(part);
    i = end + 1;
  }
  return out;
}

// Gives nullopt for a path that is empty, holds a NUL or cannot be resolved. The buffer from
// realpath belongs to the caller and is freed here.
std::optional<std::string> canonical(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// A script that begins with "#!" and carries one of the system's markers right after it.
bool is_marked_wrapper(const std::string& candidate) {
  // O_NONBLOCK keeps the open from hanging if the path turns out to be a pipe. A file that cannot
  // be opened for reading counts as unmarked and stays a candidate.
  const int fd = ::open(candidate.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  bool marked = false;
  const auto magic = pread_up_to(fd, 0, 2);
  if (magic && *magic == "#!") {
    // Looks at no more than 4096 bytes after the "#!"; a marker further down is not noticed.
    const auto head = pread_up_to(fd, 2, 4096);
    marked = head && (head->find(WRAPPER_PATH_MARKER) != std::string::npos ||
                      head->find(WRAPPER_NOT_FOUND_MARKER) != std::string::npos);
  }
  ::close(fd);
  return marked;
}

// Any one of the three execute bits is enough. stat follows links, so a link to a program
// qualifies.
bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// "<dir>/<stem>.shim.json" for a candidate: the configuration another shim would read.
std::string sibling_config(const std::string& candidate) {
  const auto parts = split_program_path(candidate);
  std::string path = parts.folder;
  if (path.back() != '/') path += '/';
  path += config_file_name(parts.stem.value_or(std::string()));
  return path;
}

}  // namespace

bool same_components(std::string_view a, std::string_view b) { return components(a) == components(b); }

std::optional<std::string> resolve(std::string_view name, const std::string& shim_folder, std::string_view path_value) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  // The outer optional tells whether the folder has been resolved yet, the inner one whether that
  // worked. A failure is remembered too, so realpath runs at most once for it.
  std::optional<std::optional<std::string>> shim_canonical_once;
  const auto shim_canonical_of = [&]() -> const std::optional<std::string>& {
    if (!shim_canonical_once) shim_canonical_once = canonical(shim_folder);
    return *shim_canonical_once;
  };
  size_t start = 0;
  // "<=" lets the text after the last colon be handled even when it is empty. After the final
  // entry start is the size plus one, which ends the loop.
  while (start <= path_value.size()) {
    const size_t colon = path_value.find(':', start);
    const size_t end = colon == std::string_view::npos ? path_value.size() : colon;
    const std::string entry(path_value.substr(start, end - start));
    start = end + 1;
    // An empty entry traditionally means the current directory; here it is skipped.
    if (entry.empty()) continue;

    std::string candidate;
    if (name.starts_with('/')) {
      candidate = std::string(name);
    } else {
      candidate = entry;
      if (candidate.back() != '/') candidate += '/';
      candidate += name;
    }
    // An entry without the tool is skipped whichever folder it is, so only entries that hold
    // it are made canonical to be compared with the shim's own folder.
    if (!is_executable_file(candidate)) continue;
    const auto entry_canonical = canonical(entry);
    const auto& shim_canonical = shim_canonical_of();
    // Canonical forms recognise the shim's folder when PATH reaches it through a link. If either
    // one cannot be resolved, the two are compared as written.
    const bool own_folder = (shim_canonical && entry_canonical) ? same_components(*entry_canonical, *shim_canonical)
                                                                : same_components(entry, shim_folder);
    if (own_folder) continue;
    if (is_regular_file(sibling_config(candidate))) continue;
    // This test comes last because it has to open and read the file.
    if (is_marked_wrapper(candidate)) continue;
    return candidate;
  }
  return std::nullopt;
}

}  // namespace mirel::cli_shim::path_resolution
