// The real AppDelegate in process, under a private X display and session bus, against the fake
// agent and the test notification server: the menu is walked as GTK built it, notifications are
// read at the server, and the overlay's buttons are pressed.
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <libnotify/notify.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "app_delegate.hpp"
#include "fake_agent.hpp"
#include "glib_scheduler.hpp"
#include "mirel/testing/temp_dir.hpp"
#include "notification_server.hpp"
#include "soup_transport.hpp"

namespace mirel::tray {
namespace {

using mirel::testing::FakeAgent;
using mirel::testing::NotificationServer;
using mirel::testing::spinFor;
using mirel::testing::spinUntil;
using namespace std::chrono_literals;

constexpr auto kWait = 30s;

class TrayApp : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.started()) << "no notification server on the session bus";
    std::filesystem::create_directories(dir_.path() / "data" / "stable");
    std::ofstream(dir_.path() / "data" / "stable" / "session.token") << "test-token\n";
    EndpointInputs inputs{dir_.path() / "home", dir_.path() / "data", agent_.wsPort(), agent_.httpPort(), 1, 1};
    AppOptions options;
    options.client.transport = std::make_shared<SoupTransport>();
    options.client.scheduler = std::make_shared<GlibScheduler>();
    options.client.resolveEndpoint = [inputs] { return AgentEndpoint::resolve(inputs); };
    options.client.backoff = {std::chrono::milliseconds(50)};
    options.dashboard = {dir_.path() / "no-app", "mirel-test-missing.desktop"};
    options.terminate = [this] { ++quits_; };
    delegate_ = AppDelegate::create(std::move(options));
    delegate_->applicationDidFinishLaunching();
    ASSERT_TRUE(spinUntil([&] { return agent_.authenticated() > 0; }, kWait));
    ASSERT_TRUE(spinUntil([&] { return title(delegate_->trayMenu->connectionMenuItem()) == "Connected (stable)"; }, kWait));
  }

  void TearDown() override {
    if (delegate_) delegate_->applicationWillTerminate();
    delegate_.reset();
    spinFor(50ms);
  }

  static std::string title(GtkWidget* item) { return gtk_menu_item_get_label(GTK_MENU_ITEM(item)); }

  std::vector<nlohmann::json> callsOf(const std::string& method) {
    std::vector<nlohmann::json> out;
    for (const auto& line : server_.calls()) {
      auto call = nlohmann::json::parse(line);
      if (call["method"] == method) out.push_back(call);
    }
    return out;
  }

  std::vector<nlohmann::json> rpcPosts(const std::string& method) {
    std::vector<nlohmann::json> out;
    for (const auto& post : agent_.posts()) {
      auto body = nlohmann::json::parse(post.body, nullptr, false);
      if (body.is_object() && body.value("method", "") == method) out.push_back(body["params"]);
    }
    return out;
  }

  void push(const std::string& method, const nlohmann::json& params) {
    agent_.push(nlohmann::json{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}}.dump());
  }

  uint32_t notifyAndWait(const nlohmann::json& params) {
    size_t before = callsOf("Notify").size();
    push("ui.notification", params);
    EXPECT_TRUE(spinUntil([&] { return callsOf("Notify").size() > before; }, kWait));
    auto calls = callsOf("Notify");
    return calls.empty() ? 0 : calls.back()["id"].get<uint32_t>();
  }

  mirel::testing::TempDir dir_;
  NotificationServer server_;
  FakeAgent agent_;
  std::shared_ptr<AppDelegate> delegate_;
  int quits_ = 0;
};

std::vector<GtkWidget*> menuRows(GtkWidget* menu) {
  std::vector<GtkWidget*> rows;
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* it = children; it; it = it->next) rows.push_back(GTK_WIDGET(it->data));
  g_list_free(children);
  return rows;
}

