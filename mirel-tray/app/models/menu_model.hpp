// What the tray menu shows, as plain data: the connection row's title and whether the icon is
// shown faded, the pause row's title, the voice row's title. No GTK here, so the tables run
// without a display.
#pragma once

#include <string>

#include "connection_state.hpp"
#include "wire_models.hpp"

namespace mirel::tray {

struct ConnectionRow {
  std::string title;
  bool iconDisabled = true;
  bool operator==(const ConnectionRow&) const = default;
};

// The title shown before the client's first report.
inline constexpr const char* kConnectingTitle = "Connecting\u2026";

ConnectionRow connectionRow(const ConnectionState& state, const std::string& endpointLabel);
const char* pauseTitle(bool paused);
const char* voiceTitle(VoiceState state);

}  // namespace mirel::tray
