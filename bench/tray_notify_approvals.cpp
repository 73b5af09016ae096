// The tray's two interactive paths, each against a reference doing the same work in the same
// run (it runs itself under testing/gui-session: a private display and session bus).
//  1. A notification from the fake agent's push to the Notify call at the test notification
//     server, through the real agent client (libsoup, decoding, main-loop delivery) and the
//     notification center; against a bare notify_notification_show of the same content, timed
//     to the same Notify arrival. Interleaved; median and p95; goal at most 2x. The agent runs on
//     a thread and main context of its own, as a real agent is a process of its own: its sending
//     is not done by the tray's main loop, and the time starts when it writes the frame.
//  2. Answering one approval (Allow, the rows rebuilt, the panel's window laid out and painted
//     as its next frame shows it: its rows in the scroller, capped at the room on the screen)
//     with 1, 10 and 100 pending; against building one row into the panel (its window laid out
//     and painted the same way). Goal: under 16 ms (one frame) at 100 pending.
// A run counts only when it was complete: every push gave exactly one Notify, equal to the
// bare one's apart from its id, and every answer reached the callback and left the right rows.
#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent_client.hpp"
#include "fake_agent.hpp"
#include "notification_center.hpp"
#include "notification_server.hpp"
#include "overlay_panel.hpp"
#include "soup_transport.hpp"
#include "tray_bench_client.hpp"

using namespace mirel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

constexpr int kWarmup = 20;
constexpr int kRounds = 300;

struct Stats {
  double median = 0, p95 = 0;
};

Stats statsOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  if (values.empty()) return {};
  size_t p95 = static_cast<size_t>(std::ceil(values.size() * 0.95)) - 1;
  return {values[values.size() / 2], values[p95]};
}

double msBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// Turns the main context, waiting in poll until something is ready (a fixed sleep would add to
// the time measured), until `done` holds or the deadline passes.
bool waitFor(const std::function<bool()>& done, std::chrono::seconds timeout) {
  bool expired = false;
  guint timer = g_timeout_add_seconds(
      static_cast<guint>(timeout.count()),
      +[](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &expired);
  while (!done() && !expired) g_main_context_iteration(nullptr, TRUE);
  if (!expired) g_source_remove(timer);
  return done();
}

// A Notify record without what differs between two deliveries of the same content.
json contentOf(const std::string& line) {
  json call = json::parse(line);
  call.erase("id");
  call.erase("replaces_id");
  return call;
}

// The fake agent on a thread with a main context of its own, made, used and ended there: the
// tray's main loop does none of the agent's work.
class AgentThread {
 public:
  AgentThread() {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      agent_ = std::make_unique<testing::FakeAgent>();
      g_main_loop_run(loop_);
      agent_.reset();
      g_main_context_pop_thread_default(context_);
    });
  }
  ~AgentThread() {
    post([this](testing::FakeAgent&) { g_main_loop_quit(loop_); });
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  AgentThread(const AgentThread&) = delete;
  AgentThread& operator=(const AgentThread&) = delete;

  // Runs `work` on the agent's thread with the agent, without waiting.
  void post(std::function<void(testing::FakeAgent&)> work) {
    using Work = std::pair<AgentThread*, std::function<void(testing::FakeAgent&)>>;
    GSource* idle = g_idle_source_new();
    g_source_set_callback(
        idle,
        +[](gpointer data) -> gboolean {
          auto* job = static_cast<Work*>(data);
          job->second(*job->first->agent_);
          return G_SOURCE_REMOVE;
        },
        new Work(this, std::move(work)), +[](gpointer data) { delete static_cast<Work*>(data); });
    g_source_attach(idle, context_);
    g_source_unref(idle);
  }
  // Runs `work` on the agent's thread and waits for it to finish.
  void call(const std::function<void(testing::FakeAgent&)>& work) {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    post([&](testing::FakeAgent& agent) {
      work(agent);
      std::lock_guard lock(mutex);
      done = true;
      finished.notify_one();
    });
    std::unique_lock lock(mutex);
    finished.wait(lock, [&] { return done; });
  }

 private:
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::unique_ptr<testing::FakeAgent> agent_;
  std::thread thread_;
};

// --- 1. notification latency ------------------------------------------------------------

