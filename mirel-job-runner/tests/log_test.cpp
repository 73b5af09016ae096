/*
 * Tests the segmented output log against real files in a temporary directory, comparing the
 * writer's counters with what lies on disk. A record is a stream byte, a four-byte little-endian
 * length and the payload; a segment file is named by the offset in the whole log where it starts.
 * Two helpers read the files back, one as records and one as sizes. Replaceable file operations
 * let the later tests make creation, writing, truncation or deletion fail at a chosen moment.
 */
#include "mirel/job_runner/log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <map>
#include <optional>

#include "mirel/testing/temp_dir.hpp"
#include "mirel/support/encoding.hpp"

namespace lg = mirel::job_runner::log;
using lg::LogStream;
using lg::LogWriter;
using lg::Segment;
using mirel::support::bytes_of;
using mirel::testing::read_file;
using mirel::testing::TempDir;

namespace {

struct Record {
  uint8_t stream;
  std::string payload;
};

// Parses a segment file; fails the test when it does not hold whole records only.
std::vector<Record> records_of(const std::filesystem::path& p) {
  std::string bytes = read_file(p);
  std::vector<Record> out;
  size_t at = 0;
  while (at < bytes.size()) {
    EXPECT_GE(bytes.size() - at, 5u) << p << ": torn header at " << at;
    // An EXPECT does not stop the function, so the loop must leave by itself before it reads past
    // the end.
    if (bytes.size() - at < 5) break;
    uint32_t len = 0;
    for (int i = 0; i < 4; ++i) len |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 1 + i])) << (8 * i);
    EXPECT_LE(len, 16384u);
    EXPECT_GE(bytes.size() - at - 5, len) << p << ": torn payload at " << at;
    if (bytes.size() - at - 5 < len) break;
    out.push_back({static_cast<uint8_t>(bytes[at]), bytes.substr(at + 5, len)});
    at += 5 + len;
  }
  return out;
}

// The segment files on disk, by start offset.
std::map<uint64_t, uint64_t> files_of(const std::filesystem::path& dir) {
  std::map<uint64_t, uint64_t> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    EXPECT_EQ(name.size(), 24u) << name;
    EXPECT_TRUE(name.ends_with(".seg")) << name;
    // The size comes from the disk, so tests can hold it against the length the writer lists.
    out[std::stoull(name.substr(0, 20))] = e.file_size();
  }
  return out;
}

