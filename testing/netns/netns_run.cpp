// mirel-netns-run PROGRAM [ARGS...]: runs PROGRAM in a new network namespace with only
// loopback, up. Where no namespace can be made (not root), PROGRAM runs anyway with the
// reason in MIREL_TEST_NETNS_MISSING, so its tests skip (or fail under CI=true) one by one.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "netns.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: mirel-netns-run PROGRAM [ARGS...]\n");
    return 2;
  }
  if (auto entered = mirel::testing::enter_new_network_namespace()) {
    setenv(mirel::testing::kNetnsEnv, "1", 1);
    unsetenv(mirel::testing::kNetnsMissingEnv);
  } else {
    unsetenv(mirel::testing::kNetnsEnv);
    setenv(mirel::testing::kNetnsMissingEnv, entered.error().c_str(), 1);
  }
  execv(argv[1], argv + 1);
  std::fprintf(stderr, "mirel-netns-run: cannot run %s: %s\n", argv[1], std::strerror(errno));
  return 127;
}
