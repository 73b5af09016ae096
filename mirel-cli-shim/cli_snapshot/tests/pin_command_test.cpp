// The snapshot commands' command line, read without touching a file or a process.
#include "mirel/cli_shim/cli_snapshot/pin.hpp"

#include <gtest/gtest.h>

namespace mirel::cli_shim::cli_snapshot {
namespace {

using Args = std::vector<std::string>;

// Everything but the pid is fixed and valid, so a refusal can only come from the pid.
Args snapshot_line(const std::string& pid) {
  return {"snapshot-path", "--cache", "/c", "--owner-pid", pid, "/e/entry.js"};
}

TEST(ParseCommand, OwnerPids) {
  // The pid is a decimal 32-bit number with at most one plus sign; leading zeros do not count
  // towards its size. 4294967296 is one too many. Parsing checks only this range: 0 passes here
  // although `Owner::of` finds no process for it.
  const std::vector<std::pair<std::string, std::optional<uint32_t>>> cases = {
      {"1234", 1234},   {"+1234", 1234},        {"007", 7},          {"0", 0},
      {"4294967295", 4294967295u},              {"+0004294967295", 4294967295u},
      {"4294967296", std::nullopt},             {"-1", std::nullopt}, {"", std::nullopt},
      {"+", std::nullopt},                      {" 1", std::nullopt}, {"1x", std::nullopt},
      {"0x10", std::nullopt},                   {"++1", std::nullopt},
  };
  for (const auto& [pid, want] : cases) {
    SCOPED_TRACE(pid);
    const auto got = pin::parse_command(snapshot_line(pid));
    ASSERT_EQ(got.has_value(), want.has_value());
    // A refused pid has no command to look into, so the case ends here.
    if (!want) continue;
    const auto& command = std::get<pin::SnapshotPathCommand>(*got);
    EXPECT_EQ(command.owner_pid, *want);
    EXPECT_EQ(command.cache, "/c");
    EXPECT_EQ(command.entry, "/e/entry.js");
  }
}

TEST(ParseCommand, Forms) {
  const auto gc = pin::parse_command(Args{"gc-cache", "--cache", "/c"});
  ASSERT_TRUE(gc.has_value());
  EXPECT_EQ(std::get<pin::GcCacheCommand>(*gc).cache, "/c");

  // Besides missing, extra and misspelt words, this holds text that is not UTF-8: 0xff never
  // occurs in it, and 0xc0 0xaf is an overlong form of "/".
  const std::vector<Args> refused = {
      {},
      {"gc-cache", "--cache"},
      {"gc-cache", "--cache", "/c", "x"},
      {"GC-cache", "--cache", "/c"},
      {"snapshot-path", "--cache", "/c", "--owner-pid", "1"},
      {"snapshot-path", "--cache", "/c", "--owner", "1", "/e"},
      {"snapshot-path", "--cache", "/c", "--owner-pid", "1", "/e\xff"},
      {"gc-cache", "--cache", "/c\xc0\xaf"},
  };
  for (const auto& args : refused) {
    EXPECT_FALSE(pin::parse_command(args).has_value()) << ::testing::PrintToString(args);
    // A refused line ends with status 2, before any snapshot work.
    EXPECT_EQ(pin::run(args), 2);
  }
}

}  // namespace
}  // namespace mirel::cli_shim::cli_snapshot
