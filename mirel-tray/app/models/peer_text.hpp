// Text from the agent made fit to show: cut to a number of characters ("…" added when cut) and
// C0 control characters other than tab and line feed replaced by U+FFFD, so a peer can neither
// flood the desktop nor smuggle control bytes into a label. Invalid UTF-8 becomes U+FFFD too.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mirel::tray {

inline constexpr size_t kShortTextLimit = 256;  // titles, labels, tool names
inline constexpr size_t kLongTextLimit = 4096;  // bodies, summaries

std::string peerText(std::string_view text, size_t maxChars);

// Escapes &, <, >, " and ' for a notification server that reads body markup.
std::string markupEscape(std::string_view text);

}  // namespace mirel::tray
