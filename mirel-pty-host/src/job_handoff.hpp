// Job mode: `mirel-pty-host --job-run <dir>` runs a detached job instead of a terminal.
#pragma once

namespace mirel::pty_host {

// Returns only when the command line does not select job mode.
void exit_if_job_run(int argc, char** argv);

}  // namespace mirel::pty_host
