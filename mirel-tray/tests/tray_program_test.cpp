// The real mirel-tray program, black-box, under a private X display, session bus and tray host
// (testing/gui-session --tray): the fake agent on the agent's real ports, the test notification
// server as a program beside it, a temporary home and data folder. The menu is opened by a
// click on the icon and its rows are picked by keys, as a user would; windows are read back
// from the X server. Every wait is on something observable, with a generous deadline.
#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "fake_agent.hpp"
#include "mirel/support/dirs.hpp"
#include "mirel/testing/temp_dir.hpp"

namespace {

using mirel::testing::FakeAgent;
using mirel::testing::spinUntil;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr auto kWait = 60s;
constexpr uint16_t kAgentWsPort = 13369;
constexpr uint16_t kAgentHttpPort = 13370;
constexpr int kScreenWidth = 1280;  // testing/gui-session's display

// A child program on the test's main context: its standard output read line by line as it
// comes, its standard input open for commands, its standard error kept in a file.
class Child {
 public:
  struct Options {
    std::vector<std::string> argv;
    std::vector<std::string> env;  // the whole environment
    std::filesystem::path cwd;
    std::filesystem::path stderrFile;
    bool pipes = false;  // standard input and output to the test
  };

  explicit Child(const Options& options) : stderrFile_(options.stderrFile) {
    GSubprocessFlags flags = options.pipes ? GSubprocessFlags(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE)
                                           : G_SUBPROCESS_FLAGS_NONE;
    GSubprocessLauncher* launcher = g_subprocess_launcher_new(flags);
    std::vector<const char*> env;
    for (const auto& entry : options.env) env.push_back(entry.c_str());
    env.push_back(nullptr);
    g_subprocess_launcher_set_environ(launcher, const_cast<char**>(env.data()));
    if (!options.cwd.empty()) g_subprocess_launcher_set_cwd(launcher, options.cwd.c_str());
    if (!options.stderrFile.empty()) g_subprocess_launcher_set_stderr_file_path(launcher, options.stderrFile.c_str());
    std::vector<const char*> argv;
    for (const auto& arg : options.argv) argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    GError* error = nullptr;
    process_ = g_subprocess_launcher_spawnv(launcher, argv.data(), &error);
    g_object_unref(launcher);
    if (!process_) {
      ADD_FAILURE() << "cannot start " << options.argv[0] << ": " << error->message;
      g_error_free(error);
      return;
    }
    if (options.pipes) {
      lines_ = g_data_input_stream_new(g_subprocess_get_stdout_pipe(process_));
      readNextLine();
    }
  }

  ~Child() {
    if (!process_) return;
    if (!exited_) {
      g_subprocess_force_exit(process_);
      waitExit();  // also lets a wait already under way report before this object goes
    }
    if (lines_) {
      g_cancellable_cancel(cancel_);
      // Let the cancelled read finish before its stream goes.
      spinUntil([&] { return !reading_; }, kWait);
      g_object_unref(lines_);
    }
    g_object_unref(cancel_);
    g_object_unref(process_);
  }

  bool started() const { return process_ != nullptr; }
  pid_t pid() const {
    const char* id = process_ ? g_subprocess_get_identifier(process_) : nullptr;
    return id ? static_cast<pid_t>(std::atoi(id)) : -1;
  }
  void signal(int sig) { g_subprocess_send_signal(process_, sig); }

  // The exit status once the program has ended (128 + n after signal n).
  std::optional<int> exitStatus() {
    if (!process_) return std::nullopt;
    if (!exited_) return std::nullopt;
    if (g_subprocess_get_if_exited(process_)) return g_subprocess_get_exit_status(process_);
    return 128 + g_subprocess_get_term_sig(process_);
  }
  std::optional<int> waitExit() {
    if (process_ && !waiting_) {
      waiting_ = true;
      g_subprocess_wait_async(process_, nullptr, +[](GObject*, GAsyncResult*, gpointer self) {
        static_cast<Child*>(self)->exited_ = true;
      }, this);
    }
    spinUntil([&] { return exited_; }, kWait);
    return exitStatus();
  }

  void send(const std::string& line) {
    std::string text = line + "\n";
    g_output_stream_write_all(g_subprocess_get_stdin_pipe(process_), text.data(), text.size(), nullptr, nullptr, nullptr);
  }
  const std::vector<std::string>& lines() const { return received_; }
  std::string errors() const { return mirel::testing::read_file(stderrFile_); }

