// End-to-end harness: a folder of installed shims (symlink, hard link, copy) in front of fake
// tools that record their arguments and environment, and a runner for real programs with a
// complete environment of the test's choosing and a deadline for hangs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mirel/testing/temp_dir.hpp"

namespace mirel::cli_shim::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct RunResult {
  std::optional<int> exit_code;    // nothing when ended by a signal or timed out
  std::optional<int> signal;       // the signal that ended it
  bool timed_out = false;
  std::string out;
  std::string err;
  std::chrono::milliseconds took{};
};

struct RunOptions {
  fs::path program;
  std::vector<std::string> args;               // after argument zero
  std::vector<std::string> env;                // the whole environment, "NAME=value"
  fs::path cwd;                                // empty: inherit
  std::chrono::milliseconds timeout = 30s;     // then the whole process group is killed
};

// Runs the program in a process group of its own and collects its output.
RunResult run(const RunOptions& options);

RunResult run_program(const fs::path& program, std::vector<std::string> args, std::vector<std::string> env,
                      fs::path cwd = {}, std::chrono::milliseconds timeout = 30s);

// The built shim, from the build system.
fs::path shim_binary();

// Writes `content` to `path` with `mode`.
void write_file(const fs::path& path, const std::string& content, mode_t mode = 0644);
std::string read_file(const fs::path& path);

// A fake tool: records its arguments (NUL-separated) in "$RECORD_DIR/<label>.argv", its
// environment in "<label>.env", appends a line to "<label>.runs", and then runs `body`.
std::string fake_tool_script(const std::string& label, const std::string& body = "exit \"${FAKE_EXIT:-0}\"");

// NUL-separated records as a list.
std::vector<std::string> split_nul(const std::string& text);
// "NAME=value" records as a map (the first occurrence wins, as getenv sees it).
std::map<std::string, std::string> env_map(const std::string& nul_separated);

// The standard layout: <root>/shims holds the shim as `claude` (symlink to a copy of the
// binary), `codex` (hard link to that copy) and `gemini` (a second copy); <root>/real holds
// fake tools of those names; <root>/rec collects records; <root>/tmp is TMPDIR.
class ShimSetup {
 public:
  ShimSetup();
  const fs::path& root() const { return dir_.path(); }
  fs::path shims() const { return root() / "shims"; }
  fs::path real() const { return root() / "real"; }
  fs::path rec() const { return root() / "rec"; }
  fs::path tmp() const { return root() / "tmp"; }

  // The base environment: PATH=<shims>:<real>:/usr/bin:/bin, RECORD_DIR, TMPDIR, HOME.
  std::vector<std::string> env(std::vector<std::string> extra = {}) const;
  std::string path_value() const;

  // Runs `tool args...` from bash, found on PATH as a shell would find it.
  RunResult run_tool(const std::string& tool, std::vector<std::string> args, std::vector<std::string> env,
                     fs::path cwd = {}, std::chrono::milliseconds timeout = 30s) const;

  void config(const std::string& tool, const std::string& json) const;
  std::vector<std::string> argv_of(const std::string& label) const;
  std::map<std::string, std::string> env_of(const std::string& label) const;
  int runs_of(const std::string& label) const;

 private:
  mirel::testing::TempDir dir_;
};

}  // namespace mirel::cli_shim::e2e
