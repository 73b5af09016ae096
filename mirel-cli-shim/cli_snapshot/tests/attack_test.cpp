// Entries another user could plant in a cache, and a racing change of the install: the store
// refuses them and never writes, truncates, re-modes or empties anything outside the cache.
// Runs as root in CI: planted entries are chowned to another numeric uid, and the store runs as
// a third numeric uid, since root's permissions would hide some faults.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "fake_install.hpp"
#include "mirel/cli_shim/cli_snapshot/copy.hpp"
#include "mirel/cli_shim/cli_snapshot/gc.hpp"
#include "mirel/cli_shim/cli_snapshot/log.hpp"
#include "mirel/cli_shim/cli_snapshot/pin.hpp"
#include "mirel/cli_shim/cli_snapshot/sources.hpp"
#include "mirel/cli_shim/cli_snapshot/live.hpp"
#include "mirel/cli_shim/cli_snapshot/lock.hpp"

namespace mirel::cli_shim::cli_snapshot {
namespace {
namespace fs = std::filesystem;
using testing::OTHER_UID;
using testing::ScratchDir;
using testing::VICTIM_UID;

// Everything an attack could change about a file or folder.
struct Snapshot {
  std::string content;
  mode_t mode = 0;
  uid_t uid = 0;
  std::set<std::string> entries;
  bool operator==(const Snapshot&) const = default;
};

Snapshot look_at(const fs::path& p) {
  Snapshot s;
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return s;
  s.mode = st.st_mode;
  s.uid = st.st_uid;
  if (S_ISDIR(st.st_mode)) {
    for (const auto& e : fs::recursive_directory_iterator(p)) s.entries.insert(e.path().native());
  } else {
    s.content = testing::read_first_line(p);
  }
  return s;
}

void own(const fs::path& p, uid_t uid) { ASSERT_EQ(::lchown(p.c_str(), uid, uid), 0) << p; }

class Attack : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as three users";
    ::chmod(dir_.path().c_str(), 0755);
    victim_file_ = dir_ / "victim-file";
    victim_dir_ = dir_ / "victim-dir";
    testing::write_file(victim_file_, "precious", 0644);
    fs::create_directory(victim_dir_);
    testing::write_file(victim_dir_ / "abc", "keep");
    testing::write_file(victim_dir_ / "1-1", "keep");
    for (const auto& p : {victim_file_, victim_dir_, victim_dir_ / "abc", victim_dir_ / "1-1"}) own(p, VICTIM_UID);
    ::chmod(victim_dir_.c_str(), 0700);
    file_before_ = look_at(victim_file_);
    dir_before_ = look_at(victim_dir_);
  }
  void TearDown() override {
    if (::geteuid() != 0) return;
    EXPECT_EQ(look_at(victim_file_), file_before_);
    EXPECT_EQ(look_at(victim_dir_), dir_before_);
  }

  // A cache of the victim with package folder "pkg" and snapshot folder "pkg/snap".
  fs::path victim_cache() {
    const fs::path cache = dir_ / "cache";
    fs::create_directories(cache / "pkg/snap");
    for (const auto& p : {cache, cache / "pkg", cache / "pkg/snap"}) {
      own(p, VICTIM_UID);
      ::chmod(p.c_str(), 0700);
    }
    return cache;
  }
  // Plants a link of another user.
  void plant_link(const fs::path& target, const fs::path& at) {
    fs::create_symlink(target, at);
    own(at, OTHER_UID);
  }
  // Runs `body` as the victim; the test fails unless it returns 0.
  void as_victim(const std::function<int()>& body) { EXPECT_EQ(testing::run_as(VICTIM_UID, body), 0); }

  ScratchDir dir_;
  fs::path victim_file_, victim_dir_;
  Snapshot file_before_, dir_before_;
};

