// The picker under a real X display: the dialog built in process and walked, and the real
// program driven by xdotool. Runs inside testing/gui-session (private Xvfb and D-Bus).
#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "mirel/support/encoding.hpp"
#include "mirel/testing/host_process.hpp"
#include "mirel/testing/temp_dir.hpp"
#include "picker_core.hpp"
#include "picker_dialog.hpp"

namespace mirel::picker {
namespace {

using namespace std::chrono_literals;
using testing::Process;
using testing::ProcessOptions;
using testing::TempDir;

// For tests that build the dialog inside this process and inspect it without running it.
class PickerGui : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. gtk_init_check reports a missing display by its
  // return value, where gtk_init would end the whole test program.
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }
};

// Walks the tree depth first, parents before children. gtk_container_forall also visits a
// container's internal children, which gtk_container_foreach would pass over. The lambda captures
// nothing so that it can serve as a C callback, and the vector travels through the data pointer.
void collectWidgets(GtkWidget* widget, std::vector<GtkWidget*>& out) {
  out.push_back(widget);
  if (GTK_IS_CONTAINER(widget)) {
    gtk_container_forall(
        GTK_CONTAINER(widget),
        [](GtkWidget* child, gpointer data) { collectWidgets(child, *static_cast<std::vector<GtkWidget*>*>(data)); },
        &out);
  }
}

// Button captions are found too, because GTK draws them with a label inside the button.
// gtk_label_get_text gives the text as displayed, with mnemonic underscores already removed, so a
// label that still reads "_Use it" proves that the underscore is shown literally.
std::vector<std::string> labelTexts(GtkWidget* root) {
  std::vector<GtkWidget*> widgets;
  collectWidgets(root, widgets);
  std::vector<std::string> texts;
  for (auto* w : widgets) {
    if (GTK_IS_LABEL(w)) texts.emplace_back(gtk_label_get_text(GTK_LABEL(w)));
  }
  return texts;
}

bool contains(const std::vector<std::string>& texts, const std::string& text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

TEST_F(PickerGui, DefaultTextsAndCustomTexts) {
  TempDir dir;
  auto defaults = parseArguments({"mirel-picker"}, dir.path());
  GtkWidget* panel = buildPanel(defaults);
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(panel)), "Choose a workspace folder");
  auto texts = labelTexts(panel);
  EXPECT_TRUE(contains(texts, "Mirel needs your permission to read files in this folder."));
  EXPECT_TRUE(contains(texts, "Choose"));
  EXPECT_TRUE(contains(texts, "Cancel"));
  EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(panel)), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  // GTK itself holds the reference to a top-level window, so dropping the pointer would leave the
  // dialog alive; it has to be destroyed explicitly.
  gtk_widget_destroy(panel);

  // The prompt is shown literally (no mnemonic), and bad UTF-8 becomes replacement characters.
  auto custom = parseArguments({"mirel-picker", "--mode", "save", "--title", "Pick \xff", "--message", "Say _hi",
                                "--prompt", "_Use it"},
                               dir.path());
  panel = buildPanel(custom);
  // The three bytes are U+FFFD, the replacement character, standing in for the single invalid byte
  // 0xff.
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(panel)), "Pick \xef\xbf\xbd");
  texts = labelTexts(panel);
  EXPECT_TRUE(contains(texts, "Say _hi"));
  EXPECT_TRUE(contains(texts, "_Use it"));
  EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(panel)), GTK_FILE_CHOOSER_ACTION_SAVE);
  // With this set, GTK asks before it accepts the name of an existing file;
  // SavingOverAnExistingFileAsksFirst goes through that question in the real program.
  EXPECT_TRUE(gtk_file_chooser_get_do_overwrite_confirmation(GTK_FILE_CHOOSER(panel)));
  gtk_widget_destroy(panel);
}

bool filterAccepts(GtkFileFilter* filter, const char* name, const char* mime) {
  GtkFileFilterInfo info{};
  // Tells the filter which members are filled in. GTK skips a rule whose information is not
  // announced here, so both flags are needed to test patterns (by display name) and MIME types
  // together.
  info.contains = static_cast<GtkFileFilterFlags>(GTK_FILE_FILTER_DISPLAY_NAME | GTK_FILE_FILTER_MIME_TYPE);
  info.display_name = name;
  info.mime_type = mime;
  return gtk_file_filter_filter(filter, &info);
}

