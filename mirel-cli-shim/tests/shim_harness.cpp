/*
 * Builds a temporary layout of shims and fake tools, runs real programs against it and reads back
 * what the tools recorded. A test constructs ShimSetup, which creates the files, then hands env()
 * to run_tool(), which goes through run_program() to run(). The scripts write their records into
 * RECORD_DIR, and argv_of(), env_of() and runs_of() parse those files, so they have something to
 * read only after a tool has run.
 */
#include "shim_harness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace mirel::cli_shim::e2e {

fs::path shim_binary() { return MIREL_CLI_SHIM_BINARY; }

void write_file(const fs::path& path, const std::string& content, mode_t mode) {
  {
    // The inner scope closes the stream first, so the content is flushed and a script can be
    // executed as soon as this returns. The later chmod sets the exact mode, regardless of the
    // umask or of an existing file's mode.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  ::chmod(path.c_str(), mode);
}

std::string read_file(const fs::path& path) { return mirel::testing::read_file(path); }

// Each NUL ends a record, so empty arguments survive: "a\0\0b\0" gives "a", "", "b", with no extra
// entry after the last NUL. An unterminated tail is kept as a record, and empty text gives an
// empty list.
std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\0', start);
    if (end == std::string::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::map<std::string, std::string> env_map(const std::string& nul_separated) {
  std::map<std::string, std::string> out;
  for (const auto& entry : split_nul(nul_separated)) {
    // Only the first '=' separates, so "A=b=c" maps A to "b=c".
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    out.emplace(entry.substr(0, eq), entry.substr(eq + 1));
  }
  return out;
}

// The recording comes before `body` because the body may exit. The argv and env files are
// overwritten on each run, while the runs file grows.
std::string fake_tool_script(const std::string& label, const std::string& body) {
  return "#!/bin/sh\n"
         "rec=\"$RECORD_DIR/" + label + "\"\n"
         ": > \"$rec.argv\"\n"
         "for a in \"$@\"; do printf '%s\\0' \"$a\" >> \"$rec.argv\"; done\n"
         "env -0 > \"$rec.env\"\n"
         "echo run >> \"$rec.runs\"\n" +
         body + "\n";
}

RunResult run(const RunOptions& options) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // dup2 clears close-on-exec on descriptors 1 and 2; the original pipe ends close at exec, so the
  // program holds no stray copies.
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
  // Group 0 makes the child leader of a new group whose id is its pid, which is what lets the
  // timeout kill(-pid) reach its descendants in that group.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t defaults;
  sigemptyset(&defaults);
  // Ignored signals stay ignored across exec, so these are reset to keep the test process's own
  // settings out of the run.
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGQUIT);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  std::vector<std::string> argv_strings{options.program.string()};
  argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  // Pointers are taken only once argv_strings is complete, since a later insertion could move the
  // strings.
  for (auto& a : argv_strings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_strings = options.env;
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  const auto started = std::chrono::steady_clock::now();
  pid_t pid = -1;
  // posix_spawn returns the error number itself, and the program path is used as given, without a
  // PATH search.
  const int rc = posix_spawn(&pid, options.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  RunResult result;
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    throw std::runtime_error("spawn failed: " + std::to_string(rc));
  }

  const auto deadline = started + options.timeout;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_count = 2;
  int status = 0;
  bool reaped = false;
  while (!reaped) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      result.timed_out = true;
      ::kill(-pid, SIGKILL);
      break;
    }
    if (open_count > 0) {
      // Waiting at most 20 ms lets the loop notice an exit even when the program prints nothing.
      // With 7 ms left it waits 7.
      const auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
      ::poll(fds, 2, static_cast<int>(std::min<long long>(wait_ms, 20)));
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        char buffer[8192];
        const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
          sinks[i]->append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          ::close(fds[i].fd);
          // poll skips negative descriptors, so a finished stream stays in the array harmlessly.
          fds[i].fd = -1;
          --open_count;
        }
      }
    } else {
      ::usleep(5000);
    }
    // Output may stay open in a leftover grandchild: the program's own exit ends the run.
    if (::waitpid(pid, &status, WNOHANG) == pid) reaped = true;
  }
  // After the timeout's SIGKILL the child still has to be reaped, or it would remain a zombie.
  if (!reaped) ::waitpid(pid, &status, 0);
  // Take what is already buffered, without waiting for writers that outlive the program.
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0) continue;
    ::fcntl(fds[i].fd, F_SETFL, O_NONBLOCK);
    char buffer[8192];
    ssize_t n;
    while ((n = ::read(fds[i].fd, buffer, sizeof buffer)) > 0) sinks[i]->append(buffer, static_cast<size_t>(n));
    ::close(fds[i].fd);
  }
  result.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  // A timed-out run keeps its output and duration but reports neither exit code nor signal, though
  // the status holds the harness's own SIGKILL.
  if (result.timed_out) return result;
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

RunResult run_program(const fs::path& program, std::vector<std::string> args, std::vector<std::string> env,
                      fs::path cwd, std::chrono::milliseconds timeout) {
  return run(RunOptions{program, std::move(args), std::move(env), std::move(cwd), timeout});
}

ShimSetup::ShimSetup() {
  for (const char* sub : {"shims", "real", "rec", "tmp"}) fs::create_directories(root() / sub);
  const fs::path copy = shims() / "mirel-cli-shim";
  fs::copy_file(shim_binary(), copy);
  fs::permissions(copy, fs::perms(0755));
  fs::create_symlink(copy, shims() / "claude");
  fs::create_hard_link(copy, shims() / "codex");
  fs::copy_file(copy, shims() / "gemini");
  for (const char* tool : {"claude", "codex", "gemini"}) {
    write_file(real() / tool, fake_tool_script(tool), 0755);
  }
}

std::string ShimSetup::path_value() const { return shims().string() + ":" + real().string() + ":/usr/bin:/bin"; }

std::vector<std::string> ShimSetup::env(std::vector<std::string> extra) const {
  std::vector<std::string> out{"PATH=" + path_value(), "RECORD_DIR=" + rec().string(), "TMPDIR=" + tmp().string(),
                               "HOME=" + root().string(), "LC_ALL=C"};
  // Names are not merged: one repeated in `extra` appears twice in the list.
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

RunResult ShimSetup::run_tool(const std::string& tool, std::vector<std::string> args, std::vector<std::string> env,
                              fs::path cwd, std::chrono::milliseconds timeout) const {
  // The word after the script becomes $0, so `args` start at $1 and "$@" passes them on unsplit,
  // spaces and empty strings included.
  std::vector<std::string> bash_args{"-c", tool + " \"$@\"", tool};
  bash_args.insert(bash_args.end(), args.begin(), args.end());
  return run_program("/bin/bash", std::move(bash_args), std::move(env), std::move(cwd), timeout);
}

void ShimSetup::config(const std::string& tool, const std::string& json) const {
  write_file(shims() / (tool + ".shim.json"), json);
}

std::vector<std::string> ShimSetup::argv_of(const std::string& label) const {
  return split_nul(read_file(rec() / (label + ".argv")));
}

std::map<std::string, std::string> ShimSetup::env_of(const std::string& label) const {
  return env_map(read_file(rec() / (label + ".env")));
}

int ShimSetup::runs_of(const std::string& label) const {
  const auto text = read_file(rec() / (label + ".runs"));
  // Each run appends one line, so the newline count is the number of runs.
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

}  // namespace mirel::cli_shim::e2e
