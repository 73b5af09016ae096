// The tests' entry point. The core runtime is never shut down, so tasks of ended tests
// (a peer's accept loop, a detached send) may still be suspended on its threads at the
// end: like the host process, the test process ends with _exit after flushing, instead of
// destroying what those threads still use.
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(rc);
}
