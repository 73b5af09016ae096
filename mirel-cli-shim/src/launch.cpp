/*
 * Runs the real tool in place of the shim that was called under its name. run() works out the
 * shim's folder and name, and launch_tool() reads the configuration, finds the real program on
 * PATH, builds its arguments and environment, runs it and passes on its exit code. A chain
 * variable handed down to the child stops shims that keep finding one another.
 */
#include "mirel/cli_shim/launch.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "mirel/cli_shim/ai_args_env.hpp"
#include "mirel/cli_shim/child_process.hpp"
#include "mirel/cli_shim/claude_context.hpp"
#include "mirel/cli_shim/codex_cwd.hpp"
#include "mirel/cli_shim/launch_context.hpp"
#include "mirel/cli_shim/path_resolution.hpp"
#include "mirel/cli_shim/shim_config.hpp"
#include "mirel/support/diag.hpp"
#include "mirel/support/error.hpp"
#include "mirel/support/one_line.hpp"

namespace mirel::cli_shim {
namespace {

constexpr std::string_view OWNER_GRANT = "MIREL_OWNER_GRANT";
constexpr std::string_view CONTEXT_CLI = "MIREL_CLAUDE_CONTEXT_CLI";

// Exit codes follow the shell's convention: 127 for a command that was not found, 126 for one that
// was found but could not be run.
int not_found(std::string_view tool) {
  support::diag("mirel: real '{}' not found on PATH", support::one_line(tool));
  return 127;
}

// A configuration pair that exec could not pass on as written.
bool is_passable_pair(const std::string& key, const std::string& value) {
  return !key.empty() && key.find('=') == std::string::npos && key.find('\0') == std::string::npos &&
         value.find('\0') == std::string::npos;
}

int failed_to_run(const std::string& real_path, int err) {
  support::diag("mirel: failed to run {}: {}", support::one_line(real_path), support::errno_text(err));
  return 126;
}

}  // namespace

// Reads "pid:count" and carries the count on only if the pid is the direct parent's. With parent
// 500, "500:2" gives 3, while "499:2", "500:" and "500:2x" all give 1. A tool running between two
// shims has its own pid, so the count starts again below it.
uint32_t chain_position(std::optional<std::string_view> inherited, long parent_pid) {
  if (!inherited) return 1;
  const size_t colon = inherited->find(':');
  if (colon == std::string_view::npos) return 1;
  const auto pid_text = inherited->substr(0, colon);
  const auto count_text = inherited->substr(colon + 1);
  long pid = 0;
  uint32_t count = 0;
  const auto pid_end = pid_text.data() + pid_text.size();
  const auto count_end = count_text.data() + count_text.size();
  const auto [p, pec] = std::from_chars(pid_text.data(), pid_end, pid);
  const auto [c, cec] = std::from_chars(count_text.data(), count_end, count);
  if (pec != std::errc() || p != pid_end || cec != std::errc() || c != count_end) return 1;
  if (pid != parent_pid) return 1;
  // Holding the result at one past the limit keeps a huge inherited count from wrapping round to
  // 0.
  return count >= CHAIN_LIMIT ? CHAIN_LIMIT + 1 : count + 1;
}

int launch_tool(const ProgramPath& program, std::span<const std::string> args, const Environment& own_env) {
  const std::string& stem = *program.stem;
  const ShimConfig config = read_shim_config(program.folder, stem);
  // The configuration is found by the shim's own name, but its cli entry may name a different tool
  // to launch.
  const std::string tool = config.cli.value_or(stem);

  const auto path_value = own_env.get("PATH");
  if (!path_value) return not_found(tool);
  const uint32_t position = chain_position(own_env.get(CHAIN_VARIABLE), static_cast<long>(::getppid()));
  // Position counts this shim too, so the message reports one less: the shims that came before it.
  if (position > CHAIN_LIMIT) {
    support::diag("mirel: real '{}' not found on PATH: {} shims in a row found only one another",
                  support::one_line(tool), position - 1);
    return 127;
  }
  const auto real_path = path_resolution::resolve(tool, program.folder, *path_value);
  if (!real_path) return not_found(tool);

  child_process::keep_children_waitable();
  const auto user_args = ai_args_env::user_args(args, own_env.get(ai_args_env::VARIABLE));
  if (!user_args) return user_args.error();
  auto list = codex_cwd::argv(config, tool, *user_args);
  if (!list) return list.error();

  const std::string chain = fmt::format("{}:{}", ::getpid(), position);
  // The probes run with the launch's cleaned environment: no owner grant, no injected arguments.
  // Without a rule that probes, the copy is not made at all.
  Environment probe_env;
  if (config.session_isolation || config.context_observer) {
    probe_env = own_env;
    probe_env.remove(OWNER_GRANT);
    probe_env.remove(ai_args_env::VARIABLE);
    probe_env.set(CHAIN_VARIABLE, chain);
  }

  // supported_by comes last so that it is asked only when the rule is otherwise met. The flag goes
  // to the front of the list, and the reporter below sees the list with the flag in it.
  if (const auto& rule = config.session_isolation;
      rule && is_set_nonempty(own_env, rule->context_env) && rule->applies_to(*list) &&
      rule->supported_by(*real_path, probe_env)) {
    list->insert(list->begin(), rule->flag);
  }
  const auto reporter = claude_context::prepare(
      config.context_observer, *list,
      claude_context::PrepareContext{*real_path, probe_env, is_set_nonempty(own_env, "MIREL_TERMINAL_ID")});

  // The list is moved away here, so nothing after this line may use it. own_env is copied and
  // stays unchanged, which keeps the views taken from it valid.
  child_process::Command command{*real_path, std::move(*list), own_env};
  Environment& env = command.env;
  if (reporter) env.set(CONTEXT_CLI, *reporter);
  env.remove(ai_args_env::VARIABLE);
  for (const auto& [key, value] : config.env) {
    // One pair that cannot be passed on stops the whole launch, instead of starting the tool with
    // part of its settings.
    if (!is_passable_pair(key, value)) return failed_to_run(*real_path, EINVAL);
    env.set(key, value);
  }
  // This and the chain entry come after the configured pairs, so a configured depth or chain value
  // is overwritten and a configured owner grant is removed.
  launch_context::mark(env, tool, *user_args, own_env.get("MIREL_AI_DEPTH"));
  env.set(CHAIN_VARIABLE, chain);

  const auto status = child_process::run_tool(command);
  if (!status) return failed_to_run(*real_path, status.error());
  // Only a normal exit has a code to pass on; a tool ended by a signal is reported as 126.
  if (WIFEXITED(*status)) return WEXITSTATUS(*status);
  return 126;
}

int run(std::span<const std::string> args, int (*own_commands)(std::span<const std::string>)) {
  const auto self = own_program_path();
  if (!self) {
    support::diag("mirel: cannot determine shim path: {}", support::errno_text(self.error()));
    return 127;
  }
  const ProgramPath program = split_program_path(*self);
  if (!program.stem || program.stem->empty()) {
    support::diag("mirel: shim has no name");
    return 127;
  }
  // Under its own name the program launches no tool and hands the arguments to the callback.
  if (*program.stem == OWN_NAME) return own_commands(args);
  return launch_tool(program, args, Environment::current());
}

}  // namespace mirel::cli_shim
