/*
 * Holds the panel's decisions and arithmetic apart from its widgets: the look of a state, the list
 * of open approvals, and placement from monitor rectangles.
 */
#include "overlay_model.hpp"

#include <algorithm>

namespace mirel::tray {

VoiceLook voiceLook(VoiceState state) {
  switch (state) {
    case VoiceState::listening: return {"Listening", "#0a84ff"};
    case VoiceState::thinking: return {"Thinking\u2026", "#bf5af2"};
    case VoiceState::speaking: return {"Speaking", "#30d158"};
    case VoiceState::idle: return {"Idle", "#8e8e93"};
  }
  return {"Idle", "#8e8e93"};
}

bool voiceHidesPanel(VoiceState state, bool approvalsPending) {
  return state == VoiceState::idle && !approvalsPending;
}

// Removing first keeps ids unique, which lets remove() and find() stop at the first match.
void PendingApprovals::put(const TrayApproval& approval) {
  remove(approval.id);
  items_.push_back(approval);
}

bool PendingApprovals::remove(std::string_view id) {
  auto it = std::find_if(items_.begin(), items_.end(), [&](const TrayApproval& a) { return a.id == id; });
  if (it == items_.end()) return false;
  items_.erase(it);
  return true;
}

const TrayApproval* PendingApprovals::find(std::string_view id) const {
  auto it = std::find_if(items_.begin(), items_.end(), [&](const TrayApproval& a) { return a.id == id; });
  // The pointer leads into items_, so use it before the next put() or remove().
  return it == items_.end() ? nullptr : &*it;
}

std::optional<std::string> approvalIdFromName(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  return std::string(name.substr(prefix.size()));
}

// A 320 px wide panel on a 1920 px wide monitor at 0, 0 starts at x = 1920 - 320 - 8 = 1592, y =
// 32.
Point panelOrigin(const Rect& monitor, int width, int height) {
  (void)height;
  return {monitor.x + monitor.width - width - 8, monitor.y + 32};
}

int panelMaxHeight(const Rect& monitor, const Rect& workArea) {
  // The origin's y does not depend on the panel's size, so zeros do here. With the monitor's top
  // at 0, a work area ending at 1040 gives 1032 - 32 = 1000; one ending at 100 gives 60, raised to
  // 120.
  int top = panelOrigin(monitor, 0, 0).y;
  int bottom = workArea.y + workArea.height - 8;
  return std::max(bottom - top, 120);
}

}  // namespace mirel::tray
