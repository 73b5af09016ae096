#include "reader.hpp"

#include <fcntl.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>

#include "mirel/support/decimal.hpp"
#include "mirel/support/diag.hpp"
#include "mirel/support/one_line.hpp"

namespace mirel::logs {
namespace {

namespace fs = std::filesystem;

bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f ||
         cp == 0x3000;
}

// The code point that starts at `at` of valid UTF-8 text, and its length.
uint32_t decode_at(std::string_view s, size_t at, size_t& len) {
  const auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[at + k])); };
  const uint32_t c = b(0);
  if (c < 0x80) {
    len = 1;
    return c;
  }
  // A command-line argument need not be UTF-8: a sequence cut by the end of the text is
  // taken as one byte that is not white space, never read past the end.
  const size_t need = c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
  if (at + need > s.size()) {
    len = 1;
    return 0xfffd;
  }
  if (c < 0xe0) {
    len = 2;
    return ((c & 0x1f) << 6) | (b(1) & 0x3f);
  }
  if (c < 0xf0) {
    len = 3;
    return ((c & 0x0f) << 12) | ((b(1) & 0x3f) << 6) | (b(2) & 0x3f);
  }
  len = 4;
  return ((c & 0x07) << 18) | ((b(1) & 0x3f) << 12) | ((b(2) & 0x3f) << 6) | (b(3) & 0x3f);
}

constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// Reads the log in blocks into one buffer, with room after the data for the fast reader's
// padding, so lines are decoded where they lie.
class LineReader {
 public:
  static constexpr size_t kBlock = size_t{1} << 20;

  explicit LineReader(int fd) : fd_(fd) { grow(kBlock); }

  enum class Next { Line, LongLine, End };

  // The next line without its line end. A line longer than kMaxLine is consumed (its UTF-8
  // checked) and reported as LongLine. Errors: a read failure or invalid UTF-8 in a long line.
  std::expected<Next, support::Error> next(std::string_view& line) {
    bool skipping = false;
    for (;;) {
      if (const void* nl = std::memchr(buf_.get() + scan_, '\n', end_ - scan_)) {
        const size_t at = static_cast<size_t>(static_cast<const char*>(nl) - buf_.get());
        std::string_view text(buf_.get() + start_, at - start_);
        start_ = scan_ = at + 1;
        if (skipping) {
          if (!simdjson::validate_utf8(text.data(), text.size())) return std::unexpected(support::Error(std::string(kNotUtf8)));
          return Next::LongLine;
        }
        if (text.ends_with('\r')) text.remove_suffix(1);
        line = text;
        return Next::Line;
      }
      scan_ = end_;
      if (skipping || end_ - start_ > kMaxLine) {
        // Too long to keep: check and drop what is here, except a character that the next
        // block may complete.
        size_t cut = end_;
        for (size_t p = end_, back = 0; p > start_ && back < 4; ++back) {
          const auto c = static_cast<unsigned char>(buf_[--p]);
          if ((c & 0xc0) == 0x80) continue;
          const size_t need = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
          if (need > end_ - p) cut = p;
          break;
        }
        if (!simdjson::validate_utf8(buf_.get() + start_, cut - start_))
          return std::unexpected(support::Error(std::string(kNotUtf8)));
        start_ = cut;
        skipping = true;
      }
      if (eof_) {
        if (start_ == end_ && !skipping) return Next::End;
        std::string_view text(buf_.get() + start_, end_ - start_);
        start_ = scan_ = end_;
        if (skipping) {
          if (!simdjson::validate_utf8(text.data(), text.size())) return std::unexpected(support::Error(std::string(kNotUtf8)));
          return Next::LongLine;
        }
        line = text;
        return Next::Line;
      }
      if (auto r = fill(); !r) return std::unexpected(std::move(r.error()));
    }
  }

 private:
  void grow(size_t capacity) {
    auto bigger = std::make_unique<char[]>(capacity + RecordDecoder::kPadding);
    if (buf_) std::memcpy(bigger.get(), buf_.get() + start_, end_ - start_);
    end_ -= start_;
    scan_ -= start_;
    start_ = 0;
    buf_ = std::move(bigger);
    capacity_ = capacity;
  }

  std::expected<void, support::Error> fill() {
    if (start_ > 0) {
      std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
      end_ -= start_;
      scan_ -= start_;
      start_ = 0;
    }
    if (capacity_ - end_ < kBlock / 2) grow(capacity_ * 2);
    for (;;) {
      const ssize_t n = ::read(fd_, buf_.get() + end_, capacity_ - end_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(support::Error(support::errno_text(errno)));
      if (n == 0) eof_ = true;
      end_ += static_cast<size_t>(n);
      std::memset(buf_.get() + end_, 0, RecordDecoder::kPadding);
      return {};
    }
  }

  int fd_;
  std::unique_ptr<char[]> buf_;
  size_t capacity_ = 0;
  size_t start_ = 0;  // first byte of the current line
  size_t scan_ = 0;   // where the search for its line end goes on
  size_t end_ = 0;
  bool eof_ = false;
};

bool is_blank(std::string_view line) {
  for (size_t i = 0; i < line.size();) {
    size_t len = 0;
    if (!is_white_space(decode_at(line, i, len))) return false;
    i += len;
  }
  return true;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Days since 1970-01-01 to a civil date (proleptic Gregorian; valid far before year 1).
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

int64_t floor_div(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// The earliest instant the cutoff may name: 1 January -32767, 00:00 UTC.
const int64_t kEarliestSeconds = days_from_civil(-32767, 1, 1) * 86400;

}  // namespace

void report_to_stderr(std::string_view message) { support::diag("{}", message); }

std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    size_t len = 0;
    if (!is_white_space(decode_at(text, 0, len))) break;
    text.remove_prefix(len);
  }
  while (!text.empty()) {
    size_t at = text.size() - 1;
    while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xc0) == 0x80) --at;
    size_t len = 0;
    if (!is_white_space(decode_at(text, at, len))) break;
    text.remove_suffix(text.size() - at);
  }
  return text;
}

