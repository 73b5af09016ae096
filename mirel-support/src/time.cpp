/*
 * Formats instants as UTC text. Both formatters split the instant into calendar fields and
 * leftover nanoseconds, then differ in fraction and suffix.
 */
#include "mirel/support/time.hpp"

#include <fmt/format.h>

#include <ctime>

namespace mirel::support {
namespace {

struct Split {
  std::tm tm{};
  long long nanos = 0;
};

Split split(SystemTime t) {
  using namespace std::chrono;
  // floor, unlike a plain cast, keeps the remainder non-negative before 1970: -1 ns becomes second
  // -1 plus 999'999'999 ns.
  auto secs = floor<seconds>(t);
  Split s;
  s.nanos = duration_cast<nanoseconds>(t - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  gmtime_r(&tt, &s.tm);
  return s;
}

std::string date_time(const std::tm& tm) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

std::string rfc3339_utc(SystemTime t) {
  Split s = split(t);
  std::string out = date_time(s.tm);
  if (s.nanos != 0) {
    // Tries the shortest form first. 123'400'000 ns is not a whole number of milliseconds but is
    // 123'400 microseconds, so it prints .123400.
    if (s.nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", s.nanos / 1'000'000);
    } else if (s.nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", s.nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", s.nanos);
    }
  }
  out += "+00:00";
  return out;
}

std::string rfc3339_utc_now() {
  return rfc3339_utc(std::chrono::time_point_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now()));
}

std::string rfc3339_utc_millis_z(SystemTime t) {
  Split s = split(t);
  // The division cuts instead of rounding, so 999'999'999 ns prints .999 and cannot spill into the
  // next second.
  return date_time(s.tm) + fmt::format(".{:03}Z", s.nanos / 1'000'000);
}

}  // namespace mirel::support
