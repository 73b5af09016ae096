// Snapshot locks between two real processes.
#include "mirel/cli_shim/cli_snapshot/lock.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "fake_install.hpp"

namespace mirel::cli_shim::cli_snapshot {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScratchDir;

cache_fs::Dir package_in(const ScratchDir& dir) {
  fs::create_directory(dir / "pkg");
  ::chmod((dir / "pkg").c_str(), 0700);
  return std::move(*cache_fs::open_cache_root(dir / "pkg", false));
}

// Another process holding a lock of snapshot "snap" until told to let go. On "release" it runs
// `before_release` (still holding the lock), then closes the file.
class Holder {
 public:
  enum class Mode { Exclusive, Shared };

  Holder(const fs::path& package, Mode mode, std::function<void()> before_release = {}) {
    int up[2], down[2];
    EXPECT_EQ(::pipe(up), 0);
    EXPECT_EQ(::pipe(down), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      auto dir = cache_fs::open_cache_root(package, false);
      std::optional<lock::LockFile> held;
      if (dir && mode == Mode::Exclusive) held = lock::try_exclusive(*dir, "snap");
      if (dir && mode == Mode::Shared) {
        auto r = lock::shared(*dir, "snap");
        if (r) held = std::move(*r);
      }
      const char ok = held ? 'y' : 'n';
      (void)!::write(up[1], &ok, 1);
      char c;
      (void)!::read(down[0], &c, 1);
      if (before_release) before_release();
      held.reset();
      (void)!::write(up[1], &ok, 1);
      ::_exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    from_child_ = up[0];
    to_child_ = down[1];
    char c = 0;
    EXPECT_EQ(::read(from_child_, &c, 1), 1);
    EXPECT_EQ(c, 'y') << "the holder did not get its lock";
  }
  ~Holder() {
    release();
    ::close(from_child_);
    ::close(to_child_);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // Asks the holder to let go and, when `wait` is set, waits until it has.
  void release(bool wait = true) {
    if (released_) return;
    released_ = true;
    (void)!::write(to_child_, "r", 1);
    char c;
    if (wait) (void)!::read(from_child_, &c, 1);
  }

 private:
  pid_t pid_ = -1;
  int from_child_ = -1;
  int to_child_ = -1;
  bool released_ = false;
};

TEST(Lock, PathsAndNames) {
  EXPECT_EQ(lock::lock_path("/c/openai-codex/1.0+00ff"), "/c/openai-codex/1.0+00ff.lock");
  EXPECT_EQ(lock::lock_path("/c/pkg/snap/"), "/c/pkg/snap.lock");
  EXPECT_EQ(lock::lock_path("/"), "/.lock");
  EXPECT_EQ(lock::lock_name(""), ".lock");
}

TEST(Lock, SharedWaitsForAHeldExclusiveLock) {
  ScratchDir dir;
  auto package = package_in(dir);
  Holder holder(dir / "pkg", Holder::Mode::Exclusive);
  const auto start = std::chrono::steady_clock::now();
  const auto busy = lock::shared(package, "snap");
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().message, "snapshot lock busy");
  EXPECT_EQ(busy.error().code, 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, lock::SHARED_WAIT);

  // Released while we wait: taken at once (the long wait only guards a loaded machine).
  auto waiter = std::async(std::launch::async, [&] { return lock::shared(package, "snap", 60s); });
  holder.release(false);
  const auto taken = waiter.get();
  ASSERT_TRUE(taken.has_value()) << taken.error().message;
  EXPECT_TRUE(lock::same_file(taken->get(), package.get(), "snap.lock"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "pkg/snap.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 0);
}

TEST(Lock, ExclusiveNeverWaitsForSharedHolders) {
  ScratchDir dir;
  auto package = package_in(dir);
  {
    Holder holder(dir / "pkg", Holder::Mode::Shared);
    EXPECT_FALSE(lock::try_exclusive(package, "snap").has_value());
    // Shared holders do not exclude one another.
    EXPECT_TRUE(lock::shared(package, "snap", 0ms).has_value());
  }
  EXPECT_TRUE(lock::try_exclusive(package, "snap").has_value());
}

TEST(Lock, ALockFileReplacedUnderTheHolderCountsForNothing) {
  ScratchDir dir;
  auto package = package_in(dir);
  // The collector's way: the lock file goes before its lock is released. A waiter then finds a
  // new file and locks that one, never the removed file.
  const fs::path lock_file = dir / "pkg/snap.lock";
  Holder holder(dir / "pkg", Holder::Mode::Exclusive, [&] { ::unlink(lock_file.c_str()); });
  auto waiter = std::async(std::launch::async, [&] { return lock::shared(package, "snap", 60s); });
  holder.release(false);
  const auto taken = waiter.get();
  ASSERT_TRUE(taken.has_value()) << taken.error().message;
  EXPECT_TRUE(lock::same_file(taken->get(), package.get(), "snap.lock"));

  // An open lock file whose name now holds another file is not the lock.
  auto mine = lock::try_exclusive(package, "other");
  ASSERT_TRUE(mine.has_value());
  EXPECT_TRUE(lock::same_file(mine->get(), package.get(), "other.lock"));
  testing::write_file(dir / "pkg/replacement", "");
  ASSERT_EQ(::rename((dir / "pkg/replacement").c_str(), (dir / "pkg/other.lock").c_str()), 0);
  EXPECT_FALSE(lock::same_file(mine->get(), package.get(), "other.lock"));
  ::unlink((dir / "pkg/other.lock").c_str());
  EXPECT_FALSE(lock::same_file(mine->get(), package.get(), "other.lock"));
}

}  // namespace
}  // namespace mirel::cli_shim::cli_snapshot