TEST_F(Attack, UnusableCacheRootsAreRefusedAndLeftUntouched) {
  struct Row {
    std::string name;
    std::function<void(const fs::path&)> plant;
  };
  const std::vector<Row> rows = {
      {"owned by another uid", [](const fs::path& p) { fs::create_directory(p); own(p, OTHER_UID); ::chmod(p.c_str(), 0700); }},
      {"mode 0777", [](const fs::path& p) { fs::create_directory(p); own(p, VICTIM_UID); ::chmod(p.c_str(), 0777); }},
      {"mode 0770", [](const fs::path& p) { fs::create_directory(p); own(p, VICTIM_UID); ::chmod(p.c_str(), 0770); }},
      {"a link to a folder of the victim", [&](const fs::path& p) { plant_link(victim_dir_, p); }},
      {"a link to a file of the victim", [&](const fs::path& p) { plant_link(victim_file_, p); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path root = dir_ / ("cache-" + std::to_string(&row - rows.data()));
    row.plant(root);
    const auto before = look_at(root);
    as_victim([&] {
      for (const bool create : {false, true}) {
        const auto opened = cache_fs::open_cache_root(root, create);
        if (opened || opened.error().message != root.native() + ": not a private folder of this user") return 1;
      }
      return 0;
    });
    EXPECT_EQ(look_at(root), before);
  }
  // A missing root is made private, with its missing parents.
  const fs::path parent = dir_ / "home";
  fs::create_directory(parent);
  own(parent, VICTIM_UID);
  as_victim([&] { return cache_fs::open_cache_root(parent / "a/b/cache", true) ? 0 : 1; });
  for (const auto& p : {parent / "a", parent / "a/b", parent / "a/b/cache"}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << p;
    EXPECT_EQ(st.st_uid, VICTIM_UID) << p;
  }
}

TEST_F(Attack, ForeignPackageAndSnapshotFoldersAreNeverEntered) {
  const fs::path cache = victim_cache();
  // A package folder of another user, and one of ours that others may write, each holding a
  // complete-looking snapshot.
  for (const std::string name : {"foreign-pkg", "open-pkg"}) {
    testing::write_file(cache / name / "1.0+0000000000000000/.complete", "1");
    own(cache / name, name == "foreign-pkg" ? OTHER_UID : VICTIM_UID);
    ::chmod((cache / name).c_str(), name == "foreign-pkg" ? 0755 : 0777);
  }
  testing::write_file(cache / "pkg/foreign-snap/.complete", "1");
  own(cache / "pkg/foreign-snap", OTHER_UID);
  ::chmod((cache / "pkg/foreign-snap").c_str(), 0755);
  as_victim([&] {
    auto root = cache_fs::open_cache_root(cache, false);
    if (!root) return 1;
    for (const char* name : {"foreign-pkg", "open-pkg"}) {
      const auto entered = cache_fs::enter(*root, name);
      if (entered || entered.error().message != (cache / name).native() + ": not a private folder of this user") return 2;
      if (cache_fs::ensure_dir(*root, name)) return 3;
    }
    auto pkg = cache_fs::enter(*root, "pkg");
    if (!pkg) return 4;
    if (cache_fs::enter(*pkg, "foreign-snap") || cache_fs::ensure_dirs(*root, "pkg/foreign-snap/x")) return 5;
    return 0;
  });
  EXPECT_FALSE(fs::exists(cache / "pkg/foreign-snap/x"));
}

TEST_F(Attack, LockFileAsALinkTouchesNothing) {
  const fs::path cache = victim_cache();
  for (const auto& target : {victim_file_, victim_dir_}) {
    SCOPED_TRACE(target.native());
    fs::remove(cache / "pkg/snap.lock");
    plant_link(target, cache / "pkg/snap.lock");
    as_victim([&] {
      auto pkg = cache_fs::open_cache_root(cache / "pkg", false);
      if (!pkg) return 1;
      if (lock::try_exclusive(*pkg, "snap")) return 2;
      if (lock::shared(*pkg, "snap", std::chrono::milliseconds(0))) return 3;
      return 0;
    });
  }
  // A lock file of another user is not ours to lock either.
  fs::remove(cache / "pkg/snap.lock");
  testing::write_file(cache / "pkg/snap.lock", "");
  own(cache / "pkg/snap.lock", OTHER_UID);
  as_victim([&] {
    auto pkg = cache_fs::open_cache_root(cache / "pkg", false);
    return pkg && !lock::try_exclusive(*pkg, "snap") ? 0 : 1;
  });
}

TEST_F(Attack, LiveFolderAndMarkersAsLinksTouchNothing) {
  const fs::path cache = victim_cache();
  const fs::path live_dir = cache / "pkg/snap/.live";
  // `.live` as a link to the victim's folder, which holds names like stale markers.
  plant_link(victim_dir_, live_dir);
  as_victim([&] {
    auto snap = cache_fs::open_cache_root(cache / "pkg/snap", false);
    if (!snap) return 1;
    if (live::register_owner(*snap, *live::Owner::of(static_cast<uint32_t>(::getpid())))) return 2;
    return live::has_live(*snap) ? 0 : 3;
  });
  fs::remove(live_dir);

  // Marker names as links to the victim's file: the owner's own name and a stale one.
  fs::create_directory(live_dir);
  own(live_dir, VICTIM_UID);
  ::chmod(live_dir.c_str(), 0700);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t owner_pid = ::fork();
  if (owner_pid == 0) {
    ::close(pipe_fds[1]);
    char c;
    (void)!::read(pipe_fds[0], &c, 1);
    ::_exit(0);
  }
  const auto owner = live::Owner::of(static_cast<uint32_t>(owner_pid));
  ASSERT_TRUE(owner.has_value());
  plant_link(victim_file_, live_dir / owner->marker_name());
  plant_link(victim_file_, live_dir / "1-1");
  plant_link(victim_dir_, live_dir / "2147483647-x");
  as_victim([&] {
    auto snap = cache_fs::open_cache_root(cache / "pkg/snap", false);
    if (!snap) return 1;
    const auto registered = live::register_owner(*snap, *owner);
    if (registered || registered.error().code != ELOOP) return 2;
    return live::has_live(*snap) ? 0 : 3;
  });
  EXPECT_FALSE(fs::exists(fs::symlink_status(live_dir / "1-1")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(live_dir / "2147483647-x")));
  ::close(pipe_fds[1]);
  ::waitpid(owner_pid, nullptr, 0);
  ::close(pipe_fds[0]);
}

// A racing process swaps a folder of the install for a link to the victim's folder and back.
// A copy never enters the link: it fails, or copies the link as a link (so its view differs
// from the view made before), and nothing is made or read outside the install and the cache.
TEST_F(Attack, InstallFolderSwappedForALinkMidCopy) {
  const fs::path install = dir_ / "install";
  for (int i = 0; i < 50; ++i) testing::write_file(install / "pkg/sub" / ("f" + std::to_string(i)), "x");
  const auto before = copy::tree_view(install / "pkg");
  ASSERT_TRUE(before.has_value());
  const fs::path cache = victim_cache();
  for (const auto& e : fs::recursive_directory_iterator(install)) own(e.path(), VICTIM_UID);
  own(install, VICTIM_UID);

  const pid_t racer = ::fork();
  if (racer == 0) {
    const fs::path sub = install / "pkg/sub";
    const fs::path aside = install / "pkg/sub.real";
    const fs::path link = install / "pkg/sub.link";
    ::symlink(victim_dir_.c_str(), link.c_str());
    while (true) {
      ::rename(sub.c_str(), aside.c_str());
      ::rename(link.c_str(), sub.c_str());
      ::rename(sub.c_str(), link.c_str());
      ::rename(aside.c_str(), sub.c_str());
    }
  }
  as_victim([&] {
    auto root = cache_fs::open_cache_root(cache, false);
    if (!root) return 1;
    for (int i = 0; i < 200; ++i) {
      const std::string rel = "pkg/copy-" + std::to_string(i);
      const auto copied = copy::copy_package(install / "pkg", *root, rel, copy::hard_link);
      if (!copied) continue;
      const auto view = copy::tree_view_at(*root, rel);
      if (!view) return 2;
      for (const auto& [path, entry] : view->entries)
        if (path.native().starts_with("sub/abc") || path.native().starts_with("sub/1-1")) return 3;
      // A copy made while the link stood shows it as a link: check_copy sees the difference.
      if (const auto sub = view->entries.find("sub"); sub != view->entries.end() && sub->second == copy::Entry::symlink()) {
        if (*view == *before) return 4;
      }
    }
    return 0;
  });
  ::kill(racer, SIGKILL);
  ::waitpid(racer, nullptr, 0);
}

TEST_F(Attack, LogAndStampAsLinksTouchNothing) {
  const fs::path cache = victim_cache();
  plant_link(victim_file_, cache / "snapshot.log");
  plant_link(victim_file_, cache / ".gc-stamp");
  as_victim([&] {
    log::failure(cache, "/entry", "a failure");
    gc::run(cache, {}, gc::now());
    return 0;
  });
  EXPECT_TRUE(fs::is_symlink(cache / "snapshot.log"));
  EXPECT_TRUE(fs::is_symlink(cache / ".gc-stamp"));
}

TEST_F(Attack, OldBuildAndRemovalNamesAsLinksLoseOnlyTheLink) {
  const fs::path cache = victim_cache();
  for (const char* name : {"pkg/.tmp-x", "pkg/.gc-x"}) {
    plant_link(victim_dir_, cache / name);
    const timespec old[2] = {{gc::now().tv_sec - 7200, 0}, {gc::now().tv_sec - 7200, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (cache / name).c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
  }
  as_victim([&] {
    gc::run(cache, {}, gc::now());
    return 0;
  });
  EXPECT_FALSE(fs::exists(fs::symlink_status(cache / "pkg/.tmp-x")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(cache / "pkg/.gc-x")));
}

// A racing process swaps a folder inside a tree being deleted for a link to the victim's folder
// and back: the delete never follows it.
TEST_F(Attack, FolderSwappedForALinkWhileDeleting) {
  const fs::path cache = victim_cache();
  for (int t = 0; t < 30; ++t) {
    const fs::path tree = cache / "pkg" / (".gc-" + std::to_string(t));
    for (int i = 0; i < 20; ++i) testing::write_file(tree / "sub" / ("f" + std::to_string(i)), "x");
  }
  for (const auto& e : fs::recursive_directory_iterator(cache)) own(e.path(), VICTIM_UID);
  const pid_t racer = ::fork();
  if (racer == 0) {
    for (int t = 0;; t = (t + 1) % 30) {
      const fs::path tree = cache / "pkg" / (".gc-" + std::to_string(t));
      ::rename((tree / "sub").c_str(), (tree / "aside").c_str());
      ::symlink(victim_dir_.c_str(), (tree / "sub").c_str());
      ::unlink((tree / "sub").c_str());
      ::rename((tree / "aside").c_str(), (tree / "sub").c_str());
    }
  }
  as_victim([&] {
    auto pkg = cache_fs::open_cache_root(cache / "pkg", false);
    if (!pkg) return 1;
    for (int t = 0; t < 30; ++t) cache_fs::remove_tree(pkg->get(), ".gc-" + std::to_string(t));
    return 0;
  });
  ::kill(racer, SIGKILL);
  ::waitpid(racer, nullptr, 0);
}

TEST_F(Attack, ForeignSnapshotFolderIsNeverPrintedOrRemoved) {
  const auto install = testing::write_codex_install(dir_ / "victim-prefix");
  for (const auto& e : fs::recursive_directory_iterator(dir_ / "victim-prefix")) own(e.path(), VICTIM_UID);
  testing::backdate(dir_ / "victim-prefix", 60);
  const auto found = sources::collect(install.package_root, install.prefix);
  ASSERT_TRUE(found.has_value()) << found.error();
  const std::string name = fmt::format("0.1.0+{:016x}", found->fingerprint);
  const fs::path cache = victim_cache();
  const fs::path foreign = cache / "openai-codex" / name;
  testing::write_file(foreign / ".complete", "1");
  testing::write_file(foreign / "node_modules/@openai/codex/bin/codex.js", "planted");
  fs::create_directories(cache / "openai-codex");
  own(cache / "openai-codex", VICTIM_UID);
  ::chmod((cache / "openai-codex").c_str(), 0700);
  for (const auto& e : fs::recursive_directory_iterator(foreign)) own(e.path(), OTHER_UID);
  own(foreign, OTHER_UID);
  testing::backdate(foreign, 7200);
  ::chmod(foreign.c_str(), 0755);
  const auto before = look_at(foreign);
  as_victim([&] {
    const auto path = pin::snapshot_path(cache, install.entry, static_cast<uint32_t>(::getpid()));
    if (path && path->starts_with(foreign.native())) return 1;
    gc::run(cache, {.keep = 0, .max_bytes = 0, .min_age = {0, 0}, .temp_age = {0, 0}}, gc::now());
    return 0;
  });
  EXPECT_EQ(look_at(foreign), before);
}

}  // namespace
}  // namespace mirel::cli_shim::cli_snapshot
