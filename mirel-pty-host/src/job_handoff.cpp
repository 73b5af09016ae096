#include "job_handoff.hpp"

#include <unistd.h>

#include <cstring>

namespace mirel::pty_host {

void exit_if_job_run(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "--job-run") != 0) return;
  if (argc < 3) ::_exit(2);
}

}  // namespace mirel::pty_host
