#include "mirel/job_runner/log.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <system_error>

#include "mirel/os/atomic_write.hpp"

namespace mirel::job_runner::log {

namespace fs = std::filesystem;

SegmentFileOps SegmentFileOps::system() {
  SegmentFileOps ops;
  ops.create = [](const char* path) {
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    // A file of that name left from before keeps its old mode through O_TRUNC.
    if (fd >= 0) (void)::fchmod(fd, 0600);
    return fd;
  };
  ops.write = [](int fd, const void* data, size_t len) { return ::write(fd, data, len); };
  ops.truncate = [](int fd, off_t length) { return ::ftruncate(fd, length); };
  ops.seek = [](int fd, off_t offset) { return ::lseek(fd, offset, SEEK_SET); };
  ops.sync = [](int fd) { return ::fsync(fd); };
  ops.remove = [](const char* path) { return ::unlink(path); };
  ops.sync_dir = [](const fs::path& dir) {
    auto r = mirel::os::atomic_write::sync_directory(dir);
    return r ? 0 : -1;
  };
  return ops;
}

std::string segment_name(uint64_t start) { return fmt::format("{:020}.seg", start); }

LogWriter::LogWriter(fs::path dir, uint64_t cap, SegmentFileOps ops)
    : dir_(std::move(dir)),
      head_keep_(cap / 2),
      segment_limit_(std::max<uint64_t>(cap / 8, 4096)),
      cap_(cap),
      ops_(std::move(ops)) {}

std::expected<LogWriter, Error> LogWriter::create(const fs::path& dir, uint64_t cap, SegmentFileOps ops) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(Error("create log directory " + dir.string() + ": " + ec.message()));
  return LogWriter(dir, cap, std::move(ops));
}

void LogWriter::append(LogStream stream, std::span<const uint8_t> data) {
  if (closed_) return;
  while (!data.empty()) {
    size_t n = std::min(data.size(), kMaxPayload);
    if (!append_frame(static_cast<uint8_t>(stream), data.first(n))) write_failed_ = true;
    data = data.subspan(n);
  }
}

void LogWriter::close_open_segment() {
  if (!open_) return;
  if (ops_.sync(open_.get()) != 0) write_failed_ = true;
  open_.reset();
}

void LogWriter::prune() {
  for (;;) {
    uint64_t live = 0;
    for (const auto& s : segments_) live += s.length;
    if (live + segment_limit_ <= cap_) return;
    auto victim = std::find_if(segments_.begin(), segments_.end(),
                               [&](const Segment& s) { return s.start >= head_keep_; });
    if (victim == segments_.end()) return;
    // A segment that cannot be deleted stays listed; the next rotation tries again.
    if (ops_.remove((dir_ / segment_name(victim->start)).c_str()) != 0) return;
    dropped_ += victim->length;
    segments_.erase(victim);
  }
}

void LogWriter::rotate_if_full() {
  if (segments_.empty() || segments_.back().length < segment_limit_) return;
  close_open_segment();
  prune();
}

std::expected<void, Error> LogWriter::open_segment() {
  fs::path path = dir_ / segment_name(total_);
  int fd = ops_.create(path.c_str());
  if (fd < 0) return std::unexpected(Error::from_errno("create log segment " + path.string(), errno));
  open_.reset(fd);
  segments_.push_back(Segment{total_, 0});
  if (ops_.sync_dir(dir_) != 0) write_failed_ = true;
  return {};
}

std::expected<void, Error> LogWriter::append_frame(uint8_t stream, std::span<const uint8_t> payload) {
  if (payload.size() > kMaxPayload) return std::unexpected(Error("log record payload too large"));
  rotate_if_full();
  if (!open_) {
    if (auto r = open_segment(); !r) return r;
  }

  record_.clear();
  record_.reserve(kRecordHeader + payload.size());
  auto len = static_cast<uint32_t>(payload.size());
  record_.push_back(stream);
  for (int i = 0; i < 4; ++i) record_.push_back(static_cast<uint8_t>(len >> (8 * i)));
  record_.insert(record_.end(), payload.begin(), payload.end());

  size_t done = 0;
  while (done < record_.size()) {
    ssize_t n = ops_.write(open_.get(), record_.data() + done, record_.size() - done);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    int err = errno;
    Segment& seg = segments_.back();
    // Cut the torn record off so the segment holds only whole records.
    if (ops_.truncate(open_.get(), static_cast<off_t>(seg.length)) == 0 &&
        ops_.seek(open_.get(), static_cast<off_t>(seg.length)) == static_cast<off_t>(seg.length))
      return std::unexpected(Error::from_errno("write log segment", err));
    // The torn file cannot be repaired. It stays listed, closed, with the length of its
    // whole records, so the cap still counts it and no later record reopens it. A segment
    // without a single whole record holds nothing worth keeping: it is removed, and the next
    // record starts a fresh file under the same name.
    open_.reset();
    if (seg.length == 0) {
      (void)ops_.remove((dir_ / segment_name(seg.start)).c_str());
      segments_.pop_back();
    }
    write_failed_ = true;
    return std::unexpected(Error::from_errno("write log segment", err));
  }
  total_ += record_.size();
  segments_.back().length += record_.size();
  return {};
}

void LogWriter::close() {
  closed_ = true;
  close_open_segment();
}

}  // namespace mirel::job_runner::log
