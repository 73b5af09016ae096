// Whole writes to descriptors and sockets, and close-on-exec duplicates.
#pragma once

#include <cstddef>
#include <expected>

#include "mirel/support/error.hpp"
#include "mirel/support/unique_fd.hpp"

namespace mirel::pty_host {

using support::UniqueFd;

// A close-on-exec duplicate of `fd`.
std::expected<UniqueFd, support::Error> dup_cloexec(int fd);

// Writes all of `len` bytes, retrying on EINTR and short writes. Sockets are written
// with MSG_NOSIGNAL so a vanished peer is an error, never a signal. On a non-blocking
// descriptor they wait in poll for room.
bool write_all(int fd, const void* data, size_t len);
bool send_all(int fd, const void* data, size_t len);

}  // namespace mirel::pty_host
