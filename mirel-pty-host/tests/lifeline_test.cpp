// The lifeline: reading MIREL_PTY_HOST_LIFELINE_FD, and the watcher that ends the process
// when the pipe's other end closes.
#include "lifeline.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

namespace mirel::pty_host {
namespace {

using namespace std::chrono_literals;

TEST(Lifeline, ParsesASignedDescriptorOfAtLeastThree) {
  struct Case {
    const char* value;
    std::optional<int> fd;
  } cases[] = {
      {"3", 3},         {"+5", 5},       {"007", 7},        {"2147483647", 2147483647},
      {"2", {}},        {"0", {}},       {"-4", {}},        {"+2", {}},
      {"abc", {}},      {"", {}},        {"+", {}},         {"++5", {}},
      {"+-5", {}},      {" 5", {}},      {"5 ", {}},        {"2147483648", {}},
      {"5x", {}},       {"0x10", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_lifeline_fd(c.value), c.fd) << '"' << c.value << '"';
}

TEST(Lifeline, InvalidSettingsAreReportedRemovedAndIgnored) {
  struct Case {
    std::string value;
    std::string line;
  } cases[] = {
      {"2", "mirel-pty-host: ignoring invalid MIREL_PTY_HOST_LIFELINE_FD=2\n"},
      {"abc", "mirel-pty-host: ignoring invalid MIREL_PTY_HOST_LIFELINE_FD=abc\n"},
      {"987", "mirel-pty-host: MIREL_PTY_HOST_LIFELINE_FD=987 is not an open descriptor\n"},
      {"+987", "mirel-pty-host: MIREL_PTY_HOST_LIFELINE_FD=987 is not an open descriptor\n"},
      {"caf\xe9", ""},  // not Unicode: removed without a word
  };
  ASSERT_EQ(::fcntl(987, F_GETFD), -1);
  for (const auto& c : cases) {
    ::setenv(kLifelineVariable, c.value.c_str(), 1);
    ::testing::internal::CaptureStderr();
    arm_from_env();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line) << c.value;
    EXPECT_EQ(std::getenv(kLifelineVariable), nullptr) << c.value;
  }
  // Unset: nothing at all.
  ::testing::internal::CaptureStderr();
  arm_from_env();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(Lifeline, ADescriptorThatCannotBeReadIsDropped) {
  // A directory: reading fails, so the watcher closes it and the process goes on.
  int fd = ::open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 3);
  ::setenv(kLifelineVariable, std::to_string(fd).c_str(), 1);
  arm_from_env();
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (::fcntl(fd, F_GETFD) != -1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

TEST(LifelineDeathTest, EndOfFileEndsTheProcessWithStatusZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        int p[2];
        if (::pipe(p) != 0) ::_exit(3);
        ::setenv(kLifelineVariable, ("+" + std::to_string(p[0])).c_str(), 1);
        arm_from_env();
        // Armed: the variable is gone and the descriptor closes on exec.
        if (std::getenv(kLifelineVariable) != nullptr) ::_exit(4);
        if ((::fcntl(p[0], F_GETFD) & FD_CLOEXEC) == 0) ::_exit(5);
        // Data on the pipe is read and ignored.
        (void)!::write(p[1], "ping", 4);
        std::this_thread::sleep_for(100ms);
        ::close(p[1]);
        std::this_thread::sleep_for(30s);
        ::_exit(6);
      },
      ::testing::ExitedWithCode(0), "mirel-pty-host: the process that started this host is gone, exiting");
}

}  // namespace
}  // namespace mirel::pty_host
