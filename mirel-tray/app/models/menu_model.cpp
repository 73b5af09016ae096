/*
 * Turns connection, pause and voice states into menu texts, holding no state of its own.
 */
#include "menu_model.hpp"

namespace mirel::tray {

// Attempt 3 while reconnecting gives "Reconnecting… (attempt 3)" with a faded icon; connected is
// the one kind that shows the icon plain.
ConnectionRow connectionRow(const ConnectionState& state, const std::string& endpointLabel) {
  switch (state.kind) {
    case ConnectionState::Kind::disconnected:
      return {"Disconnected", true};
    case ConnectionState::Kind::connecting:
      return {"Connecting to " + endpointLabel + "\u2026", true};
    case ConnectionState::Kind::connected:
      return {"Connected (" + endpointLabel + ")", false};
    case ConnectionState::Kind::reconnecting:
      return {"Reconnecting\u2026 (attempt " + std::to_string(state.attempt) + ")", true};
  }
  // Reached when kind holds none of the listed values.
  return {"Disconnected", true};
}

// The title names what a click will do, not the present state.
const char* pauseTitle(bool paused) { return paused ? "Resume notifications" : "Pause notifications"; }

const char* voiceTitle(VoiceState state) {
  switch (state) {
    case VoiceState::idle: return "Voice: idle";
    case VoiceState::listening: return "Voice: listening";
    case VoiceState::thinking: return "Voice: thinking\u2026";
    case VoiceState::speaking: return "Voice: speaking";
  }
  return "Voice: idle";
}

}  // namespace mirel::tray
