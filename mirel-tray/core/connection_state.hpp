// The tray's view of its link to the agent.
#pragma once

#include <cstdint>

namespace mirel::tray {

struct ConnectionState {
  enum class Kind { disconnected, connecting, connected, reconnecting } kind = Kind::disconnected;
  int64_t attempt = 0;  // for reconnecting only

  static ConnectionState disconnected() { return {Kind::disconnected, 0}; }
  static ConnectionState connecting() { return {Kind::connecting, 0}; }
  static ConnectionState connected() { return {Kind::connected, 0}; }
  static ConnectionState reconnecting(int64_t attempt) { return {Kind::reconnecting, attempt}; }

  bool operator==(const ConnectionState&) const = default;
};

}  // namespace mirel::tray
