#include "mirel/os/job_process.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <unistd.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "mirel/os/signal_target.hpp"
#include "mirel/support/error.hpp"

namespace mirel::os {

void ProcessGroup::terminate() const { (void)signal_target::signal_group(id, SIGTERM); }

void ProcessGroup::kill() const { (void)signal_target::signal_group(id, SIGKILL); }

namespace job_process::unix {
namespace {

// Written only by the signal handlers; read and cleared with one exchange.
std::atomic<uint32_t> g_terminate_signal{0};
static_assert(std::atomic<uint32_t>::is_always_lock_free);
std::atomic<uint32_t> g_hangup_seen{0};

extern "C" void record_terminate_signal(int signo) {
  g_terminate_signal.store(static_cast<uint32_t>(signo), std::memory_order_relaxed);
}

extern "C" void record_hangup(int) { g_hangup_seen.store(1, std::memory_order_relaxed); }

void install(int signo, void (*handler)(int)) {
  struct sigaction sa{};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = handler == SIG_IGN || handler == SIG_DFL ? 0 : SA_RESTART;
  (void)sigaction(signo, &sa, nullptr);
}

bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

SpawnError os_error(int err) { return SpawnError{err, mirel::support::errno_text(err)}; }

// Everything the child needs, built before fork so the child only makes system calls.
struct Prepared {
  std::vector<std::string> strings;  // owns argv and envp texts
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::vector<std::string> candidates;  // paths to try, in order
  std::optional<std::string> cwd;
};

std::optional<std::string_view> env_value(const Command& c, std::string_view key) {
  std::optional<std::string_view> found;
  for (const auto& [k, v] : c.env)
    if (k == key) found = v;
  return found;
}

std::expected<Prepared, SpawnError> prepare(const Command& c) {
  if (has_nul(c.program) || (c.cwd && has_nul(*c.cwd)))
    return std::unexpected(SpawnError{EINVAL, "the program or working directory contains a NUL byte"});
  for (const auto& a : c.args)
    if (has_nul(a)) return std::unexpected(SpawnError{EINVAL, "an argument contains a NUL byte"});
  for (const auto& [k, v] : c.env) {
    if (has_nul(k) || has_nul(v))
      return std::unexpected(SpawnError{EINVAL, "an environment variable contains a NUL byte"});
    if (k.empty() || k.find('=') != std::string::npos)
      return std::unexpected(SpawnError{EINVAL, "an environment variable name is empty or contains '='"});
  }
  Prepared p;
  p.cwd = c.cwd;
  p.strings.reserve(1 + c.args.size() + c.env.size());
  p.strings.push_back(c.program);
  for (const auto& a : c.args) p.strings.push_back(a);
  for (const auto& [k, v] : c.env) p.strings.push_back(k + "=" + v);
  const size_t argc = 1 + c.args.size();
  for (size_t i = 0; i < argc; ++i) p.argv.push_back(p.strings[i].data());
  p.argv.push_back(nullptr);
  for (size_t i = argc; i < p.strings.size(); ++i) p.envp.push_back(p.strings[i].data());
  p.envp.push_back(nullptr);

  if (c.program.find('/') != std::string::npos || c.program.empty()) {
    p.candidates.push_back(c.program);
    return p;
  }
  // The search path is the job's own; without one, the system's default.
  std::string_view path = env_value(c, "PATH").value_or("/bin:/usr/bin");
  size_t start = 0;
  for (;;) {
    size_t end = path.find(':', start);
    std::string_view dir = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // An empty entry means the current directory.
    p.candidates.push_back(dir.empty() ? c.program : std::string(dir) + "/" + c.program);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return p;
}

[[noreturn]] void child_fail(int report_fd, int err) {
  ssize_t ignored = ::write(report_fd, &err, sizeof err);
  (void)ignored;
  _exit(127);
}

// Runs in the forked child: only async-signal-safe calls from here on.
[[noreturn]] void child_exec(const Prepared& p, int report_fd, const int (&std_src)[3]) {
  // Keep the report channel clear of the descriptors about to be placed on 0 to 2.
  if (report_fd < 3) {
    int moved = fcntl(report_fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) _exit(127);
    report_fd = moved;
  }
  if (setpgid(0, 0) != 0) child_fail(report_fd, errno);
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int s = 1; s < NSIG; ++s) (void)sigaction(s, &dfl, nullptr);  // SIGKILL/SIGSTOP simply fail
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  // Move every source above 2 first, so placing one cannot overwrite another.
  int src[3];
  for (int i = 0; i < 3; ++i) {
    src[i] = std_src[i];
    if (src[i] < 3) {
      src[i] = fcntl(std_src[i], F_DUPFD_CLOEXEC, 3);
      if (src[i] < 0) child_fail(report_fd, errno);
    }
  }
  for (int i = 0; i < 3; ++i)
    if (dup2(src[i], i) < 0) child_fail(report_fd, errno);  // dup2 clears close-on-exec on i

  // Descriptors the runner inherited without close-on-exec must not reach the job either.
  (void)close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);