 private:
  void readNextLine() {
    reading_ = true;
    g_data_input_stream_read_line_async(
        lines_, G_PRIORITY_DEFAULT, cancel_,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          auto* self = static_cast<Child*>(data);
          self->reading_ = false;
          gsize size = 0;
          char* line = g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(source), result, &size, nullptr);
          if (!line) return;  // end of output, or cancelled
          self->received_.emplace_back(line, size);
          g_free(line);
          self->readNextLine();
        },
        this);
  }

  GSubprocess* process_ = nullptr;
  GDataInputStream* lines_ = nullptr;
  GCancellable* cancel_ = g_cancellable_new();
  std::filesystem::path stderrFile_;
  std::vector<std::string> received_;
  bool reading_ = false;
  bool waiting_ = false;
  bool exited_ = false;
};

// Runs a short X tool to its end; its standard output, or nothing when it failed.
std::optional<std::string> tool(const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  for (const auto& arg : args) argv.push_back(arg.c_str());
  argv.push_back(nullptr);
  char* out = nullptr;
  int status = 0;
  bool ran = g_spawn_sync(nullptr, const_cast<char**>(argv.data()), nullptr,
                          GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL), nullptr, nullptr, &out, nullptr,
                          &status, nullptr);
  std::string text = out ? out : "";
  g_free(out);
  if (!ran || !g_spawn_check_wait_status(status, nullptr)) return std::nullopt;
  return text;
}

struct Window {
  std::string id;
  int x = 0, y = 0, width = 0, height = 0;
  bool overrideRedirect = false;
  bool popupMenu = false;
};

// The program's windows that are mapped and viewable, as the X server has them.
std::vector<Window> windowsOf(pid_t pid) {
  std::vector<Window> out;
  auto ids = tool({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid)});
  if (!ids) return out;
  std::istringstream idList(*ids);
  for (std::string id; idList >> id;) {
    auto info = tool({"xwininfo", "-id", id});
    if (!info) continue;
    Window w;
    w.id = id;
    std::istringstream lines(*info);
    for (std::string line; std::getline(lines, line);) {
      auto value = [&](const char* key) { return std::atoi(line.substr(line.find(key) + std::strlen(key)).c_str()); };
      if (line.find("Absolute upper-left X:") != std::string::npos) w.x = value("X:");
      if (line.find("Absolute upper-left Y:") != std::string::npos) w.y = value("Y:");
      if (line.find("  Width:") != std::string::npos) w.width = value("Width:");
      if (line.find("  Height:") != std::string::npos) w.height = value("Height:");
      if (line.find("Override Redirect State: yes") != std::string::npos) w.overrideRedirect = true;
    }
    if (w.overrideRedirect) {
      auto type = tool({"xprop", "-id", id, "_NET_WM_WINDOW_TYPE"});
      w.popupMenu = type && type->find("_NET_WM_WINDOW_TYPE_POPUP_MENU") != std::string::npos;
    }
    out.push_back(w);
  }
  return out;
}

// The status icon, embedded in the tray host's panel along the top edge.
std::optional<Window> iconOf(pid_t pid) {
  for (const auto& w : windowsOf(pid)) {
    if (!w.overrideRedirect && w.y < 24 && w.height <= 24) return w;
  }
  return std::nullopt;
}
std::optional<Window> menuOf(pid_t pid) {
  for (const auto& w : windowsOf(pid)) {
    if (w.popupMenu) return w;
  }
  return std::nullopt;
}
// The overlay panel: a top-level window of its own below the tray host's panel.
std::optional<Window> overlayOf(pid_t pid) {
  for (const auto& w : windowsOf(pid)) {
    if (!w.overrideRedirect && w.y >= 24) return w;
  }
  return std::nullopt;
}

void screenshot(const std::string& name) {
  std::filesystem::create_directories(MIREL_TEST_ARTIFACTS);
  EXPECT_TRUE(tool({"import", "-window", "root", std::string(MIREL_TEST_ARTIFACTS) + "/" + name}).has_value()) << name;
}

class TrayProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* folder : {"home", "config", "cache", "cwd"}) std::filesystem::create_directories(dir_.path() / folder);
    std::filesystem::create_directories(dir_.path() / "run");
    std::filesystem::permissions(dir_.path() / "run", std::filesystem::perms::owner_all);
    auto tokenFolder = dir_.path() / "data" / std::string(mirel::support::agent_data_id()) / "stable";
    std::filesystem::create_directories(tokenFolder);
    std::ofstream(tokenFolder / "session.token") << "program-token\n";
    // Files named like the icon's images in the working directory must not be taken for them.
    for (const char* name : {"mirel-tray", "mirel-tray-disabled"}) std::ofstream(dir_.path() / "cwd" / name) << "x";
  }

  std::vector<std::string> environment(bool withDisplay) const {
    std::vector<std::string> env = {"HOME=" + (dir_.path() / "home").string(),
                                    "XDG_DATA_HOME=" + (dir_.path() / "data").string(),
                                    "XDG_CONFIG_HOME=" + (dir_.path() / "config").string(),
                                    "XDG_CACHE_HOME=" + (dir_.path() / "cache").string(),
                                    "XDG_RUNTIME_DIR=" + (dir_.path() / "run").string(),
                                    "NO_AT_BRIDGE=1",
                                    "GDK_BACKEND=x11",
                                    "PATH=/usr/bin:/bin"};
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    if (withDisplay && getenv("DISPLAY")) env.push_back(std::string("DISPLAY=") + getenv("DISPLAY"));
    return env;
  }

  std::unique_ptr<Child> startTray(bool withDisplay = true) {
    return std::make_unique<Child>(Child::Options{
        {MIREL_TRAY_BINARY}, environment(withDisplay), dir_.path() / "cwd", dir_.path() / "tray.stderr", false});
  }

  // The notification server program, once it owns its name.
  std::unique_ptr<Child> startServer() {
    auto server = std::make_unique<Child>(Child::Options{
        {MIREL_NOTIFICATION_SERVER_BINARY}, environment(false), {}, dir_.path() / "server.stderr", true});
    EXPECT_TRUE(spinUntil([&] { return !server->lines().empty(); }, kWait)) << server->errors();
    return server;
  }

  static std::vector<json> callsOf(const Child& server, const std::string& method) {
    std::vector<json> out;
    for (const auto& line : server.lines()) {
      auto call = json::parse(line, nullptr, false);
      if (call.is_object() && call.value("method", "") == method) out.push_back(call);
    }
    return out;
  }

  void push(const std::string& method, const json& params) {
    agent_.push(json{{"jsonrpc", "2.0"}, {"method", method}, {"params", params}}.dump());
  }

  // Waits until the program is connected and has subscribed.
  void awaitSubscribed(Child& tray) {
    ASSERT_TRUE(spinUntil([&] { return agent_.authenticated() == 1 && agent_.connections()[0].frames.size() >= 4; }, kWait))
        << tray.errors();
  }

  // Clicks the status icon and waits for the menu.
  std::optional<Window> openMenu(pid_t pid) {
    std::optional<Window> icon;
    if (!spinUntil([&] { return (icon = iconOf(pid)).has_value(); }, kWait)) return std::nullopt;
    tool({"xdotool", "mousemove", "--window", icon->id, std::to_string(icon->width / 2), std::to_string(icon->height / 2),
          "click", "1"});
    std::optional<Window> menu;
    spinUntil([&] { return (menu = menuOf(pid)).has_value(); }, kWait);
    return menu;
  }

  mirel::testing::TempDir dir_;
  FakeAgent agent_{kAgentWsPort, kAgentHttpPort};
};

TEST_F(TrayProgram, WithoutADisplayItSaysSoAndConnectsNowhere) {
  auto tray = startTray(false);
  EXPECT_EQ(tray->waitExit(), 1);
  EXPECT_EQ(tray->errors(), "[mirel-tray] cannot open display\n");
  // Whatever the program sent before it ended is with the kernel now: take it all in.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_TRUE(agent_.connections().empty());
}

