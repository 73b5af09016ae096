/*
 * Makes sure a Codex launch runs in a directory that exists. argv() has the argument list
 * assembled, and with_working_dir() scans it for a directory option, checks the directory with
 * stat and puts "-C" and the current directory in front when the user named none. Lists that ask
 * for help or a listed subcommand go through with no directory check. A failure is printed as one
 * line and handed back as exit code 126.
 */
#include "mirel/cli_shim/codex_cwd.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <optional>

#include "mirel/cli_shim/launch_defaults.hpp"
#include "mirel/cli_shim/text.hpp"
#include "mirel/cli_shim/value_options.hpp"
#include "mirel/support/diag.hpp"
#include "mirel/support/one_line.hpp"
#include "mirel/support/error.hpp"

namespace mirel::cli_shim::codex_cwd {
namespace {

// "exec" and "e" are absent here, so a list that begins with one of them still gets its directory
// checked and added.
constexpr std::array<std::string_view, 26> CODEX_SUBCOMMANDS = {
    "agents", "review",     "login",  "logout",  "mcp",    "mcp-server", "plugin", "app-server", "remote-control",
    "app",    "completion", "update", "doctor",  "sandbox", "debug",     "apply",  "a",          "queue",
    "archive", "delete",    "migrate-rollouts", "unarchive", "cloud",   "exec-server", "features", "help",
};

constexpr std::array<std::string_view, 5> CODEX_HELP_WORDS = {"-h", "-V", "--help", "--remote", "--version"};

struct DirScan {
  bool short_circuit = false;         // help, version or a subcommand: the list stays as it is
  std::optional<std::string> dir;     // the user's (last) directory option
};

// Walks the list from left to right up to "--". A later directory option replaces an earlier one,
// so "-C a --cd=b" yields "b". A help word or subcommand ends the walk at once, even after a
// directory was found.
std::expected<DirScan, std::string> scan(const std::vector<std::string>& list) {
  DirScan result;
  bool seen_positional = false;
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string& arg = list[i];
    if (arg == "--") break;
    const auto token = text::token_of(arg);
    if (contains(CODEX_HELP_WORDS, token)) {
      result.short_circuit = true;
      return result;
    }
    if (arg == "-C" || arg == "--cd") {
      if (i + 1 >= list.size()) return std::unexpected(std::string("Codex --cd requires a directory"));
      result.dir = list[++i];
      continue;
    }
    // The value is stepped over so that a value such as "login" is not mistaken for a subcommand.
    if (contains(CODEX_VALUE_OPTIONS, arg)) {
      ++i;
      continue;
    }
    if (arg.starts_with("--cd=")) {
      result.dir = arg.substr(5);
      continue;
    }
    // The attached forms "-C/tmp" and "-C=/tmp" both give "/tmp". A bare "-C" was already handled
    // above.
    if (arg.starts_with("-C")) {
      std::string_view rest = std::string_view(arg).substr(2);
      if (rest.starts_with('=')) rest.remove_prefix(1);
      result.dir = std::string(rest);
      continue;
    }
    // Only the first word without a dash can be a subcommand; in "fix review" the second word is
    // plain text.
    if (!seen_positional && !text::starts_with_dash(arg)) {
      seen_positional = true;
      if (contains(CODEX_SUBCOMMANDS, arg)) {
        result.short_circuit = true;
        return result;
      }
    }
  }
  return result;
}

}  // namespace

// Starts with PATH_MAX bytes and doubles the buffer while getcwd reports ERANGE, so a longer path
// still fits. Any other errno is returned as the error.
std::expected<std::string, int> process_cwd() {
  std::string buffer(PATH_MAX, '\0');
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      buffer.resize(std::char_traits<char>::length(buffer.c_str()));
      return buffer;
    }
    if (errno != ERANGE) return std::unexpected(errno);
    buffer.resize(buffer.size() * 2);
  }
}

std::expected<std::vector<std::string>, std::string> with_working_dir(std::vector<std::string> list,
                                                                     const CurrentDir& current_dir) {
  auto scanned = scan(list);
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  if (scanned->short_circuit) return list;

  // The current directory is only asked for when it is needed: to add it, or to resolve a
  // relative directory the user gave. A relative one in an unusable current directory is
  // checked as it stands, as the tool itself would see it.
  std::string target;
  if (!scanned->dir || !scanned->dir->starts_with('/')) {
    const auto cwd = current_dir();
    // With neither a current directory nor a user directory there is nothing to check or to add.
    if (!cwd && !scanned->dir) {
      return std::unexpected(fmt::format("Codex cwd is unusable: {}", support::errno_text(cwd.error())));
    }
    if (cwd) target = *cwd;
  }
  // A current directory "/home/u" and the option "src" give "/home/u/src". For an absolute option
  // target is still empty here, so the option becomes the whole path.
  if (scanned->dir) {
    if (!target.empty() && target.back() != '/') target += '/';
    target += *scanned->dir;
  }

  struct stat st {};
  // stat would stop at an embedded NUL and check a shorter path than the one given.
  if (target.find('\0') != std::string::npos) {
    return std::unexpected(fmt::format("Codex cwd {} is unusable: {}", target, support::errno_text(EINVAL)));
  }
  if (::stat(target.c_str(), &st) != 0) {
    return std::unexpected(fmt::format("Codex cwd {} is unusable: {}", target, support::errno_text(errno)));
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected(fmt::format("Codex cwd {} is not a directory", target));
  // A directory the user gave stays in the list as written. The added pair goes in front so that
  // it comes before any "--".
  if (!scanned->dir) {
    list.insert(list.begin(), {"-C", target});
  }
  return list;
}

std::expected<std::vector<std::string>, int> argv(const ShimConfig& config, std::string_view tool,
                                                  std::span<const std::string> user_args,
                                                  const CurrentDir& current_dir) {
  if (!text::is_tool(tool, "codex")) return cli_shim::argv::provider_defaults::assemble(config, tool, user_args);
  auto result = with_working_dir(cli_shim::argv::codex_defaults::assemble(config, user_args), current_dir);
  if (!result) {
    support::diag("mirel: {}", support::one_line(result.error()));
    return std::unexpected(126);
  }
  return std::move(*result);
}

}  // namespace mirel::cli_shim::codex_cwd
