/*
 * Checks that a job directory's runner lock shuts out a second holder for as long as the first
 * keeps it.
 */
#include "mirel/job_runner/liveness.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <optional>

#include "mirel/testing/temp_dir.hpp"

namespace lv = mirel::job_runner::liveness;
using namespace std::chrono_literals;

namespace {

TEST(RunnerLock, ExclusiveWhileHeldWithRetriesUntilTheWaitEnds) {
  mirel::testing::TempDir dir;
  // Held in an optional so that the test can release the lock at a chosen point.
  std::optional<lv::RunnerLock> first;
  {
    auto r = lv::acquire(dir.path(), 5ms, 100ms);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    first.emplace(std::move(*r));
  }
  struct stat st{};
  ASSERT_EQ(::stat((dir.path() / "runner.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto t0 = std::chrono::steady_clock::now();
  auto second = lv::acquire(dir.path(), 5ms, 150ms);
  auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "another runner owns this job");
  // The refusal may come only once the whole wait has passed, not at the first failed try.
  EXPECT_GE(waited, 150ms);

  first.reset();  // closing the file releases the lock
  EXPECT_TRUE(lv::acquire(dir.path(), 5ms, 150ms).has_value());
  // A missing directory is an error; it is not created.
  EXPECT_FALSE(lv::acquire(dir.path() / "missing", 5ms, 10ms).has_value());
}

}  // namespace