TEST_F(TrayProgram, MenuPausesAndQuitsNotificationsAckAndTheOverlayShows) {
  auto server = startServer();
  auto tray = startTray();
  awaitSubscribed(*tray);
  const auto& frames = agent_.connections()[0].frames;
  EXPECT_EQ(frames[0], R"({"auth":"program-token","streams":false})");
  const char* subscriptions[] = {"ui.subscribeNotifications", "ui.subscribeApprovals", "ui.subscribeVoiceState"};
  for (size_t i = 1; i < 4; ++i) {
    auto request = json::parse(frames[i]);
    EXPECT_EQ(request["method"], subscriptions[i - 1]);
    EXPECT_EQ(request["id"], i);
  }

  // A notification, answered through the server's action.
  push("ui.notification", {{"id", "alpha"}, {"title", "Build"}, {"actions", {{{"label", "Open"}, {"id", "open"}}}}});
  ASSERT_TRUE(spinUntil([&] { return callsOf(*server, "Notify").size() == 1; }, kWait)) << tray->errors();
  json notify = callsOf(*server, "Notify")[0];
  EXPECT_EQ(notify["app_name"], "mirel-tray");
  EXPECT_EQ(notify["summary"], "Build");
  server->send("action " + std::to_string(notify["id"].get<uint32_t>()) + " action:open");
  ASSERT_TRUE(spinUntil([&] { return !agent_.posts().empty(); }, kWait)) << tray->errors();
  const auto& post = agent_.posts()[0];
  EXPECT_EQ(post.path, "/api/rpc");
  EXPECT_EQ(post.headers.at("Authorization"), "Bearer program-token");
  auto ack = json::parse(post.body);
  EXPECT_EQ(ack["method"], "ui.ackNotification");
  EXPECT_EQ(ack["params"], json({{"id", "alpha"}, {"action", "open"}}));

  // The icon (once the tray host has taken it in), drawn in full now that the link is up.
  std::optional<Window> icon;
  ASSERT_TRUE(spinUntil([&] { return (icon = iconOf(tray->pid())).has_value(); }, kWait));
  EXPECT_GE(icon->width, 16) << "the icon's image did not load";
  EXPECT_EQ(tool({"xdotool", "getwindowname", icon->id}).value_or(""), "Mirel\n");

  // Pause from the menu: the notification shown is closed, and a new one is not shown.
  auto menu = openMenu(tray->pid());
  ASSERT_TRUE(menu.has_value()) << tray->errors();
  screenshot("tray-menu.png");
  tool({"xdotool", "key", "Down", "Down", "Return"});
  ASSERT_TRUE(spinUntil([&] { return callsOf(*server, "CloseNotification").size() == 1; }, kWait)) << tray->errors();
  EXPECT_EQ(callsOf(*server, "CloseNotification")[0]["id"], notify["id"]);
  ASSERT_TRUE(spinUntil([&] { return !menuOf(tray->pid()); }, kWait));
  push("ui.notification", {{"id", "beta"}, {"title", "while paused"}});

  // An approval, pushed after it: once its panel shows, the notification before was handled.
  push("ui.approval", {{"id", "a1"}, {"tool", "shell"}, {"summary", "rm -rf build"}});
  std::optional<Window> overlay;
  ASSERT_TRUE(spinUntil([&] {
    overlay = overlayOf(tray->pid());
    return overlay && overlay->x == kScreenWidth - overlay->width - 8 && overlay->y == 32;
  }, kWait)) << (overlay ? std::to_string(overlay->x) + "," + std::to_string(overlay->y) : "no panel");
  EXPECT_GE(overlay->width, 320);
  screenshot("tray-overlay.png");
  EXPECT_EQ(callsOf(*server, "Notify").size(), 1u) << "a notification was shown while paused";

  // Quit Tray, the menu's last row.
  ASSERT_TRUE(openMenu(tray->pid()).has_value()) << tray->errors();
  tool({"xdotool", "key", "Up", "Return"});
  EXPECT_EQ(tray->waitExit(), 0) << tray->errors();
  ASSERT_TRUE(spinUntil([&] { return agent_.connections()[0].closeCode.has_value(); }, kWait));
  EXPECT_EQ(agent_.connections()[0].closeCode, 1001);
  EXPECT_EQ(tray->errors().find("UN auth"), std::string::npos) << tray->errors();
  server->send("quit");
  EXPECT_EQ(server->waitExit(), 0);
}

TEST_F(TrayProgram, SigtermClosesWithGoingAway) {
  auto server = startServer();
  auto tray = startTray();
  awaitSubscribed(*tray);
  tray->signal(SIGTERM);
  EXPECT_EQ(tray->waitExit(), 0) << tray->errors();
  ASSERT_TRUE(spinUntil([&] { return agent_.connections()[0].closeCode.has_value(); }, kWait));
  EXPECT_EQ(agent_.connections()[0].closeCode, 1001);
}

TEST_F(TrayProgram, WithoutANotificationServerItSaysSoOnceThenAtEachNotification) {
  auto tray = startTray();
  const std::string error = "[mirel-tray] UN auth error: ";
  const std::string denied = "[mirel-tray] UN authorization denied \u2014 notifications will not appear\n";
  ASSERT_TRUE(spinUntil([&] { return tray->errors().find(denied) != std::string::npos; }, kWait)) << tray->errors();
  awaitSubscribed(*tray);
  push("ui.notification", {{"id", "alpha"}, {"title", "nobody listens"}});
  const std::string addError = "[mirel-tray] notification add error: ";
  ASSERT_TRUE(spinUntil([&] { return tray->errors().find(addError) != std::string::npos; }, kWait)) << tray->errors();

  std::istringstream lines(tray->errors());
  int errors = 0, denials = 0, addErrors = 0;
  size_t errorAt = 0, deniedAt = 0, index = 0;
  for (std::string line; std::getline(lines, line); ++index) {
    if (line.starts_with(error)) ++errors, errorAt = index;
    if (line + "\n" == denied) ++denials, deniedAt = index;
    if (line.starts_with(addError) && line.size() > addError.size()) ++addErrors;
  }
  EXPECT_EQ(errors, 1) << tray->errors();
  EXPECT_EQ(denials, 1) << tray->errors();
  EXPECT_EQ(deniedAt, errorAt + 1) << tray->errors();
  EXPECT_EQ(addErrors, 1) << tray->errors();
  tray->signal(SIGTERM);
  EXPECT_EQ(tray->waitExit(), 0);
}

}  // namespace
