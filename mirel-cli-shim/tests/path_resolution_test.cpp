// The PATH search on real folders: what counts as a candidate and what is skipped.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "mirel/cli_shim/path_resolution.hpp"
#include "mirel/testing/temp_dir.hpp"

namespace mirel::cli_shim {
namespace {

namespace fs = std::filesystem;

// Builds real folders and files under a temporary directory and asks the PATH search which one it
// would run. The folder named "shim" is passed as the shim's own folder and is created on demand.
// Several tests put an entry to be skipped ahead of an acceptable one, so the result shows that
// the search went on past it.
class Resolve : public ::testing::Test {
 protected:
  fs::path folder(const std::string& name) {
    const auto path = dir.path() / name;
    fs::create_directories(path);
    return path;
  }
  static void file(const fs::path& path, const std::string& content, mode_t mode = 0755) {
    // The stream is a temporary that closes at the end of this statement, so the content is
    // written before the mode is set. Creating a file this way gives no execute bit, hence the
    // chmod.
    std::ofstream(path, std::ios::binary) << content;
    ::chmod(path.c_str(), mode);
  }
  std::optional<std::string> resolve(const std::string& path_value) {
    return path_resolution::resolve("tool", folder("shim").string(), path_value);
  }
  mirel::testing::TempDir dir;
};

TEST_F(Resolve, MarkerIsSeenOnlyWithinTheFirst4098Bytes) {
  const std::string marker(path_resolution::WRAPPER_PATH_MARKER);
  const auto ends_at_4098 = folder("a");
  // 2 bytes of "#!", 4096 - m spaces and m marker bytes end at byte 4098. The second file has one
  // more space, so its marker ends at byte 4099 and it passes as a real tool.
  file(ends_at_4098 / "tool", "#!" + std::string(4096 - marker.size(), ' ') + marker + "\n");
  const auto one_byte_later = folder("b");
  file(one_byte_later / "tool", "#!" + std::string(4097 - marker.size(), ' ') + marker + "\n");
  EXPECT_EQ(resolve(ends_at_4098.string() + ":" + one_byte_later.string()), (one_byte_later / "tool").string());
}

TEST_F(Resolve, NotFoundMarkerAndPlainScripts) {
  const auto wrapper = folder("w");
  file(wrapper / "tool", "#!/bin/sh\necho \"mirel: real 'tool' not found on PATH\"\n");
  const auto unmarked_text = folder("t");
  file(unmarked_text / "tool", "echo mirel-cli-shim:path:v1\n");  // no "#!": never inspected
  EXPECT_EQ(resolve(wrapper.string() + ":" + unmarked_text.string()), (unmarked_text / "tool").string());
}

TEST_F(Resolve, OneByteExecutableIsAccepted) {
  const auto a = folder("a");
  // The file is shorter than the two-byte "#!" prefix, and a short read must not rule it out.
  file(a / "tool", "#");
  EXPECT_EQ(resolve(a.string()), (a / "tool").string());
}

TEST_F(Resolve, SkipsOwnFolderOtherShimsAndNonFiles) {
  file(folder("shim") / "tool", "x");
  const auto other_shim = folder("other");
  file(other_shim / "tool", "x");
  file(other_shim / "tool.shim.json", "{}", 0644);
  const auto config_is_folder = folder("cfgdir");  // a folder named like a configuration is no shim
  file(config_is_folder / "tool", "x");
  fs::create_directories(config_is_folder / "tool.shim.json");
  EXPECT_EQ(resolve((dir.path() / "shim").string() + ":" + other_shim.string() + ":" + config_is_folder.string()),
            (config_is_folder / "tool").string());
  const auto link = dir.path() / "link";
  // The own folder is reached under another name and with a trailing slash, so comparing path text
  // alone would not recognise it.
  fs::create_directory_symlink(folder("shim"), link);
  EXPECT_EQ(resolve(link.string() + "/"), std::nullopt);
  EXPECT_EQ(resolve(""), std::nullopt);
  EXPECT_EQ(resolve(":::"), std::nullopt);
}

TEST_F(Resolve, AbsoluteNameReplacesTheEntry) {
  const auto a = folder("a");
  file(a / "real", "x");
  // Joining a folder with an absolute path yields the absolute path, so the entry need not exist.
  // With an empty PATH there is no entry to join, and nothing is found.
  EXPECT_EQ(path_resolution::resolve((a / "real").string(), folder("shim").string(), "/nonexistent"),
            (a / "real").string());
  EXPECT_EQ(path_resolution::resolve((a / "real").string(), folder("shim").string(), ""), std::nullopt);
}

}  // namespace
}  // namespace mirel::cli_shim
