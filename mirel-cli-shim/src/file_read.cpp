/*
 * Reads up to limit bytes from an offset without moving the descriptor's position; a shorter
 * result means end of file, and an error other than EINTR discards what was read.
 */
#include "mirel/cli_shim/file_read.hpp"

#include <unistd.h>

#include <cerrno>

namespace mirel::cli_shim {

std::optional<std::string> pread_up_to(int fd, off_t offset, size_t limit) {
  std::string out(limit, '\0');
  size_t got = 0;
  while (got < limit) {
    const ssize_t n = ::pread(fd, out.data() + got, limit - got, offset + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace mirel::cli_shim
