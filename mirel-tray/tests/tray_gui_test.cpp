// The real AppDelegate in process, under a private X display and session bus, against the fake
// agent and the test notification server: the menu is walked as GTK built it, notifications are
// read at the server, and the overlay's buttons are pressed.
#include <fcntl.h>
#include <gio/gdesktopappinfo.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <unistd.h>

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

// An upper bound for slow machines, not a delay: each wait ends as soon as its condition holds.
constexpr auto kWait = 30s;

// Starts the whole tray against a fake agent and a notification server and hands each test a
// connected application. Tests push agent messages, act on widgets or on the server, and then read
// what the server and the agent recorded. Everything runs on this thread's main loop, so nothing
// moves on unless a test spins it.
class TrayApp : public ::testing::Test {
 protected:
  // The order matters: the server must be up and the token file written before the delegate
  // launches and connects. An ASSERT failing here skips the test body but still runs TearDown().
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
    // Neither the program nor the desktop entry exists, so opening the dashboard from this fixture
    // falls through to the URL.
    options.dashboard = {dir_.path() / "no-app", "mirel-test-missing.desktop"};
    // Counting replaces real termination, so choosing Quit does not end the test process.
    options.terminate = [this] { ++quits_; };
    delegate_ = AppDelegate::create(std::move(options));
    delegate_->applicationDidFinishLaunching();
    // The agent counts the authentication before the client has read the reply, so the second
    // wait, on the row's title, is what shows that the tray itself is connected.
    ASSERT_TRUE(spinUntil([&] { return agent_.authenticated() > 0; }, kWait));
    ASSERT_TRUE(spinUntil([&] { return title(delegate_->trayMenu->connectionMenuItem()) == "Connected (stable)"; }, kWait));
  }

  void TearDown() override {
    // The delegate is missing when SetUp() failed before creating it. It is told to terminate
    // before it is released, and the short spin lets work already queued on the loop run while the
    // fixture's members still exist.
    if (delegate_) delegate_->applicationWillTerminate();
    delegate_.reset();
    spinFor(50ms);
  }

  static std::string title(GtkWidget* item) { return gtk_menu_item_get_label(GTK_MENU_ITEM(item)); }

  // The server keeps its calls as JSON texts, which are parsed afresh on each request. The result
  // is a copy, so a test that waits for a new call has to ask again inside its wait.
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
      // Only an object is asked for its method, because value() throws on other JSON types; a body
      // that does not parse is passed over in the same way. What is returned is the params alone,
      // in the order of the posts.
      if (body.is_object() && body.value("method", "") == method) out.push_back(body["params"]);
    }
    return out;
  }

  void push(const std::string& method, const nlohmann::json& params) {
    agent_.push(nlohmann::json{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}}.dump());
  }

  // Counts the Notify calls before pushing and waits for one more, so calls from earlier in the
  // test are not mistaken for this one. It returns the server's id for the newest call, or 0 when
  // there is none. EXPECT is used because ASSERT cannot appear in a function that returns a value.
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

// Where `widget` is on the screen, as the X server has its window and GTK its allocation.
GdkRectangle screenBox(GtkWidget* widget) {
  // A widget without a window of its own, such as a button, has its allocation measured from the
  // window it is drawn on, so adding that window's screen origin gives screen coordinates.
  int originX = 0, originY = 0;
  gdk_window_get_origin(gtk_widget_get_window(widget), &originX, &originY);
  GtkAllocation box;
  gtk_widget_get_allocation(widget, &box);
  return {originX + box.x, originY + box.y, box.width, box.height};
}

