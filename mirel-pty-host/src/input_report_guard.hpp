// Writes into the pseudo-terminal; input made only of terminal reports is written with
// echo switched off so the reports do not show up on the screen.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "mirel/support/error.hpp"

namespace mirel::pty_host {

// Writes all of `data` to `writer_fd`; `master_fd` (-1 when unknown) is the terminal whose
// echo may be suspended around the write.
std::expected<void, support::Error> write_input_echo_safe(int writer_fd, int master_fd, std::span<const uint8_t> data);

}  // namespace mirel::pty_host
