/*
 * Replaces a file by writing a temporary one in the same directory and renaming it over the
 * target. The public writers both end in write_atomic_observed, which creates missing parents,
 * gets the temporary from create_temp, hands it to write_steps and finally flushes the directory.
 * A failure up to and including the rename removes the temporary and is returned; after the rename
 * the write counts as done, and a failed directory flush is not reported. remove_stale_temporaries
 * knows leftovers only by the name pattern that temp_name produces, so the two must change
 * together.
 */
#include "mirel/os/atomic_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "mirel/support/random.hpp"

namespace mirel::os::atomic_write {
namespace {

namespace fs = std::filesystem;

std::string path_text(const fs::path& p) { return p.string(); }

// ".tmp" followed by six random alphanumerics.
std::string temp_name() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::array<uint8_t, 6> bytes{};
  mirel::support::fill_random(bytes);
  std::string name = ".tmp";
  // sizeof counts the terminating NUL, so the divisor is 62 and the NUL is never picked. A byte of
  // 200 gives 200 % 62 = 14, the letter O.
  for (uint8_t b : bytes) name += kAlphabet[b % (sizeof kAlphabet - 1)];
  return name;
}

// Ten is the four characters of ".tmp" plus six more. ".tmpA1b2C3" matches; ".tmp-12345" has the
// right length but fails on the dash.
bool is_temp_name(std::string_view name) {
  if (name.size() != 10 || !name.starts_with(".tmp")) return false;
  for (char c : name.substr(4)) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// Destroying this closes the descriptor but leaves the file on disk; write_atomic_observed has to
// unlink it when a step fails.
struct TempFile {
  fs::path path;
  UniqueFd fd;
};

std::expected<TempFile, Error> create_temp(const fs::path& dir) {
  // A clash with an existing name (ours or anyone's) is retried with a fresh name.
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = dir / temp_name();
    // O_EXCL makes an existing name, even a symbolic link, fail with EEXIST instead of being
    // opened. Mode 0600 keeps other users out until write_steps sets the final mode.
    int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return TempFile{std::move(candidate), UniqueFd(fd)};
    // Only a clash is worth another name; an error such as a missing permission would come back
    // for each attempt.
    if (errno != EEXIST) return std::unexpected(Error::from_errno("create temporary file in " + path_text(dir), errno));
  }
  return std::unexpected(Error("create temporary file in " + path_text(dir) + ": too many name clashes"));
}

// write may accept fewer bytes than asked: if 4 of 10 are taken, the next call starts at offset 4
// and asks for 6. Empty data makes no call and leaves an empty file.
std::expected<void, Error> write_all(int fd, std::span<const uint8_t> data, const fs::path& temp) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::from_errno("write " + path_text(temp), errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

// The order matters: mode and data are complete and flushed before the rename, so the target name
// never refers to a half-written file, even after a crash.
std::expected<void, Error> write_steps(TempFile& temp, const fs::path& target, std::span<const uint8_t> data,
                                       mode_t mode, const detail::StepObserver& observe) {
  // fchmod, unlike the mode given to open, is not reduced by the umask.
  if (::fchmod(temp.fd.get(), mode & 07777) != 0)
    return std::unexpected(Error::from_errno("set mode of " + path_text(temp.path), errno));
  if (observe) observe(detail::Step::Write);
  if (auto r = write_all(temp.fd.get(), data, temp.path); !r) return r;
  if (observe) observe(detail::Step::Flush);
  if (auto r = sync_file(temp.fd.get()); !r) return std::unexpected(std::move(r.error()).context("flush " + path_text(temp.path)));
  // The close is checked because some file systems report a failed write only then, and the old
  // target is still in place at this point.
  if (temp.fd.reset() != 0) return std::unexpected(Error::from_errno("close " + path_text(temp.path), errno));
  if (observe) observe(detail::Step::Rename);
  return persist(temp.path, target);
}

}  // namespace

void remove_stale_temporaries(const fs::path& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    struct stat st {};
    // lstat does not follow links, so a symbolic link with a matching name is skipped. Nothing
    // here tells a live writer's file from a stale one.
    if (!is_temp_name(path.filename().string()) || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    (void)::unlink(path.c_str());
  }
}

std::expected<void, Error> sync_file(int fd) {
  // Linux has no stronger request than fsync; a retry on EINTR keeps the flush honest.
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(Error::from_errno("fsync", errno));
  }
  return {};
}

// rename replaces an existing target but fails across file systems, which is why the temporary is
// created in the target's own directory.
std::expected<void, Error> persist(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return std::unexpected(Error::from_errno("rename " + path_text(from) + " to " + path_text(to), errno));
  return {};
}

std::expected<void, Error> sync_directory(const fs::path& dir) {
  // An empty dir is what parent_path gives for a bare name such as "a.txt". The conditional yields
  // a temporary path, which this reference keeps alive until the function returns.
  const fs::path& name = dir.empty() ? fs::path(".") : dir;
  UniqueFd fd(::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(Error::from_errno("open directory " + path_text(name), errno));
  if (auto r = sync_file(fd.get()); !r) return std::unexpected(std::move(r.error()).context("flush directory " + path_text(name)));
  if (fd.reset() != 0) return std::unexpected(Error::from_errno("close directory " + path_text(name), errno));
  return {};
}

void sync_parent_dir(const fs::path& path) { (void)sync_directory(path.parent_path()); }

std::expected<void, Error> write_atomic_with_mode(const fs::path& path, std::span<const uint8_t> data, mode_t mode) {
  // The empty observer tests false, so the step notifications are skipped.
  return detail::write_atomic_observed(path, data, mode, {});
}

std::expected<void, Error> write_atomic_secure(const fs::path& path, std::span<const uint8_t> data) {
  return write_atomic_with_mode(path, data, 0600);
}

namespace detail {

std::expected<void, Error> write_atomic_observed(const fs::path& path, std::span<const uint8_t> data, mode_t mode,
                                                 const StepObserver& observe) {
  // "/" and "" name no file inside a directory.
  if (path.empty() || !path.has_relative_path()) return std::unexpected(Error("path has no parent"));
  const fs::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(Error("create directory " + path_text(parent) + ": " + ec.message()));
  }
  if (observe) observe(Step::Create);
  auto temp = create_temp(parent.empty() ? fs::path(".") : parent);
  if (!temp) return std::unexpected(std::move(temp.error()));
  // The error is already held in r, so the cleanup cannot overwrite it. Parent directories created
  // above are kept. An observer that throws bypasses this block and leaves the temporary behind,
  // as a writer that died would.
  if (auto r = write_steps(*temp, path, data, mode, observe); !r) {
    temp->fd.reset();
    ::unlink(temp->path.c_str());
    return r;
  }
  if (observe) observe(Step::DirectoryFlush);
  sync_parent_dir(path);
  return {};
}

}  // namespace detail

}  // namespace mirel::os::atomic_write
