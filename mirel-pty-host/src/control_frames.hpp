// Theme frames: a client's SetTheme payload, read and installed in the shared ThemeSlot.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "color_scheme.hpp"

namespace mirel::pty_host {

// Reads a SetTheme payload: an object with "background", "foreground", "cursor" and an
// optional "ansi" list (other keys ignored, a repeated key refused), or the same four values
// as a positional array. Only whitespace may follow. The error is the reason, as text.
std::expected<TerminalTheme, std::string> parse_terminal_theme(std::span<const uint8_t> payload);

// Parses a SetTheme payload and applies it to `slot`; returns the colour-scheme report to
// write into the PTY, if one is due. A payload that does not parse is reported on standard
// error and changes nothing.
std::optional<std::vector<uint8_t>> apply_set_theme(ThemeSlot& slot, std::span<const uint8_t> payload,
                                                    uint64_t client_id);

}  // namespace mirel::pty_host
