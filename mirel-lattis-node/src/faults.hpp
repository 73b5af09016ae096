// Failure injection for tests: arms the next call of a named operation at one point of the
// call path to fail unexpectedly, so that the panic barriers can be exercised. Nothing is
// armed unless a test asks; an unarmed check is one relaxed atomic load.
#pragma once

#include <atomic>
#include <string_view>

namespace mirel::lattis_node::faults {

// The points of the call path where an injected failure can be raised.
enum class Point : unsigned char { Body, Future, Convert, Listener };

// "body", "future", "convert", "listener"; nothing for any other text.
bool parse_point(std::string_view text, Point& out);

// The next check of (point, op) throws std::runtime_error("injected failure in <op>").
void arm(Point point, std::string_view op);

namespace detail {
extern std::atomic<bool> any_armed;
void fail_if_armed(Point point, std::string_view op);
}  // namespace detail

inline void check(Point point, std::string_view op) {
  if (detail::any_armed.load(std::memory_order_relaxed)) detail::fail_if_armed(point, op);
}

}  // namespace mirel::lattis_node::faults
