// Theme frames: the client's terminal theme, shared between the client handlers (which
// set it) and the query responder (which answers colour queries from it).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace mirel::pty_host {

struct TerminalTheme {
  std::string background;
  std::string foreground;
  std::string cursor;
  std::vector<std::string> ansi;
};

class ThemeSlot {
 public:
  bool has_theme() const;
  std::optional<TerminalTheme> theme() const;
  // Installs a theme; returns the colour-scheme report that is due, if any.
  std::optional<std::vector<uint8_t>> apply(TerminalTheme theme);

 private:
  mutable std::mutex mu_;
  std::optional<TerminalTheme> theme_;
};

// Parses a SetTheme payload and applies it; returns the report bytes to write into the PTY.
std::optional<std::vector<uint8_t>> apply_set_theme(ThemeSlot& slot, std::span<const uint8_t> payload,
                                                    uint64_t client_id);

}  // namespace mirel::pty_host
