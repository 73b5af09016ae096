// Owners and live markers, judged against real processes.
#include "mirel/cli_shim/cli_snapshot/live.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "fake_install.hpp"

namespace mirel::cli_shim::cli_snapshot {
namespace {
namespace fs = std::filesystem;
using live::Owner;
using testing::ScratchDir;

// A child that sleeps until killed.
class Sleeper {
 public:
  // The child never leaves the loop inside this constructor, so it runs neither the rest of the
  // test nor any destructor copied by the fork. Only the SIGKILL in `end` stops it.
  Sleeper() {
    pid_ = ::fork();
    if (pid_ == 0) {
      while (true) ::pause();
    }
  }
  ~Sleeper() { end(); }
  pid_t pid() const { return pid_; }
  // Kills and reaps, so on return the pid belongs to no process, not even a zombie. Setting `pid_`
  // to -1 makes the destructor's second call do nothing. The guard also covers a failed fork:
  // `kill(-1, ...)` would signal every process we may signal.
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

char state_of(pid_t pid) {
  // A stat line reads "pid (name) state ...", and the name may itself hold spaces and parentheses.
  // The search therefore starts from the end: in "42 (a) b) Z 1" the last ')' is the one before "
  // Z", and the state stands two characters after it.
  const std::string stat = testing::read_first_line("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  // '?' stands for a line that is empty or too short, so the polling loop below simply keeps
  // waiting.
  return paren == std::string::npos || paren + 2 >= stat.size() ? '?' : stat[paren + 2];
}

// The mode is set by chmod because the one `create_directory` gives depends on the umask; the
// tests need exactly 0700.
cache_fs::Dir snapshot_in(const ScratchDir& dir) {
  fs::create_directory(dir / "snap");
  ::chmod((dir / "snap").c_str(), 0700);
  return std::move(*cache_fs::open_cache_root(dir / "snap", false));
}

TEST(Owner, RealProcesses) {
  const auto self = Owner::of(static_cast<uint32_t>(::getpid()));
  ASSERT_TRUE(self.has_value());
  ASSERT_TRUE(self->start_time.has_value());
  // A process keeps its start time for life, so two readings must give equal owners.
  EXPECT_EQ(Owner::of(static_cast<uint32_t>(::getpid())), self);
  EXPECT_TRUE(live::is_running(*self));
  EXPECT_EQ(self->marker_name(), std::to_string(::getpid()) + "-" + std::to_string(*self->start_time));

  // Ended and reaped.
  Sleeper ended;
  // The pid is copied first because `end` resets the stored one to -1.
  const uint32_t ended_pid = static_cast<uint32_t>(ended.pid());
  ended.end();
  EXPECT_FALSE(Owner::of(ended_pid).has_value());

  // A zombie: ended, not reaped.
  const pid_t zombie = ::fork();
  // `_exit` keeps the forked copy from running the test program's exit handlers or flushing its
  // buffers a second time.
  if (zombie == 0) ::_exit(0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The child ends at its own pace after the fork, so its state is polled. The 30 seconds only
  // keep a stuck child from hanging the test; the checks below would then fail.
  while (state_of(zombie) != 'Z' && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(Owner::of(static_cast<uint32_t>(zombie)).has_value());
  // Without a start time only the pid is left to go by, and a zombie still holds its pid, so its
  // mere existence must not count as running.
  EXPECT_FALSE(live::is_running(Owner{static_cast<uint32_t>(zombie), std::nullopt}));
  ::waitpid(zombie, nullptr, 0);

  // A live child: its own start time, no start time, or another start time (a reused pid).
  Sleeper child;
  const auto owner = Owner::of(static_cast<uint32_t>(child.pid()));
  ASSERT_TRUE(owner && owner->start_time);
  EXPECT_TRUE(live::is_running(*owner));
  EXPECT_TRUE(live::is_running(Owner{owner->pid, std::nullopt}));
  EXPECT_FALSE(live::is_running(Owner{owner->pid, *owner->start_time + 1}));

  // Pid 0 addresses our own group; above 2147483647 is no pid.
  EXPECT_FALSE(Owner::of(0).has_value());
  EXPECT_FALSE(live::is_running(Owner{0, std::nullopt}));
  // 2147483648 is one above the largest signed 32-bit value. Turned into a `pid_t`, it and
  // 4294967295 would become negative, and `kill` reads -1 as every process.
  EXPECT_FALSE(Owner::of(2147483648u).has_value());
  EXPECT_FALSE(Owner::of(4294967295u).has_value());
}

TEST(Markers, NamesAndJudgement) {
  struct Case {
    std::string name;
    std::optional<Owner> parsed;
  };
  // A name is a pid, a dash, then "x" for no start time or a number. Each number may carry one
  // plus sign. The refused names include a pid one above 2147483647 and a start time of 2^64, one
  // more than 64 bits hold.
  const std::vector<Case> cases = {
      {"4242-x", Owner{4242, std::nullopt}}, {"4242-123", Owner{4242, 123}}, {"+12-+34", Owner{12, 34}},
      {"2147483647-x", Owner{2147483647, std::nullopt}},
      {"abc", std::nullopt},  {"12", std::nullopt},       {"-5-x", std::nullopt},  {"12-+", std::nullopt},
      {"12-x5", std::nullopt}, {"99999999999-x", std::nullopt}, {"2147483648-x", std::nullopt},
      {"12-", std::nullopt},  {"++1-x", std::nullopt},    {"1-18446744073709551616", std::nullopt},
      {"1 -x", std::nullopt}, {"\xff-x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(live::parse_marker(c.name), c.parsed) << c.name;
}

TEST(HasLive, JudgesAndPrunes) {
  ScratchDir dir;
  auto snap = snapshot_in(dir);
  // No `.live` folder exists yet, which means no owners rather than doubt.
  EXPECT_FALSE(live::has_live(snap));

  Sleeper child;
  const auto owner = *Owner::of(static_cast<uint32_t>(child.pid()));
  ASSERT_TRUE(live::register_owner(snap, owner).has_value());
  const fs::path live_dir = dir / "snap/.live";
  struct stat st {};
  ASSERT_EQ(::stat(live_dir.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission, set-id and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((live_dir / owner.marker_name()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  // Registering again keeps the one marker.
  ASSERT_TRUE(live::register_owner(snap, owner).has_value());

  // Most of these names do not parse as a marker. The last one does, with the child's real pid but
  // another start time, as if the pid had been reused.
  const std::vector<std::string> stale = {
      "abc", "12", "-5-x", "12-+", "12-x5", "99999999999-x", "0-x",
      std::to_string(child.pid()) + "-" + std::to_string(*owner.start_time + 1),
  };
  for (const auto& name : stale) testing::write_file(live_dir / name, "");
  fs::create_directory(live_dir / "folder-x");
  // With no start time in its name, this marker is judged by the pid alone and lives as long as
  // the child.
  const std::string by_pid_only = std::to_string(child.pid()) + "-x";
  testing::write_file(live_dir / by_pid_only, "");

  // One call both answers and prunes: every stale marker must go even though live ones lie in the
  // same folder.
  EXPECT_TRUE(live::has_live(snap));
  for (const auto& name : stale) EXPECT_FALSE(fs::exists(live_dir / name)) << name;
  EXPECT_TRUE(fs::exists(live_dir / owner.marker_name()));
  EXPECT_TRUE(fs::exists(live_dir / by_pid_only));
  EXPECT_TRUE(fs::exists(live_dir / "folder-x"));  // never live, never removed

  child.end();
  // Both markers name the reaped child now, so this call removes them. The remaining "folder-x"
  // does not make the snapshot live.
  EXPECT_FALSE(live::has_live(snap));
  EXPECT_FALSE(fs::exists(live_dir / owner.marker_name()));
  EXPECT_FALSE(fs::exists(live_dir / by_pid_only));
}

TEST(HasLive, DoubtfulFoldersCountAsInUse) {
  {
    ScratchDir dir;
    auto snap = snapshot_in(dir);
    testing::write_file(dir / "snap/.live", "");
    // When the owners cannot be read the answer is true, so doubt never makes a snapshot look
    // unused.
    EXPECT_TRUE(live::has_live(snap));
    const auto registered = live::register_owner(snap, *Owner::of(static_cast<uint32_t>(::getpid())));
    ASSERT_FALSE(registered.has_value());
    EXPECT_EQ(registered.error().message, ".live is not a directory");
  }
  {
    ScratchDir dir;
    auto snap = snapshot_in(dir);
    fs::create_directory(dir / "elsewhere");
    // The link leads to a real directory and must still be refused; the emptiness check below
    // shows that no marker was written through it.
    fs::create_directory_symlink(dir / "elsewhere", dir / "snap/.live");
    EXPECT_TRUE(live::has_live(snap));
    const auto registered = live::register_owner(snap, *Owner::of(static_cast<uint32_t>(::getpid())));
    ASSERT_FALSE(registered.has_value());
    EXPECT_EQ(registered.error().message, ".live is not a directory");
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
  }
  if (::geteuid() != 0) GTEST_SKIP() << "the unlistable case runs as another uid under root";
  // An unlistable `.live` (as a user root's permissions would not stop).
  ScratchDir dir;
  ::chmod(dir.path().c_str(), 0755);
  fs::create_directories(dir / "snap/.live");
  testing::write_file(dir / "snap/.live/1-x", "");
  for (const auto& p : {dir / "snap", dir / "snap/.live", dir / "snap/.live/1-x"})
    ASSERT_EQ(::chown(p.c_str(), testing::OTHER_UID, testing::OTHER_UID), 0);
  ::chmod((dir / "snap").c_str(), 0700);
  ::chmod((dir / "snap/.live").c_str(), 0);
  // The exit status tells the failures apart: 10 means the folder did not open, 11 that `has_live`
  // answered false. The other uid owns the tree, yet mode 0 stops it from listing `.live`, which
  // root would not notice.
  const int status = testing::run_as(testing::OTHER_UID, [&] {
    auto snap = cache_fs::open_cache_root(dir / "snap", false);
    if (!snap) return 10;
    return live::has_live(*snap) ? 0 : 11;
  });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(fs::exists(dir / "snap/.live/1-x"));
}

}  // namespace
}  // namespace mirel::cli_shim::cli_snapshot