std::expected<void, support::Error> read_records(const fs::path& log_dir,
                                                 const std::function<void(const RecordRef&)>& sink,
                                                 const SkipReport& skip) {
  const fs::path path = log_dir / "critical.jsonl";
  const std::string shown = path.string();
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    // No file or no folder is an empty log; any other failure (a folder we may not search, a
    // loop of links, an I/O error) must not pass for one.
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return std::unexpected(support::Error(support::errno_text(errno)).context("open " + shown));
  }
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return std::unexpected(support::Error(support::errno_text(errno)).context("open " + shown));

  LineReader reader(file.fd);
  RecordDecoder decoder;
  size_t number = 0;
  for (;;) {
    std::string_view line;
    auto next = reader.next(line);
    if (!next) return std::unexpected(std::move(next.error()));
    if (*next == LineReader::Next::End) return {};
    ++number;
    if (*next == LineReader::Next::LongLine) {
      skip(fmt::format("mirel-logs: skip malformed line {} in {}: line longer than {} bytes", number, shown, kMaxLine));
      continue;
    }
    if (!simdjson::validate_utf8(line.data(), line.size())) return std::unexpected(support::Error(std::string(kNotUtf8)));
    // Most lines begin with the record's bracket: only others can be blank.
    if (line.empty() || ((line[0] != '{' && line[0] != '[') && is_blank(line))) continue;
    auto decoded = decoder.decode(line, true, sink);
    if (!decoded) skip(fmt::format("mirel-logs: skip malformed line {} in {}: {}", number, shown, decoded.error()));
  }
}

std::expected<std::vector<LogEvent>, support::Error> read_critical(const fs::path& log_dir,
                                                                   std::optional<size_t> limit,
                                                                   const SkipReport& skip) {
  // Only the entries that will be returned are kept while reading.
  std::deque<LogEvent> kept;
  auto r = read_records(
      log_dir,
      [&](const RecordRef& ref) {
        if (limit && *limit == 0) return;
        kept.push_back(ref.event());
        if (limit && kept.size() > *limit) kept.pop_front();
      },
      skip);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::vector<LogEvent>(std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
}

std::expected<std::string, support::Error> since_cutoff(std::string_view duration,
                                                        std::chrono::system_clock::time_point now) {
  const std::string_view text = trim_white_space(duration);
  // The text comes from the command line: escaped, so the message stays one line and cannot
  // drive the terminal that shows it.
  const support::Error invalid(
      fmt::format("invalid duration '{}' — use e.g. 30s, 10m, 1h, 24h, 7d", support::one_line(text)));
  if (text.empty()) return std::unexpected(invalid);
  int64_t unit = 0;
  switch (text.back()) {
    case 's':
      unit = 1;
      break;
    case 'm':
      unit = 60;
      break;
    case 'h':
      unit = 3600;
      break;
    case 'd':
      unit = 86400;
      break;
    default:
      return std::unexpected(invalid);
  }
  const std::string_view digits = text.substr(0, text.size() - 1);
  if (digits.empty()) return std::unexpected(support::Error("cannot parse integer from empty string"));
  auto count = support::parse_decimal(digits);
  if (!count) {
    if (count.error() == support::DecimalError::TooLarge)
      return std::unexpected(support::Error("number too large to fit in target type"));
    return std::unexpected(support::Error("invalid digit found in string"));
  }
  // The window must fit the time-difference type: at most this many whole seconds.
  constexpr uint64_t kMaxWindowSeconds = 9223372036854775;
  if (*count > kMaxWindowSeconds / static_cast<uint64_t>(unit)) return std::unexpected(invalid);
  const auto window_ms = static_cast<__int128>(*count) * unit * 1000;
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const __int128 cutoff_ms = static_cast<__int128>(now_ms) - window_ms;
  if (cutoff_ms < static_cast<__int128>(kEarliestSeconds) * 1000) return std::unexpected(invalid);

  const auto ms = static_cast<int64_t>(cutoff_ms);
  const int64_t secs = floor_div(ms, 1000);
  const int64_t days = floor_div(secs, 86400);
  const int64_t of_day = secs - days * 86400;
  int64_t year = 0;
  unsigned month = 0;
  unsigned day = 0;
  civil_from_days(days, year, month, day);
  const std::string year_text = year < 0 ? fmt::format("-{:04}", -year) : fmt::format("{:04}", year);
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", year_text, month, day, of_day / 3600,
                     of_day / 60 % 60, of_day % 60, ms - secs * 1000);
}

std::expected<std::vector<LogEvent>, support::Error> read_since(const fs::path& log_dir, std::string_view duration,
                                                                std::chrono::system_clock::time_point now,
                                                                const SkipReport& skip) {
  auto cutoff = since_cutoff(duration, now);
  if (!cutoff) return std::unexpected(std::move(cutoff.error()));
  std::vector<LogEvent> kept;
  auto r = read_records(
      log_dir,
      [&](const RecordRef& ref) {
        if (ref.ts() >= *cutoff) kept.push_back(ref.event());
      },
      skip);
  if (!r) return std::unexpected(std::move(r.error()));
  return kept;
}

}  // namespace mirel::logs
