/*
 * Reads facts about processes from /proc and getsid, and signals them through pidfds. A lookup
 * opens the process's directory, reads its stat and status texts through that one handle, and
 * passes them to two parsers that work on plain text alone; the start ticks then become seconds
 * and microseconds. The table object keeps no state, so each call asks the kernel afresh and an
 * answer may be stale by the time it is used. Failures come back as values: an error, an empty
 * optional or false.
 */
#include "session_process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

namespace mirel::pty_host {

using support::Error;

// Ids 0 and below name process groups or the caller in kill-style calls, and 1 is init, so the
// lowest id allowed is 2.
bool safe_pid(int32_t pid) { return pid >= 2 && pid != static_cast<int32_t>(::getpid()); }

namespace {

// Accepts the text only when all of it is one number that fits T. from_chars skips no blanks and
// takes no plus sign, and it stops at the first foreign character, so "12a" leaves `end` short of
// the text's end and fails.
template <typename T>
bool parse_number(std::string_view text, T& out, int base = 10) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && end == text.data() + text.size();
}

// Reads a whole small file below an opened /proc/<pid> directory.
std::expected<std::string, Error> read_at(int dir, const char* name, int32_t pid) {
  UniqueFd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::unexpected(Error::from_errno("cannot read /proc/" + std::to_string(pid) + "/" + name, errno));
  std::string out;
  char buf[1024];
  // Files in /proc do not report a useful size beforehand, so this reads until a read returns 0.
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(Error::from_errno("cannot read /proc/" + std::to_string(pid) + "/" + name, errno));
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

class SystemProcessTable final : public ProcessTable {
 public:
  std::expected<ProcessInfo, Error> info(int32_t pid) override {
    if (pid <= 0) return std::unexpected(Error("no such process " + std::to_string(pid)));
    // Both files are read through one directory handle, which stays bound to the process
    // it was opened for: a reused id makes the reads fail instead of mixing two processes.
    std::string dir_path = "/proc/" + std::to_string(pid);
    UniqueFd dir(::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return std::unexpected(Error::from_errno("cannot open " + dir_path, errno));
    auto stat_text = read_at(dir.get(), "stat", pid);
    if (!stat_text) return std::unexpected(stat_text.error());
    auto stat = parse_stat(*stat_text);
    if (!stat) return std::unexpected(stat.error());
    if (stat->pid != pid) return std::unexpected(Error("process table entry PID mismatch"));
    auto status_text = read_at(dir.get(), "status", pid);
    if (!status_text) return std::unexpected(status_text.error());
    auto ignored = parse_sig_ign(*status_text);
    if (!ignored) return std::unexpected(ignored.error());
    pid_t sid = ::getsid(pid);
    if (sid < 0) return std::unexpected(Error::from_errno("getsid(" + std::to_string(pid) + ")", errno));

    ProcessInfo out;
    out.start = start_time_from_ticks(stat->start_ticks, ::sysconf(_SC_CLK_TCK));
    out.sid = sid;
    // A zombie keeps its /proc entry until its parent reaps it. Counting it as alive would make
    // callers wait for, or signal, a process that has already ended.
    out.alive = stat->state != 'Z' && stat->state != 'X' && stat->state != 'x';
    // Signal n is bit n - 1 of the mask. SIGHUP is 1, so a mask of 0x1 or 0x4001 means ignored,
    // and 0x4000 does not.
    out.ignores_hup = (*ignored & (uint64_t{1} << (SIGHUP - 1))) != 0;
    return out;
  }

  std::expected<std::vector<int32_t>, Error> all_pids() override {
    DIR* d = ::opendir("/proc");
    if (d == nullptr) return std::unexpected(Error::from_errno("cannot list /proc", errno));
    std::vector<int32_t> pids;
    for (;;) {
      // readdir returns null both at the end and on failure; only an errno cleared beforehand
      // tells the two apart.
      errno = 0;
      dirent* e = ::readdir(d);
      if (e == nullptr) break;
      int32_t pid = 0;
      // Names such as "self" or "meminfo" are not numbers and drop out here.
      if (parse_number(std::string_view(e->d_name), pid) && pid > 0) pids.push_back(pid);
    }
    // Saved first, because closedir may change errno.
    int err = errno;
    ::closedir(d);
    if (err != 0) return std::unexpected(Error::from_errno("cannot list /proc", err));
    return pids;
  }

  std::optional<int32_t> session_of(int32_t pid) override {
    pid_t sid = ::getsid(pid);
    if (sid < 0) return std::nullopt;
    return sid;
  }

  std::optional<ProcessPin> pin(int32_t pid) override {
    if (pid <= 0) return std::nullopt;
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) return std::nullopt;
    return ProcessPin{pid, UniqueFd(fd), 0};
  }

  bool send(const ProcessPin& pin, int signal) override {
    if (!pin.fd) return false;
    // Once the pinned process has been reaped the kernel refuses the call, and the result is
    // false.
    return ::syscall(SYS_pidfd_send_signal, pin.fd.get(), signal, nullptr, 0) == 0;
  }
};

}  // namespace

std::shared_ptr<ProcessTable> system_process_table() { return std::make_shared<SystemProcessTable>(); }

std::expected<StatFields, Error> parse_stat(std::string_view text) {
  // The name sits between the first '(' and the last ')'. In "42 (a) b) S 1" the name is "a) b",
  // and the fields after it start at S.
  size_t open = text.find('(');
  size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::unexpected(Error("malformed process stat line"));
  }
  StatFields out;
  std::string_view pid_text = text.substr(0, open);
  while (!pid_text.empty() && pid_text.back() == ' ') pid_text.remove_suffix(1);
  if (!parse_number(pid_text, out.pid)) return std::unexpected(Error("malformed process stat line"));

