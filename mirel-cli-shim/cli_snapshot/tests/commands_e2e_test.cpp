// The shim's snapshot commands, run as the real program on fake npm installs.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include <fstream>

#include "fake_install.hpp"
#include "mirel/cli_shim/cli_snapshot/gc.hpp"
#include "mirel/cli_shim/cli_snapshot/live.hpp"

namespace mirel::cli_shim::cli_snapshot {
namespace {
namespace fs = std::filesystem;
using testing::FakeInstall;
using testing::ScratchDir;

// What one run of the shim left behind; a death by signal is folded into status as 128 plus the
// signal number, so SIGKILL gives 137.
struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Reads until end of file, which comes once the last write end of the pipe is closed, then closes
// fd itself. The caller must therefore have closed its own write end and must not use fd
// afterwards.
std::string drain(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return text;
}

// Runs the shim (or `program`, a link to it) with `args`; standard output goes to `stdout_path`
// when one is given.
Outcome shim(const std::vector<std::string>& args, const std::string& program = MIREL_CLI_SHIM_BINARY,
             const std::string& stdout_path = "") {
  int out[2], err[2];
  // Close-on-exec matters because tests call this from several threads: a child forked at the same
  // moment for another call would otherwise carry these write ends past exec and delay end of
  // file. The copies dup2 makes as descriptors 1 and 2 do not inherit the flag.
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (stdout_path.empty()) {
      ::dup2(out[1], 1);
    } else {
      // Opened without O_CREAT, so the target must already exist, as /dev/full does.
      const int fd = ::open(stdout_path.c_str(), O_WRONLY);
      ::dup2(fd, 1);
    }
    ::dup2(err[1], 2);
    // The program path also becomes argv[0], so a run through a link shows the link's name to the
    // shim. If the exec fails, the child ends with 127.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  Outcome o;
  // Both pipes are read before waitpid, since a child blocked on a full pipe would never exit.
  o.out = drain(out[0]);
  o.err = drain(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return o;
}

// The pid is passed as text so that tests can hand over forms that are not plain numbers.
std::vector<std::string> snapshot_args(const fs::path& cache, const std::string& pid, const std::string& entry) {
  return {"snapshot-path", "--cache", cache.native(), "--owner-pid", pid, entry};
}

// Names the test process as owner, which is sure to be alive while the shim runs.
std::string self_pid() { return std::to_string(::getpid()); }

// Follows links and gives 0 on failure, so a comparison means something only if one side is known
// to exist.
ino_t inode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A missing folder gives an empty list and no exception, so a check that no .tmp- entry remains
// also passes when the package folder was never made.
std::vector<std::string> entries_starting(const fs::path& folder, const std::string& start) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (e.path().filename().native().starts_with(start)) out.push_back(e.path().filename());
  return out;
}

// A fresh install and an empty cache location for each case.
struct Case {
  // Must stay the first member: install and cache are built from its path, and members are
  // initialised in the order they are declared.
  ScratchDir dir;
  FakeInstall install;
  // Neither home nor cache exists at the start, so the shim has to make both levels.
  fs::path cache;
  explicit Case(const testing::FakeInstallOptions& options = {})
      : install(testing::write_codex_install(dir.path(), options)), cache(dir.path() / "home/cache") {}
  fs::path package_dir() const { return cache / "openai-codex"; }
  std::string log() const { return testing::read_first_line(cache / "snapshot.log"); }
};

// The log holds exactly one line "<secs> <entry>: <message>; launched the global package".
void expect_logged(const Case& c, const std::string& entry, const std::string& message) {
  // Takes the whole file and not just its first line, because the equality check below is what
  // proves that no second line follows.
  const std::string content = [&] {
    std::ifstream in(c.cache / "snapshot.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  const size_t space = content.find(' ');
  ASSERT_NE(space, std::string::npos) << content;
  EXPECT_GT(std::stoll(content.substr(0, space)), 1700000000);
  EXPECT_EQ(content.substr(space + 1), entry + ": " + message + "; launched the global package\n");
}

TEST(SnapshotPath, FirstAndSecondCall) {
  Case c;
  const auto first = shim(snapshot_args(c.cache, self_pid(), c.install.entry));
  ASSERT_EQ(first.status, 0) << first.err << c.log();
  ASSERT_FALSE(first.out.empty());
  // Drops the closing newline. The check above for empty output must come first, as size() - 1
  // would wrap around on an empty string.
  const std::string path = first.out.substr(0, first.out.size() - 1);
  EXPECT_EQ(first.out.back(), '\n');
  EXPECT_TRUE(first.err.empty());
  // Five steps up from codex.js pass bin, codex, @openai and node_modules and end at the snapshot
  // folder.
  const fs::path snap = fs::path(path).parent_path().parent_path().parent_path().parent_path().parent_path();
  EXPECT_EQ(snap.parent_path(), c.package_dir());
  const std::string name = snap.filename();
  // The name is the version, a plus sign and 16 more characters: 6 + 16 = 22 in total for 0.1.0.
  ASSERT_EQ(name.size(), std::string("0.1.0+").size() + 16) << name;
  EXPECT_TRUE(name.starts_with("0.1.0+"));
  EXPECT_TRUE(path.ends_with("/node_modules/@openai/codex/bin/codex.js")) << path;
  // Equal inodes show that the file was hard linked and not copied. The install's entry exists, so
  // a missing snapshot file, which gives 0, cannot match it.
  EXPECT_EQ(inode(path), inode(c.install.entry));
  const auto owner = live::Owner::of(static_cast<uint32_t>(::getpid()));
  EXPECT_TRUE(fs::exists(snap / ".live" / owner->marker_name()));
  for (const auto& p : {c.cache, c.package_dir(), snap}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << p;
  }

  // The snapshot's launcher runs the snapshot's own native binary.
  const std::string node = "node " + path + " 2>&1";
  // Needs node on the PATH. Error output is merged in, so a failed start shows up in the line
  // printed by the check below.
  FILE* run = ::popen(node.c_str(), "r");
  ASSERT_NE(run, nullptr);
  char line[4096] = {};
  const bool read = std::fgets(line, sizeof line, run) != nullptr;
  ::pclose(run);
  ASSERT_TRUE(read);
  // The launcher finds its binary relative to its own folder and the stub prints its own path, so
  // a binary run from the global install would fail here.
  EXPECT_TRUE(std::string(line).starts_with((snap / "node_modules").native())) << line;

  // Second call: the same snapshot, nothing copied, `.complete` dated anew.
  const std::string complete = testing::read_first_line(snap / ".complete");
  // One hour back is far outside the 600 seconds allowed below, so the time check passes only if
  // the second call dates the file again.
  testing::backdate(snap / ".complete", 3600);
  const auto second = shim(snapshot_args(c.cache, self_pid(), c.install.entry));
  ASSERT_EQ(second.status, 0) << c.log();
  EXPECT_EQ(second.out, first.out);
  EXPECT_EQ(testing::read_first_line(snap / ".complete"), complete);
  struct stat st {};
  ASSERT_EQ(::stat((snap / ".complete").c_str(), &st), 0);
  EXPECT_GT(st.st_mtim.tv_sec, gc::now().tv_sec - 600);
  EXPECT_EQ(entries_starting(c.package_dir(), "0.1.0+").size(), 2u);  // the folder and its lock

  // A touched manifest: a new snapshot beside the old one.
  testing::backdate(c.install.package_root / "package.json", 30);
  // The manifest went from 60 to 30 seconds old: different enough to give a new snapshot name, yet
  // still past the 10 second limit under which a build is refused.
  const auto third = shim(snapshot_args(c.cache, self_pid(), c.install.entry));
  ASSERT_EQ(third.status, 0) << c.log();
  EXPECT_NE(third.out, first.out);
  // Two snapshot folders and a lock file for each.
  EXPECT_EQ(entries_starting(c.package_dir(), "0.1.0+").size(), 4u);
  EXPECT_TRUE(entries_starting(c.package_dir(), ".tmp-").empty());
}

// For installs the store does not handle, the shim succeeds and prints the entry it was given,
// without building anything. Each row's function prepares the install and returns that entry.
TEST(SnapshotPath, EntriesLeftAsTheyAre) {
  struct Row {
    std::string name;
    std::function<std::string(const Case&)> entry;
  };
  const std::vector<Row> rows = {
      {"another package",
       [](const Case& c) {
         testing::write_manifest(c.install.prefix / "node_modules/@foo/bar", {{"name", "@foo/bar"}, {"version", "1.0.0"}});
         testing::write_file(c.install.prefix / "node_modules/@foo/bar/index.js", "");
         return (c.install.prefix / "node_modules/@foo/bar/index.js").native();
       }},
      {"a pnpm install",
       [](const Case& c) {
         // The entry is the usual one; this folder, beside lib in the scratch root, is the sole
         // difference from an install that would be snapshotted.
         fs::create_directory(c.dir.path() / ".pnpm");
         return c.install.entry.native();
       }},
      {"a bun install",
       [](const Case&) {
         // The result is not used, because the loop recognises this row by its name and builds its
         // own install.
         return std::string();
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A bun install is told by its location, and Case always puts the install directly in its
    // scratch folder, so this row needs a separate setup.
    if (row.name == "a bun install") {
      ScratchDir dir;
      const auto install = testing::write_codex_install(dir.path() / ".bun/install/global");
      const auto o = shim(snapshot_args(dir.path() / "cache", self_pid(), install.entry));
      EXPECT_EQ(o.status, 0);
      EXPECT_EQ(o.out, install.entry.native() + "\n");
      continue;
    }
    Case c;
    const std::string entry = row.entry(c);
    const auto o = shim(snapshot_args(c.cache, self_pid(), entry));
    EXPECT_EQ(o.status, 0) << c.log();
    EXPECT_EQ(o.out, entry + "\n");
    EXPECT_FALSE(fs::exists(c.package_dir()));
  }
}

TEST(SnapshotPath, Failures) {
  // Ended and reaped, so no process holds this pid any more.
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  // Ended but not reaped until the end of the test, so its pid still has a /proc entry. This
  // covers an owner check that would merely ask whether the pid exists.
  const pid_t zombie = ::fork();
  if (zombie == 0) ::_exit(0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // In /proc/<pid>/stat the state letter follows the command name in parentheses, so ") Z" marks a
  // zombie. The wait is needed because the child may not have ended yet.
  while (testing::read_first_line("/proc/" + std::to_string(zombie) + "/stat").find(") Z") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));

  struct Row {
    std::string name;
    testing::FakeInstallOptions options;
    std::string pid;
    std::function<std::string(const Case&)> entry;  // empty: the install's entry
    std::string message;
  };
  // Each row departs from a working setup in one respect. With age_seconds at 0, for example, the
  // files are dated to the present and fall under the 10 second limit, while the default of 60
  // clears it.
  const std::vector<Row> rows = {
      {"a missing entry", {}, self_pid(),
       [](const Case& c) { return (c.install.package_root / "bin/missing.js").native(); },
       "No such file or directory"},
      {"a dead owner", {}, std::to_string(dead), nullptr, "owner process is not running"},
      {"a zombie owner", {}, std::to_string(zombie), nullptr, "owner process is not running"},
      {"a version with a space", {.version = "1.0.0 "}, self_pid(), nullptr, "package has no usable version"},
      {"a version with a slash", {.version = "1/0"}, self_pid(), nullptr, "package has no usable version"},
      {"a version with a leading dot", {.version = ".1"}, self_pid(), nullptr, "package has no usable version"},
      {"no native binary", {.installed_archs = {}, .listed_archs = {}}, self_pid(), nullptr,
       "snapshot build failed: the platform package's native codex binary is missing"},
      {"a change under 10 s old", {.age_seconds = 0}, self_pid(), nullptr,
       "snapshot build failed: the global install was modified less than 10s ago"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new cache per row is required, since expect_logged accepts a log of exactly one line.
    Case c(row.options);
    const std::string entry = row.entry ? row.entry(c) : c.install.entry.native();
    const auto o = shim(snapshot_args(c.cache, row.pid, entry));
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(o.out.empty());
    expect_logged(c, entry, row.message);
    EXPECT_TRUE(entries_starting(c.package_dir(), ".tmp-").empty());
  }
  ::waitpid(zombie, nullptr, 0);

  // Standard output that cannot take the path.
  Case c;
  // Writes to /dev/full fail with a full-disk error. The install itself is good, so the failure
  // comes from printing the path, and it must still be reported and logged.
  const auto full = shim(snapshot_args(c.cache, self_pid(), c.install.entry), MIREL_CLI_SHIM_BINARY, "/dev/full");
  EXPECT_EQ(full.status, 1);
  EXPECT_NE(c.log().find("launched the global package"), std::string::npos);
}

TEST(SnapshotPath, BusyLockAndAbandonedSnapshot) {
  Case c;
  const auto first = shim(snapshot_args(c.cache, self_pid(), c.install.entry));
  ASSERT_EQ(first.status, 0) << c.log();
  // The output still ends in a newline here, but that belongs to the last path component and goes
  // away with the first parent_path.
  const fs::path snap = fs::path(first.out).parent_path().parent_path().parent_path().parent_path().parent_path();
  // The lock lies beside the snapshot folder, not in it, so it outlives an eviction of the folder.
  const fs::path lock_file = snap.native() + ".lock";
  {
    const int fd = ::open(lock_file.c_str(), O_RDWR);
    // A flock belongs to the open file, so the shim, which opens the lock file for itself, is shut
    // out even though this process is its parent.
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    const auto start = std::chrono::steady_clock::now();
    const auto busy = shim(snapshot_args(c.cache, self_pid(), c.install.entry));
    // The shim keeps trying for at least two seconds before it gives up on the lock.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    ::close(fd);
    EXPECT_EQ(busy.status, 1);
    expect_logged(c, c.install.entry, "snapshot lock: snapshot lock busy");
  }
  // An incomplete snapshot folder over an hour old is an abandoned build: evicted and rebuilt.
  fs::remove(snap / ".complete");
  // A witness for the rebuild: if the old folder were merely completed in place, this file would
  // still be there.
  testing::write_file(snap / "leftover", "");
  // Only the folder is dated back: the files inside are the install's own.
  const timespec old[2] = {{gc::now().tv_sec - 7200, 0}, {gc::now().tv_sec - 7200, 0}};
  // Has to come after the removal and the write above, as both set the folder's modification time
  // to the present. 7200 seconds is two hours, past the one hour limit.
  ASSERT_EQ(::utimensat(AT_FDCWD, snap.c_str(), old, 0), 0);
  const auto rebuilt = shim(snapshot_args(c.cache, self_pid(), c.install.entry));
  ASSERT_EQ(rebuilt.status, 0) << c.log();
  EXPECT_EQ(rebuilt.out, first.out);
  EXPECT_FALSE(fs::exists(snap / "leftover"));
  EXPECT_TRUE(fs::exists(snap / ".complete"));
}

TEST(Commands, BadCommandLinesPrintNothing) {
  Case c;
  const std::string e = c.install.entry;
  const std::string cache = c.cache;
  // The pids cover a sign, trailing text, a leading space and 4294967296, which is 2^32 and so one
  // more than 32 bits can hold. The byte 0xff makes the entry invalid UTF-8. Other rows have
  // missing, extra or misspelled words, down to no arguments at all.
  const std::vector<std::vector<std::string>> rows = {
      {"snapshot-path", "--cache", cache, "--owner-pid", self_pid()},
      {"snapshot-path", "--cache", cache, "--owner-pid", self_pid(), e, "extra"},
      {"snapshot-path", "--cache", cache, "--owner-pid", "-1", e},
      {"snapshot-path", "--cache", cache, "--owner-pid", "1x", e},
      {"snapshot-path", "--cache", cache, "--owner-pid", "4294967296", e},
      {"snapshot-path", "--cache", cache, "--owner-pid", " 1", e},
      {"snapshot-path", "--cache", cache, "--owner-pid", self_pid(), e + "\xff"},
      {"snapshot-path", "--cache", cache, "--owner", self_pid(), e},
      {"gc-cache", "--cache"},
      {"gc-cache", "--cache", cache, "x"},
      {"Snapshot-path", "--cache", cache, "--owner-pid", self_pid(), e},
      {"unknown"},
      {},
  };
  for (const auto& args : rows) {
    const auto o = shim(args);
    // Status 2 is kept apart from the 1 that a failed snapshot gives.
    EXPECT_EQ(o.status, 2) << ::testing::PrintToString(args);
    EXPECT_TRUE(o.out.empty());
    EXPECT_TRUE(o.err.empty());
  }
  // Checked after the whole loop: none of the bad calls got as far as making the cache folder.
  EXPECT_FALSE(fs::exists(c.cache));
  // A plus sign is the one prefix accepted before the digits, in contrast to the minus and the
  // space refused above.
  const auto plus = shim(snapshot_args(c.cache, "+" + self_pid(), e));
  EXPECT_EQ(plus.status, 0) << c.log();
}

// A cache folder that others may write to is refused. The failure line then goes to standard
// error, since the log would have to be written inside that same folder.
TEST(Commands, AnUnusableCacheIsNeverWritten) {
  Case c;
  fs::create_directories(c.cache);
  ::chmod(c.cache.c_str(), 0777);
  const auto o = shim(snapshot_args(c.cache, self_pid(), c.install.entry));
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(o.out.empty());
  // Starts with the space after the timestamp, because the seconds in front of it cannot be
  // predicted.
  const std::string expected_tail = " " + c.install.entry.native() + ": " + c.cache.native() +
                                    ": not a private folder of this user; launched the global package\n";
  EXPECT_TRUE(o.err.ends_with(expected_tail)) << o.err;
  EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1);
  const auto gc_run = shim({"gc-cache", "--cache", c.cache.native()});
  EXPECT_EQ(gc_run.status, 0);
  EXPECT_TRUE(gc_run.out.empty() && gc_run.err.empty());
  // An empty folder rules out a log, a collector stamp and a package folder alike, from both
  // commands.
  EXPECT_TRUE(fs::is_empty(c.cache));
}

// Eight shims start at about the same time on an empty cache. They must agree on one snapshot,
// leave no build folder behind and register one marker for each owner.
TEST(Commands, ConcurrentFirstCallsShareOneSnapshot) {
  Case c;
  constexpr int N = 8;
  std::vector<pid_t> owners;
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes to its own element and no lock is
  // needed.
  std::vector<Outcome> outcomes(N);
  // Each call names a live owner of its own.
  for (int i = 0; i < N; ++i) {
    const pid_t p = ::fork();
    if (p == 0) {
      while (true) ::pause();
    }
    owners.push_back(p);
  }
  for (int i = 0; i < N; ++i)
    threads.emplace_back([&, i] { outcomes[i] = shim(snapshot_args(c.cache, std::to_string(owners[i]), c.install.entry)); });
  for (auto& t : threads) t.join();
  for (const auto& o : outcomes) {
    EXPECT_EQ(o.status, 0) << c.log();
    EXPECT_EQ(o.out, outcomes[0].out);
  }
  std::vector<std::string> snapshots;
  // Lock files share the prefix of their snapshot and are left out, so the count is of snapshot
  // folders.
  for (const auto& name : entries_starting(c.package_dir(), "0.1.0+"))
    if (!name.ends_with(".lock")) snapshots.push_back(name);
  ASSERT_EQ(snapshots.size(), 1u);
  EXPECT_TRUE(entries_starting(c.package_dir(), ".tmp-").empty());
  size_t markers = 0;
  for (const auto& e : fs::directory_iterator(c.package_dir() / snapshots[0] / ".live")) markers += e.exists() ? 1 : 0;
  EXPECT_EQ(markers, static_cast<size_t>(N));
  for (const pid_t p : owners) {
    ::kill(p, SIGKILL);
    ::waitpid(p, nullptr, 0);
  }
}

// A collector that removes everything it may, over and over, while launches register owners:
// a printed path stays while its owner runs, and goes once the owner has ended.
TEST(Commands, CollectorRacingLaunches) {
  Case c;
  const pid_t collector = ::fork();
  if (collector == 0) {
    // With the count, size, interval and age limits at zero, a finished snapshot is kept by its
    // live owners and not by being recent or small.
    const gc::GcPolicy eager{.keep = 0, .max_bytes = 0, .interval = {0, 0}, .min_age = {0, 0}};
    while (true) gc::run(c.cache, eager, gc::now());
  }
  constexpr int OWNERS = 3;
  std::vector<pid_t> owners;
  for (int i = 0; i < OWNERS; ++i) {
    const pid_t p = ::fork();
    if (p == 0) {
      while (true) ::pause();
    }
    owners.push_back(p);
  }
  std::vector<std::string> printed;
  for (int round = 0; round < 5; ++round) {
    for (const pid_t owner : owners) {
      const auto o = shim(snapshot_args(c.cache, std::to_string(owner), c.install.entry));
      if (o.status != 0) continue;  // the collector may win a race before registration: no path
      const std::string path = o.out.substr(0, o.out.size() - 1);
      // symlink_status does not follow links, so the path itself must be a regular file.
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path))) << path;
      printed.push_back(path);
    }
  }
  // Without at least one printed path the loops below would check nothing and pass.
  ASSERT_FALSE(printed.empty()) << c.log();
  // Still there while the owners run, with the collector going on.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (const auto& path : printed) EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path))) << path;
  // The owners are ended only after the paths were seen to survive, so from here on a removal is
  // the expected result.
  for (const pid_t p : owners) {
    ::kill(p, SIGKILL);
    ::waitpid(p, nullptr, 0);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const auto any_left = [&] {
    return std::any_of(printed.begin(), printed.end(), [](const std::string& p) { return fs::exists(fs::symlink_status(p)); });
  };
  // The collector works at its own pace, so the check polls and stops early once the last path is
  // gone; 60 seconds is just the upper bound.
  while (any_left() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(any_left());
  ::kill(collector, SIGKILL);
  ::waitpid(collector, nullptr, 0);
}

// Covers two side effects of a launch: starting a collector when its stamp is missing but not when
// it is fresh, and cutting a log that has grown too long.
TEST(Commands, DetachedCollectorAndLogTrim) {
  Case c;
  // Started through a link named like the shim, with no stamp yet: a collector runs.
  const fs::path link = c.dir.path() / "bin/mirel-cli-shim";
  fs::create_directories(link.parent_path());
  fs::create_symlink(MIREL_CLI_SHIM_BINARY, link);
  const auto o = shim(snapshot_args(c.cache, self_pid(), c.install.entry), link.native());
  ASSERT_EQ(o.status, 0) << c.log();
  // The collector is detached and may still be at work after the shim has exited, so the stamp has
  // to be waited for.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(c.cache / ".gc-stamp") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(fs::exists(c.cache / ".gc-stamp"));
  // With a fresh stamp none starts: its time stays.
  testing::backdate(c.cache / ".gc-stamp", 60);
  struct stat before {};
  ::stat((c.cache / ".gc-stamp").c_str(), &before);
  // The stamp was set back by 60 seconds, so a collector run would show as a newer time. Both the
  // launch and the direct gc-cache command must leave it alone.
  ASSERT_EQ(shim(snapshot_args(c.cache, self_pid(), c.install.entry)).status, 0);
  ASSERT_EQ(shim({"gc-cache", "--cache", c.cache.native()}).status, 0);
  struct stat after {};
  ::stat((c.cache / ".gc-stamp").c_str(), &after);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);

  // A log of 70000 bytes is cut to about its second half, at a line start.
  std::string log;
  // Stops within 100 bytes of the target. Lines are 90 bytes by then, so the size lands between
  // 69900 and 69989, and the filler line of y characters brings it to exactly 70000.
  for (int i = 0; log.size() < 70000 - 100; ++i) log += "line " + std::to_string(i) + " " + std::string(80, 'x') + "\n";
  log += std::string(70000 - log.size() - 1, 'y') + "\n";
  testing::write_file(c.cache / "snapshot.log", log, 0600);
  // The missing entry makes this call fail, and writing its failure line is what leads to the cut.
  ASSERT_EQ(shim(snapshot_args(c.cache, self_pid(), c.install.package_root / "missing")).status, 1);
  std::ifstream in(c.cache / "snapshot.log");
  const std::string cut((std::istreambuf_iterator<char>(in)), {});
  // Half of 70000 is 35000; the bounds leave room for moving to a line start and for the added
  // failure line.
  EXPECT_LT(cut.size(), 40000u);
  EXPECT_GT(cut.size(), 30000u);
  EXPECT_TRUE(log.find(cut.substr(0, 200)) != std::string::npos);
  // The first 200 bytes span two whole numbered lines, so they match the old log at one place. A
  // newline just before that place proves that the cut fell on a line start.
  EXPECT_EQ(log[log.find(cut.substr(0, 200)) - 1], '\n');
  EXPECT_NE(cut.find("launched the global package\n"), std::string::npos);
}

}  // namespace
}  // namespace mirel::cli_shim::cli_snapshot
