// Brings up the Mirel desktop app: the program at the install path when anything is there,
// else the installed desktop entry, else whatever handles "mirel://open". Outcomes are not
// looked at; a failure is silent.
#pragma once

#include <filesystem>
#include <string>

namespace mirel::tray {

struct DashboardSettings {
  std::filesystem::path installPath = MIREL_TRAY_INSTALL_PATH;
  std::string desktopId = MIREL_TRAY_DESKTOP_ID;
};

enum class DashboardRoute { installPath, desktopEntry, url };

// Starts the launch and says which way it went.
DashboardRoute openDashboard(const DashboardSettings& settings);

}  // namespace mirel::tray
