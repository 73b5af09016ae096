// The life of one terminal host after start-up: spawn the shell, publish the terminal,
// run the main loop, and clean up.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "mirel/support/error.hpp"

namespace mirel::pty_host {

struct HostConfig {
  std::string id;
  std::string workspace;
  std::filesystem::path socket;
  std::string shell = "/bin/zsh";
  std::vector<std::string> shell_args;
  std::filesystem::path cwd = ".";
  std::filesystem::path pid_file;
  std::filesystem::path metadata_file;
  std::optional<std::string> initial_command;
  uint64_t scrollback_kb = 256;
  uint16_t cols = 80;
  uint16_t rows = 24;
};

// Returns after a normal end (shell exited, Shutdown frame, start-up time-out), having
// ended the shell's session and removed its files; an error when start-up fails.
std::expected<void, support::Error> run(const HostConfig& config);

// `path` with the text after the file name's last dot replaced by `ext` (a name without
// a dot, or whose only dot is its first character, gets "." + ext appended).
std::filesystem::path with_extension(const std::filesystem::path& path, const std::string& ext);

// The shell's arguments: the explicit ones, or the default boot flags.
std::vector<std::string> shell_arguments(const std::string& shell, const std::vector<std::string>& explicit_args,
                                         const char* bash_rcfile);

// MIREL_PTY_STARTUP_TIMEOUT_SECS: unsigned decimal seconds with an optional "+"; 30 otherwise.
uint64_t startup_timeout_secs(const char* value);

}  // namespace mirel::pty_host
