#include "mirel/cli_shim/cli_snapshot/live.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include <fmt/format.h>

#include "mirel/cli_shim/text.hpp"
#include "mirel/support/decimal.hpp"
#include "mirel/support/unique_fd.hpp"

namespace mirel::cli_shim::cli_snapshot::live {
namespace {

// What the process table says about a pid.
struct ProcessInfo {
  bool gone = false;  // a zombie, or dead and not yet reaped
  uint64_t start_time = 0;
};

template <std::unsigned_integral T>
std::optional<T> parse_decimal(std::string_view text) {
  const auto value = support::parse_decimal_as<T>(text);
  if (!value) return std::nullopt;
  return *value;
}

// /proc/<pid>/stat, parsed after the last ")" (the command name may hold anything): the state is
// field 3 and the start time field 22, in clock ticks since boot. Nothing when it cannot be read.
std::optional<ProcessInfo> process_info(uint32_t pid) {
  const std::string path = fmt::format("/proc/{}/stat", pid);
  support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  char buf[1024];
  const ssize_t n = ::read(fd.get(), buf, sizeof buf);
  if (n <= 0) return std::nullopt;
  const std::string_view content(buf, static_cast<size_t>(n));
  const size_t paren = content.rfind(')');
  if (paren == std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> fields;
  for (const auto word : text::words(content.substr(paren + 1))) fields.push_back(word);
  // fields[0] is field 3 of the whole line.
  if (fields.size() < 20) return std::nullopt;
  ProcessInfo info;
  info.gone = fields[0] == "Z" || fields[0] == "X";
  const auto ticks = parse_decimal<uint64_t>(fields[19]);
  const long per_second = ::sysconf(_SC_CLK_TCK);
  if (!ticks || per_second <= 0) return std::nullopt;
  info.start_time = *ticks * (1000000 / static_cast<uint64_t>(per_second));
  return info;
}

// Signal 0: the process exists when the call succeeds or is refused for lack of permission.
bool answers_signal(uint32_t pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM; }

// Pid 0 would address our own process group and always answer; above INT_MAX is no pid at all.
bool addressable(uint32_t pid) { return pid != 0 && pid <= static_cast<uint32_t>(INT_MAX); }

}  // namespace

std::optional<Owner> Owner::of(uint32_t pid) {
  if (!addressable(pid)) return std::nullopt;
  if (const auto info = process_info(pid)) {
    if (info->gone) return std::nullopt;
    return Owner{pid, info->start_time};
  }
  if (answers_signal(pid)) return Owner{pid, std::nullopt};
  return std::nullopt;
}

std::string Owner::marker_name() const {
  if (start_time) return fmt::format("{}-{}", pid, *start_time);
  return fmt::format("{}-x", pid);
}

std::optional<Owner> parse_marker(std::string_view name) {
  if (!text::is_utf8(name)) return std::nullopt;
  const size_t dash = name.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const auto pid = parse_decimal<uint32_t>(name.substr(0, dash));
  if (!pid || *pid > static_cast<uint32_t>(INT_MAX)) return std::nullopt;
  const std::string_view start = name.substr(dash + 1);
  if (start == "x") return Owner{*pid, std::nullopt};
  const auto time = parse_decimal<uint64_t>(start);
  if (!time) return std::nullopt;
  return Owner{*pid, *time};
}

bool is_running(const Owner& recorded) {
  if (!addressable(recorded.pid)) return false;
  if (const auto info = process_info(recorded.pid)) {
    if (info->gone) return false;
    return !recorded.start_time || *recorded.start_time == info->start_time;
  }
  return answers_signal(recorded.pid);
}

IoResult<> register_owner(const cache_fs::Dir& snapshot, const Owner& owner) {
  if (::mkdirat(snapshot.get(), LIVE_DIR.data(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(IoError::from_errno(errno));
  const auto st = cache_fs::stat_at(snapshot.get(), LIVE_DIR);
  if (!st) return std::unexpected(st.error());
  if (!S_ISDIR(st->st_mode)) return std::unexpected(IoError::other(".live is not a directory"));
  auto live = cache_fs::enter(snapshot, LIVE_DIR);
  if (!live) return std::unexpected(live.error());
  // Markers are empty: opened without truncation, so a planted name can never empty a file.
  auto marker = cache_fs::open_own_file(*live, owner.marker_name(), O_WRONLY);
  if (!marker) return std::unexpected(marker.error());
  return {};
}

bool has_live(const cache_fs::Dir& snapshot) {
  const auto st = cache_fs::stat_at(snapshot.get(), LIVE_DIR);
  if (!st) return st.error().code != ENOENT;
  if (!S_ISDIR(st->st_mode)) return true;
  // A `.live` that cannot be entered or listed might hold a live user: the snapshot is in use.
  auto live = cache_fs::enter(snapshot, LIVE_DIR);
  if (!live) return true;
  std::vector<std::string> names;
  const auto listed = cache_fs::list(live->get(), [&](std::string_view name, unsigned char) { names.emplace_back(name); });
  if (!listed) return true;
  bool any = false;
  for (const auto& name : names) {
    const auto recorded = parse_marker(name);
    if (recorded && is_running(*recorded)) {
      any = true;
      continue;
    }
    ::unlinkat(live->get(), name.c_str(), 0);
  }
  return any;
}

}  // namespace mirel::cli_shim::cli_snapshot::live
