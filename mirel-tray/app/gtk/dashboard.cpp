/*
 * Picks the launch route from what is present at the moment of the call and hands it to GIO with a
 * launch context that is released right after. The path existing or the desktop entry loading
 * settles the route, not the launch succeeding, so a later route is no retry of an earlier one.
 */
#include "dashboard.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

namespace mirel::tray {
namespace {

void launch(GAppInfo* app) {
  GAppLaunchContext* context = g_app_launch_context_new();
  g_app_info_launch(app, nullptr, context, nullptr);
  g_object_unref(context);
}

}  // namespace

DashboardRoute openDashboard(const DashboardSettings& settings) {
  std::error_code ec;
  // symlink_status does not follow links, so a link whose target is gone still counts as present.
  if (!settings.installPath.empty() && std::filesystem::symlink_status(settings.installPath, ec).type() !=
                                           std::filesystem::file_type::not_found &&
      !ec) {
    // The path is quoted so that it is one program name, whatever it holds.
    char* quoted = g_shell_quote(settings.installPath.c_str());
    GAppInfo* app = g_app_info_create_from_commandline(quoted, "Mirel", G_APP_INFO_CREATE_NONE, nullptr);
    g_free(quoted);
    if (app) {
      launch(app);
      g_object_unref(app);
    }
    return DashboardRoute::installPath;
  }
  if (!settings.desktopId.empty()) {
    if (GDesktopAppInfo* app = g_desktop_app_info_new(settings.desktopId.c_str())) {
      launch(G_APP_INFO(app));
      g_object_unref(app);
      return DashboardRoute::desktopEntry;
    }
  }
  GAppLaunchContext* context = g_app_launch_context_new();
  g_app_info_launch_default_for_uri("mirel://open", context, nullptr);
  g_object_unref(context);
  return DashboardRoute::url;
}

}  // namespace mirel::tray
