// Whether a connection's traffic runs directly and over the local network.
#pragma once

#include <optional>
#include <vector>

#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

#include "mirel/p2p/connection.hpp"
#include "mirel/p2p/types.hpp"

namespace mirel::lattis_ffi {

// Private, link-local, unique-local and loopback addresses (IPv4-mapped IPv6 by its IPv4
// address). The port plays no part.
bool socket_addr_is_private(const asio::ip::address& address);
inline bool socket_addr_is_private(const asio::ip::udp::endpoint& addr) { return socket_addr_is_private(addr.address()); }

// Over a connection's paths and its selected path, when it reports one.
bool paths_are_lan(const std::vector<p2p::TransportAddr>& paths, const std::optional<p2p::TransportAddr>& selected);
bool paths_are_direct(const std::vector<p2p::TransportAddr>& paths, const std::optional<p2p::TransportAddr>& selected);

bool connection_is_lan(const p2p::Connection& connection);
bool connection_is_direct(const p2p::Connection& connection);

}  // namespace mirel::lattis_ffi
