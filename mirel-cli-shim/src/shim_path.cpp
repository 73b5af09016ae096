/*
 * Splits a program path into its folder and a stem without the last extension, and reads the path
 * this process was started with from the kernel's auxiliary vector. The splitting is purely
 * textual and touches no file.
 */
#include "mirel/cli_shim/shim_path.hpp"

#include <sys/auxv.h>

#include <cerrno>

#include "mirel/cli_shim/text.hpp"

namespace mirel::cli_shim {
namespace {

std::string_view strip_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

}  // namespace

ProgramPath split_program_path(std::string_view path) {
  ProgramPath out;
  path = strip_trailing_slashes(path);
  const size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (slash == std::string_view::npos) {
    out.folder = ".";
  } else {
    std::string_view parent = path.substr(0, slash);
    while (!parent.empty() && parent.back() == '/') parent.remove_suffix(1);
    // Nothing is left before the slash for a path like "/tool", whose folder is the root.
    if (parent.empty()) parent = path.starts_with('/') ? std::string_view("/") : std::string_view(".");
    out.folder.assign(parent.data(), parent.size());
  }
  if (name.empty() || name == "." || name == "..") return out;
  const size_t dot = name.rfind('.');
  // "tool.sh" gives "tool" and "a.b.c" gives "a.b", while a leading dot is kept, so ".tool" stays
  // whole.
  if (dot != std::string_view::npos && dot != 0) name = name.substr(0, dot);
  out.stem = text::lossy_utf8(name);
  return out;
}

std::expected<std::string, int> own_program_path() {
  // Cleared first, because a zero result alone does not tell why the entry is missing.
  errno = 0;
  const auto value = getauxval(AT_EXECFN);
  if (value == 0) return std::unexpected(errno != 0 ? errno : ENOENT);
  return std::string(reinterpret_cast<const char*>(value));
}

}  // namespace mirel::cli_shim
