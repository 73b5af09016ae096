/*
 * Opens a pseudo-terminal, starts a program on its slave side and later ends that program.
 * spawn_on_pty settles the program path, the folder and the argument arrays in the parent, forks,
 * and then reads a pipe that tells a completed exec from a failed one. The Child it returns holds
 * the pid and a pidfd. Its try_wait and kill share the stored exit code, which marks the child as
 * reaped and keeps both from waiting on that pid again.
 */
#include "pty.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "mirel/support/dirs.hpp"

namespace mirel::pty_host {

std::expected<PtyPair, support::Error> open_pty(uint16_t rows, uint16_t cols) {
  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return std::unexpected(support::Error::from_errno("failed to open pty", errno));
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) {
    return std::unexpected(support::Error::from_errno("failed to open pty", errno));
  }
  char name[128];
  if (::ptsname_r(master.get(), name, sizeof name) != 0) {
    return std::unexpected(support::Error::from_errno("failed to open pty", errno));
  }
  // O_NOCTTY keeps the host from gaining this terminal as its own controlling one; the child
  // claims it after setsid.
  UniqueFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave) return std::unexpected(support::Error::from_errno("failed to open pty slave", errno));
  // Sized before the pair is handed out, so a program started on the slave finds the right size at
  // its first query.
  if (auto r = resize_pty(master.get(), rows, cols); !r) return std::unexpected(r.error());
  return PtyPair{std::move(master), std::move(slave)};
}

std::expected<void, support::Error> resize_pty(int master, uint16_t rows, uint16_t cols) {
  struct winsize ws{};
  ws.ws_row = rows;
  ws.ws_col = cols;
  if (::ioctl(master, TIOCSWINSZ, &ws) != 0) return std::unexpected(support::Error::from_errno("TIOCSWINSZ", errno));
  return {};
}

