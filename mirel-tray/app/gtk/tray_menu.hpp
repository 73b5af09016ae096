// The tray's status item (an application indicator) and its menu: the connection row, the
// voice row (hidden until the first voice state), Open Dashboard, the pause check item and Quit
// Tray. The icon is shown faded while the link to the agent is down.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "connection_state.hpp"
#include "tray_icon.hpp"
#include "wire_models.hpp"

typedef struct _AppIndicator AppIndicator;
typedef struct _GtkWidget GtkWidget;

namespace mirel::tray {

class TrayMenu {
 public:
  explicit TrayMenu(const std::filesystem::path& shippedSvg = shippedIconPath());
  ~TrayMenu();
  TrayMenu(const TrayMenu&) = delete;
  TrayMenu& operator=(const TrayMenu&) = delete;

  std::function<void()> onOpenDashboard;
  std::function<void()> onTogglePause;
  std::function<void()> onQuit;

  void updateConnectionState(const ConnectionState& state, const std::string& endpointLabel);

  bool paused() const { return paused_; }
  void setPaused(bool paused);
  VoiceState voiceState() const { return voiceState_; }
  void setVoiceState(VoiceState state);
  void updateVoiceItemLabel();

  void handleOpenDashboard();
  void handleTogglePause();
  void handleQuit();

  AppIndicator* statusItem() const { return statusItem_; }
  GtkWidget* menu() const { return menu_; }
  GtkWidget* connectionMenuItem() const { return connectionMenuItem_; }
  GtkWidget* pauseMenuItem() const { return pauseMenuItem_; }
  GtkWidget* voiceMenuItem() const { return voiceMenuItem_; }
  bool iconFaded() const { return iconFaded_; }
  const TrayIcon& icon() const { return icon_; }

 private:
  void setIconFaded(bool faded);

  TrayIcon icon_;
  AppIndicator* statusItem_ = nullptr;
  GtkWidget* menu_ = nullptr;
  GtkWidget* connectionMenuItem_ = nullptr;
  GtkWidget* pauseMenuItem_ = nullptr;
  GtkWidget* voiceMenuItem_ = nullptr;
  bool paused_ = false;
  VoiceState voiceState_ = VoiceState::idle;
  bool iconFaded_ = true;
  bool settingPause_ = false;  // the check item changes under our own hand, not the user's
};

}  // namespace mirel::tray
