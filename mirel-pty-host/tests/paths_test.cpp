/*
 * Pins three helpers with tables of inputs: how a path's extension is swapped, which arguments a
 * shell gets, and how the startup timeout is read.
 */
#include <gtest/gtest.h>

#include "host.hpp"

using namespace mirel::pty_host;

// Only the part after the last dot is replaced, so a.b.c becomes a.b.brief. A leading dot belongs
// to the name: .t1 becomes .t1.heartbeat.
TEST(Paths, ExtensionReplacement) {
  struct Case {
    const char* path;
    const char* ext;
    const char* want;
  } cases[] = {
      {"/run/t1.json", "tmp", "/run/t1.tmp"},
      {"/run/t1.pid", "pid.tmp", "/run/t1.pid.tmp"},
      {"/run/t1.pid", "heartbeat", "/run/t1.heartbeat"},
      {"/run/t1", "heartbeat", "/run/t1.heartbeat"},
      {"/run/t1", "pid.tmp", "/run/t1.pid.tmp"},
      {"/run/.t1", "heartbeat", "/run/.t1.heartbeat"},
      {"/run/a.b.c", "brief", "/run/a.b.brief"},
      {"rel.json", "tmp", "rel.tmp"},
  };
  for (const auto& c : cases) EXPECT_EQ(with_extension(c.path, c.ext).string(), c.want) << c.path;
}

// Explicit arguments win. Otherwise bash, also as bash-5.2 but not bashful, gets the rc file if
// there is one, and the rest get -l.
TEST(ShellArguments, DefaultsAndExplicit) {
  using V = std::vector<std::string>;
  EXPECT_EQ(shell_arguments("/usr/local/bin/bash-5.2", {}, "/x/rc"), (V{"--rcfile", "/x/rc"}));
  EXPECT_EQ(shell_arguments("/bin/bash", {}, "/x/rc"), (V{"--rcfile", "/x/rc"}));
  EXPECT_EQ(shell_arguments("bash", {}, nullptr), (V{"-l"}));
  EXPECT_EQ(shell_arguments("/bin/zsh", {}, "/x/rc"), (V{"-l"}));
  EXPECT_EQ(shell_arguments("/bin/bashful", {}, "/x/rc"), (V{"-l"}));
  EXPECT_EQ(shell_arguments("/bin/zsh", {"-i"}, "/x/rc"), (V{"-i"}));
}

// Zero is a real value, not a request for the default.
TEST(StartupTimeout, ParsesUnsignedSecondsElseThirty) {
  EXPECT_EQ(startup_timeout_secs(nullptr), 30u);
  EXPECT_EQ(startup_timeout_secs("0"), 0u);
  EXPECT_EQ(startup_timeout_secs("+7"), 7u);
  EXPECT_EQ(startup_timeout_secs("abc"), 30u);
  EXPECT_EQ(startup_timeout_secs("-1"), 30u);
  EXPECT_EQ(startup_timeout_secs(""), 30u);
  EXPECT_EQ(startup_timeout_secs("99999999999999999999999"), 30u);
}
