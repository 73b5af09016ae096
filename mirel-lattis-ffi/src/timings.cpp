#include "mirel/lattis_ffi/timings.hpp"

#include <atomic>

namespace mirel::lattis_ffi {

namespace {
const Timings kDefaults{};
std::atomic<const Timings*> g_timings{&kDefaults};
}  // namespace

const Timings& timings() { return *g_timings.load(std::memory_order_acquire); }

ScopedTimingsForTesting::ScopedTimingsForTesting(const Timings& t)
    : previous_(g_timings.load(std::memory_order_acquire)), current_(t) {
  g_timings.store(&current_, std::memory_order_release);
}

ScopedTimingsForTesting::~ScopedTimingsForTesting() { g_timings.store(previous_, std::memory_order_release); }

}  // namespace mirel::lattis_ffi
