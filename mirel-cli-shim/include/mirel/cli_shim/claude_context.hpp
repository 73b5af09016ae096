// The context-observer plug-in of the claude tool: passed as "--plugin-dir" with its reporter
// exported, only in an agent terminal, for an interactive run, and when the installed tool is
// new enough (judged by a bounded "--version" run in a process group of its own).
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mirel/cli_shim/child_process.hpp"
#include "mirel/cli_shim/environment.hpp"

namespace mirel::cli_shim::claude_context {

struct Observer {
  std::string plugin_dir;
  std::string reporter;
};

// An object with both fields as texts, or an array of exactly two texts; else nothing.
std::optional<Observer> decode_observer(const nlohmann::json& value);

// False for print, help and version runs and for management commands.
bool interactive(std::span<const std::string> args);

// True for a first word "major.minor.patch" of at least 2.1.288.
bool supported(std::string_view version_text);

namespace probe {

struct Settings {
  std::chrono::milliseconds deadline{1750};
  std::chrono::milliseconds poll_interval{10};
  size_t max_output = 4096;
  // The output file to create; by default an unpredictable name in the temporary folder.
  std::function<std::string()> output_path;
};

// A fresh output path: "<tmp>/mirel-context-version-<pid>-<nanos>-<random>".
std::string default_output_path();

// Runs `command` with its output in a new file, bounded by the deadline and the output size,
// and returns the judge's verdict on its output, or false. The child's group is killed, the
// child reaped and the file removed before it returns.
bool probe(const child_process::Command& command, const std::function<bool(std::string_view)>& judge,
           const Settings& settings = {});

}  // namespace probe

// Runs the tool with "--version" and judges its output with `supported`.
bool probe_version(const std::string& real_path, const Environment& env, const probe::Settings& settings = {});

// Everything a preparation needs beyond the configuration value and the arguments.
struct PrepareContext {
  const std::string& real_path;
  const Environment& probe_env;  // the cleaned environment the probe runs with
  bool in_agent_terminal;        // MIREL_TERMINAL_ID set and not empty
  probe::Settings settings{};
};

// When every condition holds, puts "--plugin-dir" and the folder in front of `args` and returns
// the reporter path; otherwise leaves `args` alone and returns nothing.
std::optional<std::string> prepare(const std::optional<nlohmann::json>& observer_value,
                                   std::vector<std::string>& args, const PrepareContext& context);

}  // namespace mirel::cli_shim::claude_context
