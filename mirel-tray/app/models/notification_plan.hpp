// What the notification center does with one agent notification and with a server's answer,
// as plain data: the summary, body and actions to send, the lifetime timer, and what a
// user's action means for the agent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire_models.hpp"

namespace mirel::tray {

struct PlannedAction {
  std::string key;    // "action:" + the agent's action id
  std::string label;
  bool operator==(const PlannedAction&) const = default;
};

struct NotificationPlan {
  std::string summary;
  std::optional<std::string> body;
  std::vector<PlannedAction> actions;  // in the agent's order; the body click is added apart
  std::optional<uint32_t> ttlMs;       // set for a positive lifetime, clamped to a GLib timer's range
  bool operator==(const NotificationPlan&) const = default;
};

inline constexpr std::string_view kActionPrefix = "action:";
// The key of a click on the notification itself.
inline constexpr std::string_view kDefaultActionKey = "default";

// `bodyMarkup`: the server reads markup in bodies, so the body is escaped.
NotificationPlan planNotification(const TrayNotification& notification, bool bodyMarkup);

// What a server's "ActionInvoked" means: nullopt when the key is none of ours; otherwise the
// agent's action, which is empty for a click on the body.
struct AckAction {
  std::optional<std::string> action;
  bool operator==(const AckAction&) const = default;
};
std::optional<AckAction> ackForActionKey(std::string_view key);

}  // namespace mirel::tray
