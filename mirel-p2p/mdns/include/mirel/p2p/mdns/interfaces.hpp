// The host's network interfaces as local discovery sees them: which ones queries go out on,
// and which networks are directly attached (an answer is only taken from such a sender).
#pragma once

#include <string>
#include <vector>

#include <asio/ip/address.hpp>

namespace mirel::p2p::mdns {

// A network attached to an interface: an address of the interface with its netmask.
struct AttachedNet {
  asio::ip::address address;
  asio::ip::address netmask;
};

struct Interface {
  unsigned index = 0;
  std::string name;
  bool multicast = false;  // up, multicast-capable and not the loopback interface
  bool has_v4 = false;
  bool has_v6 = false;
  std::vector<AttachedNet> nets;
};

// The interfaces that are up, from getifaddrs; empty when they cannot be read.
std::vector<Interface> read_interfaces();

// Whether `sender` is on a network directly attached to the interface `index`: inside one
// of its networks, or an IPv6 link-local address of a link it has.
bool on_attached_network(const std::vector<Interface>& interfaces, const asio::ip::address& sender, unsigned index);

}  // namespace mirel::p2p::mdns