bool notificationLatency(const std::filesystem::path& dataDir) {
  testing::NotificationServer server;
  if (!server.started()) {
    std::printf("notifications: INCOMPLETE (no notification server on the session bus): not timed\n");
    return false;
  }
  AgentThread agentThread;
  // The client is made here, on the tray's main context; it only reads the agent's ports.
  const testing::FakeAgent* agentPorts = nullptr;
  agentThread.call([&](testing::FakeAgent& agent) { agentPorts = &agent; });
  auto client = clientForFakeAgent(*agentPorts, dataDir);
  auto center = tray::TrayNotificationCenter::create();
  // Wired as the tray's delegate wires them.
  std::weak_ptr<tray::TrayNotificationCenter> weakCenter = center;
  Clock::time_point delivered;  // when the client handed the record over
  client->onNotification = [weakCenter, &delivered](const tray::TrayNotification& n) {
    delivered = Clock::now();
    if (auto c = weakCenter.lock()) c->present(n);
  };
  client->start();
  auto subscribed = [&] {
    bool yes = false;
    agentThread.call([&](testing::FakeAgent& agent) {
      yes = agent.authenticated() == 1 && agent.connections()[0].frames.size() >= 4;
    });
    return yes;
  };
  if (!testing::spinUntil(subscribed, 60s)) {
    std::printf("notifications: INCOMPLETE (the client did not subscribe): not timed\n");
    return false;
  }

  const std::string title = "Build finished", body = "All 412 tests passed in 3 min 12 s.";
  auto notifyCount = [&] { return server.callCount("Notify"); };
  std::vector<double> ours, bare, delivery;
  bool complete = true;
  std::optional<json> expected;
  // When the agent's thread began writing the round's frame.
  std::atomic<Clock::rep> pushedAt{0};
  for (int round = 0; round < kWarmup + kRounds && complete; ++round) {
    // Through the tray.
    size_t before = notifyCount();
    // Checked on every turn of the tray's main loop, so it must cost next to nothing: the
    // records are parsed only when one arrived (counting all of them each time parses every
    // record of the run and grows with it).
    size_t callsBefore = server.callTimes().size(), callsSeen = callsBefore;
    bool notified = false;
    auto newNotify = [&] {
      size_t total = server.callTimes().size();
      if (notified || total == callsSeen) return notified;
      callsSeen = total;
      auto calls = server.calls();
      for (size_t i = callsBefore; i < calls.size(); ++i) {
        if (json::parse(calls[i]).value("method", "") == "Notify") notified = true;
      }
      return notified;
    };
    std::string id = "n" + std::to_string(round);
    std::string text = json{{"jsonrpc", "2.0"},
                            {"method", "ui.notification"},
                            {"params", {{"id", id}, {"title", title}, {"body", body},
                                        {"actions", {{{"label", "Open"}, {"id", "open"}}}}}}}
                           .dump();
    agentThread.post([&pushedAt, text](testing::FakeAgent& agent) {
      pushedAt = Clock::now().time_since_epoch().count();
      agent.push(text);
    });
    if (!waitFor(newNotify, 30s)) complete = false;
    auto start = Clock::time_point(Clock::duration(pushedAt.load()));
    auto calls = server.calls();
    auto times = server.callTimes();
    if (!complete || notifyCount() != before + 1) break;
    json ourContent = contentOf(calls.back());

    // The same content, straight to libnotify.
    NotifyNotification* n = notify_notification_new(title.c_str(), body.c_str(), nullptr);
    auto ignore = +[](NotifyNotification*, char*, gpointer) {};
    notify_notification_add_action(n, "action:open", "Open", ignore, nullptr, nullptr);
    notify_notification_add_action(n, "default", "Open", ignore, nullptr, nullptr);
    auto bareStart = Clock::now();
    bool shown = notify_notification_show(n, nullptr);
    g_object_unref(n);
    auto bareCalls = server.calls();
    auto bareTimes = server.callTimes();
    if (!shown || notifyCount() != before + 2) {
      complete = false;
      break;
    }
    json bareContent = contentOf(bareCalls.back());
    if (ourContent != bareContent) {
      std::printf("notifications: outputs differ:\n  tray %s\n  bare %s\n", ourContent.dump().c_str(),
                  bareContent.dump().c_str());
      complete = false;
      break;
    }
    if (round < kWarmup) continue;
    // The Notify records are the last two calls of their snapshots.
    ours.push_back(msBetween(start, times.back()));
    delivery.push_back(msBetween(start, delivered));
    bare.push_back(msBetween(bareStart, bareTimes.back()));
  }
  client->stop();
  testing::spinFor(50ms);
  if (!complete || ours.size() != static_cast<size_t>(kRounds)) {
    std::printf("notifications: INCOMPLETE (%zu of %d rounds delivered and equal): not timed\n", ours.size(), kRounds);
    return false;
  }
  Stats o = statsOf(ours), b = statsOf(bare), d = statsOf(delivery);
  std::printf("notifications, push to Notify (%d rounds, all delivered, content equal to the bare call's):\n", kRounds);
  std::printf("  %-28s median %8.3f ms   p95 %8.3f ms\n", "tray (agent push)", o.median, o.p95);
  std::printf("  %-28s median %8.3f ms   p95 %8.3f ms\n", "  of which push to record", d.median, d.p95);
  std::printf("  %-28s median %8.3f ms   p95 %8.3f ms\n", "bare notify_notification_show", b.median, b.p95);
  std::printf("  ratio                        median %8.2fx     p95 %8.2fx   (goal <= 2x)\n", o.median / b.median,
              o.p95 / b.p95);
  return true;
}