// Presses and releases the first button of the real pointer over the middle of `widget`, once
// a whole frame of its window has gone by without moving it (a layout still under way would
// move it from under the pointer).
void clickWithPointer(GtkWidget* widget) {
  GdkFrameClock* clock = gtk_widget_get_frame_clock(widget);
  int frames = 0;
  // The swapped form passes the user data first, so the lambda gets the address of the local
  // counter. The unary plus turns it into the plain function pointer that G_CALLBACK needs.
  gulong handler = g_signal_connect_swapped(clock, "after-paint", G_CALLBACK(+[](int* count) { ++*count; }), &frames);
  GdkRectangle box = screenBox(widget);
  // Each round remembers the box, asks for a redraw, lets at least one more frame be painted and
  // measures again. It succeeds once two measurements in a row agree, and the redraw request is
  // needed because an idle window may paint no frame.
  bool settled = spinUntil([&] {
    GdkRectangle before = box;
    int seen = frames;
    gtk_widget_queue_draw(widget);
    if (!spinUntil([&] { return frames > seen; }, kWait)) return false;
    box = screenBox(widget);
    return gdk_rectangle_equal(&before, &box) != FALSE;
  }, kWait);
  // Must come before the ASSERT, which returns from the function: the handler would otherwise keep
  // a pointer to a counter that is gone.
  g_signal_handler_disconnect(clock, handler);
  ASSERT_TRUE(settled) << "the widget kept moving";
  std::string x = std::to_string(box.x + box.width / 2), y = std::to_string(box.y + box.height / 2);
  const char* argv[] = {"xdotool", "mousemove", x.c_str(), y.c_str(), "click", "1", nullptr};
  GError* error = nullptr;
  // Asynchronous: the test's loop must keep turning to take the click.
  if (!g_spawn_async(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &error)) {
    ADD_FAILURE() << "xdotool: " << error->message;
    g_error_free(error);
  }
}

// Lists the direct children of any GTK container, so it also serves for the overlay's rows, their
// parts and their buttons. The list is freed but the widgets are borrowed: the pointers hold only
// while the container keeps those children, so take them again after the rows change.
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
  // The connection row is there to be read, not chosen.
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
  // Activating the item flips its check mark, its title and the notifier's paused state together;
  // the second activation must bring back all three.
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
  // Matched up to the number alone, since the attempt count goes on rising while the agent is
  // away.
  EXPECT_TRUE(spinUntil([&] { return title(rows[0]).starts_with("Reconnecting\u2026 (attempt "); }, kWait));
  EXPECT_TRUE(menu.iconFaded());
}

TEST_F(TrayApp, DashboardFallsBackToTheUrlWithoutAnApp) {
  // The fixture names a program and a desktop entry that do not exist, so this is the last of the
  // three ways.
  EXPECT_EQ(delegate_->openDashboard(), DashboardRoute::url);
}

TEST_F(TrayApp, NotificationActionsReachTheAgent) {
  // The nested braces make an array of two objects, each with a label and an id. The second id is
  // "default", the same word the server uses for a click on the body.
  uint32_t id = notifyAndWait({{"id", "alpha"}, {"title", "Build"}, {"body", "done"},
                               {"actions", {{{"label", "Open"}, {"id", "open"}}, {{"label", "Body"}, {"id", "default"}}}}});
  auto notify = callsOf("Notify").back();
  EXPECT_EQ(notify["summary"], "Build");
  // The server gets a flat list of key and label pairs. The agent's actions come first with their
  // prefix, and the tray adds its own unprefixed "default" pair for the body click, so the agent's
  // "default" remains a different key.
  EXPECT_EQ(notify["actions"], nlohmann::json({"action:open", "Open", "action:default", "Body", "default", "Open"}));
  EXPECT_EQ(notify["hints"].count("sound-name") + notify["hints"].count("suppress-sound"), 0u);

  server_.invokeAction(id, "action:open");
  ASSERT_TRUE(spinUntil([&] { return rpcPosts("ui.ackNotification").size() == 1; }, kWait));
  EXPECT_EQ(rpcPosts("ui.ackNotification")[0], nlohmann::json({{"id", "alpha"}, {"action", "open"}}));
  // A click on the body is acknowledged with the id alone, while the agent's own action of that
  // name, invoked next, sends "action" as "default". One notification answers all three times, so
  // using an action does not make the tray forget it.
  server_.invokeAction(id, "default");
  ASSERT_TRUE(spinUntil([&] { return rpcPosts("ui.ackNotification").size() == 2; }, kWait));
  EXPECT_EQ(rpcPosts("ui.ackNotification")[1], nlohmann::json({{"id", "alpha"}}));
  server_.invokeAction(id, "action:default");
  ASSERT_TRUE(spinUntil([&] { return rpcPosts("ui.ackNotification").size() == 3; }, kWait));
  EXPECT_EQ(rpcPosts("ui.ackNotification")[2], nlohmann::json({{"id", "alpha"}, {"action", "default"}}));

  // The user closing it is not reported, and the tray lets it go.
  server_.closeNotification(id, 2);
  EXPECT_TRUE(spinUntil([&] { return delegate_->notifications->shownCount() == 0; }, kWait));
  // Nothing signals that a post was not sent, so the test allows some time and then checks that
  // the count is still 3.
  spinFor(200ms);
  EXPECT_EQ(rpcPosts("ui.ackNotification").size(), 3u);
}

