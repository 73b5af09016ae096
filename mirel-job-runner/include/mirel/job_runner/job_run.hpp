// Job mode of the terminal host: `mirel-pty-host --job-run <dir>`.
#pragma once

namespace mirel::job_runner {

// When the first argument is "--job-run", runs the job in the directory that follows and
// ends the process: 0 once the exit receipt is written, 1 on a runner failure (its text goes
// to runner.err in the job directory), 2 when no directory was given. Returns at once for
// any other command line.
void exit_if_job_run(int argc, char** argv);

}  // namespace mirel::job_runner
