// UTC wall-clock time in RFC 3339 form.
#pragma once

#include <chrono>
#include <string>

namespace mirel::support {

using SystemTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// "2026-12-15T01:18:07.123+00:00": the fraction has 0, 3, 6 or 9 digits, the fewest
// that show the instant exactly.
std::string rfc3339_utc(SystemTime t);
std::string rfc3339_utc_now();

// "2026-12-15T01:18:07.123Z" with exactly millisecond precision.
std::string rfc3339_utc_millis_z(SystemTime t);

}  // namespace mirel::support