TEST_F(TrayApp, SameIdReplacesAndPauseClosesAndDrops) {
  uint32_t first = notifyAndWait({{"id", "beta"}, {"title", "one"}});
  notifyAndWait({{"id", "beta"}, {"title", "two"}});
  auto notifies = callsOf("Notify");
  // The second notification with the same agent id names the first one's server id, so the server
  // replaces it and does not show two.
  EXPECT_EQ(notifies.back()["replaces_id"], first);
  EXPECT_EQ(notifies.back()["summary"], "two");

  // Pausing closes what is on show. There is one close and it bears the first id, since the
  // replacement took over that id.
  delegate_->trayMenu->handleTogglePause();
  EXPECT_TRUE(spinUntil([&] { return callsOf("CloseNotification").size() == 1; }, kWait));
  EXPECT_EQ(callsOf("CloseNotification")[0]["id"], first);
  size_t shown = callsOf("Notify").size();
  push("ui.notification", {{"id", "gamma"}, {"title", "while paused"}});
  // A voice event pushed after it shows that the notification was handled.
  push("ui.voiceState", {{"state", "speaking"}});
  ASSERT_TRUE(spinUntil([&] { return delegate_->trayMenu->voiceState() == VoiceState::speaking; }, kWait));
  // Resuming must not bring back what arrived during the pause: after some time the number of
  // Notify calls is still the one taken before the push.
  delegate_->trayMenu->handleTogglePause();
  spinFor(200ms);
  EXPECT_EQ(callsOf("Notify").size(), shown);
}

TEST_F(TrayApp, LifetimeClosesOnlyPositiveTtls) {
  uint32_t never = notifyAndWait({{"id", "zero"}, {"title", "z"}, {"ttlMs", 0}});
  uint32_t negative = notifyAndWait({{"id", "neg"}, {"title", "n"}, {"ttlMs", -5}});
  // Cut to 32 bits this lifetime would be 1000 ms and the notification would close during the
  // test; it has to be held at the maximum instead.
  uint32_t huge = notifyAndWait({{"id", "huge"}, {"title", "h"}, {"ttlMs", 4294967296LL + 1000}});
  // Taken before the push, so the measured time includes the way to the server. The check asks for
  // 1400 ms of the 1500, which leaves room for timer rounding.
  auto start = std::chrono::steady_clock::now();
  uint32_t timed = notifyAndWait({{"id", "ttl"}, {"title", "t"}, {"ttlMs", 1500}});
  ASSERT_TRUE(spinUntil([&] { return !callsOf("CloseNotification").empty(); }, kWait));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1400ms);
  // Gives the other three the chance to close wrongly before the closes are counted.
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
  // The length is passed because the literal would otherwise end at the NUL. The body of 1048576
  // characters must come out as 4096 and an ellipsis.
  notifyAndWait({{"id", "big"}, {"title", std::string("nul\0here", 8)}, {"body", std::string(1 << 20, 'x')}});
  auto notify = callsOf("Notify").back();
  EXPECT_EQ(notify["summary"], "nul\uFFFDhere");
  EXPECT_EQ(notify["body"], std::string(4096, 'x') + "\u2026");
}

