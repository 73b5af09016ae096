// Every write into the pseudo-terminal goes through here. Input made only of terminal
// reports (the replies a terminal gives to queries) is written with the terminal's echo
// switched off, so the shell does not print the replies back on the screen.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>

#include "mirel/support/error.hpp"

namespace mirel::pty_host {

// True when `data` is one or more whole terminal reports and nothing else (cursor position,
// device attributes, status and mode reports, colour replies, capability replies).
bool consists_of_terminal_reports(std::span<const uint8_t> data);

// Writes all of `data` to `writer_fd`. When the data is only terminal reports and echo is
// on, echo of the terminal `master_fd` (-1 when unknown) is switched off around the write
// and a short pause, so the line discipline takes the reports in unechoed. Echo is switched
// back on only if nobody changed the terminal's attributes in the meantime: a program that
// switched echo off itself (a password prompt) or went raw keeps its settings.
// Only the write can fail.
std::expected<void, support::Error> write_input_echo_safe(int writer_fd, int master_fd,
                                                          std::span<const uint8_t> data);

// The same with the pause given by the caller (the default sleeps 2 ms).
std::expected<void, support::Error> write_input_echo_safe(int writer_fd, int master_fd,
                                                          std::span<const uint8_t> data,
                                                          const std::function<void()>& pause);

}  // namespace mirel::pty_host
