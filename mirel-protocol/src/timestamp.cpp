/*
 * Writes timestamps as UTC text with a `Z` suffix and reads text with `Z` or a numeric offset back
 * into them. The reader moves one shared cursor, `pos`, from left to right through `digits` and
 * `expect`, and returns an empty optional at the first mismatch. Once the whole text has matched,
 * it checks the date and time of day and takes off the offset to reach UTC.
 */
#include <charconv>

#include "mirel/protocol/job.hpp"
#include "mirel/support/time.hpp"

namespace mirel::protocol::job {
namespace {

// Reads exactly `n` decimal digits at `pos`.
std::optional<int> digits(std::string_view s, size_t& pos, size_t n) {
  // `pos` moves only on success. Callers ask for at most four digits, so `v` cannot overflow.
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  pos += n;
  return v;
}

// Consumes one character if it is among `options`, a set and not a sequence: "Tt " takes a `T`, a
// `t` or a space.
bool expect(std::string_view s, size_t& pos, std::string_view options) {
  if (pos >= s.size() || options.find(s[pos]) == std::string_view::npos) return false;
  ++pos;
  return true;
}

}  // namespace

std::string format_timestamp(Timestamp t) {
  std::string text = mirel::support::rfc3339_utc(t);
  constexpr std::string_view kUtc = "+00:00";
  if (text.ends_with(kUtc)) text.replace(text.size() - kUtc.size(), kUtc.size(), "Z");
  return text;
}

std::optional<Timestamp> parse_timestamp(std::string_view s) {
  using namespace std::chrono;
  size_t pos = 0;
  auto y = digits(s, pos, 4);
  if (!y || !expect(s, pos, "-")) return std::nullopt;
  auto mo = digits(s, pos, 2);
  if (!mo || !expect(s, pos, "-")) return std::nullopt;
  auto d = digits(s, pos, 2);
  if (!d || !expect(s, pos, "Tt ")) return std::nullopt;
  auto h = digits(s, pos, 2);
  if (!h || !expect(s, pos, ":")) return std::nullopt;
  auto mi = digits(s, pos, 2);
  if (!mi || !expect(s, pos, ":")) return std::nullopt;
  auto sec = digits(s, pos, 2);
  if (!sec) return std::nullopt;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // `.5` adds 5 * 100,000,000 ns. After nine digits `scale` is 0, so further digits are
      // consumed but cut off, not rounded.
      nanos += (s[pos] - '0') * scale;  // digits past the ninth are below a nanosecond
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  int offset_minutes = 0;
  if (expect(s, pos, "Zz")) {
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    auto oh = digits(s, pos, 2);
    if (!oh || !expect(s, pos, ":")) return std::nullopt;
    auto om = digits(s, pos, 2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    // `+02:00` gives 120 and `-01:30` gives -90; subtracting that below turns 23:48:07-01:30 into
    // 01:18:07Z of the next day.
    offset_minutes = sign * (*oh * 60 + *om);
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;

  year_month_day date{year(*y), month(static_cast<unsigned>(*mo)), day(static_cast<unsigned>(*d))};
  // A leap second (60) is accepted and counted into the next minute.
  if (!date.ok() || *h > 23 || *mi > 59 || *sec > 60) return std::nullopt;
  // Whole seconds first: a time outside what the nanosecond clock can hold (about the
  // years 1678 to 2262) is refused instead of overflowing.
  const seconds whole = sys_seconds(sys_days(date)).time_since_epoch() + hours(*h) + minutes(*mi) + seconds(*sec) -
                        minutes(offset_minutes);
  // The spare second leaves room to add `nanos`, at most 999,999,999, without overflow.
  constexpr seconds kLatest = duration_cast<seconds>(Timestamp::duration::max()) - seconds(1);
  constexpr seconds kEarliest = duration_cast<seconds>(Timestamp::duration::min()) + seconds(1);
  if (whole > kLatest || whole < kEarliest) return std::nullopt;
  return Timestamp(duration_cast<nanoseconds>(whole) + nanoseconds(nanos));
}

}  // namespace mirel::protocol::job