// The capabilities are set in the constructor because GoogleTest calls SetUp() after it, so they
// are in place before the delegate is created and can ask for them.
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
  // The voice row becoming visible proves that the idle event was handled, so the missing panel
  // below is a result and not just a matter of timing.
  ASSERT_TRUE(spinUntil([&] { return gtk_widget_get_visible(delegate_->trayMenu->voiceMenuItem()); }, kWait));
  EXPECT_EQ(overlay.panel(), nullptr) << "a first idle state makes no panel";

  push("ui.voiceState", {{"state", "listening"}});
  ASSERT_TRUE(spinUntil([&] { return overlay.panel() && gtk_widget_get_mapped(overlay.panel()); }, kWait));
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(overlay.voiceLabel())), "Listening");
  EXPECT_EQ(overlay.dotColour(), voiceLook(VoiceState::listening).colour);
  int w = 0, h = 0, x = 0, y = 0;
  // The width is read anew on each try because it follows the content. On the 1280 px screen a
  // panel 320 px wide would have to stand at x = 952, with its top at 32.
  ASSERT_TRUE(spinUntil([&] {
    gtk_window_get_size(GTK_WINDOW(overlay.panel()), &w, &h);
    gdk_window_get_root_origin(gtk_widget_get_window(overlay.panel()), &x, &y);
    return x == 1280 - w - 8 && y == 32;
  }, kWait)) << x << "," << y << " size " << w << "x" << h;

  std::string longSummary;
  // Adds up to 1000 characters, far more than three lines of 280 px can hold, so the limits
  // checked below really come into play.
  for (int i = 0; i < 200; ++i) longSummary += "word ";
  push("ui.approval", {{"id", "a1"}, {"tool", "shell"}, {"summary", "first"}});
  push("ui.approval", {{"id", "a2"}, {"tool", "edit"}, {"summary", longSummary}});
  // A repeated id replaces the earlier approval and moves to the end, which leaves a2 before a1.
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
  // Within an approval row the child at index 1 is the summary label and the one at index 2 holds
  // the buttons, Deny before Allow. The nested menuRows() calls in these tests rely on that order.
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
  // The handler takes the approval's id from the button's name. This name is a pending id without
  // "allow-" before it, and both approvals must stay.
  overlay.handleAllow(stray);
  gtk_widget_destroy(stray);
  EXPECT_EQ(overlay.currentApprovals().size(), 2u);

  auto a1Buttons = menuRows(menuRows(children[2])[2]);
  EXPECT_STREQ(gtk_widget_get_name(a1Buttons[0]), "deny-a1");
  EXPECT_STREQ(gtk_widget_get_name(a1Buttons[1]), "allow-a1");
  // Allow pressed with the real pointer, where the X server has the button once the panel has
  // settled at its place for its new size.
  ASSERT_TRUE(spinUntil([&] {
    gtk_window_get_size(GTK_WINDOW(overlay.panel()), &w, &h);
    gdk_window_get_root_origin(gtk_widget_get_window(overlay.panel()), &x, &y);
    return x == 1280 - w - 8 && y == 32;
  }, kWait));
  clickWithPointer(a1Buttons[1]);
  ASSERT_TRUE(spinUntil([&] { return rpcPosts("ui.respondApproval").size() == 1; }, kWait));
  EXPECT_EQ(rpcPosts("ui.respondApproval")[0], nlohmann::json({{"id", "a1"}, {"decision", "allow"}}));
  // The voice row and a2 are left.
  EXPECT_EQ(menuRows(overlay.contentStack()).size(), 2u);
  EXPECT_TRUE(gtk_widget_get_visible(overlay.panel()));

  // With a2 pending an idle state changes the text but leaves the panel open; the same event at
  // the end of the test, with nothing pending, hides it.
  push("ui.voiceState", {{"state", "idle"}});
  ASSERT_TRUE(spinUntil([&] { return delegate_->trayMenu->voiceState() == VoiceState::idle; }, kWait));
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(overlay.voiceLabel())), "Idle");
  EXPECT_TRUE(gtk_widget_get_visible(overlay.panel())) << "a2 is still pending";

  // Row 1 is a2, now that a1 is gone and the voice row is at 0; its child 2 holds the buttons, of
  // which the first is Deny.
  overlay.handleDeny(menuRows(menuRows(menuRows(overlay.contentStack())[1])[2])[0]);
  ASSERT_TRUE(spinUntil([&] { return rpcPosts("ui.respondApproval").size() == 2; }, kWait));
  EXPECT_EQ(rpcPosts("ui.respondApproval")[1], nlohmann::json({{"id", "a2"}, {"decision", "deny"}}));
  push("ui.voiceState", {{"state", "idle"}});
  EXPECT_TRUE(spinUntil([&] { return !gtk_widget_get_visible(overlay.panel()); }, kWait));
}