namespace {

bool is_directory(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_executable_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Resolved before fork, so the child only has to exec.
std::optional<std::string> resolve_program(const std::string& program, const std::vector<std::string>& env) {
  if (program.find('/') != std::string::npos) return program;
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& e : env) {
    // A later PATH entry wins over an earlier one, and it replaces the default list rather than
    // adding to it.
    if (e.rfind("PATH=", 0) == 0) path = e.substr(5);
  }
  size_t start = 0;
  // The bound includes path.size(), so an empty last entry is tried too: "/bin:" gives "/bin" and
  // then ".".
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string candidate = end > start ? path.substr(start, end - start) : std::string(".");
    candidate.append("/").append(program);
    if (is_executable_file(candidate)) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

[[noreturn]] void child_fail(int status_fd, int err) {
  (void)!::write(status_fd, &err, sizeof err);
  ::_exit(127);
}

}  // namespace

std::expected<Child, support::Error> spawn_on_pty(const SpawnRequest& req, int slave) {
  auto program = resolve_program(req.program, req.env);
  if (!program) return std::unexpected(support::Error("failed to spawn shell: " + req.program + ": not found on PATH"));

  std::string cwd = req.cwd;
  if (!is_directory(cwd)) {
    auto home = support::home_dir();
    cwd = home ? home->string() : "/";
  }

  // Everything the child needs is laid out before fork: after fork only async-signal-safe
  // calls are allowed, since other threads may hold locks.
  std::vector<char*> argv;
  // argv[0] is the name as requested, while execve gets the resolved path. The pointers refer to
  // strings inside `req`, which must stay unchanged until the fork.
  argv.push_back(const_cast<char*>(req.program.c_str()));
  for (const auto& a : req.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : req.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  // The child reports an exec failure through this close-on-exec pipe.
  int status_pipe[2];
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) return std::unexpected(support::Error::from_errno("failed to spawn shell", errno));
  UniqueFd status_read(status_pipe[0]);
  UniqueFd status_write(status_pipe[1]);

  // sysconf is not async-signal-safe, so the limit for the child's fallback loop is fetched ahead
  // of the fork.
  const long max_fd = ::sysconf(_SC_OPEN_MAX);

  // Signals are blocked across the fork so that no handler of the host runs in the child before
  // its dispositions are reset. The parent gets its old mask back right after.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  if (pid == 0) {
    int sfd = status_write.get();
    // Exec resets caught signals but leaves ignored ones ignored, so a signal the host ignores
    // would otherwise stay ignored in the shell.
    for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGPIPE, SIGQUIT, SIGCHLD}) ::signal(sig, SIG_DFL);
    // TIOCSCTTY needs a session leader without a controlling terminal, so setsid has to come
    // first.
    if (::setsid() < 0) child_fail(sfd, errno);
    if (::ioctl(slave, TIOCSCTTY, 0) != 0) child_fail(sfd, errno);
    for (int fd = 0; fd < 3; ++fd) {
      if (::dup2(slave, fd) < 0) child_fail(sfd, errno);
    }
    if (sfd < 3) child_fail(sfd, EBADF);
    // Close every other descriptor except the status pipe, which closes on exec; one by
    // one where close_range is not available.
    bool closed = (sfd == 3 || ::syscall(SYS_close_range, 3u, static_cast<unsigned>(sfd - 1), 0u) == 0) &&
                  ::syscall(SYS_close_range, static_cast<unsigned>(sfd + 1), ~0u, 0u) == 0;
    if (!closed) {
      for (long fd = 3; fd < max_fd; ++fd) {
        if (fd != sfd) ::close(static_cast<int>(fd));
      }
    }
    if (::chdir(cwd.c_str()) != 0) child_fail(sfd, errno);
    // The signal mask survives exec: without this the shell would start with its signals still
    // blocked.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(program->c_str(), argv.data(), envp.data());
    child_fail(sfd, errno);
  }
  int fork_errno = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return std::unexpected(support::Error::from_errno("failed to spawn shell", fork_errno));

  // The parent's write end must be closed before the read. End of file comes when no writer is
  // left, so after a successful exec the read would otherwise block for good.
  status_write.reset();
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(status_read.get(), &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  // A whole int is the child's errno; end of file means that exec succeeded and closed the pipe.
  // The failed child is reaped here, since no Child will exist to collect it.
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(support::Error::from_errno("failed to spawn shell " + req.program, child_errno));
  }
  return Child(pid);
}

std::expected<std::optional<int>, support::Error> Child::try_wait() {
  // An exit status can be collected from the kernel just once, so later calls answer from the
  // stored value.
  if (exit_code_) return exit_code_;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r < 0) return std::unexpected(support::Error::from_errno("waitpid", errno));
  if (r == 0) return std::optional<int>{};
  exit_code_ = WIFEXITED(st) ? WEXITSTATUS(st) : 1;
  return exit_code_;
}

Child::Child(pid_t pid) : pid_(pid) {
  if (pid_ > 1) pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
}

bool Child::signal(int sig) {
  if (!pidfd_) {
    errno = ESRCH;
    return false;
  }
  return ::syscall(SYS_pidfd_send_signal, pidfd_.get(), sig, nullptr, 0) == 0;
}

std::expected<void, support::Error> Child::kill() {
  if (reaped() || pid_ <= 1) return {};
  if (!signal(SIGHUP)) return std::unexpected(support::Error::from_errno("SIGHUP", errno));
  for (int i = 0; i < 5; ++i) {
    auto r = try_wait();
    // A failed wait ends the attempt just as a collected exit does, without going on to SIGKILL.
    if (!r || *r) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (reaped()) return {};
  if (!signal(SIGKILL)) return std::unexpected(support::Error::from_errno("SIGKILL", errno));
  int st;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  // The value try_wait gives for death by a signal; storing it also makes reaped() true.
  exit_code_ = 1;
  return {};
}

}  // namespace mirel::pty_host
