#include "lifeline.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "mirel/secret_scrub/encode.hpp"
#include "mirel/support/diag.hpp"
#include "mirel/support/thread.hpp"

namespace mirel::pty_host {

std::optional<int> parse_lifeline_fd(std::string_view value) {
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty() || value.front() == '+') return std::nullopt;
  int32_t fd = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), fd);
  if (ec != std::errc() || end != value.data() + value.size() || fd < 3) return std::nullopt;
  return fd;
}

namespace {

void watch(int fd) {
  char buf[64];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Not a lifeline after all: the host goes on without one.
      ::close(fd);
      return;
    }
    // The agent is gone. Other threads are running, so no destructor may run: one write
    // of the line, straight to the descriptor, and the process ends.
    static constexpr char kLine[] = "mirel-pty-host: the process that started this host is gone, exiting\n";
    (void)!::write(STDERR_FILENO, kLine, sizeof kLine - 1);
    ::_exit(0);
  }
}

}  // namespace

void arm_from_env() {
  const char* raw = std::getenv(kLifelineVariable);
  if (raw == nullptr) return;
  const std::string value(raw);
  // Gone before anything else looks at it, so the shell never inherits it.
  ::unsetenv(kLifelineVariable);
  if (!secret_scrub::encode::valid_utf8(
          std::span(reinterpret_cast<const uint8_t*>(value.data()), value.size()))) {
    return;
  }

  auto fd = parse_lifeline_fd(value);
  if (!fd) {
    support::diag("mirel-pty-host: ignoring invalid MIREL_PTY_HOST_LIFELINE_FD={}", value);
    return;
  }
  int flags = ::fcntl(*fd, F_GETFD);
  if (flags < 0 || ::fcntl(*fd, F_SETFD, flags | FD_CLOEXEC) != 0) {
    support::diag("mirel-pty-host: MIREL_PTY_HOST_LIFELINE_FD={} is not an open descriptor", *fd);
    return;
  }
  if (auto t = support::spawn_thread("lifeline", [fd = *fd] { watch(fd); })) t->detach();
}

}  // namespace mirel::pty_host