TEST_F(PickerGui, TypesBecomeTheOnlyFilter) {
  TempDir dir;
  GtkWidget* panel = buildPanel(parseArguments({"mirel-picker", "--mode", "file", "--types", "json,public.png"}, dir.path()));
  GSList* filters = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(panel));
  ASSERT_EQ(g_slist_length(filters), 1u);
  auto* filter = GTK_FILE_FILTER(filters->data);
  // Frees only the list cells. The filter still belongs to the chooser and stays valid until the
  // panel is destroyed.
  g_slist_free(filters);
  EXPECT_TRUE(filterAccepts(filter, "a.json", "application/json"));
  // The MIME type says nothing about JSON here, so only the pattern can match, and it must do so
  // in upper case. The next check is the reverse: "p.bin" can pass only by its MIME type.
  EXPECT_TRUE(filterAccepts(filter, "A.JSON", "application/octet-stream"));
  EXPECT_TRUE(filterAccepts(filter, "p.bin", "image/png"));
  EXPECT_FALSE(filterAccepts(filter, "b.txt", "text/plain"));
  gtk_widget_destroy(panel);

  // Nothing resolvable, or folder mode: no filter at all.
  for (auto args : {std::vector<std::string>{"mirel-picker", "--mode", "file", "--types", "*,a/b"},
                    std::vector<std::string>{"mirel-picker", "--types", "json"}}) {
    panel = buildPanel(parseArguments(args, dir.path()));
    filters = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(panel));
    // GLib represents an empty list as a null pointer, which has length 0 and may be freed.
    EXPECT_EQ(g_slist_length(filters), 0u);
    g_slist_free(filters);
    gtk_widget_destroy(panel);
  }
}

// --- The real program, driven through the X server ---

std::filesystem::path artifacts() {
  std::filesystem::path dir = MIREL_TEST_ARTIFACTS;
  std::filesystem::create_directories(dir);
  return dir;
}

// Gives the raw status from the shell; 0 means that the command succeeded.
int run(const std::string& command) { return std::system(command.c_str()); }

std::string quoted(const std::string& text) {
  std::string out = "'";
  // Nothing can be escaped inside single quotes, so a quote in the text closes the string, adds an
  // escaped quote and opens it again: it's becomes 'it'\''s'.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Drives the built program from outside. A test calls start, then focus, since keys and type send
// their input to whichever window has the focus, and then finish to collect the status and the
// output.
class PickerProgram : public ::testing::Test {
 protected:
  void start(std::vector<std::string> args) {
    ProcessOptions opts;
    opts.program = MIREL_PICKER_BINARY;
    opts.args = std::move(args);
    opts.capture_stdout = true;
    // Points the home and XDG directories at a temporary place, so that the settings and recent
    // files of the user running the tests neither influence the dialog nor get changed by it.
    const auto home = home_.path().string();
    opts.env = {{"HOME", home},
                {"XDG_CONFIG_HOME", home + "/.config"},
                {"XDG_DATA_HOME", home + "/.local/share"},
                {"XDG_CACHE_HOME", home + "/.cache"}};
    picker_ = std::make_unique<Process>(std::move(opts));
    ASSERT_TRUE(picker_->started());
  }

  // Waits for the dialog titled `title` and gives it the keyboard.
  void focus(const std::string& title) {
    // xdotool treats the name as a regular expression, so the anchors demand the whole title. It
    // waits for the window to appear, and timeout turns an endless wait into a failure after 30
    // seconds.
    ASSERT_EQ(run("timeout 30 xdotool search --sync --onlyvisible --name " + quoted("^" + title + "$") +
                  " windowfocus --sync >/dev/null"),
              0)
        << "no window titled " << title;
  }

  // The key list is deliberately left unquoted so that the shell splits it: "Delete Return" sends
  // two keys. Typed text is quoted, because "my folder" has to remain one argument.
  static void keys(const std::string& keys) { ASSERT_EQ(run("xdotool key --delay 60 " + keys), 0); }
  static void type(const std::string& text) { ASSERT_EQ(run("xdotool type --delay 20 " + quoted(text)), 0); }
  // A fixed pause for moments when the dialog is busy but offers no event to wait for.
  static void settle() { std::this_thread::sleep_for(400ms); }
  // The status is ignored: a screenshot is an aid for people, and failing to take one does not
  // fail the test.
  static void screenshot(const std::string& name) { run("import -window root " + quoted((artifacts() / name).string())); }

  // Waits for the program's end: its status and its one line.
  std::pair<int, std::string> finish() {
    auto status = picker_->wait_exit(30s);
    EXPECT_TRUE(status) << "the picker did not end";
    std::string out = picker_->stdout_text();
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    // A picker that did not end gives -1, which matches none of the expected statuses, so the
    // caller's own check fails as well.
    return {status.value_or(-1), out};
  }

  TempDir home_;
  TempDir work_;
  // Declared after the two directories and therefore destroyed before them.
  std::unique_ptr<Process> picker_;
};

nlohmann::json parsed(const std::string& line) { return nlohmann::json::parse(line); }

nlohmann::json bookmarkOf(const nlohmann::json& result) {
  auto bytes = support::base64_decode(result["bookmark"].get<std::string>());
  EXPECT_TRUE(bytes);
  return nlohmann::json::parse(std::string(bytes->begin(), bytes->end()));
}

TEST_F(PickerProgram, EscapeCancels) {
  start({});
  focus("Choose a workspace folder");
  settle();
  screenshot("picker-default.png");
  keys("Escape");
  auto [status, out] = finish();
  EXPECT_EQ(out, "{\"ok\":false,\"cancelled\":true}\n");
  EXPECT_EQ(status, 0);
}

TEST_F(PickerProgram, FolderWithASpaceThroughTheLocationField) {
  auto folder = work_ / "my folder";
  std::filesystem::create_directory(folder);
  start({"--default", work_.path().string()});
  focus("Choose a workspace folder");
  // Ctrl+L opens the chooser's location field, where a path can be typed instead of clicked.
  keys("ctrl+l");
  settle();
  type(folder.string());
  settle();
  keys("Delete Return");  // Delete drops the "/" the entry offers to complete.
  auto [status, out] = finish();
  EXPECT_EQ(status, 0);
  // The escaped slashes can be seen only in the raw text, since parsing turns "\/" back into "/".
  EXPECT_NE(out.find("my folder"), std::string::npos);
  EXPECT_NE(out.find("\\/"), std::string::npos) << "slashes are written \\/";
  auto result = parsed(out);
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["cancelled"], false);
  EXPECT_EQ(result["path"], folder.string());
  EXPECT_FALSE(result.contains("error"));
  struct stat st {};
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  auto bookmark = bookmarkOf(result);
  // The folder exists, so the bookmark must carry the folder's own inode.
  EXPECT_EQ(bookmark["ino"].get<uint64_t>(), static_cast<uint64_t>(st.st_ino));
}

