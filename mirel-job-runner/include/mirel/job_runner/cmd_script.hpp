// Building the job's command line.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "mirel/os/job_process.hpp"

namespace mirel::job_runner::cmd_script {

// Sets the program and adds the arguments in order, each passed on unchanged (no shell
// sees them, so no quoting is needed or applied).
void add_args(mirel::os::job_process::unix::Command& command, std::string_view program,
              std::span<const std::string> args);

}  // namespace mirel::job_runner::cmd_script
