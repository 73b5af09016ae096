#include "control_frames.hpp"

#include <nlohmann/json.hpp>

namespace mirel::pty_host {

bool ThemeSlot::has_theme() const {
  std::lock_guard lk(mu_);
  return theme_.has_value();
}

std::optional<TerminalTheme> ThemeSlot::theme() const {
  std::lock_guard lk(mu_);
  return theme_;
}

std::optional<std::vector<uint8_t>> ThemeSlot::apply(TerminalTheme theme) {
  std::lock_guard lk(mu_);
  theme_ = std::move(theme);
  return std::nullopt;
}

std::optional<std::vector<uint8_t>> apply_set_theme(ThemeSlot& slot, std::span<const uint8_t> payload, uint64_t) {
  auto j = nlohmann::json::parse(payload.begin(), payload.end(), nullptr, false);
  if (!j.is_object()) return std::nullopt;
  TerminalTheme t;
  for (auto [key, field] : {std::pair{"background", &t.background}, std::pair{"foreground", &t.foreground},
                            std::pair{"cursor", &t.cursor}}) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  return slot.apply(std::move(t));
}

}  // namespace mirel::pty_host
