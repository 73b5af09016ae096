// The one file-chooser dialog the picker shows.
#pragma once

#include <optional>
#include <string>

#include "picker_core.hpp"

typedef struct _GtkWidget GtkWidget;

namespace mirel::picker {

// Builds the dialog for `settings`, not yet shown. GTK must be initialised.
GtkWidget* buildPanel(const PickerSettings& settings);

// Shows the dialog, runs it until it ends and destroys it. Gives the chosen path on the
// accept button, nothing on any other ending (cancel, Escape, closing the window).
std::optional<std::string> runPanel(GtkWidget* dialog);

}  // namespace mirel::picker