TEST_F(TrayApp, AnsweringOneApprovalKeepsTheOthersInArrivalOrder) {
  OverlayPanel& overlay = *delegate_->overlay;
  for (const char* id : {"a1", "a2", "a3"}) push("ui.approval", {{"id", id}, {"tool", "t"}, {"summary", std::string("s-") + id}});
  ASSERT_TRUE(spinUntil([&] { return overlay.currentApprovals().size() == 3; }, kWait));
  // Reads the rows afresh on each call and joins each name with its summary text, so a row that
  // kept its name but shows another approval's text is caught. The voice row is left out.
  auto rowNames = [&] {
    std::vector<std::string> names;
    for (GtkWidget* row : menuRows(overlay.contentStack())) {
      std::string name = gtk_widget_get_name(row);
      if (name == "voice-row") continue;
      names.push_back(name + ":" + gtk_label_get_text(GTK_LABEL(menuRows(row)[1])));
    }
    return names;
  };
  using Names = std::vector<std::string>;
  EXPECT_EQ(rowNames(), (Names{"approval-a1:s-a1", "approval-a2:s-a2", "approval-a3:s-a3"}));
  // The voice row is at index 0, so index 2 is a2. The order is checked without a wait in between:
  // an answer takes its row away at once and does not wait for the agent.
  overlay.handleAllow(menuRows(menuRows(menuRows(overlay.contentStack())[2])[2])[1]);
  EXPECT_EQ(rowNames(), (Names{"approval-a1:s-a1", "approval-a3:s-a3"}));
  // a2 was answered, so this is a new arrival and goes to the end, not back to its old place
  // between a1 and a3.
  push("ui.approval", {{"id", "a2"}, {"tool", "t"}, {"summary", "again"}});
  ASSERT_TRUE(spinUntil([&] { return overlay.currentApprovals().size() == 3; }, kWait));
  EXPECT_EQ(rowNames(), (Names{"approval-a1:s-a1", "approval-a3:s-a3", "approval-a2:again"}));
  overlay.handleDeny(menuRows(menuRows(menuRows(overlay.contentStack())[1])[2])[0]);
  EXPECT_EQ(rowNames(), (Names{"approval-a3:s-a3", "approval-a2:again"}));
  ASSERT_TRUE(spinUntil([&] { return rpcPosts("ui.respondApproval").size() == 2; }, kWait));
  EXPECT_EQ(rpcPosts("ui.respondApproval")[0], nlohmann::json({{"id", "a2"}, {"decision", "allow"}}));
  EXPECT_EQ(rpcPosts("ui.respondApproval")[1], nlohmann::json({{"id", "a1"}, {"decision", "deny"}}));
}

// Forty approvals are taller than the 1280x800 screen: the panel keeps its place and width and
// ends 8 px above the screen's bottom; the last row is scrolled into view and its Allow, pressed
// with the real pointer, reaches the agent.
TEST_F(TrayApp, ManyApprovalsScrollWithinTheScreen) {
  OverlayPanel& overlay = *delegate_->overlay;
  int w = 0, h = 0, x = 0, y = 0;
  // Writes into the variables above through its reference capture, so the checks after a wait read
  // the size and place of the last try.
  auto placed = [&] {
    gtk_window_get_size(GTK_WINDOW(overlay.panel()), &w, &h);
    gdk_window_get_root_origin(gtk_widget_get_window(overlay.panel()), &x, &y);
    return x == 1280 - w - 8 && y == 32;
  };
  // One approval alone first, to learn the panel's normal width before the list outgrows the
  // screen.
  push("ui.approval", {{"id", "p0"}, {"tool", "shell"}, {"summary", "Run the tests"}});
  ASSERT_TRUE(spinUntil([&] { return overlay.panel() && gtk_widget_get_mapped(overlay.panel()) && placed(); }, kWait));
  const int width = w;
  for (int i = 1; i < 40; ++i) {
    push("ui.approval", {{"id", "p" + std::to_string(i)}, {"tool", "shell"}, {"summary", "Run the tests"}});
  }
  ASSERT_TRUE(spinUntil([&] { return overlay.currentApprovals().size() == 40; }, kWait));
  ASSERT_TRUE(spinUntil([&] { return placed() && h == 800 - 32 - 8; }, kWait)) << x << "," << y << " size " << w << "x" << h;
  EXPECT_EQ(w, width);
  auto rows = menuRows(overlay.contentStack());
  // Forty approvals and the voice row at index 0, so the last approval is at 40.
  ASSERT_EQ(rows.size(), 41u);
  EXPECT_STREQ(gtk_widget_get_name(rows[1]), "approval-p0");
  EXPECT_STREQ(gtk_widget_get_name(rows[40]), "approval-p39");

  GtkWidget* allow = menuRows(menuRows(rows[40])[2])[1];
  ASSERT_STREQ(gtk_widget_get_name(allow), "allow-p39");
  // Scrolled to the end, as the scroll bar or the wheel does (again while the rows are still
  // being laid out at the panel's new size), until the button lies wholly within the panel's
  // visible part, and so on the screen.
  GtkAdjustment* scroll = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(overlay.scroller()));
  ASSERT_TRUE(spinUntil([&] {
    // The upper limit less one page is the furthest the view can scroll. It is worked out again on
    // each try because the upper limit grows as rows are laid out.
    gtk_adjustment_set_value(scroll, gtk_adjustment_get_upper(scroll) - gtk_adjustment_get_page_size(scroll));
    int bx = 0, by = 0;
    // Gives the button's top left corner in the panel's coordinates, and fails while the two
    // cannot be related yet, in which case the wait tries again.
    if (!gtk_widget_translate_coordinates(allow, overlay.panel(), 0, 0, &bx, &by)) return false;
    return by >= 0 && by + gtk_widget_get_allocated_height(allow) <= h;
  }, kWait));
  EXPECT_GT(gtk_adjustment_get_value(scroll), 0) << "the last row was below the panel's end";
  clickWithPointer(allow);
  ASSERT_TRUE(spinUntil([&] { return rpcPosts("ui.respondApproval").size() == 1; }, kWait));
  EXPECT_EQ(rpcPosts("ui.respondApproval")[0], nlohmann::json({{"id", "p39"}, {"decision", "allow"}}));
  EXPECT_EQ(overlay.currentApprovals().size(), 39u);
  EXPECT_TRUE(gtk_widget_get_visible(overlay.panel()));
}

