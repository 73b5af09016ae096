/*
 * Builds a GTK menu, hangs it on an application indicator, and keeps the rows, the icon and the
 * stored state in step. Changes from the app come in through the update and set methods, which
 * take their texts from the menu model. Clicks arrive as GTK signals, pass through the handle
 * methods and leave by the std::function callbacks, where an unset one is skipped. The pause row
 * is driven from both sides, and settingPause_ tells the two apart.
 */
#include "tray_menu.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "menu_model.hpp"

namespace mirel::tray {
namespace {

GtkWidget* appendItem(GtkWidget* menu, GtkWidget* item) {
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

}  // namespace

TrayMenu::TrayMenu(const std::filesystem::path& shippedSvg) : icon_(shippedSvg) {
  // The images go by absolute path, so no theme path is set: with one set, the indicator's
  // fallback icon scans the icon theme's search path past its end at each image change.
  statusItem_ = app_indicator_new("mirel-tray", icon_.faded().c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_icon_full(statusItem_, icon_.faded().c_str(), "Mirel");
  app_indicator_set_title(statusItem_, "Mirel");
  app_indicator_set_status(statusItem_, APP_INDICATOR_STATUS_ACTIVE);

  menu_ = gtk_menu_new();
  // Our own reference keeps menu_ valid through gtk_widget_destroy in the destructor, which then
  // gives it back.
  g_object_ref_sink(menu_);
  connectionMenuItem_ = appendItem(menu_, gtk_menu_item_new_with_label(kConnectingTitle));
  gtk_widget_set_sensitive(connectionMenuItem_, FALSE);
  voiceMenuItem_ = appendItem(menu_, gtk_menu_item_new_with_label(voiceTitle(VoiceState::idle)));
  gtk_widget_set_sensitive(voiceMenuItem_, FALSE);
  appendItem(menu_, gtk_separator_menu_item_new());
  GtkWidget* open = appendItem(menu_, gtk_menu_item_new_with_label("Open Dashboard"));
  pauseMenuItem_ = appendItem(menu_, gtk_check_menu_item_new_with_label(pauseTitle(false)));
  appendItem(menu_, gtk_separator_menu_item_new());
  GtkWidget* quit = appendItem(menu_, gtk_menu_item_new_with_label("Quit Tray"));
  // This draws Ctrl+Q beside the label; it binds no key.
  gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(quit))), GDK_KEY_q, GDK_CONTROL_MASK);

  // The swapped form passes `this` as the handler's first argument, so the object must keep its
  // address while the menu lives.
  g_signal_connect_swapped(open, "activate", G_CALLBACK(+[](TrayMenu* self) { self->handleOpenDashboard(); }), this);
  g_signal_connect_swapped(pauseMenuItem_, "toggled", G_CALLBACK(+[](TrayMenu* self) {
                             if (!self->settingPause_) self->handleTogglePause();
                           }),
                           this);
  g_signal_connect_swapped(quit, "activate", G_CALLBACK(+[](TrayMenu* self) { self->handleQuit(); }), this);

  // Rows are shown one by one: the voice row stays hidden until the first voice state.
  gtk_widget_show_all(menu_);
  gtk_widget_hide(voiceMenuItem_);
  app_indicator_set_menu(statusItem_, GTK_MENU(menu_));
}

TrayMenu::~TrayMenu() {
  // Cut first, so that taking the widgets down cannot reach this object through "toggled".
  g_signal_handlers_disconnect_by_data(pauseMenuItem_, this);
  g_object_unref(statusItem_);
  gtk_widget_destroy(menu_);
  g_object_unref(menu_);
}

void TrayMenu::updateConnectionState(const ConnectionState& state, const std::string& endpointLabel) {
  ConnectionRow row = connectionRow(state, endpointLabel);
  gtk_menu_item_set_label(GTK_MENU_ITEM(connectionMenuItem_), row.title.c_str());
  setIconFaded(row.iconDisabled);
}

void TrayMenu::setIconFaded(bool faded) {
  iconFaded_ = faded;
  app_indicator_set_icon_full(statusItem_, (faded ? icon_.faded() : icon_.plain()).c_str(), "Mirel");
}

void TrayMenu::setPaused(bool paused) {
  paused_ = paused;
  // gtk_check_menu_item_set_active emits "toggled" when the value changes. Without the flag,
  // setPaused(true) would run handleTogglePause, which would flip paused_ back to false.
  settingPause_ = true;
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(pauseMenuItem_), paused);
  settingPause_ = false;
  gtk_menu_item_set_label(GTK_MENU_ITEM(pauseMenuItem_), pauseTitle(paused));
}

void TrayMenu::setVoiceState(VoiceState state) {
  voiceState_ = state;
  gtk_widget_show(voiceMenuItem_);
  updateVoiceItemLabel();
}

void TrayMenu::updateVoiceItemLabel() {
  gtk_menu_item_set_label(GTK_MENU_ITEM(voiceMenuItem_), voiceTitle(voiceState_));
}

void TrayMenu::handleOpenDashboard() {
  if (onOpenDashboard) onOpenDashboard();
}

// After a click GTK has already moved the check mark, so setPaused finds it in place and brings
// paused_ and the title into line. The callback comes last and sees the new paused().
void TrayMenu::handleTogglePause() {
  setPaused(!paused_);
  if (onTogglePause) onTogglePause();
}

void TrayMenu::handleQuit() {
  if (onQuit) onQuit();
}

}  // namespace mirel::tray
