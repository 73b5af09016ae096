// Owns the tray's four parts and wires them: the agent client's reports to the menu, the
// notification center and the overlay; the user's answers back to the agent as JSON-RPC calls.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "agent_client.hpp"
#include "dashboard.hpp"
#include "notification_center.hpp"
#include "overlay_panel.hpp"
#include "tray_menu.hpp"

namespace mirel::tray {

struct AppOptions {
  AgentClientOptions client;  // transport and scheduler must be set
  DashboardSettings dashboard;
  std::filesystem::path shippedIcon = shippedIconPath();
  // Asked when the user quits; the program ends its main loop.
  std::function<void()> terminate;
};

class AppDelegate : public std::enable_shared_from_this<AppDelegate> {
 public:
  static std::shared_ptr<AppDelegate> create(AppOptions options);

  void applicationDidFinishLaunching();
  void applicationWillTerminate();
  DashboardRoute openDashboard();

  std::shared_ptr<AgentClient> agentClient;
  std::unique_ptr<TrayMenu> trayMenu;
  std::shared_ptr<TrayNotificationCenter> notifications;
  std::unique_ptr<OverlayPanel> overlay;

 private:
  explicit AppDelegate(AppOptions options);
  void wireTrayMenu();
  void wireAgentClient();
  void wireNotifications();
  void wireOverlay();

  AppOptions options_;
};

}  // namespace mirel::tray