// The status item's image: the shipped drawing, else the theme's terminal, else nothing to see;
// its name is "Mirel" whichever it is. Both images are drawn at 18 px, the faded one at 40 %
// of the plain one's opacity, and their folder goes with the menu.
class TrayIconChain : public ::testing::Test {
 protected:
  // Returns the highest alpha in the image: 0 when nothing can be seen, 255 when it has no alpha
  // channel, and -1 when it cannot be loaded, which no visible or transparent image gives.
  static int maxAlpha(const std::string& png) {
    GdkPixbuf* image = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
    if (!image) return -1;
    EXPECT_EQ(gdk_pixbuf_get_width(image), 18);
    EXPECT_EQ(gdk_pixbuf_get_height(image), 18);
    int most = 255;
    if (gdk_pixbuf_get_has_alpha(image)) {
      most = 0;
      const guchar* pixels = gdk_pixbuf_read_pixels(image);
      int stride = gdk_pixbuf_get_rowstride(image);
      for (int y = 0; y < 18; ++y) {
        // Each pixel takes four bytes with alpha last. Rows are stepped by the stride, since it
        // may be more than 18 * 4 = 72 bytes. For x = 2, y = 1 and a stride of 72 the index is 72
        // + 8 + 3 = 83.
        for (int x = 0; x < 18; ++x) most = std::max<int>(most, pixels[y * stride + x * 4 + 3]);
      }
    }
    g_object_unref(image);
    return most;
  }

  // Builds a menu over `svg` and checks its image; the plain image's highest opacity.
  int checkMenu(const std::filesystem::path& svg, TrayIcon::Source expected) {
    // Copied out of the menu because it is needed after the inner scope has destroyed it; the last
    // check is that the destructor removed the folder.
    std::filesystem::path folder;
    int plain = -1;
    {
      TrayMenu menu(svg);
      EXPECT_EQ(menu.icon().source(), expected);
      EXPECT_STREQ(app_indicator_get_title(menu.statusItem()), "Mirel");
      EXPECT_STREQ(app_indicator_get_icon_desc(menu.statusItem()), "Mirel");
      EXPECT_EQ(app_indicator_get_icon(menu.statusItem()), menu.icon().faded()) << "faded until connected";
      EXPECT_TRUE(std::filesystem::path(menu.icon().plain()).is_absolute());
      plain = maxAlpha(menu.icon().plain());
      // Integer arithmetic for 40 %: a plain maximum of 255 gives 102, and a transparent image
      // stays at 0.
      EXPECT_EQ(maxAlpha(menu.icon().faded()), plain * 2 / 5);
      folder = menu.icon().folder();
      EXPECT_TRUE(std::filesystem::is_directory(folder));
    }
    EXPECT_FALSE(std::filesystem::exists(folder));
    return plain;
  }

