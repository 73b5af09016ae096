// The agent's notifications as desktop notifications (libnotify): one per agent id, updated in
// place when the id comes again, with the agent's actions as buttons and the body click as the
// "default" action. A lifetime closes a notification; pausing drops new ones and closes those
// shown. What the user did goes out through onAck.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "wire_models.hpp"

typedef struct _NotifyNotification NotifyNotification;

namespace mirel::tray {

class TrayNotificationCenter : public std::enable_shared_from_this<TrayNotificationCenter> {
 public:
  static std::shared_ptr<TrayNotificationCenter> create();
  ~TrayNotificationCenter();
  TrayNotificationCenter(const TrayNotificationCenter&) = delete;
  TrayNotificationCenter& operator=(const TrayNotificationCenter&) = delete;

  std::function<void(const std::string& id, const std::optional<std::string>& action)> onAck;

  // Asks the notification server who it is; no answer prints the two refusal lines.
  void requestAuthorization();
  void setPaused(bool paused);
  bool paused() const { return paused_; }
  void present(const TrayNotification& notification);

  size_t shownCount() const { return shown_.size(); }

 private:
  TrayNotificationCenter() = default;
  struct Shown {
    NotifyNotification* notification = nullptr;
    unsigned timer = 0;
  };
  bool bodyMarkup();
  void forget(const std::string& id, NotifyNotification* notification);
  void onAction(const std::string& id, const std::string& key);

  std::map<std::string, Shown> shown_;
  bool paused_ = false;
  std::optional<bool> bodyMarkup_;
};

}  // namespace mirel::tray
