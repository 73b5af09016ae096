/*
 * Bounds the agent's texts on the way out and maps a server's action key back to the agent's id;
 * both directions rely on kActionPrefix.
 */
#include "notification_plan.hpp"

#include <limits>

#include "peer_text.hpp"

namespace mirel::tray {

NotificationPlan planNotification(const TrayNotification& n, bool bodyMarkup) {
  NotificationPlan plan;
  plan.summary = peerText(n.title, kShortTextLimit);
  if (n.body) {
    std::string body = peerText(*n.body, kLongTextLimit);
    // Escaping comes after the cut, so an entity such as &amp; is not split and does not use up
    // the limit.
    plan.body = bodyMarkup ? markupEscape(body) : std::move(body);
  }
  if (n.actions) {
    for (const auto& action : *n.actions) {
      plan.actions.push_back({std::string(kActionPrefix) + action.id, peerText(action.label, kShortTextLimit)});
    }
  }
  // A lifetime beyond what a GLib timer holds waits as long as one can, never wrapping short.
  if (n.ttlMs && *n.ttlMs > 0) {
    // 5,000,000,000 ms becomes 4,294,967,295; a bare cast would leave 705,032,704.
    constexpr int64_t kMax = std::numeric_limits<uint32_t>::max();
    plan.ttlMs = static_cast<uint32_t>(std::min(*n.ttlMs, kMax));
  }
  return plan;
}

// "action:ok" gives the id "ok", "default" gives an AckAction without an id, and "close" gives
// nullopt.
std::optional<AckAction> ackForActionKey(std::string_view key) {
  if (key == kDefaultActionKey) return AckAction{std::nullopt};
  if (key.starts_with(kActionPrefix)) return AckAction{std::string(key.substr(kActionPrefix.size()))};
  return std::nullopt;
}

}  // namespace mirel::tray