TEST_F(TrayApp, MenuRowsConnectionPauseAndVoice) {
  TrayMenu& menu = *delegate_->trayMenu;
  auto rows = menuRows(menu.menu());
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows[0], menu.connectionMenuItem());
  EXPECT_FALSE(gtk_widget_get_sensitive(rows[0]));
  EXPECT_FALSE(menu.iconFaded());
  EXPECT_FALSE(gtk_widget_get_visible(rows[1])) << "the voice row waits for the first voice state";
  EXPECT_TRUE(GTK_IS_SEPARATOR_MENU_ITEM(rows[2]));
  EXPECT_EQ(title(rows[3]), "Open Dashboard");
  EXPECT_EQ(rows[4], menu.pauseMenuItem());
  EXPECT_TRUE(GTK_IS_SEPARATOR_MENU_ITEM(rows[5]));
  EXPECT_EQ(title(rows[6]), "Quit Tray");

  // Pause twice, as the user would.
  gtk_menu_item_activate(GTK_MENU_ITEM(rows[4]));
  EXPECT_EQ(title(rows[4]), "Resume notifications");
  EXPECT_TRUE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(rows[4])));
  EXPECT_TRUE(delegate_->notifications->paused());
  gtk_menu_item_activate(GTK_MENU_ITEM(rows[4]));
  EXPECT_EQ(title(rows[4]), "Pause notifications");
  EXPECT_FALSE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(rows[4])));
  EXPECT_FALSE(delegate_->notifications->paused());

  const std::pair<const char*, const char*> voices[] = {{"idle", "Voice: idle"},
                                                         {"listening", "Voice: listening"},
                                                         {"thinking", "Voice: thinking\u2026"},
                                                         {"speaking", "Voice: speaking"}};
  for (const auto& [state, expected] : voices) {
    push("ui.voiceState", {{"state", state}});
    EXPECT_TRUE(spinUntil([&] { return gtk_widget_get_visible(rows[1]) && title(rows[1]) == expected; }, kWait))
        << state;
  }

  gtk_menu_item_activate(GTK_MENU_ITEM(rows[6]));
  EXPECT_EQ(quits_, 1);

  // The agent goes away: the row says so and the icon fades.
  agent_.drop(1011);
  EXPECT_TRUE(spinUntil([&] { return title(rows[0]).starts_with("Reconnecting\u2026 (attempt "); }, kWait));
  EXPECT_TRUE(menu.iconFaded());
}

TEST_F(TrayApp, DashboardFallsBackToTheUrlWithoutAnApp) {
  EXPECT_EQ(delegate_->openDashboard(), DashboardRoute::url);
}

TEST_F(TrayApp, NotificationActionsReachTheAgent) {
  uint32_t id = notifyAndWait({{"id", "alpha"}, {"title", "Build"}, {"body", "done"},
                               {"actions", {{{"label", "Open"}, {"id", "open"}}, {{"label", "Body"}, {"id", "default"}}}}});
  auto notify = callsOf("Notify").back();
  EXPECT_EQ(notify["summary"], "Build");
  EXPECT_EQ(notify["actions"], nlohmann::json({"action:open", "Open", "action:default", "Body", "default", "Open"}));
  EXPECT_EQ(notify["hints"].count("sound-name") + notify["hints"].count("suppress-sound"), 0u);

  server_.invokeAction(id, "action:open");
  ASSERT_TRUE(spinUntil([&] { return rpcPosts("ui.ackNotification").size() == 1; }, kWait));
  EXPECT_EQ(rpcPosts("ui.ackNotification")[0], nlohmann::json({{"id", "alpha"}, {"action", "open"}}));
  server_.invokeAction(id, "default");
  ASSERT_TRUE(spinUntil([&] { return rpcPosts("ui.ackNotification").size() == 2; }, kWait));
  EXPECT_EQ(rpcPosts("ui.ackNotification")[1], nlohmann::json({{"id", "alpha"}}));
  server_.invokeAction(id, "action:default");
  ASSERT_TRUE(spinUntil([&] { return rpcPosts("ui.ackNotification").size() == 3; }, kWait));
  EXPECT_EQ(rpcPosts("ui.ackNotification")[2], nlohmann::json({{"id", "alpha"}, {"action", "default"}}));

  // The user closing it is not reported, and the tray lets it go.
  server_.closeNotification(id, 2);
  EXPECT_TRUE(spinUntil([&] { return delegate_->notifications->shownCount() == 0; }, kWait));
  spinFor(200ms);
  EXPECT_EQ(rpcPosts("ui.ackNotification").size(), 3u);
}

