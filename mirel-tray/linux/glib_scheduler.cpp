#include "glib_scheduler.hpp"

#include <glib.h>

#include <algorithm>

namespace mirel::tray {
namespace {

gboolean runOnce(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void destroyWork(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void GlibScheduler::post(std::function<void()> work) {
  g_idle_add_full(G_PRIORITY_DEFAULT, runOnce, new std::function<void()>(std::move(work)), destroyWork);
}

void GlibScheduler::postLater(std::chrono::milliseconds delay, std::function<void()> work) {
  // A GLib timer takes at most 2^32-1 ms; longer waits are clamped, never wrapped short.
  auto ms = static_cast<guint>(std::clamp<int64_t>(delay.count(), 0, G_MAXUINT));
  g_timeout_add_full(G_PRIORITY_DEFAULT, ms, runOnce, new std::function<void()>(std::move(work)), destroyWork);
}

}  // namespace mirel::tray
