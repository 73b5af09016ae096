// Theme frames: the SetTheme payload reader, its installation in a ThemeSlot, and the
// colour reader applied to every colour of a theme that reads. A theme that reads is the one
// the slot then holds; a colour reads exactly when it is "#" and 3 or 6 hex digits once
// surrounding white space is dropped.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "control_frames.hpp"
#include "query_responder.hpp"

using namespace mirel::pty_host;

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The colour a text should give, worked out the plain way.
std::optional<Color> expected_color(std::string_view t) {
  while (!t.empty() && is_space(t.front())) t.remove_prefix(1);
  while (!t.empty() && is_space(t.back())) t.remove_suffix(1);
  if (t.empty() || t[0] != '#') return std::nullopt;
  t.remove_prefix(1);
  for (char c : t) {
    if (hex_digit(c) < 0) return std::nullopt;
  }
  if (t.size() == 3) {
    auto d = [&](size_t i) { return static_cast<uint8_t>(hex_digit(t[i]) * 17); };
    return Color{d(0), d(1), d(2)};
  }
  if (t.size() == 6) {
    auto d = [&](size_t i) { return static_cast<uint8_t>(hex_digit(t[i]) * 16 + hex_digit(t[i + 1])); };
    return Color{d(0), d(2), d(4)};
  }
  return std::nullopt;
}

void check_color(const std::string& text) {
  if (parse_hex_color(text) != expected_color(text)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> payload(data, size);
  check_color(std::string(reinterpret_cast<const char*>(data), size));
  auto theme = parse_terminal_theme(payload);

  ThemeSlot slot;
  slot.set_mode_2031(size % 2 == 0);
  (void)apply_set_theme(slot, payload, 1);
  if (theme.has_value() != slot.has_theme()) std::abort();
  if (!theme) return 0;
  if (slot.theme() != *theme) std::abort();
  check_color(theme->background);
  check_color(theme->foreground);
  check_color(theme->cursor);
  for (const auto& c : theme->ansi) check_color(c);
  return 0;
}
