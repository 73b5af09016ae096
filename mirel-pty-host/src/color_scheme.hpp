// The theme a client set and the colour scheme derived from it, shared between the client
// handlers (which set the theme) and the query responder (which answers colour queries and
// colour-scheme requests from it).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirel::pty_host {

// The client's terminal colours, as "#rgb" or "#rrggbb" texts. A colour that does not parse
// is kept, but never used for a reply.
struct TerminalTheme {
  std::string background;
  std::string foreground;
  std::string cursor;
  std::vector<std::string> ansi;  // palette entries 0 to 15, in order

  bool operator==(const TerminalTheme&) const = default;
};

// Colour scheme values: 0 while no theme with a readable background has arrived.
inline constexpr uint8_t kSchemeNone = 0;
inline constexpr uint8_t kSchemeDark = 1;
inline constexpr uint8_t kSchemeLight = 2;

// The scheme of a background colour (dark or light by its luma); nothing when the colour
// does not parse.
std::optional<uint8_t> scheme_of_background(std::string_view background);

// The colour-scheme report a terminal sends: ESC "[?997;" digit "n".
std::vector<uint8_t> color_scheme_report(uint8_t scheme);

// Lock order: the theme mutex is always taken alone. The mode flag and the scheme are
// single atomics, read and written without it.
class ThemeSlot {
 public:
  bool has_theme() const;
  std::optional<TerminalTheme> theme() const;

  // Runs `f` with the held theme (or nothing) under the lock, so a reply is built from one
  // consistent theme.
  template <typename F>
  auto with_theme(F&& f) const {
    std::lock_guard lk(mu_);
    return f(theme_);
  }

  // Installs a theme; returns the colour-scheme report that is due, if any: one when the
  // scheme changed and a program has switched colour-scheme reports on.
  std::optional<std::vector<uint8_t>> apply(TerminalTheme theme);

  void set_mode_2031(bool on) { mode_2031_.store(on); }
  bool mode_2031() const { return mode_2031_.load(); }
  uint8_t scheme() const { return scheme_.load(); }

 private:
  mutable std::mutex mu_;
  std::optional<TerminalTheme> theme_;
  std::atomic<bool> mode_2031_{false};
  std::atomic<uint8_t> scheme_{kSchemeNone};
};

}  // namespace mirel::pty_host
