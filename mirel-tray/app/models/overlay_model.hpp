// What the overlay panel shows, as plain data: the voice row's look, whether a voice state
// shows or hides the panel, the pending approvals in arrival order, the button names that carry
// an approval id, and where the panel goes on the monitor and how tall it may grow there.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire_models.hpp"

namespace mirel::tray {

struct VoiceLook {
  const char* text;
  const char* colour;  // a CSS colour
  bool operator==(const VoiceLook&) const = default;
};
VoiceLook voiceLook(VoiceState state);

// An idle state with nothing pending hides the panel; anything else shows it.
bool voiceHidesPanel(VoiceState state, bool approvalsPending);

// The pending approvals, in the order they first arrived; a repeated id replaces the record
// and moves it last, as its row moves to the end of the panel.
class PendingApprovals {
 public:
  void put(const TrayApproval& approval);
  bool remove(std::string_view id);
  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }
  const std::vector<TrayApproval>& inOrder() const { return items_; }
  const TrayApproval* find(std::string_view id) const;

 private:
  std::vector<TrayApproval> items_;
};

inline constexpr std::string_view kVoiceRowName = "voice-row";
inline constexpr std::string_view kApprovalRowPrefix = "approval-";
inline constexpr std::string_view kAllowPrefix = "allow-";
inline constexpr std::string_view kDenyPrefix = "deny-";

// The approval id carried by a button name, when the name has the prefix.
std::optional<std::string> approvalIdFromName(std::string_view name, std::string_view prefix);

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};
struct Point {
  int x = 0, y = 0;
  bool operator==(const Point&) const = default;
};
// 8 px from the monitor's right edge and 32 px below its top.
Point panelOrigin(const Rect& monitor, int width, int height);
// The tallest the panel may grow from its origin: down to 8 px above the bottom of the work
// area (the monitor less docks and bars), never under its own first height of 120 px. Rows
// beyond it scroll, so every one stays reachable.
int panelMaxHeight(const Rect& monitor, const Rect& workArea);

}  // namespace mirel::tray
