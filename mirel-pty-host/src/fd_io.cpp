/*
 * Writes whole buffers through one shared loop, which differs only in the system call used for
 * sockets and for other descriptors. The calling thread may block without a time limit while the
 * other end takes nothing.
 */
#include "fd_io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace mirel::pty_host {

namespace {

bool write_fully(int fd, const void* data, size_t len, bool socket) {
  auto p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t n = socket ? ::send(fd, p, len, MSG_NOSIGNAL) : ::write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A non-blocking descriptor (the terminal's master is one) waits here for room.
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) return false;
        continue;
      }
      return false;
    }
    // After a short write the loop goes on behind the bytes taken: 4 of 10 leaves 6.
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::expected<UniqueFd, support::Error> dup_cloexec(int fd) {
  // Setting close-on-exec in the same call leaves no moment when another thread's fork and exec
  // could inherit the copy.
  int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (d < 0) return std::unexpected(support::Error::from_errno("dup", errno));
  return UniqueFd(d);
}

bool write_all(int fd, const void* data, size_t len) { return write_fully(fd, data, len, false); }

bool send_all(int fd, const void* data, size_t len) { return write_fully(fd, data, len, true); }

}  // namespace mirel::pty_host
