#include "mirel/lattis_ffi/timings.hpp"

#include <mutex>

namespace mirel::lattis_ffi {

namespace {
std::mutex g_mutex;
Timings g_timings;  // under g_mutex
}  // namespace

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
