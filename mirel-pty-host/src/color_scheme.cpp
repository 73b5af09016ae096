/*
 * Derives a dark or light scheme from a theme's background colour and builds the report that
 * announces it. Applying a theme works out the scheme first, stores the theme under the mutex,
 * then swaps the scheme atomically outside it.
 */
#include "color_scheme.hpp"

#include "query_responder.hpp"

namespace mirel::pty_host {

std::optional<uint8_t> scheme_of_background(std::string_view background) {
  auto c = parse_hex_color(background);
  if (!c) return std::nullopt;
  // Grey "#808080" gives 128 and counts as light, "#7f7f7f" gives 127 and counts as dark.
  double luma = 0.299 * c->r + 0.587 * c->g + 0.114 * c->b;
  return luma > 127.5 ? kSchemeLight : kSchemeDark;
}

std::vector<uint8_t> color_scheme_report(uint8_t scheme) {
  return {0x1b, '[', '?', '9', '9', '7', ';', static_cast<uint8_t>('0' + scheme), 'n'};
}

bool ThemeSlot::has_theme() const {
  std::lock_guard lk(mu_);
  return theme_.has_value();
}

std::optional<TerminalTheme> ThemeSlot::theme() const {
  std::lock_guard lk(mu_);
  return theme_;
}

std::optional<std::vector<uint8_t>> ThemeSlot::apply(TerminalTheme theme) {
  const auto scheme = scheme_of_background(theme.background);
  {
    std::lock_guard lk(mu_);
    theme_ = std::move(theme);
  }
  // With an unreadable background the new theme stays installed and the previous scheme stands.
  if (!scheme) return std::nullopt;
  // One exchange decides whether the change is reported, so two themes applied at once
  // never both report the same change.
  const uint8_t old = scheme_.exchange(*scheme);
  if (old == *scheme || !mode_2031_.load()) return std::nullopt;
  return color_scheme_report(*scheme);
}

}  // namespace mirel::pty_host