// --- 2. answering one approval ----------------------------------------------------------

void drain() {
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

// The work of the panel's next frame, done now inside the timed region as GTK does it for the
// window on screen: the window laid out at the size it takes (its rows in the scroller, which is
// capped at the room on the monitor) and painted whole, into an image of the window's size, so
// that only the rows in the scroller's view are painted. (Left to the frame clock, that work
// lands inside or after a measurement by chance.) The window's size, for the caller's checks.
GtkRequisition frameOf(GtkWidget* window) {
  GtkRequisition size;
  gtk_widget_get_preferred_size(window, nullptr, &size);
  size.width = std::max(size.width, 1);
  size.height = std::max(size.height, 1);
  GtkAllocation box{0, 0, size.width, size.height};
  gtk_widget_size_allocate(window, &box);
  cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size.width, size.height);
  cairo_t* cr = cairo_create(image);
  gtk_widget_draw(window, cr);
  cairo_destroy(cr);
  cairo_surface_destroy(image);
  return size;
}

GtkWidget* childNamed(GtkWidget* container, const std::string& name) {
  GtkWidget* found = nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(container));
  for (GList* it = children; it && !found; it = it->next) {
    if (name == gtk_widget_get_name(GTK_WIDGET(it->data))) found = GTK_WIDGET(it->data);
  }
  g_list_free(children);
  return found;
}

GtkWidget* allowButton(tray::OverlayPanel& overlay, const std::string& id) {
  GtkWidget* row = childNamed(overlay.contentStack(), "approval-" + id);
  if (!row) return nullptr;
  GList* parts = gtk_container_get_children(GTK_CONTAINER(row));
  GtkWidget* buttons = g_list_length(parts) == 3 ? GTK_WIDGET(g_list_nth_data(parts, 2)) : nullptr;
  g_list_free(parts);
  return buttons ? childNamed(buttons, "allow-" + id) : nullptr;
}

size_t approvalRows(tray::OverlayPanel& overlay) {
  size_t rows = 0;
  GList* children = gtk_container_get_children(GTK_CONTAINER(overlay.contentStack()));
  for (GList* it = children; it; it = it->next) {
    if (std::string_view(gtk_widget_get_name(GTK_WIDGET(it->data))).starts_with("approval-")) ++rows;
  }
  g_list_free(children);
  return rows;
}

// The panel is on screen and its frame fitted in the monitor's work area, so rows beyond it were
// in the scroller, out of view.
bool shownWithin(tray::OverlayPanel& overlay, GtkRequisition frame) {
  GdkDisplay* display = gtk_widget_get_display(overlay.panel());
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor || !gtk_widget_get_visible(overlay.panel())) return false;
  GdkRectangle workArea;
  gdk_monitor_get_workarea(monitor, &workArea);
  return frame.width <= workArea.width && frame.height <= workArea.height;
}

tray::TrayApproval approval(const std::string& id) {
  return {id, "shell", "Run `make -j8 test` in ~/src/mirel, then remove the build folder it leaves behind.",
          std::nullopt, std::nullopt};
}

