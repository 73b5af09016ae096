// mirel-pty-host: owns one pseudo-terminal and its shell, and serves it to the agent over
// a private Unix socket. With --job-run <dir> it runs a detached job instead.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <csignal>
#include <variant>

#include "cli.hpp"
#include "host.hpp"
#include "job_handoff.hpp"
#include "lifeline.hpp"
#include "mirel/support/diag.hpp"
#include "privileges.hpp"

namespace {

// A standard descriptor left closed by the starter would be taken by the first file the
// program opens (the terminal's master, a pipe), and diagnostics would go there: fill the
// gaps with /dev/null first.
void fill_standard_descriptors() {
  for (int fd = 0; fd < 3; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0 && null_fd != fd) ::close(null_fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace mirel::pty_host;
  fill_standard_descriptors();
  exit_if_job_run(argc, argv);

  auto parsed = parse_cli(argc, argv);
  if (auto* code = std::get_if<int>(&parsed)) return *code;
  Cli& cli = std::get<Cli>(parsed);

  arm_from_env();

  // From here on only the host's own rules end it: the shell's end, a Shutdown frame, the
  // start-up time-out, the lifeline, or SIGKILL.
  for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGPIPE}) (void)std::signal(sig, SIG_IGN);
  // A SIGCHLD inherited as ignored would make the kernel reap the shell unseen, and the
  // host would never learn that it ended.
  (void)std::signal(SIGCHLD, SIG_DFL);
  (void)::setsid();

  if (!drop_privileges(cli.uid, cli.gid)) ::_exit(1);

  auto result = run(cli.config);
  if (!result) {
    mirel::support::diag("mirel-pty-host fatal: {}", result.error().display_chain());
    ::_exit(1);
  }
  // Client threads may still be running: end without running destructors under them.
  ::_exit(0);
}
