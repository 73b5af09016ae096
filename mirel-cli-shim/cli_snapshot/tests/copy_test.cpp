// Tree views and hard-linked copies.
#include "mirel/cli_shim/cli_snapshot/copy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fake_install.hpp"
#include "mirel/support/error.hpp"
#include "mirel/testing/temp_dir.hpp"

namespace mirel::cli_shim::cli_snapshot {
namespace {
namespace fs = std::filesystem;
using copy::Entry;
using testing::ScratchDir;
using testing::write_file;

// ASSERT cannot be used in a function that returns a value, so this checks with EXPECT, then moves
// the Dir out to the caller.
cache_fs::Dir open_dir(const fs::path& p) {
  auto dir = cache_fs::open_cache_root(p, false);
  EXPECT_TRUE(dir.has_value()) << dir.error().message;
  return std::move(*dir);
}

// lstat reports a link's own inode, not its target's. Equal inodes on one file system mean two
// names for one file, which is how the tests tell a hard link from a copy.
ino_t inode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

TEST(Copy, MakesFoldersKeepsLinkTextAndSharesFiles) {
  ScratchDir dir;
  const fs::path src = dir / "src";
  write_file(src / "a/f", "content");
  write_file(src / "a/b/g", "");
  fs::create_symlink("a/f", src / "rel");
  fs::create_symlink(dir / "outside-target", src / "abs");  // dangling: never followed
  fs::create_symlink("a", src / "to-folder");
  const auto base = open_dir(dir.path());

  // Neither `out` nor `out/lib` exists yet, so the copy has to create both levels.
  ASSERT_TRUE(copy::copy_package(src, base, "out/lib", copy::hard_link).has_value());

  const fs::path out = dir / "out/lib";
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(out / "a")));
  // Folders cannot be hard linked, so a copied folder has its own inode while the files in it
  // share theirs with the source.
  EXPECT_NE(inode_of(out / "a"), inode_of(src / "a"));
  EXPECT_EQ(inode_of(out / "a/f"), inode_of(src / "a/f"));
  EXPECT_EQ(inode_of(out / "a/b/g"), inode_of(src / "a/b/g"));
  EXPECT_EQ(fs::read_symlink(out / "rel"), "a/f");
  EXPECT_EQ(fs::read_symlink(out / "abs"), dir / "outside-target");
  EXPECT_EQ(fs::read_symlink(out / "to-folder"), "a");
  EXPECT_FALSE(fs::exists(dir / "outside-target"));

