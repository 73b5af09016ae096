/*
 * Judges from a connection's transport addresses whether it runs over a local network and whether
 * it runs directly. If the selected path is among the listed ones, it alone decides; otherwise one
 * matching path is enough. The connection functions only feed a connection's current paths into
 * these rules.
 */
#include "mirel/lattis_ffi/paths.hpp"

#include <algorithm>

namespace mirel::lattis_ffi {

namespace {

// The mask covers 172.16 to 172.31: 20 & 0xF0 is 16 and matches, 32 & 0xF0 is 32 and does not.
// Link-local 169.254 and loopback 127 count as private too.
bool ipv4_is_private(const asio::ip::address_v4& a) {
  auto b = a.to_bytes();
  return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168) ||
         (b[0] == 169 && b[1] == 254) || b[0] == 127;
}

// Null for a path that is not a plain UDP endpoint; callers take that as not direct.
const asio::ip::udp::endpoint* direct_of(const p2p::TransportAddr& path) {
  return std::get_if<asio::ip::udp::endpoint>(&path);
}

// The selected path, when the connection reports one and it is among its paths.
const p2p::TransportAddr* selected_among(const std::vector<p2p::TransportAddr>& paths,
                                         const std::optional<p2p::TransportAddr>& selected) {
  // The result points into `paths`, so it must not outlive that vector.
  if (!selected) return nullptr;
  auto it = std::find(paths.begin(), paths.end(), *selected);
  return it == paths.end() ? nullptr : &*it;
}

}  // namespace

bool socket_addr_is_private(const asio::ip::address& address) {
  if (address.is_v4()) return ipv4_is_private(address.to_v4());
  auto a = address.to_v6();
  if (a.is_loopback()) return true;
  if (a.is_v4_mapped()) return ipv4_is_private(asio::ip::make_address_v4(asio::ip::v4_mapped, a));
  auto b = a.to_bytes();
  if ((b[0] & 0xFE) == 0xFC) return true;                   // fc00::/7
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;   // fe80::/10
  return false;
}

bool paths_are_lan(const std::vector<p2p::TransportAddr>& paths, const std::optional<p2p::TransportAddr>& selected) {
  if (const auto* path = selected_among(paths, selected)) {
    const auto* direct = direct_of(*path);
    // A selected path that is not direct gives false, even when a private direct path is also
    // listed.
    return direct != nullptr && socket_addr_is_private(*direct);
  }
  return std::any_of(paths.begin(), paths.end(), [](const p2p::TransportAddr& p) {
    const auto* direct = direct_of(p);
    return direct != nullptr && socket_addr_is_private(*direct);
  });
}

bool paths_are_direct(const std::vector<p2p::TransportAddr>& paths,
                      const std::optional<p2p::TransportAddr>& selected) {
  if (paths.empty()) return false;
  if (const auto* path = selected_among(paths, selected)) return direct_of(*path) != nullptr;
  return std::any_of(paths.begin(), paths.end(), [](const p2p::TransportAddr& p) { return direct_of(p) != nullptr; });
}

bool connection_is_lan(const p2p::Connection& connection) {
  return paths_are_lan(connection.paths(), connection.selected_path());
}

bool connection_is_direct(const p2p::Connection& connection) {
  return paths_are_direct(connection.paths(), connection.selected_path());
}

}  // namespace mirel::lattis_ffi
