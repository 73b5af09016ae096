// Who serves a loopback TCP connection: the token goes only to a listener of our own user, so
// before anything is written on a new connection its server side is looked up in the kernel's
// socket tables (/proc/net/tcp and tcp6) and its owner compared with ours.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mirel::tray {

// An address as the socket tables know it: IPv4 held IPv4-mapped, with the port.
struct SocketAddress {
  std::array<uint8_t, 16> ip{};
  uint16_t port = 0;
  bool operator==(const SocketAddress&) const = default;
};

std::optional<SocketAddress> socketAddress(const sockaddr* address, socklen_t length);
std::string addressText(const SocketAddress& address);

// The uid of the row whose local address is `server` and whose remote address is `client`, in
// the text of /proc/net/tcp or /proc/net/tcp6.
std::optional<uid_t> ownerInTable(std::string_view table, const SocketAddress& server, const SocketAddress& client);

// Reads the kernel's tables (again for up to `patience` while the row is not there yet). Gives
// nothing when the connection is served by our own effective uid, else the refusal's text:
// "127.0.0.1:13369 is served by uid 65534 (expected 1000)".
std::optional<std::string> refuseUnlessOurs(const SocketAddress& server, const SocketAddress& client,
                                            int patienceMs = 100);

}  // namespace mirel::tray
