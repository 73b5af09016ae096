// The collector over caches built by hand, with file times set back instead of waiting.
#include "mirel/cli_shim/cli_snapshot/gc.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fake_install.hpp"
#include "mirel/cli_shim/cli_snapshot/live.hpp"
#include "mirel/cli_shim/cli_snapshot/lock.hpp"

namespace mirel::cli_shim::cli_snapshot {
namespace {
namespace fs = std::filesystem;
using testing::ScratchDir;

constexpr long MIN = 60;

// The nanoseconds are zero, so the real age is the given seconds plus a fraction: 60 * MIN gives
// at least a full hour. For a folder, call this after filling it, since adding an entry renews its
// time.
void set_age(const fs::path& p, long seconds) {
  const timespec now = gc::now();
  const timespec t[2] = {{now.tv_sec - seconds, 0}, {now.tv_sec - seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << p;
}

class Gc : public ::testing::Test {
 protected:
  fs::path cache() const { return dir_.path() / "cache"; }
  void SetUp() override { fs::create_directory(cache()); ::chmod(cache().c_str(), 0700); }

  // A complete snapshot last used `age` seconds ago, holding `bytes` in one sparse file besides
  // its one-byte `.complete`, and its lock file.
  fs::path snapshot(const std::string& package, const std::string& name, long age, uint64_t bytes = 0) {
    const fs::path folder = cache() / package / name;
    fs::create_directories(folder / ".live");
    testing::write_file(folder / ".complete", "1", 0600);
    // `data` gets one byte less because `.complete` already holds one: 4096 becomes 4095 + 1.
    if (bytes > 1) {
      const int fd = ::open((folder / "data").c_str(), O_WRONLY | O_CREAT, 0600);
      EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(bytes - 1)), 0);
      ::close(fd);
    }
    testing::write_file(cache() / package / (name + ".lock"), "", 0600);
    // Last use is read from `.complete`, so its time is set after the file is written.
    set_age(folder / ".complete", age);
    return folder;
  }
  void run(const gc::GcPolicy& policy = {}) { gc::run(cache(), policy, gc::now()); }
  bool has(const std::string& rel) const { return fs::exists(fs::symlink_status(cache() / rel)); }
  std::vector<std::string> gc_folders(const std::string& package) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(cache() / package))
      if (e.path().filename().native().starts_with(".gc-")) out.push_back(e.path().filename());
    return out;
  }

  ScratchDir dir_;
};

TEST_F(Gc, RunsOncePerInterval) {
  // Three snapshots are kept by default, so `a`, the fourth newest at 50 minutes, is the one a
  // pass would remove.
  snapshot("p", "a", 50 * MIN);
  snapshot("p", "b", 40 * MIN);
  snapshot("p", "c", 30 * MIN);
  snapshot("p", "d", 20 * MIN);
  testing::write_file(cache() / ".gc-stamp", "", 0600);
  // At 59 minutes the run does nothing; at 60, below, it is due and also renews the stamp.
  set_age(cache() / ".gc-stamp", 59 * MIN);
  run();
  EXPECT_TRUE(has("p/a"));
  set_age(cache() / ".gc-stamp", 60 * MIN);
  run();
  EXPECT_FALSE(has("p/a"));
  struct stat st {};
  ASSERT_EQ(::stat((cache() / ".gc-stamp").c_str(), &st), 0);
  EXPECT_GE(st.st_mtim.tv_sec, gc::now().tv_sec - 5 * MIN);
  // A second run within the interval does nothing.
  snapshot("p", "e", 60 * MIN);
  // `e` is now the oldest of four and survives only because the fresh stamp stops the run.
  run();
  EXPECT_TRUE(has("p/e"));
}

TEST_F(Gc, KeepsTheThreeNewestUnlessRecentlyUsed) {
  for (const bool recent : {false, true}) {
    SCOPED_TRACE(recent ? "all used within 5 minutes" : "all used over 10 minutes ago");
    fs::remove_all(cache() / "p");
    // The first round's stamp is still fresh and would stop the second round's run.
    fs::remove(cache() / ".gc-stamp");
    // The ages are 23, 22, 21 and 20 minutes in the first round, then 5, 4, 3 and 2. `a` is the
    // fourth newest both times, but at 5 minutes it counts as recently used and stays.
    const long base = recent ? 2 * MIN : 20 * MIN;
    snapshot("p", "a", base + 3 * MIN);
    snapshot("p", "b", base + 2 * MIN);
    snapshot("p", "c", base + MIN);
    snapshot("p", "d", base);
    run();
    EXPECT_EQ(has("p/a"), recent);
    EXPECT_EQ(has("p/a.lock"), recent);
    for (const char* kept : {"p/b", "p/c", "p/d", "p/b.lock"}) EXPECT_TRUE(has(kept)) << kept;
    EXPECT_TRUE(gc_folders("p").empty());
  }
}