TEST(LogWriter, FirstRecordCreatesTheZeroSegmentAndChunksSplitAt16KiB) {
  TempDir dir;
  auto w = LogWriter::create(dir.path() / "log" / "deep", 33554432);
  ASSERT_TRUE(w.has_value());
  EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "log" / "deep")) << "no file before the first record";
  w->append(LogStream::Stdout, bytes_of(std::string(20000, 'x')));
  w->append(LogStream::Stderr, {});  // empty data writes nothing
  w->append(LogStream::Stderr, bytes_of("err"));
  auto seg = dir.path() / "log" / "deep" / "00000000000000000000.seg";
  auto recs = records_of(seg);
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].stream, 1);
  EXPECT_EQ(recs[0].payload.size(), 16384u);
  // 20000 bytes split into 16384 and 3616.
  EXPECT_EQ(recs[1].payload.size(), 3616u);
  EXPECT_EQ(recs[2].stream, 2);
  EXPECT_EQ(recs[2].payload, "err");
  // Headers count too: 20000 and 3 payload bytes plus three headers of 5 make 20018.
  EXPECT_EQ(w->total(), 20000u + 3 * 5 + 3);
  struct stat st{};
  ASSERT_EQ(::stat(seg.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Writes `count` records of `size` payload bytes and checks the invariants that hold for
// every cap: names add up, live plus dropped is everything, the head survives.
void fill_and_check(uint64_t cap, int count, size_t size) {
  SCOPED_TRACE(cap);
  TempDir dir;
  auto w = LogWriter::create(dir.path(), cap);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->head_keep(), cap / 2);
  // The floor matters for small caps: 0 gives 4096, while 65536 gives 8192.
  EXPECT_EQ(w->segment_limit(), std::max<uint64_t>(cap / 8, 4096));
  for (int i = 0; i < count; ++i) w->append(LogStream::Stdout, bytes_of(std::string(size, char('a' + i % 26))));
  w->close();
  EXPECT_FALSE(w->write_failed());
  // Holds only while size is at most 16384; a larger append would be split and carry more than one
  // header.
  const uint64_t record = size + 5;
  EXPECT_EQ(w->total(), record * count);

  auto files = files_of(dir.path());
  ASSERT_EQ(files.size(), w->segments().size());
  uint64_t live = 0;
  for (const auto& s : w->segments()) {
    // Checked before the lookup, because operator[] would add a missing start with size zero.
    ASSERT_TRUE(files.contains(s.start));
    EXPECT_EQ(files[s.start], s.length);
    EXPECT_EQ(s.start % record, 0u) << "a segment name is always a record boundary";
    live += s.length;
  }
  EXPECT_EQ(live + w->dropped(), w->total());
  // Every segment that starts below the head is still there.
  for (uint64_t start = 0; start < w->head_keep() && start < w->total();) {
    // This must stop the test: a missing start would read as length zero, and the loop would never
    // move on.
    ASSERT_TRUE(files.contains(start)) << "head segment " << start << " was deleted";
    start += files[start];
  }
  // Consecutive live segments touch, and the last one ends at total.
  EXPECT_EQ(w->segments().back().start + w->segments().back().length, w->total());
  // The bound: the closed segments leave room for one more, plus the open one's overshoot.
  EXPECT_LE(live, std::max(cap, w->head_keep() + w->segment_limit()) + w->segment_limit() + record);
}

TEST(LogWriter, CapAndPruningHold) {
  // 200 records of 1005 bytes against a cap of zero, where no head is protected.
  fill_and_check(0, 200, 1000);
  fill_and_check(65536, 400, 1000);
  fill_and_check(1048576, 3000, 1000);
  // 100 records of 16389 bytes are 1638900, far below the cap, so this run covers a log that needs
  // no pruning.
  fill_and_check(33554432, 100, 16384);
}

TEST(LogWriter, CapZeroKeepsOnlyTheOpenSegment) {
  TempDir dir;
  auto w = LogWriter::create(dir.path(), 0);
  ASSERT_TRUE(w.has_value());
  for (int i = 0; i < 50; ++i) w->append(LogStream::Stdout, bytes_of(std::string(1000, 'z')));
  ASSERT_EQ(w->segments().size(), 1u);
  EXPECT_EQ(files_of(dir.path()).size(), 1u);
  EXPECT_EQ(w->dropped() + w->segments()[0].length, w->total());
}

TEST(LogWriter, HeadOfAOneMegabyteCapSurvives) {
  TempDir dir;
  auto w = LogWriter::create(dir.path(), 1048576);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->segment_limit(), 131072u);
  EXPECT_EQ(w->head_keep(), 524288u);
  // 400 records of 16005 bytes are 6402000, about six times the cap, so pruning has to happen.
  for (int i = 0; i < 400; ++i) w->append(LogStream::Stdout, bytes_of(std::string(16000, 'h')));
  EXPECT_GT(w->dropped(), 0u);
  // The listed segments run without a gap from 0 past the head.
  uint64_t next = 0;
  for (const auto& s : w->segments()) {
    // Past the head a gap is allowed, since pruning takes segments from there.
    if (next >= 524288) break;
    EXPECT_EQ(s.start, next);
    next = s.start + s.length;
  }
  EXPECT_GE(next, 524288u);
}

TEST(LogWriter, ClosedLogIgnoresOutput) {
  TempDir dir;
  auto w = LogWriter::create(dir.path(), 4096);
  ASSERT_TRUE(w.has_value());
  w->append(LogStream::Stdout, bytes_of("before"));
  w->close();
  uint64_t total = w->total();
  w->append(LogStream::Stdout, bytes_of("after"));
  EXPECT_EQ(w->total(), total);
  auto recs = records_of(dir.path() / lg::segment_name(0));
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].payload, "before");
}

