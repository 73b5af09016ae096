// Dropping privileges to the terminal's user before the shell starts.
#pragma once

#include <cstdint>
#include <optional>

namespace mirel::pty_host {

// Applies --gid, then --uid, as the command line asks. On failure writes the setgid or
// setuid line and returns false (the caller exits 1).
bool drop_privileges(std::optional<uint32_t> uid, std::optional<uint32_t> gid);

}  // namespace mirel::pty_host
