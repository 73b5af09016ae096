// Bounded reads of a file's head, the only file reading the launch path does besides its
// configuration.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace mirel::cli_shim {

// Up to `limit` bytes from `offset` on (fewer at the end of the file), read with pread so a
// child sharing the descriptor does not move the position; nothing when a read fails.
std::optional<std::string> pread_up_to(int fd, off_t offset, size_t limit);

}  // namespace mirel::cli_shim
