// Runs a real program for an end-to-end test: its standard error collected line by line,
// its exit awaited with a deadline, and the process killed if the test ends first.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace mirel::testing {

using namespace std::chrono_literals;

struct ProcessOptions {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::filesystem::path cwd;                              // empty: inherit
  std::map<std::string, std::optional<std::string>> env;  // set (value) or unset (nullopt)
  bool capture_stdout = false;
};

class Process {
 public:
  explicit Process(ProcessOptions opts);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }

  // Waits for the exit; the wait status as exit code (or 128 + signal), nothing on time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 15s);
  bool running();
  void signal(int sig);

  // Every stderr line so far.
  std::vector<std::string> stderr_lines();
  // Waits until a stderr line contains `needle`; returns that line.
  std::optional<std::string> wait_for_stderr(const std::string& needle, std::chrono::milliseconds timeout = 15s);
  bool stderr_contains(const std::string& needle);
  std::string stdout_text();

 private:
  void collect(int fd, bool is_stderr);

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::string partial_;
  std::string stdout_;
  int open_pipes_ = 0;
  std::thread err_thread_, out_thread_;
};

// Waits until `path` exists.
bool wait_for_file(const std::filesystem::path& path, std::chrono::milliseconds timeout = 15s);
// Waits until `path` no longer exists.
bool wait_for_no_file(const std::filesystem::path& path, std::chrono::milliseconds timeout = 15s);

}  // namespace mirel::testing
