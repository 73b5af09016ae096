/*
 * Checks the picker's logic without opening a dialog. Argument lists go through parseArguments and
 * type names through resolveTypes, and both are compared with expected values. Results are written
 * by emitTo to a temporary file and read back, so the exact bytes and the exit status are both
 * checked, and decodeResult must undo the encoding. Bookmarks are made for real files in a
 * temporary directory, then decoded and compared with what stat says about those files.
 */
#include "picker_core.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "mirel/support/encoding.hpp"
#include "mirel/testing/temp_dir.hpp"

namespace mirel::picker {
namespace {

using testing::TempDir;

// Puts the program name in slot 0, as in a process's own argument vector, so the cases below list
// just the options.
std::vector<std::string> argv(std::initializer_list<std::string> rest) {
  std::vector<std::string> args{"mirel-picker"};
  args.insert(args.end(), rest);
  return args;
}

TEST(PickerArguments, Table) {
  TempDir dir;
  std::filesystem::create_directory(dir / "sub");
  std::ofstream(dir / "file.txt") << "x";
  // This directory is passed to parseArguments as the base for relative paths: "--default sub" has
  // to come out as d + "/sub".
  const std::string d = dir.path().string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    PickerMode mode;
    std::optional<std::string> defaultDir;
    std::optional<std::string> defaultName;
    std::vector<std::string> types;
    // Cases that leave out this last value expect the default title; those that pass --title with
    // a value override it.
    std::string title = "Choose a workspace folder";
  };
  // An option takes the next word whatever it looks like. In {"--title", "--mode", "file"} the
  // title becomes "--mode", "file" is left as a stray word and is skipped, and the mode stays
  // directory. Repeated options are settled before the check: with "sub" then "nope", only "nope"
  // is looked up, and since it does not exist there is no default at all.
  const std::vector<Case> cases = {
      {"no arguments", argv({}), PickerMode::directory, {}, {}, {}},
      {"file", argv({"--mode", "file"}), PickerMode::file, {}, {}, {}},
      {"save", argv({"--mode", "save"}), PickerMode::save, {}, {}, {}},
      {"case-sensitive mode", argv({"--mode", "Save"}), PickerMode::directory, {}, {}, {}},
      {"mode last, no value", argv({"--mode"}), PickerMode::directory, {}, {}, {}},
      {"later option wins", argv({"--mode", "save", "--mode", "file", "--title", "a", "--title", "b"}),
       PickerMode::file, {}, {}, {}, "b"},
      {"unknown and dangling skipped", argv({"--bogus", "--title", "T", "x", "--prompt"}), PickerMode::directory, {},
       {}, {}, "T"},
      {"an option's value is taken whole", argv({"--title", "--mode", "file"}), PickerMode::directory, {}, {}, {},
       "--mode"},
      {"types split, trimmed, filtered", argv({"--mode", "file", "--types", "json, public.plain-text,,"}),
       PickerMode::file, {}, {}, {"json", "public.plain-text"}},
      {"tabs trimmed, line feed kept", argv({"--mode", "save", "--types", "\tpng\t,a\n, ,"}), PickerMode::save, {},
       {}, {"png", "a\n"}},
      {"types ignored for folders", argv({"--types", "json"}), PickerMode::directory, {}, {}, {}},
      {"name only when saving", argv({"--default-name", "report.txt"}), PickerMode::directory, {}, {}, {}},
      {"name when saving", argv({"--mode", "save", "--default-name", "report.txt"}), PickerMode::save, {},
       "report.txt", {}},
      {"missing default ignored", argv({"--default", "/no/such/dir"}), PickerMode::directory, {}, {}, {}},
      {"file default ignored", argv({"--default", d + "/file.txt"}), PickerMode::directory, {}, {}, {}},
      {"absolute default", argv({"--default", d + "/sub"}), PickerMode::directory, d + "/sub", {}, {}},
      {"relative default resolved", argv({"--default", "sub"}), PickerMode::directory, d + "/sub", {}, {}},
      {"later default wins, then checked", argv({"--default", "sub", "--default", "nope"}), PickerMode::directory, {},
       {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = parseArguments(c.args, d);
    EXPECT_EQ(s.mode, c.mode);
    EXPECT_EQ(s.defaultDir, c.defaultDir);
    EXPECT_EQ(s.defaultName, c.defaultName);
    EXPECT_EQ(s.allowedTypes, c.types);
    EXPECT_EQ(s.titleText, c.title);
    // No case passes --message, so the default text is expected throughout.
    EXPECT_EQ(s.messageText, "Mirel needs your permission to read files in this folder.");
  }
  EXPECT_EQ(parseArguments(argv({}), d).promptText, "Choose");
}

TEST(PickerTypes, ResolvesIdentifiersThenExtensionsAndSkipsTheRest) {
  using K = FileType::Kind;
  // Of these twelve names seven resolve, in their given order, and "*", "a/b", "a\n", ".x" and
  // "x." are dropped. An extension becomes a glob with each letter as a bracket pair, so "c++"
  // gives "*.[cC]++" and matches in either case, while signs and digits stay as they are.
  auto types = resolveTypes({"json", "public.plain-text", "public.image", "public.data", "tar.gz", "c++", "*", "a/b",
                             "a\n", ".x", "x.", "my_ext-1"});
  std::vector<FileType> expected = {
      {K::pattern, "*.[jJ][sS][oO][nN]"}, {K::mime, "text/plain"},        {K::mime, "image/*"},
      {K::pattern, "*"},                  {K::pattern, "*.[tT][aA][rR].[gG][zZ]"}, {K::pattern, "*.[cC]++"},
      {K::pattern, "*.[mM][yY]_[eE][xX][tT]-1"},
  };
  EXPECT_EQ(types, expected);
  EXPECT_TRUE(resolveTypes({"*", "a/b", ""}).empty());
}

std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  // emitTo has just written through this same descriptor, which leaves the offset at the end of
  // the text; without the rewind the first read would return nothing.
  lseek(fd, 0, SEEK_SET);
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

struct Emitted {
  std::string text;
  int status;
};

Emitted emit(const PickResult& r) {
  FILE* f = tmpfile();
  int status = emitTo(fileno(f), r);
  // The text has to be read before fclose, which closes the descriptor and lets the unnamed file
  // vanish.
  Emitted e{readAll(fileno(f)), status};
  fclose(f);
  return e;
}

TEST(PickerOutput, Table) {
  PickResult cancel;
  cancel.cancelled = true;
  // Cancelling is a normal ending: the status is 0, and absent members such as the path are left
  // out of the line instead of being written as null.
  EXPECT_EQ(emit(cancel).text, "{\"ok\":false,\"cancelled\":true}\n");
  EXPECT_EQ(emit(cancel).status, 0);

  PickResult success{true, "/home/a b/x", "QUJD", false, std::nullopt};
  auto s = emit(success);
  EXPECT_EQ(s.text, R"({"ok":true,"path":"\/home\/a b\/x","bookmark":"QUJD","cancelled":false})" "\n");
  EXPECT_EQ(s.status, 0);
  // Reading the line back must give an equal result, which also shows that the "\/" escapes turn
  // into plain slashes again.
  auto back = decodeResult(s.text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, success);

  // A failure after the choice keeps the chosen path next to the error, and the exit status
  // becomes 1.
  PickResult failed{false, "/gone", std::nullopt, false, "bookmarkData failed: No such file or directory"};
  auto f = emit(failed);
  EXPECT_EQ(f.text,
            R"({"ok":false,"path":"\/gone","cancelled":false,"error":"bookmarkData failed: No such file or directory"})"
            "\n");
  EXPECT_EQ(f.status, 1);

  // The byte 0xff cannot occur in UTF-8, so the path has no JSON form. A fixed error line replaces
  // the whole result and the status is 1, although the result itself says ok.
  PickResult notUtf8{true, std::string("/tmp/\xff"), "QUJD", false, std::nullopt};
  auto n = emit(notUtf8);
  EXPECT_EQ(n.text, "{\"ok\":false,\"error\":\"encode failed\"}\n");
  EXPECT_EQ(n.status, 1);

  // Whatever the outcome, exactly one line feed is written, so a reader can take the output as a
  // single line.
  for (const auto& r : {cancel, success, failed, notUtf8}) {
    auto e = emit(r);
    EXPECT_EQ(std::count(e.text.begin(), e.text.end(), '\n'), 1);
  }
}

TEST(PickerOutput, UnwritableOutputFailsEvenASuccess) {
  // Every write to /dev/full fails with "no space left on device", so the status must report the
  // lost output even though the pick succeeded.
  int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(emitTo(fd, PickResult{true, "/x", "QUJD", false, std::nullopt}), 1);
  close(fd);
}

TEST(PickerOutput, DecodeRequiresOkAndCancelled) {
  EXPECT_FALSE(decodeResult(R"({"ok":true})"));
  // Types are not converted: the number 1 does not pass as a boolean, and an optional member such
  // as the path must have the right type when it is present.
  EXPECT_FALSE(decodeResult(R"({"ok":1,"cancelled":false})"));
  EXPECT_FALSE(decodeResult(R"({"ok":true,"cancelled":false,"path":3})"));
  EXPECT_FALSE(decodeResult("[]"));
  auto r = decodeResult(R"({"cancelled":true,"ok":false})");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->cancelled);
  EXPECT_FALSE(r->path);
}

nlohmann::json decodeBookmark(const std::string& b64) {
  auto bytes = support::base64_decode(b64);
  EXPECT_TRUE(bytes);
  return nlohmann::json::parse(std::string(bytes->begin(), bytes->end()));
}

TEST(PickerBookmark, Table) {
  TempDir dir;
  std::filesystem::create_directory(dir / "folder");
  std::ofstream(dir / "file.txt") << "x";
  // The keyword struct is needed here because stat is also the name of a function.
  struct stat folder {}, file {}, parent {};
  ASSERT_EQ(stat((dir / "folder").c_str(), &folder), 0);
  ASSERT_EQ(stat((dir / "file.txt").c_str(), &file), 0);
  ASSERT_EQ(stat(dir.path().c_str(), &parent), 0);

  struct Case {
    std::string path;
    PickerMode mode;
    // The file system entry whose device and inode numbers the bookmark must carry.
    const struct stat* expected;
    std::optional<std::string> name;
  };
  // An existing target is identified by its own inode, even when saving. A file still to be
  // created has none, so new.txt is identified by its parent's inode plus the "name" key.
  for (const auto& c : std::vector<Case>{{(dir / "folder").string(), PickerMode::directory, &folder, {}},
                                         {(dir / "file.txt").string(), PickerMode::file, &file, {}},
                                         {(dir / "file.txt").string(), PickerMode::save, &file, {}},
                                         {(dir / "new.txt").string(), PickerMode::save, &parent, "new.txt"}}) {
    SCOPED_TRACE(c.path);
    auto outcome = bookmarkData(c.path, c.mode);
    ASSERT_TRUE(outcome.bookmark);
    auto json = decodeBookmark(*outcome.bookmark);
    std::vector<std::string> keys;
    for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(json["v"], 1);
    EXPECT_EQ(json["path"], c.path);
    EXPECT_EQ(json["dev"].get<uint64_t>(), static_cast<uint64_t>(c.expected->st_dev));
    EXPECT_EQ(json["ino"].get<uint64_t>(), static_cast<uint64_t>(c.expected->st_ino));
    if (c.name) {
      EXPECT_EQ(json["name"], *c.name);
    } else {
      EXPECT_FALSE(json.contains("name"));
    }
    // Compact, keys in their fixed order.
    auto bytes = *support::base64_decode(*outcome.bookmark);
    std::string text(bytes.begin(), bytes.end());
    // Parsing into nlohmann::json sorts the keys, so their order can be checked only on the raw
    // text. Searching backwards from position 0 can match nowhere but at the start.
    EXPECT_EQ(text.rfind("{\"v\":1,\"path\":", 0), 0u) << text;
  }
  auto missing = bookmarkData((dir / "missing").string(), PickerMode::file);
  EXPECT_FALSE(missing.bookmark);
  EXPECT_EQ(missing.error, "bookmarkData failed: No such file or directory");
  // Saving accepts a missing file but not a missing parent folder, since there would be no inode
  // to record.
  auto noParent = bookmarkData((dir / "nope" / "x.txt").string(), PickerMode::save);
  EXPECT_EQ(noParent.error, "bookmarkData failed: No such file or directory");

  auto result = resultFor((dir / "missing").string(), PickerMode::directory);
  EXPECT_FALSE(result.ok);
  EXPECT_FALSE(result.cancelled);
  EXPECT_EQ(result.path, (dir / "missing").string());
  // No path means the dialog was cancelled, which is not an error: the result has neither path nor
  // error text.
  EXPECT_EQ(resultFor(std::nullopt, PickerMode::save), (PickResult{false, {}, {}, true, {}}));
}

}  // namespace
}  // namespace mirel::picker
