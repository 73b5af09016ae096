// The mDNS answer parser. The input's first byte chooses the sender (port, interface, whether
// it is on-link); the rest is the packet. Beyond not crashing: every candidate is a unicast
// address that stands in the packet, with a port, at most kMaxAddresses and no repeats; an
// IPv6 link-local one carries the arrival interface. Bytes after the records do not change
// an accepted answer up to kMaxPacketSize bytes, and one byte more refuses the packet.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include <asio/ip/address.hpp>

#include "mirel/p2p/mdns/wire.hpp"

using namespace mirel::p2p;
using namespace mirel::p2p::mdns;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The node the answers are about, as in the parser's unit tests (bytes 0, 1, ..., 31).
PublicKey node() {
  std::array<std::uint8_t, PublicKey::kSize> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  return PublicKey(bytes);
}

bool unicast_v4(const asio::ip::address_v4& a) {
  return !a.is_multicast() && !a.is_unspecified() && a != asio::ip::address_v4::broadcast();
}

template <typename Array>
bool in_packet(std::span<const std::uint8_t> packet, const Array& bytes) {
  return std::ranges::search(packet, bytes).begin() != packet.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static const PublicKey kNode = node();
  const std::uint8_t knobs = data[0];
  std::vector<std::uint8_t> packet(data + 1, data + size);
  Source source;
  source.address = (knobs & 0x01) ? asio::ip::make_address("fe80::1") : asio::ip::make_address("192.168.1.10");
  source.port = (knobs & 0x02) ? 5354 : kMdnsPort;
  source.interface_index = (knobs & 0x04) ? 0 : 3;
  const bool on_link = (knobs & 0x08) == 0;
  OnLinkCheck check_link = [&](const asio::ip::address& a, unsigned index) {
    check(a == source.address && index == source.interface_index);
    return on_link;
  };

  auto got = parse_response(packet, kNode, source, check_link);
  if (!got) return 0;
  check(source.port == kMdnsPort && on_link);
  const auto& found = *got;
  check(!found.empty() && found.size() <= kMaxAddresses);
  for (std::size_t i = 0; i < found.size(); ++i) {
    const auto& e = found[i];
    check(e.port() != 0 && e.port() == found[0].port());
    check(std::count(found.begin(), found.end(), e) == 1);
    const auto a = e.address();
    if (a.is_v4()) {
      check(unicast_v4(a.to_v4()) && in_packet(packet, a.to_v4().to_bytes()));
      continue;
    }
    auto v6 = a.to_v6();
    check(!v6.is_multicast() && !v6.is_unspecified());
    if (v6.is_v4_mapped()) check(unicast_v4(asio::ip::make_address_v4(asio::ip::v4_mapped, v6)));
    if (v6.is_link_local()) {
      check(source.interface_index != 0 && v6.scope_id() == source.interface_index);
    } else {
      check(v6.scope_id() == 0);
    }
    v6.scope_id(0);
    check(in_packet(packet, v6.to_bytes()));
  }

  if (knobs & 0x10) {
    // Trailing bytes up to the cap leave the answer as it was; past it the packet is refused.
    std::vector<std::uint8_t> padded = packet;
    padded.resize(std::max(packet.size(), kMaxPacketSize), 0xee);
    auto same = parse_response(padded, kNode, source, check_link);
    check(same && *same == found);
    padded.push_back(0xee);
    auto over = parse_response(padded, kNode, source, check_link);
    check(!over && over.error() == Drop::TooLarge);
  }
  return 0;
}
