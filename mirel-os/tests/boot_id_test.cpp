/*
 * Tests reading a boot id from a file, caching it, and the process-wide value taken from the
 * running kernel. The cache tests pass in a counting reader, so they can show that it runs once,
 * even after a failure or under concurrent first calls.
 */
#include "mirel/os/boot_id.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <thread>
#include <vector>

#include "file_helpers.hpp"

namespace bi = mirel::os::boot_id;
using mirel::os::testing::TempDir;
using mirel::os::testing::write_file;

namespace {

TEST(BootId, ReadTrimsAndReplacesInvalidUtf8) {
  TempDir dir;
  write_file(dir / "id", "  \tabc-123\n\n");
  EXPECT_EQ(bi::read(dir / "id"), "abc-123");
  // The literal is split because b is a hex digit and would otherwise join the escape. The invalid
  // byte must come back as U+FFFD, three bytes in UTF-8.
  write_file(dir / "bad", "a\xff" "b\n");
  EXPECT_EQ(bi::read(dir / "bad"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(bi::read(dir / "missing"), std::nullopt);
}

TEST(BootId, CacheReadsOnceAndKeepsAFailureEmpty) {
  int calls = 0;
  std::optional<std::string> next;  // unreadable at first
  bi::BootIdCache cache([&] {
    ++calls;
    return next;
  });
  EXPECT_EQ(cache.get(), "");
  // The reader would succeed now, but the first failure is already cached as an empty string.
  next = "later";
  EXPECT_EQ(cache.get(), "");
  EXPECT_EQ(calls, 1);
}

TEST(BootId, ConcurrentFirstCallsReadOnce) {
  std::atomic<int> calls{0};
  bi::BootIdCache cache([&] {
    ++calls;
    // Holds the first read open long enough for the other threads to arrive while it is still
    // running.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return std::optional<std::string>("id");
  });
  std::vector<std::thread> threads;
  std::atomic<int> right{0};
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { right += cache.get() == "id"; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(right, 8);
}

TEST(BootId, ProcessBootIdIsTheKernelsAndStable) {
  std::string id = bi::boot_id();
  // The kernel's form: 8-4-4-4-12 lowercase hex digits.
  ASSERT_EQ(id.size(), 36u) << id;
  for (size_t i = 0; i < id.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    EXPECT_TRUE(dash ? id[i] == '-' : std::isxdigit(static_cast<unsigned char>(id[i])) && !std::isupper(id[i])) << id;
  }
  EXPECT_EQ(bi::boot_id(), id);
}

}  // namespace