TEST_F(TrayApp, SameIdReplacesAndPauseClosesAndDrops) {
  uint32_t first = notifyAndWait({{"id", "beta"}, {"title", "one"}});
  notifyAndWait({{"id", "beta"}, {"title", "two"}});
  auto notifies = callsOf("Notify");
  EXPECT_EQ(notifies.back()["replaces_id"], first);
  EXPECT_EQ(notifies.back()["summary"], "two");

  delegate_->trayMenu->handleTogglePause();
  EXPECT_TRUE(spinUntil([&] { return callsOf("CloseNotification").size() == 1; }, kWait));
  EXPECT_EQ(callsOf("CloseNotification")[0]["id"], first);
  size_t shown = callsOf("Notify").size();
  push("ui.notification", {{"id", "gamma"}, {"title", "while paused"}});
  // A voice event pushed after it shows that the notification was handled.
  push("ui.voiceState", {{"state", "speaking"}});
  ASSERT_TRUE(spinUntil([&] { return delegate_->trayMenu->voiceState() == VoiceState::speaking; }, kWait));
  delegate_->trayMenu->handleTogglePause();
  spinFor(200ms);
  EXPECT_EQ(callsOf("Notify").size(), shown);
}

TEST_F(TrayApp, LifetimeClosesOnlyPositiveTtls) {
  uint32_t never = notifyAndWait({{"id", "zero"}, {"title", "z"}, {"ttlMs", 0}});
  uint32_t negative = notifyAndWait({{"id", "neg"}, {"title", "n"}, {"ttlMs", -5}});
  uint32_t huge = notifyAndWait({{"id", "huge"}, {"title", "h"}, {"ttlMs", 4294967296LL + 1000}});
  auto start = std::chrono::steady_clock::now();
  uint32_t timed = notifyAndWait({{"id", "ttl"}, {"title", "t"}, {"ttlMs", 1500}});
  ASSERT_TRUE(spinUntil([&] { return !callsOf("CloseNotification").empty(); }, kWait));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1400ms);
  spinFor(500ms);
  auto closes = callsOf("CloseNotification");
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0]["id"], timed);
  (void)never;
  (void)negative;
  (void)huge;
}

TEST_F(TrayApp, RawBodyWithoutMarkupAndCappedPeerText) {
  notifyAndWait({{"id", "m"}, {"title", "t"}, {"body", "a & b <i>x</i>"}});
  EXPECT_EQ(callsOf("Notify").back()["body"], "a & b <i>x</i>");
  notifyAndWait({{"id", "big"}, {"title", std::string("nul\0here", 8)}, {"body", std::string(1 << 20, 'x')}});
  auto notify = callsOf("Notify").back();
  EXPECT_EQ(notify["summary"], "nul\uFFFDhere");
  EXPECT_EQ(notify["body"], std::string(4096, 'x') + "\u2026");
}

class TrayAppMarkup : public TrayApp {
 protected:
  TrayAppMarkup() { server_.setCapabilities({"actions", "body", "body-markup"}); }
};

TEST_F(TrayAppMarkup, BodyEscapedForAMarkupServer) {
  notifyAndWait({{"id", "m"}, {"title", "t"}, {"body", "a & b <i>x</i>"}});
  EXPECT_EQ(callsOf("Notify").back()["body"], "a &amp; b &lt;i&gt;x&lt;/i&gt;");
}

