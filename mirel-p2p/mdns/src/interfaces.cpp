// Interface table of local discovery, read from getifaddrs at each lookup.
#include "mirel/p2p/mdns/interfaces.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace mirel::p2p::mdns {

namespace {

// The caller must pass AF_INET or AF_INET6, since any family but AF_INET is read as a
// sockaddr_in6. The IPv6 scope id is not carried over.
asio::ip::address from_sockaddr(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, b.size());
    return asio::ip::address_v4(b);
  }
  asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, b.size());
  return asio::ip::address_v6(b);
}

template <typename Bytes>
bool same_network(const Bytes& a, const Bytes& b, const Bytes& mask) {
  for (std::size_t i = 0; i < a.size(); ++i) {
    if ((a[i] & mask[i]) != (b[i] & mask[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::vector<Interface> read_interfaces() {
  std::vector<Interface> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return out;
  }
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || (i->ifa_flags & IFF_UP) == 0) {
      continue;
    }
    const int family = i->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) {
      continue;
    }
    // Zero means the name has no index, for instance because the interface vanished after
    // getifaddrs listed it.
    const unsigned index = if_nametoindex(i->ifa_name);
    if (index == 0) {
      continue;
    }
    // getifaddrs lists one entry per address, so an interface with one IPv4 and two IPv6 addresses
    // is merged here into one element.
    auto it = std::ranges::find(out, index, &Interface::index);
    if (it == out.end()) {
      Interface added;
      added.index = index;
      added.name = i->ifa_name;
      added.multicast = (i->ifa_flags & IFF_MULTICAST) != 0 && (i->ifa_flags & IFF_LOOPBACK) == 0;
      out.push_back(std::move(added));
      it = out.end() - 1;
    }
    (family == AF_INET ? it->has_v4 : it->has_v6) = true;
    // The families must agree because on_attached_network converts the mask by the address's
    // family, and a mismatched conversion throws.
    if (i->ifa_netmask != nullptr && i->ifa_netmask->sa_family == family) {
      it->nets.push_back({from_sockaddr(i->ifa_addr), from_sockaddr(i->ifa_netmask)});
    }
  }
  freeifaddrs(list);
  return out;
}

// An index of 0, left when no arrival interface was reported, matches nothing because
// read_interfaces skips it.
bool on_attached_network(const std::vector<Interface>& interfaces, const asio::ip::address& sender, unsigned index) {
  const auto it = std::ranges::find(interfaces, index, &Interface::index);
  if (it == interfaces.end()) {
    return false;
  }
  // Link-local senders are accepted by arrival interface alone, without comparing prefixes.
  if (sender.is_v6() && sender.to_v6().is_link_local()) {
    return it->has_v6;
  }
  return std::ranges::any_of(it->nets, [&](const AttachedNet& net) {
    if (net.address.is_v4() != sender.is_v4()) {
      return false;
    }
    if (sender.is_v4()) {
      return same_network(sender.to_v4().to_bytes(), net.address.to_v4().to_bytes(), net.netmask.to_v4().to_bytes());
    }
    return same_network(sender.to_v6().to_bytes(), net.address.to_v6().to_bytes(), net.netmask.to_v6().to_bytes());
  });
}

}  // namespace mirel::p2p::mdns