TEST_F(PickerProgram, SaveProposesTheNameInTheStartFolder) {
  start({"--mode", "save", "--default", work_.path().string(), "--default-name", "report.txt", "--title", "Save it"});
  focus("Save it");
  settle();
  // Accepts the proposed name as it stands, so the path below shows that both the start folder and
  // the name reached the dialog.
  keys("Return");
  auto [status, out] = finish();
  EXPECT_EQ(status, 0);
  auto result = parsed(out);
  EXPECT_EQ(result["path"], (work_ / "report.txt").string());
  struct stat parent {};
  ASSERT_EQ(stat(work_.path().c_str(), &parent), 0);
  auto bookmark = bookmarkOf(result);
  EXPECT_EQ(bookmark["name"], "report.txt");
  // report.txt is never created, so the bookmark refers to the parent folder and carries the file
  // name separately.
  EXPECT_EQ(bookmark["ino"].get<uint64_t>(), static_cast<uint64_t>(parent.st_ino));
}

TEST_F(PickerProgram, SavingOverAnExistingFileAsksFirst) {
  // The file must exist before the dialog opens, or there would be nothing to ask about.
  std::ofstream(work_ / "exists.txt") << "keep";
  start({"--mode", "save", "--default", work_.path().string(), "--default-name", "exists.txt", "--title", "Save it"});
  focus("Save it");
  settle();
  keys("Return");
  settle();
  // The question holds the dialog open; nothing is printed until it is answered.
  EXPECT_FALSE(picker_->wait_exit(1500ms));
  EXPECT_EQ(picker_->stdout_text(), "");
  screenshot("picker-replace.png");
  // Alt+R presses the Replace button of the question through its mnemonic.
  keys("alt+r");
  auto [status, out] = finish();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(parsed(out)["path"], (work_ / "exists.txt").string());
}

TEST_F(PickerProgram, FileTypesLimitTheListing) {
  for (auto name : {"a.json", "A.JSON", "b.txt"}) std::ofstream(work_ / name) << "{}";
  start({"--mode", "file", "--types", "json", "--default", work_.path().string(), "--title", "Open one",
         "--prompt", "Take"});
  focus("Open one");
  settle();
  screenshot("picker-types.png");
  keys("ctrl+l");
  settle();
  // A name without a folder is resolved against the folder being shown, which --default set to the
  // work directory.
  type("a.json");
  settle();
  keys("Return");
  auto [status, out] = finish();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(parsed(out)["path"], (work_ / "a.json").string());
}

TEST_F(PickerProgram, NoDisplayGivesItsLine) {
  ProcessOptions opts;
  opts.program = MIREL_PICKER_BINARY;
  opts.capture_stdout = true;
  // GTK finds its display through these variables. The test sets up its own process instead of
  // using the fixture's start, which offers no way to change them.
  opts.env = {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}};
  Process picker(std::move(opts));
  auto status = picker.wait_exit(30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  // Unlike a cancel by the user, this ending has "cancelled" false, an error text and status 1.
  EXPECT_EQ(picker.stdout_text(), "{\"ok\":false,\"cancelled\":false,\"error\":\"cannot open display\"}\n");
}

}  // namespace
}  // namespace mirel::picker