  if (p.cwd && chdir(p.cwd->c_str()) != 0) child_fail(report_fd, errno);

  bool saw_eacces = false;
  int last = ENOENT;
  for (const auto& candidate : p.candidates) {
    execve(candidate.c_str(), p.argv.data(), p.envp.data());
    int err = errno;
    switch (err) {
      case EACCES:
        saw_eacces = true;
        [[fallthrough]];
      case ENOENT:
      case ENOTDIR:
      case ESTALE:
      case ENODEV:
      case ETIMEDOUT:
        last = err;
        continue;
      default:
        child_fail(report_fd, err);
    }
  }
  child_fail(report_fd, saw_eacces ? EACCES : last);
}

std::expected<std::pair<UniqueFd, UniqueFd>, SpawnError> make_pipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_error(errno));
  return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace

std::expected<Child, SpawnError> spawn_grouped(const Command& command) {
  auto prepared = prepare(command);
  if (!prepared) return std::unexpected(prepared.error());

  UniqueFd stdin_child, stdin_parent;
  if (command.stdin_mode == StdinMode::Pipe) {
    auto p = make_pipe();
    if (!p) return std::unexpected(p.error());
    stdin_child = std::move(p->first);
    stdin_parent = std::move(p->second);
  } else {
    stdin_child.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!stdin_child) return std::unexpected(os_error(errno));
  }
  auto out = make_pipe();
  if (!out) return std::unexpected(out.error());
  auto err = make_pipe();
  if (!err) return std::unexpected(err.error());
  auto report = make_pipe();
  if (!report) return std::unexpected(report.error());

  const int std_src[3] = {stdin_child.get(), out->second.get(), err->second.get()};

  // With every signal blocked across fork, no handler of the runner can run in the child
  // before it has put the default dispositions back.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = fork();
  if (pid == 0) child_exec(*prepared, report->second.get(), std_src);
  int fork_errno = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return std::unexpected(os_error(fork_errno));

  // The child leads its group from its first instruction on; setting it here as well
  // closes the window in which a signal to the group could miss it.
  (void)setpgid(pid, pid);
  report->second.reset();
  stdin_child.reset();
  out->second.reset();
  err->second.reset();

  int child_errno = 0;
  size_t got = 0;
  while (got < sizeof child_errno) {
    ssize_t n = ::read(report->first.get(), reinterpret_cast<char*>(&child_errno) + got, sizeof child_errno - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got != 0) {
    // The child reported a failure before or at exec; it has exited, reap it.
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(os_error(got == sizeof child_errno ? child_errno : EIO));
  }
  Child child;
  child.pid = pid;
  child.stdin_pipe = std::move(stdin_parent);
  child.stdout_pipe = std::move(out->first);
  child.stderr_pipe = std::move(err->first);
  return child;
}

void detach_from_caller() {
  (void)setsid();
  install(SIGTERM, record_terminate_signal);
  install(SIGINT, record_terminate_signal);
  install(SIGHUP, record_hangup);
  install(SIGPIPE, SIG_IGN);
  install(SIGCHLD, SIG_DFL);
  // A runner started with these signals blocked would record nothing: they are unblocked now
  // that their handlers are in place.
  sigset_t handled;
  sigemptyset(&handled);
  sigaddset(&handled, SIGTERM);
  sigaddset(&handled, SIGINT);
  sigaddset(&handled, SIGHUP);
  (void)sigprocmask(SIG_UNBLOCK, &handled, nullptr);
}

std::optional<int> take_terminate_signal() {
  uint32_t s = g_terminate_signal.exchange(0, std::memory_order_relaxed);
  if (s == 0) return std::nullopt;
  return static_cast<int>(s);
}

}  // namespace job_process::unix

}  // namespace mirel::os
