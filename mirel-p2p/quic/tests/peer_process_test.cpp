// The child-process helper of the end-to-end tests: reading a chatty child with short waits.
#include <gtest/gtest.h>

#include "peer_process.hpp"

using mirel::p2p::qtest::PeerProcess;

// Waits of no time at all still read what the child wrote: a child writing far more than a
// pipe holds runs to its end while the test only polls.
TEST(PeerProcess, WaitsWithNoTimeLeftStillDrainTheChild) {
  PeerProcess p({"/bin/sh", "-c", "i=0; while [ $i -lt 20000 ]; do echo \"line $i of a chatty child\"; i=$((i+1)); done; echo end"});
  ASSERT_TRUE(p.running());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::optional<std::string> end;
  while (!end && std::chrono::steady_clock::now() < deadline) end = p.wait_line("end", std::chrono::milliseconds(0));
  ASSERT_TRUE(end);
  EXPECT_EQ(p.lines().size(), 20001u);
  EXPECT_EQ(p.lines()[19999], "line 19999 of a chatty child");
  EXPECT_EQ(p.finish(), 0);
  EXPECT_FALSE(p.wait_line("more", std::chrono::milliseconds(10)));  // output ended: nothing comes
}
