// mirel-picker: shows one open or save dialog and prints the choice as one JSON line.
#include <gtk/gtk.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "picker_core.hpp"
#include "picker_dialog.hpp"

namespace {

std::string workingDirectory() {
  std::unique_ptr<gchar, decltype(&g_free)> cwd(g_get_current_dir(), &g_free);
  return cwd.get();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace mirel::picker;
  // A reader that went away must give a failed write (and status 1), not a silent death.
  std::signal(SIGPIPE, SIG_IGN);
  // Our options are read from the untouched command line; GTK is given none of them.
  std::vector<std::string> args(argv, argv + argc);
  PickerSettings settings = parseArguments(args, workingDirectory());

  if (!gtk_init_check(nullptr, nullptr)) {
    PickResult noDisplay;
    noDisplay.error = "cannot open display";
    return emitTo(STDOUT_FILENO, noDisplay);
  }
  std::optional<std::string> resolvedURL = runPanel(buildPanel(settings));
  return emitTo(STDOUT_FILENO, resultFor(resolvedURL, settings.mode));
}
