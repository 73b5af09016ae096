/*
 * Fills in a command's program and arguments.
 */
#include "mirel/job_runner/cmd_script.hpp"

namespace mirel::job_runner::cmd_script {

void add_args(mirel::os::job_process::unix::Command& command, std::string_view program,
              std::span<const std::string> args) {
  command.program = std::string(program);
  // Appends, so arguments already present stay in front.
  command.args.insert(command.args.end(), args.begin(), args.end());
}

}  // namespace mirel::job_runner::cmd_script
