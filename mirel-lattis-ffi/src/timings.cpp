/*
 * Keeps one process-wide Timings value behind a mutex, handing out copies and letting a scoped
 * object swap it until destroyed, and formats milliseconds as short text.
 */
#include "mirel/lattis_ffi/timings.hpp"

#include <mutex>

namespace mirel::lattis_ffi {

namespace {
std::mutex g_mutex;
Timings g_timings;  // under g_mutex
}  // namespace

std::string debug_duration(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string text = std::to_string(ms / 1000);
  if (auto frac = ms % 1000) {
    // Adding 1000 keeps leading zeros: 1050 ms has frac 50, "1050" loses its 1, "050" is trimmed,
    // giving "1.05s".
    std::string digits = std::to_string(1000 + frac).substr(1);
    while (digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  return text + "s";
}

Timings timings() {
  std::lock_guard lock(g_mutex);
  return g_timings;
}

ScopedTimingsForTesting::ScopedTimingsForTesting(const Timings& t) {
  std::lock_guard lock(g_mutex);
  previous_ = g_timings;
  g_timings = t;
}

ScopedTimingsForTesting::~ScopedTimingsForTesting() {
  std::lock_guard lock(g_mutex);
  g_timings = previous_;
}

}  // namespace mirel::lattis_ffi
