/*
 * Sends a whole buffer to a descriptor or socket, resuming after short writes and interrupts; on
 * false, part of it may already be out.
 */
#include "unique_fd.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace mirel::pty_host {

bool write_all(int fd, const void* data, size_t len) {
  auto p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t n = ::write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

bool send_all(int fd, const void* data, size_t len) {
  auto p = static_cast<const char*>(data);
  while (len > 0) {
    // With MSG_NOSIGNAL a closed peer gives an error instead of SIGPIPE.
    ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace mirel::pty_host