bool approvalAnswers() {
  constexpr int kAnswers = 60;
  // Building one row: a panel with one approval arriving.
  std::vector<double> build;
  bool complete = true;
  {
    tray::OverlayPanel overlay;
    overlay.updateVoiceState({tray::VoiceState::listening, std::nullopt});
    drain();
    for (int i = 0; i < kWarmup + kAnswers; ++i) {
      std::string id = "b" + std::to_string(i);
      auto start = Clock::now();
      overlay.presentApproval(approval(id));
      GtkRequisition frame = frameOf(overlay.panel());
      auto end = Clock::now();
      drain();
      if (approvalRows(overlay) != 1 || !allowButton(overlay, id) || !shownWithin(overlay, frame)) complete = false;
      overlay.dismissApproval(id);
      drain();
      if (i >= kWarmup) build.push_back(msBetween(start, end));
    }
  }
  if (!complete) {
    std::printf("approvals: INCOMPLETE (a built row was missing): not timed\n");
    return false;
  }
  Stats reference = statsOf(build);
  std::printf("approvals, one answer (Allow, rows rebuilt, the panel's window laid out and painted) against building one row:\n");
  std::printf("  %-12s median %8.3f ms   p95 %8.3f ms\n", "one row", reference.median, reference.p95);

  bool goalMet = true;
  for (int pending : {1, 10, 100}) {
    tray::OverlayPanel overlay;
    std::vector<std::pair<std::string, std::string>> decisions;
    overlay.onApprovalDecision = [&](const std::string& id, const std::string& decision) {
      decisions.emplace_back(id, decision);
    };
    overlay.updateVoiceState({tray::VoiceState::listening, std::nullopt});
    for (int i = 0; i < pending; ++i) overlay.presentApproval(approval("p" + std::to_string(i)));
    drain();
    std::vector<double> answers;
    int next = pending;
    for (int i = 0; i < kWarmup + kAnswers && complete; ++i) {
      // The oldest pending approval is answered; a new one keeps the count.
      std::string id = overlay.currentApprovals().inOrder().front().id;
      GtkWidget* allow = allowButton(overlay, id);
      if (!allow) {
        complete = false;
        break;
      }
      auto start = Clock::now();
      overlay.handleAllow(allow);
      GtkRequisition frame = frameOf(overlay.panel());
      auto end = Clock::now();
      drain();
      bool right = shownWithin(overlay, frame) && !decisions.empty() && decisions.back() == std::make_pair(id, std::string("allow")) &&
                   overlay.currentApprovals().size() == static_cast<size_t>(pending - 1) &&
                   approvalRows(overlay) == static_cast<size_t>(pending - 1) && !allowButton(overlay, id);
      if (!right) complete = false;
      if (i >= kWarmup) answers.push_back(msBetween(start, end));
      overlay.presentApproval(approval("p" + std::to_string(next++)));
      drain();
    }
    if (!complete || decisions.size() != static_cast<size_t>(kWarmup + kAnswers)) {
      std::printf("  %3d pending: INCOMPLETE (an answer went missing or left the wrong rows): not timed\n", pending);
      return false;
    }
    Stats s = statsOf(answers);
    std::printf("  %3d pending median %8.3f ms   p95 %8.3f ms   ratio to one row %6.2fx (median)\n", pending,
                s.median, s.p95, s.median / reference.median);
    if (pending == 100) {
      goalMet = s.median < 16.0;
      std::printf("  goal: under 16 ms at 100 pending: %s (median %.3f ms, p95 %.3f ms)\n", goalMet ? "met" : "NOT met",
                  s.median, s.p95);
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // A private display and session bus of its own: the notification server takes the
  // notification name, which must not be the user's.
  if (!getenv("MIREL_TRAY_BENCH_IN_SESSION")) {
    setenv("MIREL_TRAY_BENCH_IN_SESSION", "1", 1);
    execl(MIREL_GUI_SESSION, MIREL_GUI_SESSION, argv[0], nullptr);
    std::perror("testing/gui-session");
    return 2;
  }
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(&argc, &argv)) {
    std::printf("INCOMPLETE: no display\n");
    return 1;
  }
  auto dir = std::filesystem::temp_directory_path() / ("mirel-tray-notify-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "stable");
  std::ofstream(dir / "stable" / "session.token") << "bench-token";
  bool notifications = notificationLatency(dir);
  std::filesystem::remove_all(dir);
  bool approvals = approvalAnswers();
  return notifications && approvals ? 0 : 1;
}
