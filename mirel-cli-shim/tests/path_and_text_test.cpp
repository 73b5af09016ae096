// Path and text helpers of the launch path: the shim's folder and stem, component-wise path
// comparison, UTF-8 handling, and the shim-chain counter.
#include <gtest/gtest.h>

#include "mirel/cli_shim/launch.hpp"
#include "mirel/cli_shim/path_resolution.hpp"
#include "mirel/cli_shim/shim_path.hpp"
#include "mirel/cli_shim/text.hpp"

namespace mirel::cli_shim {
namespace {

// Feeds literal strings to the path-splitting, path-comparing, UTF-8 and chain-counter helpers and
// compares the results with fixed values. The tests share no state, so they may run in any order.
TEST(ProgramPathSplit, FolderAndStem) {
  const std::tuple<const char*, const char*, std::optional<std::string>> cases[] = {
      {"/opt/shims/claude", "/opt/shims", "claude"},
      {"claude", ".", "claude"},
      {"/claude", "/", "claude"},
      {"./bin//codex.exe", "./bin", "codex"},
      {"/x/archive.tar.gz", "/x", "archive.tar"},
      {"/x/.hidden", "/x", ".hidden"},
      {"/x/name.", "/x", "name"},
      {"/x/..", "/x", std::nullopt},
      {"/", "/", std::nullopt},
  };
  for (const auto& [path, folder, stem] : cases) {
    const auto split = split_program_path(path);
    EXPECT_EQ(split.folder, folder) << path;
    EXPECT_EQ(split.stem, stem) << path;
  }
  // The byte 0xFF cannot occur in UTF-8, so the stem comes back with U+FFFD (EF BF BD) in its
  // place.
  EXPECT_EQ(split_program_path("/x/a\xff").stem, "a\xEF\xBF\xBD");
}

TEST(PathCompare, Components) {
  EXPECT_TRUE(path_resolution::same_components("/a//b/", "/a/b"));
  EXPECT_TRUE(path_resolution::same_components("/a/./b", "/a/b"));
  EXPECT_FALSE(path_resolution::same_components("/a/b", "a/b"));
  // ".." stays a component of its own: if /a were a symbolic link, /a/../b and /b could be
  // different files.
  EXPECT_FALSE(path_resolution::same_components("/a/../b", "/b"));
  EXPECT_TRUE(path_resolution::same_components("./a", "./a/"));
  // A leading "." counts as a component, unlike the inner one in "/a/./b".
  EXPECT_FALSE(path_resolution::same_components("./a", "a"));
}

TEST(Utf8, LossyAndWords) {
  EXPECT_EQ(text::lossy_utf8("ok"), "ok");
  // The literal is split because "\xffb" would be read as one longer hex escape.
  EXPECT_EQ(text::lossy_utf8("a\xff" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(text::lossy_utf8("\xe2\x82"), "\xEF\xBF\xBD");  // a cut sequence is one replacement
  EXPECT_EQ(text::lossy_utf8("\xed\xa0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // no surrogates
  EXPECT_FALSE(text::is_utf8("\xc0\xaf"));
  // U+3000 and U+2028 are white space outside ASCII, so a byte-wise blank test would miss both.
  EXPECT_EQ(text::first_word("\u3000 word\u2028rest"), "word");
  EXPECT_EQ(text::trim(" \t x y \n"), "x y");
  EXPECT_EQ(text::words("a  b\tc").size(), 3u);
}

TEST(ShimChain, Position) {
  EXPECT_EQ(chain_position(std::nullopt, 10), 1u);
  EXPECT_EQ(chain_position("10:1", 10), 2u);
  EXPECT_EQ(chain_position("11:5", 10), 1u);  // a shim further up, not our parent
  EXPECT_EQ(chain_position("10:7", 10), CHAIN_LIMIT);
  EXPECT_EQ(chain_position("10:8", 10), CHAIN_LIMIT + 1);
  // This is the largest 32-bit unsigned value; adding one in 32 bits would wrap to 0 and make an
  // endless chain look new.
  EXPECT_EQ(chain_position("10:4294967295", 10), CHAIN_LIMIT + 1);
  for (const char* junk : {"", "10", "10:", ":1", "10:x", "x:1", "10:1:2", "10:-1"}) {
    EXPECT_EQ(chain_position(junk, 10), 1u) << junk;
  }
}

}  // namespace
}  // namespace mirel::cli_shim