TEST_F(Gc, LiveUsersAndHeldLocksProtectASnapshot) {
  // Nothing is kept by count or size, so a survivor owes its place to a live marker or a held
  // lock.
  const gc::GcPolicy all{.keep = 0, .max_bytes = 0};
  const fs::path running = snapshot("p", "running", 600 * MIN);
  const fs::path ended = snapshot("p", "ended", 600 * MIN);
  const fs::path locked = snapshot("q", "locked", 600 * MIN, 4096);
  const auto self = *live::Owner::of(static_cast<uint32_t>(::getpid()));
  testing::write_file(running / ".live" / self.marker_name(), "", 0600);
  // The child exits and is reaped below, so its marker names an ended process; unreaped, it would
  // linger as a zombie.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  const auto child_owner = live::Owner{static_cast<uint32_t>(child), std::nullopt};
  ::waitpid(child, nullptr, 0);
  testing::write_file(ended / ".live" / child_owner.marker_name(), "", 0600);
  testing::write_file(running / ".live" / child_owner.marker_name(), "", 0600);

  // A registration in progress holds the shared lock: neither the keep pass nor the size pass
  // may take the snapshot.
  auto package = cache_fs::open_cache_root(cache() / "q", false);
  ASSERT_TRUE(package.has_value());
  auto held = lock::shared(*package, "locked");
  ASSERT_TRUE(held.has_value());
  // The collector has to skip a held lock, not wait for it: this same thread holds the lock, so
  // waiting would hang the test.
  run(all);
  EXPECT_TRUE(has("p/running"));
  EXPECT_TRUE(has("p/running/.live/" + self.marker_name()));
  EXPECT_FALSE(has("p/running/.live/" + child_owner.marker_name()));
  EXPECT_FALSE(has("p/ended"));
  EXPECT_TRUE(has("q/locked"));

  // With the lock released and the stamp gone, the same policy takes the snapshot, so the lock was
  // what protected it.
  held->reset();
  fs::remove(cache() / ".gc-stamp");
  run(all);
  EXPECT_FALSE(has("q/locked"));
}

TEST_F(Gc, SizeLimitRemovesTheOldestFirst) {
  constexpr uint64_t GIB = 1ULL << 30;
  // Only three snapshots exist, so the keep pass takes none and the size limit decides. They hold
  // 3 GiB together; removing `c`, the oldest at 40 minutes, leaves 2 GiB, which the default limit
  // allows.
  snapshot("a", "s", 30 * MIN, GIB);
  snapshot("b", "s", 20 * MIN, GIB);
  snapshot("c", "s", 40 * MIN, GIB);
  // File lengths are added, not disk blocks, and folders add nothing: GIB - 1 for `data` plus 1
  // for `.complete`.
  EXPECT_EQ(gc::dir_size(::open(cache().c_str(), O_RDONLY | O_DIRECTORY), "c"), GIB);
  run();
  EXPECT_TRUE(has("a/s"));
  EXPECT_TRUE(has("b/s"));
  EXPECT_FALSE(has("c/s"));
}

TEST_F(Gc, AbandonedBuildsOrphanedLocksAndStrangers) {
  fs::create_directories(cache() / "p/.tmp-1-2-3/x");
  set_age(cache() / "p/.tmp-1-2-3", 120 * MIN);
  fs::create_directories(cache() / "p/.tmp-4-5-6");
  set_age(cache() / "p/.tmp-4-5-6", 30 * MIN);
  fs::create_directories(cache() / "p/.gc-7-8/y");
  set_age(cache() / "p/.gc-7-8", 120 * MIN);
  testing::write_file(cache() / "p/gone.lock", "", 0600);
  snapshot("p", "done", 1 * MIN);
  // Without `.complete` the folder's own time counts: at 90 minutes it goes together with its lock
  // file, while `half-new` at 30 minutes stays.
  fs::create_directories(cache() / "p/half-old");
  testing::write_file(cache() / "p/half-old.lock", "", 0600);
  set_age(cache() / "p/half-old", 90 * MIN);
  fs::create_directories(cache() / "p/half-new");
  testing::write_file(cache() / "p/half-new.lock", "", 0600);
  set_age(cache() / "p/half-new", 30 * MIN);
  testing::write_file(cache() / "p/notes.txt", "mine");
  fs::create_directories(cache() / ".cache/openai-codex/s");
  set_age(cache() / ".cache/openai-codex/s", 600 * MIN);
  // A zero `min_age` ends the protection of recent use, so `done`, used a minute ago, stays
  // because it is among the newest kept.
  run({.min_age = {0, 0}});
  EXPECT_FALSE(has("p/.tmp-1-2-3"));
  EXPECT_TRUE(has("p/.tmp-4-5-6"));
  EXPECT_FALSE(has("p/.gc-7-8"));
  EXPECT_FALSE(has("p/gone.lock"));
  EXPECT_TRUE(has("p/done.lock"));
  EXPECT_FALSE(has("p/half-old"));
  EXPECT_FALSE(has("p/half-old.lock"));
  EXPECT_TRUE(has("p/half-new"));
  EXPECT_TRUE(has("p/half-new.lock"));
  EXPECT_TRUE(has("p/notes.txt"));
  EXPECT_TRUE(has(".cache/openai-codex/s"));
  EXPECT_TRUE(has("p/done"));
  EXPECT_TRUE(gc_folders("p").empty());
}

TEST_F(Gc, AMissingCacheStaysMissing) {
  // The run must create neither the cache folder nor a stamp in it.
  gc::run(dir_.path() / "nothing", {}, gc::now());
  EXPECT_FALSE(fs::exists(dir_.path() / "nothing"));
}

TEST(GcAge, FutureAndMissingAreZero) {
  ScratchDir dir;
  testing::write_file(dir / "f", "");
  const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  timespec now = gc::now();
  now.tv_sec -= 100;
  // The file's time lies about 100 seconds after `now`, and the age stops at zero instead of going
  // negative.
  EXPECT_EQ(gc::age(fd, "f", now), (gc::Duration{0, 0}));
  EXPECT_EQ(gc::age(fd, "missing", gc::now()), (gc::Duration{0, 0}));
  set_age(dir / "f", 100);
  EXPECT_GE(gc::age(fd, "f", gc::now()).secs, 100u);
  ::close(fd);
}

}  // namespace
}  // namespace mirel::cli_shim::cli_snapshot