  mirel::testing::TempDir dir_;
};

TEST_F(TrayIconChain, ShippedThenThemeThenTransparent) {
  auto svg = dir_.path() / "MirelTrayTemplate.svg";
  // A copy in the test's own folder, so that it can be removed below to force the next source
  // without touching the shipped file.
  std::filesystem::copy_file(MIREL_TRAY_SHIPPED_ICON, svg);
  EXPECT_GT(checkMenu(svg, TrayIcon::Source::shipped), 0);

  std::filesystem::remove(svg);
  // The path is still passed but nothing is there any more. This step needs an icon theme on the
  // machine that has the terminal icon.
  EXPECT_GT(checkMenu(svg, TrayIcon::Source::theme), 0);

  // A theme without the terminal icon: nothing to draw, and still the name.
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  gchar** saved = nullptr;
  gint count = 0;
  // The default theme is shared by the whole process, so its search path is saved here and put
  // back below. The check in between uses EXPECT, which does not return early, so a mismatch there
  // still reaches the restore.
  gtk_icon_theme_get_search_path(theme, &saved, &count);
  auto empty = dir_.path() / "no-icons";
  std::filesystem::create_directories(empty);
  const gchar* only[] = {empty.c_str()};
  gtk_icon_theme_set_search_path(theme, only, 1);
  EXPECT_EQ(checkMenu(svg, TrayIcon::Source::transparent), 0);
  gtk_icon_theme_set_search_path(theme, const_cast<const gchar**>(saved), count);
  g_strfreev(saved);
}

// Open Dashboard's three ways, with the settings given: the program at the install path, the
// installed desktop entry, the handler of "mirel://open"; with none of them nothing happens and
// nothing is said. Each program stands in as a script that leaves its arguments in a file.
class DashboardChain : public ::testing::Test {
 protected:
  // Lies under the XDG_DATA_HOME that main() points at a temporary folder, so no entry lands in
  // the user's own applications.
  static std::filesystem::path applications() { return std::filesystem::path(g_get_user_data_dir()) / "applications"; }

  // A program that writes its arguments, one a line, to <itself>.ran once it has run.
  std::filesystem::path program(const std::string& name) {
    auto path = dir_.path() / name;
    // The arguments are written to a .tmp file that is then renamed, so .ran appears with its
    // whole content and waiting for it to exist is enough before reading it.
    std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0.ran\"\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }
  static std::string ranWith(const std::filesystem::path& program) {
    return mirel::testing::read_file(program.string() + ".ran");
  }
  static bool ran(const std::filesystem::path& program) {
    return spinUntil([&] { return std::filesystem::exists(program.string() + ".ran"); }, kWait);
  }
  // Installs a desktop entry for `program`, and waits until GIO has it.
  static void install(const std::string& id, const std::filesystem::path& program, const char* mimeType = nullptr) {
    std::ofstream entry(applications() / id);
    // The path goes into Exec unquoted, so it must contain no space. The %u is filled with the URL
    // when there is one and dropped otherwise.
    entry << "[Desktop Entry]\nType=Application\nName=Mirel test\nNoDisplay=true\nExec=" << program.string() << " %u\n";
    if (mimeType) entry << "MimeType=" << mimeType << ";\n";
    // Closing writes out the buffered text before the wait starts; GIO could otherwise find an
    // empty or partial entry.
    entry.close();
    ASSERT_TRUE(spinUntil([&] {
      GDesktopAppInfo* app = g_desktop_app_info_new(id.c_str());
      if (app) g_object_unref(app);
      return app != nullptr;
    }, kWait)) << id;
  }
  // Waits until GIO no longer finds the entry, so that it cannot answer in the next test.
  static void uninstall(const std::string& id) {
    std::filesystem::remove(applications() / id);
    EXPECT_TRUE(spinUntil([&] {
      GDesktopAppInfo* app = g_desktop_app_info_new(id.c_str());
      if (app) g_object_unref(app);
      return app == nullptr;
    }, kWait)) << id;
  }

  mirel::testing::TempDir dir_;
};

TEST_F(DashboardChain, InstallPathFirst) {
  auto app = program("Mirel App");  // a name with a space stays one program
  // The desktop entry is installed as well, so the result shows that the install path wins over it
  // and not merely that it works.
  install("mirel-test-dashboard.desktop", program("entry"));
  EXPECT_EQ(openDashboard({app, "mirel-test-dashboard.desktop"}), DashboardRoute::installPath);
  ASSERT_TRUE(ran(app));
  // Run without arguments, printf still applies its format once, which leaves a single newline.
  EXPECT_EQ(ranWith(app), "\n");
  uninstall("mirel-test-dashboard.desktop");
}

TEST_F(DashboardChain, DesktopEntryWhenNothingIsAtTheInstallPath) {
  auto entry = program("entry");
  install("mirel-test-dashboard.desktop", entry);
  EXPECT_EQ(openDashboard({dir_.path() / "missing", "mirel-test-dashboard.desktop"}), DashboardRoute::desktopEntry);
  ASSERT_TRUE(ran(entry));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "missing"));
  uninstall("mirel-test-dashboard.desktop");
}

