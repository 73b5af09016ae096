/*
 * Tests that an atomic write gives a file its exact mode and content, and that a failed,
 * interrupted or concurrent write shows either the old file or the new one. Each test works in its
 * own temporary directory, and several finish by counting leftover temporary files. Cases that
 * need a resource limit or a sudden kill run in a forked child, and the parent then inspects the
 * directory they shared.
 */
#include "mirel/os/atomic_write.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "mirel/support/encoding.hpp"
#include "file_helpers.hpp"

namespace aw = mirel::os::atomic_write;
using mirel::os::testing::count_temp_files;
using mirel::os::testing::read_file;
using mirel::os::testing::TempDir;
using mirel::os::testing::write_file;
using mirel::support::bytes_of;

namespace {

// Keeps the permission, setuid, setgid and sticky bits and drops the file type, so the result can
// be compared with a plain mode.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// The umask belongs to the whole process and can only be read by setting it, so the constructor
// swaps in the new value and the destructor puts the old one back.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t m) : old_(::umask(m)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(AtomicWrite, ModeIsExactWhateverTheUmask) {
  TempDir dir;
  // Creating a file with a plain open would lose bits here: umask 0077 turns 0644 into 0600, and
  // 0777 leaves nothing of 0750. The write must end with the requested mode all the same.
  struct Case {
    mode_t umask;
    mode_t mode;
  } cases[] = {{0, 0600}, {0077, 0644}, {0022, 0666}, {0777, 0750}, {0, 0400}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << "umask " << c.umask << " mode " << c.mode);
    UmaskGuard guard(c.umask);
    auto target = dir / "f";
    ASSERT_TRUE(aw::write_atomic_with_mode(target, bytes_of("data"), c.mode).has_value());
    EXPECT_EQ(mode_of(target), c.mode);
    EXPECT_EQ(read_file(target), "data");
    std::filesystem::remove(target);
  }
  // With no umask to strip bits, 0600 can only come from the function itself.
  UmaskGuard guard(0);
  ASSERT_TRUE(aw::write_atomic_secure(dir / "s", bytes_of("x")).has_value());
  EXPECT_EQ(mode_of(dir / "s"), 0600u);
  EXPECT_EQ(count_temp_files(dir.path()), 0);
}

TEST(AtomicWrite, ReplacesCreatesParentsAndWritesBareNames) {
  TempDir dir;
  write_file(dir / "t", "old content that is longer");
  ASSERT_TRUE(aw::write_atomic_secure(dir / "t", bytes_of("new")).has_value());
  EXPECT_EQ(read_file(dir / "t"), "new");

  auto nested = dir.path() / "a" / "b" / "c.json";
  ASSERT_TRUE(aw::write_atomic_secure(nested, bytes_of("{}")).has_value());
  EXPECT_EQ(read_file(nested), "{}");

  ASSERT_TRUE(aw::write_atomic_secure(dir / "empty", {}).has_value());
  EXPECT_EQ(read_file(dir / "empty"), "");

  // A bare name has no directory part, so it must land in the current directory. The result is
  // kept and the old directory restored before asserting, because a failed ASSERT returns at once
  // and would leave later tests in the wrong place.
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto r = aw::write_atomic_secure("bare.txt", bytes_of("here"));
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(r.has_value()) << r.error().display_chain();
  EXPECT_EQ(read_file(dir / "bare.txt"), "here");
  EXPECT_EQ(count_temp_files(dir.path()), 0);
  EXPECT_EQ(count_temp_files(dir.path() / "a" / "b"), 0);
}

TEST(AtomicWrite, FailuresLeaveTargetAndNoTemporaryFile) {
  TempDir dir;
  // Neither path names an entry inside a directory, so both must be refused with the same message.
  for (const char* p : {"/", ""}) {
    auto r = aw::write_atomic_secure(p, bytes_of("x"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "path has no parent");
  }

  // A rename over a non-empty directory fails after the data was written.
  std::filesystem::create_directories(dir.path() / "target" / "inside");
  auto r = aw::write_atomic_secure(dir / "target", bytes_of("x"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "target" / "inside"));
  EXPECT_EQ(count_temp_files(dir.path()), 0);

  // A parent that is a file cannot be created.
  write_file(dir / "plain", "p");
  EXPECT_FALSE(aw::write_atomic_secure(dir.path() / "plain" / "x", bytes_of("x")).has_value());
  EXPECT_EQ(read_file(dir / "plain"), "p");
}

TEST(AtomicWrite, WriteFailureLeavesOldContent) {
  TempDir dir;
  write_file(dir / "t", "old");
  // The file-size limit makes the data write fail with EFBIG; it runs in a child so the
  // limit does not reach the test process.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // By default SIGXFSZ would kill the child at the limit; ignored, it lets write return EFBIG
    // instead.
    signal(SIGXFSZ, SIG_IGN);
    rlimit lim{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &lim);
    // Far above the 4096-byte limit, so the data cannot be written in full.
    std::string big(100000, 'n');
    auto r = aw::write_atomic_secure(dir / "t", bytes_of(big));
    // The exit code carries the verdict to the parent. _exit skips the destructors, so the child's
    // copy of the TempDir cannot clean up the directory the parent still has to check.
    _exit(!r.has_value() && r.error().message().find("File too large") != std::string::npos ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(dir / "t"), "old");
  EXPECT_EQ(count_temp_files(dir.path()), 0);
}

// A writer killed just before each step leaves exactly the old or the new content.
TEST(AtomicWrite, KilledWriterLeavesOldOrNew) {
  using aw::detail::Step;
  // The observer runs before its step. A kill at Rename therefore still finds the old file, and
  // DirectoryFlush is the first step at which the new one is in place.
  struct Case {
    Step step;
    const char* want;
  } cases[] = {{Step::Create, "old"},
               {Step::Write, "old"},
               {Step::Flush, "old"},
               {Step::Rename, "old"},
               {Step::DirectoryFlush, "new"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.step));
    TempDir dir;
    write_file(dir / "t", "old");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      (void)aw::detail::write_atomic_observed(dir / "t", bytes_of("new"), 0600, [&](Step s) {
        // SIGKILL cannot be caught, so the writer gets no chance to clean up; that is why this
        // test does not count temporary files.
        if (s == c.step) raise(SIGKILL);
      });
      // Reached only if the step was never announced; the parent's check for death by SIGKILL then
      // fails.
      _exit(3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_EQ(read_file(dir / "t"), c.want);
  }
}

TEST(AtomicWrite, ConcurrentReaderSeesOnlyWholeFiles) {
  TempDir dir;
  // Different letters and lengths make a truncated or mixed read differ from both strings.
  const std::string a(200000, 'a');
  const std::string b(150000, 'b');
  ASSERT_TRUE(aw::write_atomic_secure(dir / "t", bytes_of(a)).has_value());
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // The file starts as a and i = 0 writes b, so every pass changes the content.
    for (int i = 0; i < 100; ++i) (void)aw::write_atomic_secure(dir / "t", bytes_of(i % 2 ? a : b));
    done = true;
  });
  int reads = 0, bad = 0;
  while (!done) {
    std::string got = read_file(dir / "t");
    if (got != a && got != b) ++bad;
    ++reads;
  }
  writer.join();
  // Guards against an empty pass: with no reads, the count of bad ones would prove nothing.
  EXPECT_GT(reads, 0);
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(count_temp_files(dir.path()), 0);
}

}  // namespace
