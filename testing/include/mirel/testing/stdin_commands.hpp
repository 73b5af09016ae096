// Test helper programs take commands on standard input, one per line, and report what they saw
// on standard output. This runs such a program's main loop.
#pragma once

#include <glib-unix.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace mirel::testing {

// Hands each line of standard input to `handle` and calls `report` every 10 ms and once more at
// the end. Returns at the end of the input, or when `handle` returns false.
inline void runCommandLoop(const std::function<bool(const std::string&)>& handle, const std::function<void()>& report) {
  struct Commands {
    GMainLoop* loop;
    const std::function<bool(const std::string&)>& handle;
    std::string pending;
  } commands{g_main_loop_new(nullptr, FALSE), handle, {}};
  guint input = g_unix_fd_add(
      STDIN_FILENO, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP),
      +[](gint fd, GIOCondition, gpointer data) -> gboolean {
        auto* c = static_cast<Commands*>(data);
        char buf[65536];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) {
          g_main_loop_quit(c->loop);
          return G_SOURCE_REMOVE;
        }
        c->pending.append(buf, static_cast<size_t>(n));
        for (size_t nl; (nl = c->pending.find('\n')) != std::string::npos;) {
          std::string line = c->pending.substr(0, nl);
          c->pending.erase(0, nl + 1);
          if (!c->handle(line)) {
            g_main_loop_quit(c->loop);
            break;
          }
        }
        return G_SOURCE_CONTINUE;
      },
      &commands);
  guint timer = g_timeout_add(
      10, +[](gpointer data) -> gboolean {
        (*static_cast<const std::function<void()>*>(data))();
        return G_SOURCE_CONTINUE;
      },
      const_cast<std::function<void()>*>(&report));
  g_main_loop_run(commands.loop);
  g_source_remove(timer);
  // The input watch is gone already when the input ended.
  if (GSource* source = g_main_context_find_source_by_id(nullptr, input)) g_source_destroy(source);
  report();
  g_main_loop_unref(commands.loop);
}

}  // namespace mirel::testing
