/*
 * Appends one timestamped line per failure to a log in the cache folder. When the cache root or
 * the log cannot be opened, the line goes to the diagnostic output instead. An append that leaves
 * the file above TRIM_ABOVE is followed by a trim that keeps roughly the newer half.
 */
#include "mirel/cli_shim/cli_snapshot/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "mirel/cli_shim/cli_snapshot/cache_fs.hpp"
#include "mirel/cli_shim/cli_snapshot/gc.hpp"
#include "mirel/cli_shim/file_read.hpp"
#include "mirel/support/diag.hpp"

namespace mirel::cli_shim::cli_snapshot::log {
namespace {

// Replaces the log with its tail: written to an exclusive temporary file beside it, then renamed
// over it, so a reader never sees half a log and no planted name is written through.
void trim(const cache_fs::Dir& cache, int log_fd, size_t length) {
  const auto content = pread_up_to(log_fd, 0, length);
  // A short read would lose lines in the rewrite, so the log is left as it is.
  if (!content || content->size() != length) return;
  const size_t middle = length / 2;
  const size_t newline = content->find('\n', middle);
  // The kept part starts on a whole line: with 100 bytes and a newline at 57, bytes 58 to 99 stay.
  // Without a newline in the second half the cut falls mid-line.
  const size_t start = newline == std::string::npos ? middle : newline + 1;
  const std::string temp = fmt::format(".{}.{}.tmp", LOG_NAME, ::getpid());
  support::UniqueFd out(::openat(cache.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return;
  const bool written = cache_fs::write_all(out.get(), std::string_view(*content).substr(start));
  out.reset();
  if (!written || ::renameat(cache.get(), temp.c_str(), cache.get(), std::string(LOG_NAME).c_str()) != 0)
    ::unlinkat(cache.get(), temp.c_str(), 0);
}

}  // namespace

void failure(const std::filesystem::path& cache, std::string_view entry, std::string_view message) {
  const timespec t = gc::now();
  const std::string line = fmt::format("{} {}: {}; launched the global package", t.tv_sec < 0 ? 0 : t.tv_sec, entry, message);
  auto root = cache_fs::open_cache_root(cache, true);
  if (!root) {
    support::diag_line(line);
    return;
  }
  // Appending keeps lines of concurrent processes from overwriting each other; read access is
  // there for trim.
  auto file = cache_fs::open_own_file(*root, LOG_NAME, O_RDWR | O_APPEND);
  if (!file) {
    support::diag_line(line);
    return;
  }
  if (!cache_fs::write_all(file->get(), line + "\n")) return;
  struct stat st {};
  if (::fstat(file->get(), &st) == 0 && static_cast<uint64_t>(st.st_size) > TRIM_ABOVE)
    trim(*root, file->get(), static_cast<size_t>(st.st_size));
}

}  // namespace mirel::cli_shim::cli_snapshot::log
