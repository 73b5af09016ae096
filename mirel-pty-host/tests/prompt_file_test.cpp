// The task brief: when it is asked for, its checks, the private folder and file, and
// their removal.
#include "prompt_file.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>

#include "mirel/testing/temp_dir.hpp"

namespace mirel::pty_host {
namespace {

namespace fs = std::filesystem;
using mirel::testing::read_file;
using mirel::testing::TempDir;

const std::string kPs = R"(claude "$env:MIREL_PROMPT_FILE_INSTRUCTION")";
const std::string kCmd = R"(claude "%MIREL_PROMPT_FILE_INSTRUCTION%")";

fs::path with_extension_brief(const fs::path& meta) { return prompt_file::brief_directory(meta); }

// lstat looks at the entry itself and not at a link's target. The mask drops the file type:
// 0100600 becomes 0600.
mode_t mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The double quotes are part of the trigger, which may stand anywhere in the command. Bare,
// single-quoted or plain $NAME spellings don't count.
TEST(PromptFile, AskedForOnlyByTheQuotedTriggers) {
  struct Case {
    std::optional<std::string> command;
    bool uses;
  } cases[] = {
      {std::nullopt, false},
      {kPs, true},
      {kCmd, true},
      {"echo $env:MIREL_PROMPT_FILE_INSTRUCTION", false},
      {"echo %MIREL_PROMPT_FILE_INSTRUCTION%", false},
      {"echo \"$MIREL_PROMPT_FILE_INSTRUCTION\"", false},
      {"echo '$env:MIREL_PROMPT_FILE_INSTRUCTION'", false},
      {"a \"$env:MIREL_PROMPT_FILE_INSTRUCTION\" b", true},
  };
  for (const auto& c : cases) EXPECT_EQ(prompt_file::uses_file_instruction(c.command), c.uses) << c.command.value_or("-");
}

TEST(PromptFile, ValidateRefusesAMissingOrNonUnicodeBrief) {
  EXPECT_TRUE(prompt_file::validate(std::nullopt, std::nullopt));
  // A missing brief matters only when the command asks for one.
  EXPECT_TRUE(prompt_file::validate("ls", std::nullopt));
  EXPECT_TRUE(prompt_file::validate(kPs, "do the thing ✓"));
  auto missing = prompt_file::validate(kPs, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "initial command requests a task brief but MIREL_FIRST_PROMPT is missing");
  // A lone 0xe9 at the end opens a three-byte UTF-8 sequence that never continues.
  auto bad = prompt_file::validate(kCmd, std::string("caf\xe9"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "task brief is not Unicode");
  // The same checks stop prepare before it creates anything.
  TempDir dir;
  EXPECT_FALSE(prompt_file::prepare(kPs, std::nullopt, dir / "t1.json"));
  EXPECT_FALSE(fs::exists(dir / "t1.brief"));
}

TEST(PromptFile, WritesAPrivateBriefAndRemovesItOnRelease) {
  TempDir dir;
  const fs::path meta = dir / "t1.json";
  const std::string text = "Fix the tests.\nThen \"report\" — ✓\n";
  // The modes checked below must come out the same under a strict, a usual and an empty umask. The
  // rounds also share one path, and an existing folder is refused, so each round succeeds only if
  // the one before removed its folder.
  for (mode_t umask_value : {mode_t{022}, mode_t{077}, mode_t{0}}) {
    // The umask belongs to the whole process, so it is put back right after prepare, before any
    // check can leave the test.
    mode_t old = ::umask(umask_value);
    auto r = prompt_file::prepare(kPs, text, meta);
    ::umask(old);
    ASSERT_TRUE(r) << r.error().message();
    // The outer layer says whether prepare failed, the inner one whether a brief was asked for at
    // all.
    ASSERT_TRUE(*r);
    // Refers into r, so it must not be used once r is reset.
    PromptFile& brief = **r;
    EXPECT_EQ(brief.directory(), dir / "t1.brief");
    EXPECT_EQ(brief.brief_path(), dir / "t1.brief" / "mirel-brief.txt");
    EXPECT_EQ(read_file(brief.brief_path()), text);
    EXPECT_EQ(mode_of(brief.directory()), 0700u) << umask_value;
    EXPECT_EQ(mode_of(brief.brief_path()), 0600u) << umask_value;
    EXPECT_EQ(prompt_file::instruction(brief.brief_path()),
              "Read and follow the UTF-8 task brief in this file: " + (dir / "t1.brief" / "mirel-brief.txt").string());

    // A moved-from brief removes nothing; the last owner removes both.
    std::optional<PromptFile> moved(std::move(brief));
    r->reset();
    EXPECT_TRUE(fs::exists(dir / "t1.brief" / "mirel-brief.txt"));
    moved.reset();
    EXPECT_FALSE(fs::exists(dir / "t1.brief"));
  }
  // Not asked for: nothing is written.
  auto none = prompt_file::prepare("ls", text, meta);
  ASSERT_TRUE(none);
  // Success with an empty result, not an error.
  EXPECT_FALSE(*none);
  EXPECT_FALSE(fs::exists(dir / "t1.brief"));
}

TEST(PromptFile, AFolderThatExistsIsRefusedAndLeftUntouched) {
  TempDir dir;
  const fs::path folder = dir / "t1.brief";
  fs::create_directory(folder);
  // Sets the mode exactly, whatever the umask. As 0755 differs from a brief's own 0700, the check
  // at the end would show a folder that had been taken over.
  fs::permissions(folder, fs::perms(0755));
  std::ofstream(folder / "mirel-brief.txt") << "someone else's";
  auto r = prompt_file::prepare(kPs, "new", dir / "t1.json");
  ASSERT_FALSE(r);
  // The error has to name the folder that is in the way.
  EXPECT_NE(r.error().message().find(folder.string()), std::string::npos) << r.error().message();
  EXPECT_EQ(read_file(folder / "mirel-brief.txt"), "someone else's");
  EXPECT_EQ(mode_of(folder), 0755u);

  // Its parent is never created either.
  auto deep = prompt_file::prepare(kPs, "new", dir / "missing" / "t1.json");
  ASSERT_FALSE(deep);
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

// Under a file size limit of one byte the write fails after the folder and file exist.
[[noreturn]] void prepare_under_size_limit(const fs::path& meta) {
  ::signal(SIGXFSZ, SIG_IGN);
  // With SIGXFSZ ignored, a write past the limit fails with an error instead of killing the
  // process. The limit holds for the whole process, so this runs only in a death test's child.
  rlimit lim{};
  lim.rlim_cur = lim.rlim_max = 1;
  ::setrlimit(RLIMIT_FSIZE, &lim);
  auto r = prompt_file::prepare(kPs, "more than one byte", meta);
  // prepare has returned an error and no brief object, so the folder can only be gone if prepare
  // removed it itself. The exit status, 0 or 1, carries the verdict to the parent.
  bool gone = !fs::exists(with_extension_brief(meta));
  ::_exit(!r && gone ? 0 : 1);
}

TEST(PromptFileDeathTest, AFailedWriteLeavesNothingBehind) {
  // This style starts the test program anew for the child instead of only forking, so threads in
  // the parent can't disturb it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  EXPECT_EXIT(prepare_under_size_limit(dir / "t1.json"), ::testing::ExitedWithCode(0), "");
}

TEST(PromptFile, CleanupIsFineWithNothingThere) {
  TempDir dir;
  // Nothing to remove counts as success.
  EXPECT_TRUE(prompt_file::cleanup(dir / "t1.json"));
  // A folder that holds more than the brief is reported and left.
  fs::create_directory(dir / "t1.brief");
  std::ofstream(dir / "t1.brief" / "other") << "x";
  // Deleting the folder with all its contents would lose the foreign file, so a failure is
  // expected here.
  EXPECT_FALSE(prompt_file::cleanup(dir / "t1.json"));
  EXPECT_TRUE(fs::exists(dir / "t1.brief" / "other"));
}

}  // namespace
}  // namespace mirel::pty_host