TEST_F(DashboardChain, TheSchemeHandlerGetsTheUrl) {
  auto handler = program("handler");
  // Handlers of a URI scheme are declared through the MIME type x-scheme-handler/ followed by the
  // scheme.
  install("mirel-test-handler.desktop", handler, "x-scheme-handler/mirel");
  // Made the user's default for the scheme, as a desktop's settings would.
  auto defaults = std::filesystem::path(g_get_user_config_dir()) / "mimeapps.list";
  std::ofstream(defaults) << "[Default Applications]\nx-scheme-handler/mirel=mirel-test-handler.desktop\n";
  // GIO notices the new defaults file in its own time, so the test waits until the scheme has a
  // handler before opening anything.
  ASSERT_TRUE(spinUntil([] {
    GAppInfo* app = g_app_info_get_default_for_uri_scheme("mirel");
    if (app) g_object_unref(app);
    return app != nullptr;
  }, kWait));
  EXPECT_EQ(openDashboard({dir_.path() / "missing", "mirel-test-missing.desktop"}), DashboardRoute::url);
  ASSERT_TRUE(ran(handler));
  EXPECT_EQ(ranWith(handler), "mirel://open\n");
  // Both the default and the entry have to go, because NothingAtAllIsSilent starts by requiring
  // that no handler is left.
  std::filesystem::remove(defaults);
  uninstall("mirel-test-handler.desktop");
}

TEST_F(DashboardChain, NothingAtAllIsSilent) {
  // The silence means something only if the last way has nobody to hand the URL to, so this is
  // required before the call.
  ASSERT_TRUE(spinUntil([] {
    GAppInfo* app = g_app_info_get_default_for_uri_scheme("mirel");
    if (app) g_object_unref(app);
    return app == nullptr;
  }, kWait)) << "a handler of mirel:// is installed";
  // Standard error goes to a file for the call and whatever it set going.
  auto errors = dir_.path() / "stderr";
  // Sends out anything buffered earlier before descriptor 2 is switched, so it does not end up in
  // the file that must stay empty.
  fflush(stderr);
  int saved = dup(2);
  int file = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(file, 2);
  close(file);
  DashboardRoute route = openDashboard({dir_.path() / "missing", "mirel-test-missing.desktop"});
  // Runs whatever is ready on the main loop without blocking, so messages from callbacks the call
  // has queued are caught too.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  // Flushed again while descriptor 2 still points at the file; text left in the buffer would
  // otherwise go to the real standard error and be missed.
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  // The route names the last way tried, not a success: it is url even though nothing handles the
  // scheme.
  EXPECT_EQ(route, DashboardRoute::url);
  EXPECT_EQ(mirel::testing::read_file(errors), "");
}

}  // namespace
}  // namespace mirel::tray

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Desktop entries and scheme handlers are looked up in folders of the test's own, set before
  // GLib first reads them.
  mirel::testing::TempDir home;
  // Made before any test runs, because the tests write desktop entries and mimeapps.list into
  // these folders without creating them. The folder belongs to main() and so lasts until all tests
  // are done.
  std::filesystem::create_directories(home.path() / "data" / "applications");
  std::filesystem::create_directories(home.path() / "config");
  setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
  // Has to come before GTK is initialised to have an effect. The overlay tests need X11, as they
  // compare positions on the root window and click through xdotool.
  gdk_set_allowed_backends("x11");
  // Unlike gtk_init(), this returns false when no display can be opened, so the program can say so
  // and exit with 1.
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