// Fault injection. `on_write` sees each write call (numbered from 0) and may stand in for it
// by returning a result; truncation and deletion can be made to fail.
struct Faults {
  // An empty result lets the real write go ahead.
  std::function<std::optional<ssize_t>(int call, int fd, const void* data, size_t len)> on_write;
  bool fail_truncate = false;
  bool fail_remove = false;
  int write_calls = 0;
  int removes = 0;

  // The lambdas keep a pointer to this object, so it must outlive the writer; the tests declare it
  // first. Each one captures the real operation before replacing it.
  lg::SegmentFileOps ops() {
    auto ops = lg::SegmentFileOps::system();
    ops.write = [this, real = ops.write](int fd, const void* data, size_t len) -> ssize_t {
      // Calls that are stood in for are numbered too, so the retry after a short write gets the
      // next number.
      int call = write_calls++;
      if (on_write)
        if (auto r = on_write(call, fd, data, len)) return *r;
      return real(fd, data, len);
    };
    ops.truncate = [this, real = ops.truncate](int fd, off_t len) {
      if (!fail_truncate) return real(fd, len);
      errno = EIO;
      return -1;
    };
    ops.remove = [this, real = ops.remove](const char* p) {
      ++removes;
      if (!fail_remove) return real(p);
      errno = EBUSY;
      return -1;
    };
    return ops;
  }
};

// Acts like a failed system call. The result holds -1, which is not the same as an empty one.
std::optional<ssize_t> fail(int err) {
  errno = err;
  return -1;
}

TEST(LogWriter, FailedWriteIsCutBackToWholeRecords) {
  TempDir dir;
  Faults f;
  // The second record gets 7 of its bytes out, then the disk is full.
  f.on_write = [](int call, int fd, const void* d, size_t n) -> std::optional<ssize_t> {
    // Call 0 wrote the first record whole. This one lets out the 5 header bytes and "tw"; call 2
    // is the attempt at the rest.
    if (call == 1) return ::write(fd, d, std::min<size_t>(n, 7));
    if (call == 2) return fail(ENOSPC);
    return std::nullopt;
  };
  auto w = LogWriter::create(dir.path(), 33554432, f.ops());
  ASSERT_TRUE(w.has_value());
  w->append(LogStream::Stdout, bytes_of("one"));
  w->append(LogStream::Stdout, bytes_of("two-lost"));
  w->append(LogStream::Stderr, bytes_of("three"));
  // The flag stays set although the third record was written after the failure.
  EXPECT_TRUE(w->write_failed());
  auto recs = records_of(dir.path() / lg::segment_name(0));
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].payload, "one");
  EXPECT_EQ(recs[1].payload, "three");
  // "one" takes 5 + 3 bytes and "three" 5 + 5.
  EXPECT_EQ(w->total(), 8u + 10u) << "lost bytes count neither as written nor as dropped";
  EXPECT_EQ(w->dropped(), 0u);
}