  const auto before = copy::tree_view(src);
  const auto after = copy::tree_view_at(base, "out/lib");
  ASSERT_TRUE(before && after);
  EXPECT_EQ(*before, *after);
  EXPECT_EQ(before->entries.at("to-folder"), Entry::symlink());
  EXPECT_EQ(before->entries.at("a/f"), Entry::file(7));
  EXPECT_EQ(before->entries.at("a/b"), Entry::dir());
  // The seven are a, a/f, a/b, a/b/g, rel, abs and to-folder. The root is not an entry, and
  // nothing is listed below to-folder because links are not followed.
  EXPECT_EQ(before->entries.size(), 7u);
  // New folders are private whatever the umask.
  struct stat st {};
  ASSERT_EQ(::stat((out / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(Copy, OverlapIsRefusedOnceTheDestinationExists) {
  // The destination lies inside the source, then is the source itself. `src/inner` is absent
  // beforehand but present after the refusal, so a refused copy can leave an empty destination
  // folder behind.
  for (const fs::path& rel : {fs::path("src/inner"), fs::path("src")}) {
    ScratchDir dir;
    write_file(dir / "src/f", "x");
    const auto base = open_dir(dir.path());
    const auto result = copy::copy_package(dir / "src", base, rel, copy::hard_link);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, "snapshot destination overlaps its source");
    EXPECT_EQ(result.error().code, 0);
    EXPECT_TRUE(fs::is_directory(dir.path() / rel));
  }
  // The source inside the destination.
  ScratchDir dir;
  write_file(dir / "out/src/f", "x");
  const auto base = open_dir(dir.path());
  const auto result = copy::copy_package(dir / "out/src", base, "out", copy::hard_link);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "snapshot destination overlaps its source");
}

TEST(Copy, CrossDeviceLinkKeepsItsErrorKind) {
  mirel::testing::TempDir disk;  // on the disk
  ScratchDir memory;             // in memory, when the machine has that
  struct stat a {}, b {};
  ASSERT_EQ(::stat(disk.path().c_str(), &a), 0);
  ASSERT_EQ(::stat(memory.path().c_str(), &b), 0);
  // On one device the link would succeed, leaving no failure to look at.
  if (a.st_dev == b.st_dev) GTEST_SKIP() << "one file system only";
  write_file(disk.path() / "src/f", "x");
  const auto base = open_dir(memory.path());
  const auto result = copy::copy_package(disk.path() / "src", base, "out", copy::hard_link);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, EXDEV);
  EXPECT_EQ(result.error().message,
            "cannot hardlink " + (disk.path() / "src/f").native() + ": " + support::errno_text(EXDEV));
}

TEST(Copy, RootOwnedInstallCannotBeLinkedByAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to own the install";
  if (testing::read_first_line("/proc/sys/fs/protected_hardlinks") != "1") GTEST_SKIP() << "hard links unprotected";
  ScratchDir dir;
  ::chmod(dir.path().c_str(), 0755);
  // Mode 0644 lets the other user read but not write. With protected_hardlinks at 1 the kernel
  // refuses a link to a file that the caller neither owns nor can both read and write, hence
  // EPERM.
  write_file(dir / "src/f", "x", 0644);
  const fs::path cache = dir / "cache";
  fs::create_directory(cache);
  // The other user owns the cache, so creating the destination works and the failure comes from
  // the link alone.
  ASSERT_EQ(::chown(cache.c_str(), testing::OTHER_UID, testing::OTHER_UID), 0);
  // The returned number names the step that went wrong: 10 the cache did not open, 11 the copy
  // succeeded, 12 another errno, 13 another message. 0 is the expected refusal.
  const int status = testing::run_as(testing::OTHER_UID, [&] {
    auto base = cache_fs::open_cache_root(cache, false);
    if (!base) return 10;
    const auto result = copy::copy_package(dir / "src", *base, "out", copy::hard_link);
    if (result) return 11;
    if (result.error().code != EPERM) return 12;
    return result.error().message.starts_with("cannot hardlink " + (dir / "src/f").native() + ": ") ? 0 : 13;
  });
  EXPECT_EQ(status, 0);
}

TEST(View, NewestSizesAndKinds) {
  ScratchDir dir;
  fs::create_directory(dir / "t");
  auto view = copy::tree_view(dir / "t");
  ASSERT_TRUE(view.has_value());
  EXPECT_TRUE(view->entries.empty());
  // The root's own time does not count, so an empty tree has no newest time.
  EXPECT_FALSE(view->newest.has_value());

  write_file(dir / "t/one", "1");
  const auto with_file = copy::tree_view(dir / "t");
  ASSERT_TRUE(with_file.has_value());
  EXPECT_NE(*with_file, *view);
  ASSERT_TRUE(with_file->newest.has_value());

  testing::backdate(dir / "t/one", 100);
  const auto touched = copy::tree_view(dir / "t");
  ASSERT_TRUE(touched.has_value());
  // Equality leaves `newest` out: the file's time moved back, yet the views still match.
  EXPECT_EQ(*touched, *with_file);
  EXPECT_LT(touched->newest->tv_sec, with_file->newest->tv_sec);

  ASSERT_EQ(::mkfifo((dir / "t/fifo").c_str(), 0600), 0);
  const auto with_fifo = copy::tree_view(dir / "t");
  ASSERT_TRUE(with_fifo.has_value());
  EXPECT_EQ(with_fifo->entries.at("fifo"), Entry::file(0));

  // A folder's view lists its content; a missing root is an error.
  EXPECT_FALSE(copy::tree_view(dir / "missing").has_value());
}

TEST(SourceViews, RootsBelowThePrefixOnly) {
  ScratchDir dir;
  write_file(dir / "lib/node_modules/a/package.json", "{}");
  const auto views = copy::source_views({dir / "lib/node_modules/a", dir / "lib"}, dir / "lib");
  ASSERT_TRUE(views.has_value()) << views.error();
  // Views come back in the order of the given roots, and the prefix itself gets an empty relative
  // path.
  EXPECT_EQ((*views)[0].relative, "node_modules/a");
  EXPECT_EQ((*views)[1].relative, "");
  // `other` does not exist either, so this message shows that the prefix is checked before the
  // disk is walked.
  EXPECT_EQ(copy::source_views({dir / "other"}, dir / "lib").error(), "dependency outside the prefix");
  EXPECT_EQ(copy::source_views({dir / "lib/missing"}, dir / "lib").error(),
            "walk " + (dir / "lib/missing").native() + ": " + support::errno_text(ENOENT));
}

}  // namespace
}  // namespace mirel::cli_shim::cli_snapshot
