// The time limits of the peer-link core in one place. Tests may shorten them; nothing
// else (no JavaScript argument, no environment variable) can change them.
#pragma once

#include <chrono>
#include <string>

namespace mirel::lattis_ffi {

struct Timings {
  using ms = std::chrono::milliseconds;
  ms dial_budget{10000};             // a dial (connect + handshake)
  ms dial_budget_local_only{8000};   // a dial with local discovery and no address at all
  ms idle_timeout{20000};            // a connection not heard from for this long ends
  ms keep_alive{5000};               // a keep-alive after this long without traffic
  ms open_stream{5000};              // opening a channel's stream, writing its tag byte
  ms early_open_stream{5000};        // opening a stream during a 0-RTT handshake
  ms frame_write{30000};             // writing one frame
  ms endpoint_close_cap{4000};       // the endpoint's graceful close
  ms hint_freshness{60000};          // a peer hint or observation counts as fresh
};

// A duration as the diagnostics write it: "4s", "300ms", "1.5s".
std::string debug_duration(std::chrono::milliseconds d);

// A copy of the limits in force: work that is still running when a test restores the
// limits keeps the values it read.
Timings timings();

// Replaces the limits for the lifetime of this object (tests only).
class ScopedTimingsForTesting {
 public:
  explicit ScopedTimingsForTesting(const Timings& t);
  ~ScopedTimingsForTesting();
  ScopedTimingsForTesting(const ScopedTimingsForTesting&) = delete;
  ScopedTimingsForTesting& operator=(const ScopedTimingsForTesting&) = delete;

 private:
  Timings previous_;
};

}  // namespace mirel::lattis_ffi
