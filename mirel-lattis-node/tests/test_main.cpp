// The runtimes' worker threads are never stopped; a test process ends with _exit once its
// output is flushed (and, under AddressSanitizer, its leaks checked), so that no worker runs
// on while static objects are destroyed.
#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
#if defined(__SANITIZE_ADDRESS__)
  // _exit skips the leak check that would run at exit: run it here.
  if (__lsan_do_recoverable_leak_check() != 0 && rc == 0) rc = 1;
#endif
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(rc);
}
