/*
 * Runs a child process with a chosen environment, arguments and directory, and gathers what it
 * prints for a test to inspect. The constructor forks, then starts a reader thread for each
 * captured pipe; both run collect(), which fills the text buffers under mu_ and signals cv_.
 * wait_exit() reaps the child and stores its status, and running() and the destructor go through
 * it. The two file waits at the end stand alone.
 */
#include "mirel/testing/host_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

extern char** environ;

namespace mirel::testing {

Process::Process(ProcessOptions opts) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    size_t eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // A value sets or replaces an inherited variable; an empty optional removes it.
  for (auto& [k, v] : opts.env) {
    if (v) env[k] = *v;
    else env.erase(k);
  }
  std::vector<std::string> env_strings;
  for (auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  // Pointers are taken only once env_strings is complete: short strings keep their characters
  // inside the object, so a later reallocation would leave earlier pointers dangling.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string program = opts.program.string();
  std::vector<char*> argv{program.data()};
  for (auto& a : opts.args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string cwd = opts.cwd.string();

  int err_pipe[2], out_pipe[2] = {-1, -1};
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return;
  if (opts.capture_stdout && ::pipe2(out_pipe, O_CLOEXEC) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(err_pipe[1], 2);
    if (out_pipe[1] >= 0) ::dup2(out_pipe[1], 1);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    // The directory changes before execve, so a relative program path is resolved against cwd.
    // Status 126 means chdir failed, 127 that execve did.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(err_pipe[1]);
  // The parent must drop its write ends, or the readers would never see end of file.
  if (out_pipe[1] >= 0) ::close(out_pipe[1]);
  // Set before the threads start, since each collect() counts it down as it ends.
  open_pipes_ = out_pipe[0] >= 0 ? 2 : 1;
  err_thread_ = std::thread([this, fd = err_pipe[0]] { collect(fd, true); });
  if (out_pipe[0] >= 0) out_thread_ = std::thread([this, fd = out_pipe[0]] { collect(fd, false); });
}

Process::~Process() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    wait_exit(10s);
  }
  if (err_thread_.joinable()) err_thread_.join();
  if (out_thread_.joinable()) out_thread_.join();
}

void Process::collect(int fd, bool is_stderr) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lk(mu_);
    if (!is_stderr) {
      stdout_.append(buf, static_cast<size_t>(n));
      continue;
    }
    partial_.append(buf, static_cast<size_t>(n));
    size_t nl;
    // A read can end in mid-line: "ab\ncd" stores "ab" and leaves "cd" in partial_ for the next
    // read or for the end of the stream.
    while ((nl = partial_.find('\n')) != std::string::npos) {
      lines_.push_back(partial_.substr(0, nl));
      partial_.erase(0, nl + 1);
    }
    cv_.notify_all();
  }
  ::close(fd);
  std::lock_guard lk(mu_);
  if (is_stderr && !partial_.empty()) lines_.push_back(std::exchange(partial_, {}));
  --open_pipes_;
  cv_.notify_all();
}

std::optional<int> Process::wait_exit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A child ended by a signal reports 128 plus its number, so SIGKILL (9) gives 137. The
      // status is kept because waitpid can reap a child only once.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      // Let the readers take in what the process wrote last (bounded: a descendant may
      // still hold the pipes).
      std::unique_lock lk(mu_);
      cv_.wait_for(lk, 2s, [&] { return open_pipes_ == 0; });
      return status_;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

bool Process::running() { return !wait_exit(0ms).has_value(); }

void Process::signal(int sig) {
  // Once the child is reaped, the system may give its pid to another process, so nothing is sent.
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::vector<std::string> Process::stderr_lines() {
  std::lock_guard lk(mu_);
  return lines_;
}

std::optional<std::string> Process::wait_for_stderr(const std::string& needle, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  std::optional<std::string> found;
  // Each wakeup rescans from the first line, so a line that came before the call also matches.
  cv_.wait_for(lk, timeout, [&] {
    for (const auto& l : lines_) {
      if (l.find(needle) != std::string::npos) {
        found = l;
        return true;
      }
    }
    return false;
  });
  return found;
}

bool Process::stderr_contains(const std::string& needle) {
  std::lock_guard lk(mu_);
  for (const auto& l : lines_) {
    if (l.find(needle) != std::string::npos) return true;
  }
  return false;
}

std::string Process::stdout_text() {
  std::lock_guard lk(mu_);
  return stdout_;
}

bool wait_for_file(const std::filesystem::path& path, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::error_code ec;
  // The ec overload turns a lookup error into false instead of an exception, so the wait goes on.
  while (!std::filesystem::exists(path, ec)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

bool wait_for_no_file(const std::filesystem::path& path, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::error_code ec;
  while (std::filesystem::exists(path, ec)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

}  // namespace mirel::testing
