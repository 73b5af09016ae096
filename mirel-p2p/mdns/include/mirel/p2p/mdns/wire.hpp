// The mDNS wire format of local discovery: the name under which a node is looked up, the
// one-shot query that asks for it, and the parser of the answers.
//
// Answers are unauthenticated and come from anyone on the local network: they only add
// candidate addresses (a connection's identity is settled by the TLS key check), and the
// parser treats every byte as hostile. A packet with any fault is dropped whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

#include "mirel/p2p/types.hpp"

namespace mirel::p2p::mdns {

inline constexpr std::uint16_t kMdnsPort = 5353;
// Larger packets are dropped unread (the largest mDNS packet on a jumbo-frame link).
inline constexpr std::size_t kMaxPacketSize = 9000;
// At most this many addresses are taken from one answer.
inline constexpr std::size_t kMaxAddresses = 8;
// Compression pointers followed while reading one name.
inline constexpr int kMaxPointerHops = 16;
// The service name under which nodes are looked up by default (the service type
// "_mirel._udp").
inline constexpr std::string_view kDefaultService = "mirel";

// Whether `service` may stand in a service type "_<service>._udp": 1 to 15 ASCII letters,
// digits and hyphens, at least one letter, no hyphen first, last or next to another.
bool valid_service_name(std::string_view service);

// The node id in lowercase base32 (RFC 4648, no padding): 52 characters, which fits a DNS
// label (63 bytes) where the 64-digit hex form does not.
std::string node_label(const PublicKey& node_id);

// "<node_label>._<service>._udp.local", the name whose SRV record locates the node.
std::string instance_name(const PublicKey& node_id, std::string_view service = kDefaultService);

// A one-shot query (sent from an ephemeral port, answered by unicast to it) with one
// question: the SRV record of instance_name(node_id), class IN. It does not ask for the
// target's A/AAAA records: the target's name is not known before the SRV answer, and a
// responder puts the target's addresses in the additional section of its answer, which is
// where parse_response takes them from.
std::vector<std::uint8_t> build_query(const PublicKey& node_id, std::uint16_t id,
                                      std::string_view service = kDefaultService);

// Who sent a packet.
struct Source {
  asio::ip::address address;
  std::uint16_t port = 0;
  unsigned interface_index = 0;  // the interface it arrived on
};

// Whether a sender's address is on a network directly attached to the interface the packet
// arrived on. Supplied by the caller, who knows the interfaces.
using OnLinkCheck = std::function<bool(const asio::ip::address& address, unsigned interface_index)>;

// Why a packet gave no candidate.
enum class Drop : std::uint8_t {
  TooLarge,        // over kMaxPacketSize bytes
  WrongPort,       // not sent from port 5353
  OffLink,         // the sender is not on a directly attached network
  Truncated,       // a field, name or record runs past the end of the packet
  BadName,         // a label over 63 bytes, a name over 255, a reserved label type
  BadPointer,      // a compression pointer that is not backwards, or too many hops
  BadRecord,       // record data of the wrong size for its type
  NotResponse,     // QR clear, or a non-zero opcode or response code
  NoAnswer,        // no usable SRV record of our name in the answer section
  NoAddress,       // the SRV's target has no usable unicast address in the packet
};

std::string_view to_string(Drop drop);

// The candidate addresses of `node_id` in `packet`: the unicast addresses of the target of
// the first SRV record (in the answer section) of instance_name(node_id), from A/AAAA
// records of that target in the answer or additional section, each with the SRV's port, in
// packet order, without repeats, at most kMaxAddresses. An IPv6 link-local address gets the
// interface the packet arrived on as its scope id. Records with TTL 0 (goodbyes) are not
// used. Bytes after the last counted record are ignored.
std::expected<std::vector<asio::ip::udp::endpoint>, Drop> parse_response(std::span<const std::uint8_t> packet,
                                                                           const PublicKey& node_id,
                                                                           const Source& source,
                                                                           const OnLinkCheck& on_link,
                                                                           std::string_view service = kDefaultService);

}  // namespace mirel::p2p::mdns