  // Fields after the name, counted from 3 (the state) as the kernel documents them.
  std::string_view rest = text.substr(close + 1);
  // The id and the name are fields 1 and 2, so the first token read below becomes field 3.
  int field = 2;
  bool have_state = false, have_start = false;
  // Stops once field 22 is read; later fields are not looked at.
  while (!rest.empty() && !have_start) {
    size_t skip = rest.find_first_not_of(" \n");
    if (skip == std::string_view::npos) break;
    rest.remove_prefix(skip);
    size_t end = rest.find_first_of(" \n");
    std::string_view token = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    ++field;
    if (field == 3) {
      if (token.size() != 1) return std::unexpected(Error("malformed process state"));
      out.state = token[0];
      have_state = true;
    } else if (field == 22) {
      if (!parse_number(token, out.start_ticks)) return std::unexpected(Error("malformed process start time"));
      have_start = true;
    }
  }
  // A line cut off before field 22 ends the loop early and is refused here, so no caller gets a
  // start time of 0 by default.
  if (!have_state || !have_start) return std::unexpected(Error("incomplete process stat line"));
  return out;
}

std::expected<uint64_t, Error> parse_sig_ign(std::string_view status) {
  constexpr std::string_view kKey = "SigIgn:";
  size_t pos = 0;
  // Goes line by line, so the key counts only at the start of a line. "SigIgn:\t0000000000000001"
  // yields 1; the digits are hexadecimal without a 0x prefix.
  while (pos < status.size()) {
    size_t nl = status.find('\n', pos);
    std::string_view line = status.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? status.size() : nl + 1;
    if (!line.starts_with(kKey)) continue;
    line.remove_prefix(kKey.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    uint64_t mask = 0;
    if (!parse_number(line, mask, 16)) return std::unexpected(Error("malformed SigIgn line"));
    return mask;
  }
  return std::unexpected(Error("no SigIgn line in process status"));
}

StartTime start_time_from_ticks(uint64_t ticks, long ticks_per_second) {
  // sysconf gives -1 on failure; the fallback of 100 also keeps the divisions below from dividing
  // by zero.
  auto hz = static_cast<uint64_t>(ticks_per_second > 0 ? ticks_per_second : 100);
  StartTime t;
  t.seconds = static_cast<int64_t>(ticks / hz);
  // The remainder is below hz, which keeps the product small. With 12345 ticks at 100 per second
  // the result is 123 seconds and 450000 microseconds.
  t.micros = static_cast<int32_t>((ticks % hz) * 1'000'000 / hz);
  return t;
}

}  // namespace mirel::pty_host
