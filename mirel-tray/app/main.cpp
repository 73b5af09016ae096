// mirel-tray: the Mirel agent's tray icon, notifications and overlay panel on GTK 3.
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <vector>

#include "app_delegate.hpp"
#include "glib_scheduler.hpp"
#include "soup_transport.hpp"

namespace {

using namespace mirel::tray;

// The transport, keeping sight of the WebSockets it opened: on the way out the loop runs until
// their close handshakes are done, so the agent sees the close frame.
class TrackingTransport final : public Transport {
 public:
  std::shared_ptr<WebSocketTask> openWebSocket(const std::string& url, size_t maxMessageBytes) override {
    auto task = inner_.openWebSocket(url, maxMessageBytes);
    std::erase_if(opened_, [](const auto& weak) { return weak.expired(); });
    opened_.push_back(task);
    return task;
  }
  void post(HttpRequest request, std::function<void(HttpOutcome)> done) override {
    inner_.post(std::move(request), std::move(done));
  }
  bool anyOpen() const {
    for (const auto& weak : opened_) {
      if (!weak.expired()) return true;
    }
    return false;
  }

 private:
  SoupTransport inner_;
  std::vector<std::weak_ptr<WebSocketTask>> opened_;
};

gboolean quitOnSignal(gpointer) {
  gtk_main_quit();
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  // Placement of the overlay needs X11.
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(&argc, &argv)) {
    stderrLog()->log("cannot open display");
    return 1;
  }

  auto transport = std::make_shared<TrackingTransport>();
  AppOptions options;
  options.client.transport = transport;
  options.client.scheduler = std::make_shared<GlibScheduler>();
  options.terminate = [] { gtk_main_quit(); };
  auto delegate = AppDelegate::create(std::move(options));

  g_unix_signal_add(SIGTERM, quitOnSignal, nullptr);
  g_unix_signal_add(SIGINT, quitOnSignal, nullptr);

  delegate->applicationDidFinishLaunching();
  gtk_main();

  delegate->applicationWillTerminate();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (transport->anyOpen() && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, FALSE);
    if (transport->anyOpen()) g_usleep(5000);
  }
  return 0;
}
