/*
 * Builds the GTK file chooser from the settings, runs it once and hands back the chosen path. GTK
 * must be initialised before the panel is built, and the widget from buildPanel belongs to
 * runPanel from then on, which destroys it. Caller texts are made valid UTF-8 before GTK shows
 * them, while paths pass through as raw bytes in both directions.
 */
#include "picker_dialog.hpp"

#include <gtk/gtk.h>

#include <memory>

namespace mirel::picker {
namespace {

// Texts from the command line may be any bytes; GTK shows only UTF-8.
std::string displayable(const std::string& text) {
  // GLib returns a newly allocated copy with invalid bytes replaced, which must be released with
  // g_free.
  std::unique_ptr<gchar, decltype(&g_free)> valid(g_utf8_make_valid(text.c_str(), static_cast<gssize>(text.size())),
                                                  &g_free);
  return valid.get();
}

GtkFileChooserAction actionFor(PickerMode mode) {
  switch (mode) {
    case PickerMode::file:
      return GTK_FILE_CHOOSER_ACTION_OPEN;
    case PickerMode::save:
      return GTK_FILE_CHOOSER_ACTION_SAVE;
    case PickerMode::directory:
      // Shares the return below the switch, which also serves as the fallback.
      break;
  }
  return GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
}

void addMessage(GtkWidget* dialog, const std::string& message) {
  GtkWidget* label = gtk_label_new(displayable(message).c_str());
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
  gtk_widget_set_margin_start(label, 12);
  gtk_widget_set_margin_end(label, 12);
  gtk_widget_set_margin_top(label, 12);
  GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
  gtk_box_pack_start(GTK_BOX(content), label, FALSE, FALSE, 0);
  // Packing puts the label after the chooser; position 0 moves it above.
  gtk_box_reorder_child(GTK_BOX(content), label, 0);
  // Presenting the dialog does not show children added later, so the label needs its own call.
  gtk_widget_show(label);
}

void applyTypes(GtkFileChooser* chooser, const std::vector<std::string>& allowedTypes) {
  auto types = resolveTypes(allowedTypes);
  // With no entry resolved, no filter is installed and all files stay visible.
  if (types.empty()) return;
  GtkFileFilter* filter = gtk_file_filter_new();
  std::string name;
  // The label lists the entries as the caller gave them, such as "public.png, pdf", including
  // those that resolved to nothing.
  for (const auto& entry : allowedTypes) name += (name.empty() ? "" : ", ") + entry;
  gtk_file_filter_set_name(filter, displayable(name).c_str());
  for (const auto& type : types) {
    if (type.kind == FileType::Kind::mime) {
      gtk_file_filter_add_mime_type(filter, type.value.c_str());
    } else {
      gtk_file_filter_add_pattern(filter, type.value.c_str());
    }
  }
  // The only filter: the listing shows the allowed types and nothing else.
  gtk_file_chooser_add_filter(chooser, filter);
  // Adding hands the new filter to the chooser, which then owns it; this call makes it the active
  // one.
  gtk_file_chooser_set_filter(chooser, filter);
}

}  // namespace

GtkWidget* buildPanel(const PickerSettings& settings) {
  GtkWidget* dialog = gtk_file_chooser_dialog_new(displayable(settings.titleText).c_str(), nullptr,
                                                  actionFor(settings.mode), "_Cancel", GTK_RESPONSE_CANCEL,
                                                  nullptr, nullptr);
  // The confirm button shows the caller's text literally, with no mnemonic underscores.
  GtkWidget* accept = gtk_dialog_add_button(GTK_DIALOG(dialog), "", GTK_RESPONSE_ACCEPT);
  gtk_button_set_use_underline(GTK_BUTTON(accept), FALSE);
  gtk_button_set_label(GTK_BUTTON(accept), displayable(settings.promptText).c_str());
  // Lets Enter confirm; the response needs its button, so this follows the button's creation.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  addMessage(dialog, settings.messageText);

  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  // Limits choices to local files, because the result is read as a file path and not as a URI.
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_select_multiple(chooser, FALSE);
  gtk_file_chooser_set_create_folders(chooser, TRUE);
  // Not passed through displayable: replacing bytes in a path would name another folder.
  if (settings.defaultDir) gtk_file_chooser_set_current_folder(chooser, settings.defaultDir->c_str());
  if (settings.mode == PickerMode::save) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (settings.defaultName) gtk_file_chooser_set_current_name(chooser, displayable(*settings.defaultName).c_str());
  }
  if (settings.mode != PickerMode::directory) applyTypes(chooser, settings.allowedTypes);
  return dialog;
}

std::optional<std::string> runPanel(GtkWidget* dialog) {
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
  gint response = gtk_dialog_run(GTK_DIALOG(dialog));
  std::optional<std::string> chosen;
  // Cancel, Escape and closing the window give other responses, and so no path.
  if (response == GTK_RESPONSE_ACCEPT) {
    // May be null even after a confirmation; the caller then sees the same empty result as for a
    // cancel.
    if (gchar* filename = gtk_file_chooser_get_filename(chooser)) {
      chosen = filename;
      g_free(filename);
    }
  }
  // The file name has to be read before this point, as the chooser dies with the dialog. The loop
  // below handles the events still queued, so that the window can leave the screen before the
  // result is written.
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
  return chosen;
}

}  // namespace mirel::picker