TEST(LogWriter, UnrepairableSegmentStaysListedAndIsNeverRewritten) {
  TempDir dir;
  Faults f;
  f.fail_truncate = true;
  // The second record leaves two bytes behind before failing, and cannot be cut off.
  f.on_write = [](int call, int fd, const void*, size_t) -> std::optional<ssize_t> {
    if (call != 1) return std::nullopt;
    (void)!::write(fd, "\x01\xff", 2);
    return fail(EIO);
  };
  auto w = LogWriter::create(dir.path(), 33554432, f.ops());
  ASSERT_TRUE(w.has_value());
  w->append(LogStream::Stdout, bytes_of("kept"));
  w->append(LogStream::Stdout, bytes_of("torn"));
  w->append(LogStream::Stdout, bytes_of("next"));
  EXPECT_TRUE(w->write_failed());
  ASSERT_EQ(w->segments().size(), 2u);
  EXPECT_EQ(w->segments()[0], (Segment{0, 9}));
  // The new segment starts at 9, the end of the last whole record, although the first file is 11
  // bytes long on disk.
  EXPECT_EQ(w->segments()[1], (Segment{9, 9}));
  // The torn file keeps its whole record; nobody reopened or truncated it.
  std::string first = read_file(dir.path() / lg::segment_name(0));
  // The length is given because the header holds zero bytes: 5 for the header, 4 for "kept" and 2
  // torn.
  EXPECT_EQ(first, std::string("\x01\x04\0\0\0kept\x01\xff", 11));
  auto second = records_of(dir.path() / lg::segment_name(9));
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].payload, "next");
  EXPECT_EQ(w->total(), 18u);
}

TEST(LogWriter, UnrepairableEmptySegmentIsStartedAfresh) {
  TempDir dir;
  Faults f;
  f.fail_truncate = true;
  f.on_write = [](int call, int fd, const void*, size_t) -> std::optional<ssize_t> {
    if (call != 0) return std::nullopt;
    (void)!::write(fd, "\x01", 1);
    return fail(EIO);
  };
  auto w = LogWriter::create(dir.path(), 33554432, f.ops());
  ASSERT_TRUE(w.has_value());
  w->append(LogStream::Stdout, bytes_of("lost"));
  w->append(LogStream::Stdout, bytes_of("kept"));
  // No whole record came before the failure, so the next segment also starts at 0 and has the same
  // file name. The stray byte must be gone, or the record would not parse.
  ASSERT_EQ(w->segments().size(), 1u);
  auto recs = records_of(dir.path() / lg::segment_name(0));
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].payload, "kept");
}

TEST(LogWriter, UndeletableSegmentStaysAndPruningRetries) {
  TempDir dir;
  Faults f;
  f.fail_remove = true;
  auto w = LogWriter::create(dir.path(), 0, f.ops());
  ASSERT_TRUE(w.has_value());
  for (int i = 0; i < 20; ++i) w->append(LogStream::Stdout, bytes_of(std::string(1000, 'u')));
  // Bytes count as dropped once their file is really deleted, not when pruning first picks it.
  EXPECT_EQ(w->dropped(), 0u);
  EXPECT_GT(w->segments().size(), 1u);
  EXPECT_EQ(files_of(dir.path()).size(), w->segments().size());
  int tries = f.removes;
  EXPECT_GT(tries, 1) << "each rotation tries again";
  f.fail_remove = false;
  // 5025 more bytes exceed the 4096 limit, which forces another rotation; that one clears the
  // whole backlog.
  for (int i = 0; i < 5; ++i) w->append(LogStream::Stdout, bytes_of(std::string(1000, 'u')));
  EXPECT_EQ(w->segments().size(), 1u);
  EXPECT_EQ(w->dropped() + w->segments()[0].length, w->total());
  EXPECT_FALSE(w->write_failed()) << "an undeletable segment is not a write failure";
}

TEST(LogWriter, SegmentThatCannotBeCreatedIsAnError) {
  TempDir dir;
  auto ops = lg::SegmentFileOps::system();
  ops.create = [](const char*) {
    errno = EMFILE;
    return -1;
  };
  auto w = LogWriter::create(dir.path(), 4096, ops);
  ASSERT_TRUE(w.has_value());
  // append_frame hands the error back, while append returns nothing to check and leaves it in
  // write_failed.
  auto r = w->append_frame(1, bytes_of("x"));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("Too many open files"), std::string::npos);
  w->append(LogStream::Stdout, bytes_of("x"));
  EXPECT_TRUE(w->write_failed());
  EXPECT_EQ(w->total(), 0u);
  // No directory can be made under /proc, so this fails even for root.
  EXPECT_FALSE(LogWriter::create("/proc/no-such-place/log", 1).has_value());
}

}  // namespace
