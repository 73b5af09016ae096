// The job's output log: records of (stream, length, payload) written back to back into
// segment files named after the stream offset of their first record. A byte cap bounds it:
// the head (segments starting below cap / 2) is kept, and the oldest segments after it are
// deleted as new ones open. The writer has no lock of its own; its owner serialises calls.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <vector>

#include "mirel/os/unique_fd.hpp"
#include "mirel/support/error.hpp"

namespace mirel::job_runner::log {

using mirel::support::Error;

enum class LogStream : uint8_t { Stdout = 1, Stderr = 2 };

inline constexpr size_t kMaxPayload = 16384;
inline constexpr size_t kRecordHeader = 5;

struct Segment {
  uint64_t start = 0;
  uint64_t length = 0;
  bool operator==(const Segment&) const = default;
};

// The system calls a segment goes through. Tests replace some of them to inject faults;
// each behaves like the call it stands for (-1 and errno on failure).
struct SegmentFileOps {
  std::function<int(const char* path)> create;  // open for writing, create, truncate, 0600
  std::function<ssize_t(int fd, const void* data, size_t len)> write;
  std::function<int(int fd, off_t length)> truncate;
  std::function<off_t(int fd, off_t offset)> seek;
  std::function<int(int fd)> sync;
  std::function<int(const char* path)> remove;
  std::function<int(const std::filesystem::path& dir)> sync_dir;

  static SegmentFileOps system();
};

// "00000000000000000042.seg": the offset as 20 decimal digits.
std::string segment_name(uint64_t start);

class LogWriter {
 public:
  // Creates `dir` (and missing ancestors); no file is made until the first record.
  static std::expected<LogWriter, Error> create(const std::filesystem::path& dir, uint64_t cap,
                                                SegmentFileOps ops = SegmentFileOps::system());

  // Writes `data` as records of at most 16384 bytes. A failed record is lost and marks the
  // log as failed; the next one is still tried. Ignored once the log is closed.
  void append(LogStream stream, std::span<const uint8_t> data);
  // Writes one record; only a failure to create a segment file or to write is returned.
  std::expected<void, Error> append_frame(uint8_t stream, std::span<const uint8_t> payload);
  // Takes no more output and flushes the open segment (a failure marks the log as failed).
  void close();

  uint64_t total() const { return total_; }
  uint64_t dropped() const { return dropped_; }
  bool write_failed() const { return write_failed_; }
  bool closed() const { return closed_; }
  uint64_t cap() const { return cap_; }
  uint64_t head_keep() const { return head_keep_; }
  uint64_t segment_limit() const { return segment_limit_; }
  const std::vector<Segment>& segments() const { return segments_; }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  LogWriter(std::filesystem::path dir, uint64_t cap, SegmentFileOps ops);
  void rotate_if_full();
  void close_open_segment();
  void prune();
  std::expected<void, Error> open_segment();

  std::filesystem::path dir_;
  std::vector<Segment> segments_;
  uint64_t head_keep_;
  uint64_t segment_limit_;
  uint64_t cap_;
  uint64_t total_ = 0;
  uint64_t dropped_ = 0;
  mirel::os::UniqueFd open_;
  bool write_failed_ = false;
  bool closed_ = false;
  SegmentFileOps ops_;
  std::vector<uint8_t> record_;  // reused record buffer
};

}  // namespace mirel::job_runner::log