TEST_F(TrayApp, OverlayVoiceApprovalsAndAnswers) {
  OverlayPanel& overlay = *delegate_->overlay;
  push("ui.voiceState", {{"state", "idle"}});
  ASSERT_TRUE(spinUntil([&] { return gtk_widget_get_visible(delegate_->trayMenu->voiceMenuItem()); }, kWait));
  EXPECT_EQ(overlay.panel(), nullptr) << "a first idle state makes no panel";

  push("ui.voiceState", {{"state", "listening"}});
  ASSERT_TRUE(spinUntil([&] { return overlay.panel() && gtk_widget_get_mapped(overlay.panel()); }, kWait));
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(overlay.voiceLabel())), "Listening");
  EXPECT_EQ(overlay.dotColour(), voiceLook(VoiceState::listening).colour);
  int w = 0, h = 0, x = 0, y = 0;
  ASSERT_TRUE(spinUntil([&] {
    gtk_window_get_size(GTK_WINDOW(overlay.panel()), &w, &h);
    gdk_window_get_root_origin(gtk_widget_get_window(overlay.panel()), &x, &y);
    return x == 1280 - w - 8 && y == 32;
  }, kWait)) << x << "," << y << " size " << w << "x" << h;

  std::string longSummary;
  for (int i = 0; i < 200; ++i) longSummary += "word ";
  push("ui.approval", {{"id", "a1"}, {"tool", "shell"}, {"summary", "first"}});
  push("ui.approval", {{"id", "a2"}, {"tool", "edit"}, {"summary", longSummary}});
  push("ui.approval", {{"id", "a1"}, {"tool", "shell"}, {"summary", "second"}});
  ASSERT_TRUE(spinUntil([&] {
    auto& pending = overlay.currentApprovals().inOrder();
    return pending.size() == 2 && pending[1].summary == "second";
  }, kWait));
  auto children = menuRows(overlay.contentStack());
  ASSERT_EQ(children.size(), 3u);
  EXPECT_STREQ(gtk_widget_get_name(children[0]), "voice-row");
  EXPECT_STREQ(gtk_widget_get_name(children[1]), "approval-a2");
  EXPECT_STREQ(gtk_widget_get_name(children[2]), "approval-a1");
  auto a2Parts = menuRows(children[1]);
  spinFor(100ms);
  GtkAllocation summary;
  gtk_widget_get_allocation(a2Parts[1], &summary);
  EXPECT_LE(summary.width, 280);
  PangoLayout* layout = gtk_label_get_layout(GTK_LABEL(a2Parts[1]));
  EXPECT_LE(pango_layout_get_line_count(layout), 3);

  // A button whose name lacks the prefix does nothing.
  GtkWidget* stray = gtk_button_new_with_label("x");
  gtk_widget_set_name(stray, "a1");
  overlay.handleAllow(stray);
  gtk_widget_destroy(stray);
  EXPECT_EQ(overlay.currentApprovals().size(), 2u);

  auto a1Buttons = menuRows(menuRows(children[2])[2]);
  EXPECT_STREQ(gtk_widget_get_name(a1Buttons[0]), "deny-a1");
  EXPECT_STREQ(gtk_widget_get_name(a1Buttons[1]), "allow-a1");
  gtk_button_clicked(GTK_BUTTON(a1Buttons[1]));
  ASSERT_TRUE(spinUntil([&] { return rpcPosts("ui.respondApproval").size() == 1; }, kWait));
  EXPECT_EQ(rpcPosts("ui.respondApproval")[0], nlohmann::json({{"id", "a1"}, {"decision", "allow"}}));
  EXPECT_EQ(menuRows(overlay.contentStack()).size(), 2u);
  EXPECT_TRUE(gtk_widget_get_visible(overlay.panel()));

  push("ui.voiceState", {{"state", "idle"}});
  ASSERT_TRUE(spinUntil([&] { return delegate_->trayMenu->voiceState() == VoiceState::idle; }, kWait));
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(overlay.voiceLabel())), "Idle");
  EXPECT_TRUE(gtk_widget_get_visible(overlay.panel())) << "a2 is still pending";

  overlay.handleDeny(menuRows(menuRows(menuRows(overlay.contentStack())[1])[2])[0]);
  ASSERT_TRUE(spinUntil([&] { return rpcPosts("ui.respondApproval").size() == 2; }, kWait));
  EXPECT_EQ(rpcPosts("ui.respondApproval")[1], nlohmann::json({{"id", "a2"}, {"decision", "deny"}}));
  push("ui.voiceState", {{"state", "idle"}});
  EXPECT_TRUE(spinUntil([&] { return !gtk_widget_get_visible(overlay.panel()); }, kWait));
}

}  // namespace
}  // namespace mirel::tray

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
