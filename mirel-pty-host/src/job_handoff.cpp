/*
 * Passes the command line unchanged to the job runner's check.
 */
#include "job_handoff.hpp"

#include "mirel/job_runner/job_run.hpp"

namespace mirel::pty_host {

void exit_if_job_run(int argc, char** argv) { mirel::job_runner::exit_if_job_run(argc, argv); }

}  // namespace mirel::pty_host
