/*
 * Starts the shim's children with posix_spawn and waits for them. A probe runs in a process group
 * of its own, writes to a given descriptor, is watched with peek_child and is ended with
 * kill_group_and_reap. The real tool goes through run_tool, which blocks until it ends.
 * ProbeSignalBlock holds terminating signals during a probe, so it must exist before the probe is
 * spawned and outlive its reaping. Failures to start come back as errno values.
 */
#include "mirel/cli_shim/child_process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "mirel/os/signal_target.hpp"
#include "mirel/support/unique_fd.hpp"

namespace mirel::cli_shim::child_process {
namespace {

// The constructor of ProbeSignalBlock blocks these and interrupted() looks for them, so both must
// work from the same list.
constexpr int HELD_SIGNALS[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

// The pointers borrow the strings of `command`, so the result is good only while that object lives
// unchanged. The two extra slots hold argument zero and the closing null.
std::vector<char*> argv_of(const Command& command) {
  std::vector<char*> argv;
  argv.reserve(command.args.size() + 2);
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// posix_spawn attributes and file actions, released on every path.
struct SpawnSetup {
  posix_spawnattr_t attr{};
  posix_spawn_file_actions_t actions{};
  // While this is false, `actions` is uninitialised: spawn passes null in its place and the
  // destructor leaves it alone.
  bool has_actions = false;

  SpawnSetup() { posix_spawnattr_init(&attr); }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attr);
    if (has_actions) posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t* file_actions() {
    if (!has_actions) {
      posix_spawn_file_actions_init(&actions);
      has_actions = true;
    }
    return &actions;
  }
};

std::expected<pid_t, int> spawn(const Command& command, SpawnSetup& setup) {
  // A C string ends at its first NUL, so an argument "a", NUL, "b" would reach the child as just
  // "a".
  if (has_nul_byte(command)) return std::unexpected(EINVAL);
  auto argv = argv_of(command);
  auto envp = command.env.pointers();
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, command.program.c_str(), setup.has_actions ? &setup.actions : nullptr,
                             &setup.attr, argv.data(), envp.data());
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

}  // namespace

bool has_nul_byte(const Command& command) {
  const auto has_nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  if (has_nul(command.program)) return true;
  for (const auto& arg : command.args) {
    if (has_nul(arg)) return true;
  }
  for (const auto& entry : command.env.entries()) {
    if (has_nul(entry)) return true;
  }
  return false;
}

ProbeSignalBlock::ProbeSignalBlock() {
  sigset_t held;
  sigemptyset(&held);
  for (int sig : HELD_SIGNALS) sigaddset(&held, sig);
  sigprocmask(SIG_BLOCK, &held, &previous_);
}

// Restoring the mask delivers whatever was held, so a signal left at its default action ends the
// shim here and not in the middle of a probe.
ProbeSignalBlock::~ProbeSignalBlock() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }

bool ProbeSignalBlock::interrupted() const {
  sigset_t pending;
  sigemptyset(&pending);
  if (sigpending(&pending) != 0) return false;
  for (int sig : HELD_SIGNALS) {
    // A signal the shim had blocked already is not ours to act on.
    if (sigismember(&pending, sig) == 1 && sigismember(&previous_, sig) != 1) return true;
  }
  return false;
}

std::expected<pid_t, int> spawn_probe(const Command& command, int stdout_fd, const sigset_t& child_mask) {
  // A shim started with a standard descriptor closed may have been given one of 0-2 for the
  // output; the child's own 0-2 are set up over it, so it moves above them first.
  support::UniqueFd moved;
  if (stdout_fd <= STDERR_FILENO) {
    moved.reset(::fcntl(stdout_fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    if (!moved) return std::unexpected(errno);
    stdout_fd = moved.get();
  }
  SpawnSetup setup;
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  // Zero asks for a new group whose id is the child's pid; kill_group_and_reap depends on that.
  posix_spawnattr_setpgroup(&setup.attr, 0);
  // A signal mask survives exec, so without this the child would run with the shim's held signals
  // blocked.
  posix_spawnattr_setsigmask(&setup.attr, &child_mask);
  auto* actions = setup.file_actions();
  posix_spawn_file_actions_addopen(actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(actions, stdout_fd, STDOUT_FILENO);
  posix_spawn_file_actions_addopen(actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  return spawn(command, setup);
}

ChildState peek_child(pid_t child) {
  siginfo_t info{};
  for (;;) {
    // With WNOHANG, waitid also succeeds while the child is still running; a pid left at zero is
    // what marks that case.
    info.si_pid = 0;
    // WNOWAIT leaves an ended child unreaped, so its pid stays reserved and the group can still be
    // signalled afterwards.
    if (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0) break;
    if (errno != EINTR) return ChildState::QueryFailed;
  }
  if (info.si_pid == 0) return ChildState::Running;
  if (info.si_code == CLD_EXITED && info.si_status == 0) return ChildState::ExitedZero;
  return ChildState::EndedOtherwise;
}

void kill_group_and_reap(pid_t child) {
  // The child leads its group, so the group id is the child's pid. Until the child is reaped
  // below, that id cannot be reused by another process.
  (void)os::signal_target::signal_group_unsigned(static_cast<uint32_t>(child), SIGKILL);
  (void)::kill(child, SIGKILL);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
}

// An ignored SIGCHLD is inherited through exec and makes the kernel discard exit statuses, so
// waitpid would fail with ECHILD. This has to run before the first child whose status matters.
void keep_children_waitable() {
  struct sigaction current {};
  if (sigaction(SIGCHLD, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    sigaction(SIGCHLD, &defaults, nullptr);
  }
}

// Returns the raw wait status, still to be taken apart with WIFEXITED and the like. Ctrl-C in a
// terminal reaches shim and tool alike, so the shim ignores SIGINT and SIGQUIT to stay alive and
// collect that status.
std::expected<int, int> run_tool(const Command& command) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction old_int {};
  struct sigaction old_quit {};
  sigaction(SIGINT, &ignore, &old_int);
  sigaction(SIGQUIT, &ignore, &old_quit);

  SpawnSetup setup;
  // Ignored signals stay ignored across exec, so those ignored above are reset in the child;
  // otherwise Ctrl-C would not stop the tool.
  sigset_t defaults;
  sigemptyset(&defaults);
  // A signal the shim was started with ignored stays ignored for the tool, as it would
  // have been without the shim in between.
  if (old_int.sa_handler != SIG_IGN) sigaddset(&defaults, SIGINT);
  if (old_quit.sa_handler != SIG_IGN) sigaddset(&defaults, SIGQUIT);
  sigset_t mask;
  sigprocmask(SIG_SETMASK, nullptr, &mask);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setsigmask(&setup.attr, &mask);

  const auto pid = spawn(command, setup);
  if (!pid) return std::unexpected(pid.error());
  int status = 0;
  while (waitpid(*pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(errno);
  }
  return status;
}

}  // namespace mirel::cli_shim::child_process
