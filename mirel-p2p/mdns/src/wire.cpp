// Query building and response parsing for local discovery. Every read of the packet goes
// through a bounds check first; counts in the header only say how many items to read, so a
// lying count runs into the packet's end and drops the packet.
#include "mirel/p2p/mdns/wire.hpp"

#include <algorithm>
#include <array>
#include <optional>

namespace mirel::p2p::mdns {

namespace {

constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypeAaaa = 28;
constexpr std::uint16_t kTypeSrv = 33;
constexpr std::uint16_t kClassIn = 1;
// In responses the top bit of the class is mDNS's cache-flush flag, not part of the class.
constexpr std::uint16_t kClassMask = 0x7fff;
constexpr std::uint16_t kFlagResponse = 0x8000;
constexpr std::size_t kHeaderSize = 12;
constexpr std::size_t kMaxNameSize = 255;  // wire form, with the length bytes and the root
constexpr std::size_t kSrvFixedSize = 6;    // priority, weight, port

using Packet = std::span<const std::uint8_t>;
template <typename T>
using Result = std::expected<T, Drop>;

// Callers check the bounds first.
std::uint16_t read16(Packet p, std::size_t at) {
  return static_cast<std::uint16_t>((p[at] << 8) | p[at + 1]);
}
std::uint32_t read32(Packet p, std::size_t at) {
  return (std::uint32_t{read16(p, at)} << 16) | read16(p, at + 2);
}

bool fits(Packet p, std::size_t at, std::size_t size) {
  return at <= p.size() && size <= p.size() - at;
}

std::uint8_t ascii_lower(std::uint8_t c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<std::uint8_t>(c - 'A' + 'a') : c;
}

// A name in canonical form: its wire encoding (length-prefixed labels, then the empty root
// label) with ASCII letters lowered, so that DNS's case-insensitive comparison of two names
// is a byte comparison and a label holding a dot cannot pass for two labels.
using Name = std::string;

struct NameRead {
  Name name;
  std::size_t end;  // offset just after the name where it stands (after its first pointer)
};

// Reads the name at `at`, following compression pointers. A pointer must point before the
// start of the labels read so far, so each hop goes strictly backwards and no chain loops;
// the hop count is capped besides.
Result<NameRead> read_name(Packet p, std::size_t at) {
  Name name;
  std::size_t pos = at;
  std::size_t limit = at;  // a pointer must point below this
  std::optional<std::size_t> end;
  int hops = 0;
  for (;;) {
    if (pos >= p.size()) {
      return std::unexpected(Drop::Truncated);
    }
    const std::uint8_t len = p[pos];
    const std::uint8_t kind = len & 0xc0;
    if (kind == 0xc0) {
      if (pos + 1 >= p.size()) {
        return std::unexpected(Drop::Truncated);
      }
      const std::size_t target = (std::size_t{len & 0x3fu} << 8) | p[pos + 1];
      if (target >= limit || ++hops > kMaxPointerHops) {
        return std::unexpected(Drop::BadPointer);
      }
      if (!end) {
        end = pos + 2;
      }
      pos = target;
      limit = target;
      continue;
    }
    // 0x40 and 0x80 are reserved label types; they also cover lengths 64 to 191.
    if (kind != 0) {
      return std::unexpected(Drop::BadName);
    }
    if (len == 0) {
      name.push_back('\0');
      return NameRead{std::move(name), end.value_or(pos + 1)};
    }
    if (name.size() + 1 + len + 1 > kMaxNameSize) {  // this label, then at least the root
      return std::unexpected(Drop::BadName);
    }
    if (!fits(p, pos + 1, len)) {
      return std::unexpected(Drop::Truncated);
    }
    name.push_back(static_cast<char>(len));
    for (std::size_t i = pos + 1; i < pos + 1 + len; ++i) {
      name.push_back(static_cast<char>(ascii_lower(p[i])));
    }
    pos += 1 + len;
  }
}

enum class Section : std::uint8_t { Answer, Authority, Additional };

struct Record {
  Section section;
  Name name;
  std::uint16_t type;
  std::uint16_t klass;
  std::uint32_t ttl;
  std::size_t rdata;  // offset of the record data
  std::uint16_t rdlength;
};

// Reads the owner name of a question or record at `pos`, moves `pos` past it and checks that
// the `fixed` bytes of the entry's fields follow.
Result<Name> read_owner(Packet p, std::size_t& pos, std::size_t fixed) {
  auto name = read_name(p, pos);
  if (!name) {
    return std::unexpected(name.error());
  }
  pos = name->end;
  if (!fits(p, pos, fixed)) {
    return std::unexpected(Drop::Truncated);
  }
  return std::move(name->name);
}

Result<Record> read_record(Packet p, std::size_t& pos, Section section) {
  auto name = read_owner(p, pos, 10);
  if (!name) {
    return std::unexpected(name.error());
  }
  Record record{section, std::move(*name), read16(p, pos), static_cast<std::uint16_t>(read16(p, pos + 2) & kClassMask),
                read32(p, pos + 4), pos + 10, read16(p, pos + 8)};
  pos += 10;
  if (!fits(p, pos, record.rdlength)) {
    return std::unexpected(Drop::Truncated);
  }
  pos += record.rdlength;
  return record;
}

// The record data of the types we read must have their exact shapes, whoever they are for:
// a packet with one malformed record is not half used.
std::optional<Drop> check_record_data(Packet p, const Record& r) {
  switch (r.type) {
    case kTypeA:
      return r.rdlength == 4 ? std::nullopt : std::optional{Drop::BadRecord};
    case kTypeAaaa:
      return r.rdlength == 16 ? std::nullopt : std::optional{Drop::BadRecord};
    case kTypeSrv: {
      if (r.rdlength < kSrvFixedSize + 1) {
        return Drop::BadRecord;
      }
      // The target must end exactly where the record data ends; it may point backwards
      // anywhere in the packet (mDNS allows compression in SRV data).
      const Packet data = p.first(r.rdata + r.rdlength);
      auto target = read_name(data, r.rdata + kSrvFixedSize);
      if (!target) {
        return target.error() == Drop::Truncated ? Drop::BadRecord : target.error();
      }
      return target->end == r.rdata + r.rdlength ? std::nullopt : std::optional{Drop::BadRecord};
    }
    default:
      return std::nullopt;
  }
}

bool usable(const Record& r) {
  return r.klass == kClassIn && r.ttl != 0;  // TTL 0 announces that a record is gone
}

bool is_unicast_v4(const asio::ip::address_v4& a) {
  return !a.is_multicast() && !a.is_unspecified() && a != asio::ip::address_v4::broadcast();
}

// A candidate from an address record, or nothing when the address is not one we may dial.
std::optional<asio::ip::udp::endpoint> candidate(Packet p, const Record& r, std::uint16_t port,
                                                 unsigned interface_index) {
  if (r.type == kTypeA) {
    asio::ip::address_v4::bytes_type bytes;
    std::copy_n(p.begin() + static_cast<std::ptrdiff_t>(r.rdata), bytes.size(), bytes.begin());
    const asio::ip::address_v4 a(bytes);
    if (!is_unicast_v4(a)) {
      return std::nullopt;
    }
    return asio::ip::udp::endpoint(a, port);
  }
  asio::ip::address_v6::bytes_type bytes;
  std::copy_n(p.begin() + static_cast<std::ptrdiff_t>(r.rdata), bytes.size(), bytes.begin());
  asio::ip::address_v6 a(bytes);
  if (a.is_multicast() || a.is_unspecified()) {
    return std::nullopt;
  }
  if (a.is_v4_mapped() && !is_unicast_v4(asio::ip::make_address_v4(asio::ip::v4_mapped, a))) {
    return std::nullopt;
  }
  if (a.is_link_local()) {
    // A link-local address means something only on the link the answer came from.
    if (interface_index == 0) {
      return std::nullopt;
    }
    a.scope_id(interface_index);
  }
  return asio::ip::udp::endpoint(a, port);
}

Name canonical_name(std::string_view dotted) {
  Name name;
  while (!dotted.empty()) {
    const auto dot = dotted.find('.');
    const auto label = dotted.substr(0, dot);
    name.push_back(static_cast<char>(label.size()));
    for (char c : label) {
      name.push_back(static_cast<char>(ascii_lower(static_cast<std::uint8_t>(c))));
    }
    dotted = dot == std::string_view::npos ? std::string_view{} : dotted.substr(dot + 1);
  }
  name.push_back('\0');
  return name;
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v & 0xff));
}

}  // namespace

std::string node_label(const PublicKey& node_id) {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::uint8_t b : node_id.bytes()) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kAlphabet[(buffer >> (bits - 5)) & 31]);
      bits -= 5;
    }
  }
  if (bits > 0) {
    out.push_back(kAlphabet[(buffer << (5 - bits)) & 31]);
  }
  return out;
}

bool valid_service_name(std::string_view service) {
  if (service.empty() || service.size() > 15 || service.front() == '-' || service.back() == '-' ||
      service.find("--") != std::string_view::npos) {
    return false;
  }
  bool letter = false;
  for (char c : service) {
    const bool is_letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!is_letter && !(c >= '0' && c <= '9') && c != '-') {
      return false;
    }
    letter = letter || is_letter;
  }
  return letter;
}

std::string instance_name(const PublicKey& node_id, std::string_view service) {
  return node_label(node_id) + "._" + std::string(service) + "._udp.local";
}

std::vector<std::uint8_t> build_query(const PublicKey& node_id, std::uint16_t id, std::string_view service) {
  std::vector<std::uint8_t> out;
  put16(out, id);
  put16(out, 0);  // a standard query, no recursion asked
  put16(out, 1);  // one question
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
  const Name name = canonical_name(instance_name(node_id, service));
  out.insert(out.end(), name.begin(), name.end());
  put16(out, kTypeSrv);
  put16(out, kClassIn);
  return out;
}

std::string_view to_string(Drop drop) {
  switch (drop) {
    case Drop::TooLarge: return "packet too large";
    case Drop::WrongPort: return "not from port 5353";
    case Drop::OffLink: return "sender not on a directly attached network";
    case Drop::Truncated: return "truncated";
    case Drop::BadName: return "malformed name";
    case Drop::BadPointer: return "bad compression pointer";
    case Drop::BadRecord: return "malformed record data";
    case Drop::NotResponse: return "not a response";
    case Drop::NoAnswer: return "no SRV answer for the node";
    case Drop::NoAddress: return "no usable address";
  }
  return "unknown";
}

std::expected<std::vector<asio::ip::udp::endpoint>, Drop> parse_response(Packet packet, const PublicKey& node_id,
                                                                           const Source& source,
                                                                           const OnLinkCheck& on_link,
                                                                           std::string_view service) {
  if (packet.size() > kMaxPacketSize) {
    return std::unexpected(Drop::TooLarge);
  }
  if (source.port != kMdnsPort) {
    return std::unexpected(Drop::WrongPort);
  }
  if (!on_link || !on_link(source.address, source.interface_index)) {
    return std::unexpected(Drop::OffLink);
  }
  if (packet.size() < kHeaderSize) {
    return std::unexpected(Drop::Truncated);
  }
  const std::uint16_t flags = read16(packet, 2);
  const unsigned opcode = (flags >> 11) & 0xf;
  const unsigned rcode = flags & 0xf;
  if ((flags & kFlagResponse) == 0 || opcode != 0 || rcode != 0) {
    return std::unexpected(Drop::NotResponse);
  }
  const std::uint16_t questions = read16(packet, 4);
  const std::array<std::pair<Section, std::uint16_t>, 3> sections{{
      {Section::Answer, read16(packet, 6)},
      {Section::Authority, read16(packet, 8)},
      {Section::Additional, read16(packet, 10)},
  }};

  std::size_t pos = kHeaderSize;
  for (unsigned i = 0; i < questions; ++i) {
    if (auto name = read_owner(packet, pos, 4); !name) {
      return std::unexpected(name.error());
    }
    pos += 4;
  }
  // Each record takes at least 11 bytes and is read before the next, so the list never
  // grows past what the packet holds, whatever the counts say.
  std::vector<Record> records;
  for (const auto& [section, count] : sections) {
    for (unsigned i = 0; i < count; ++i) {
      auto record = read_record(packet, pos, section);
      if (!record) {
        return std::unexpected(record.error());
      }
      if (auto fault = check_record_data(packet, *record)) {
        return std::unexpected(*fault);
      }
      records.push_back(std::move(*record));
    }
  }

  const Name ours = canonical_name(instance_name(node_id, service));
  const auto srv = std::ranges::find_if(records, [&](const Record& r) {
    return r.section == Section::Answer && r.type == kTypeSrv && usable(r) && r.name == ours;
  });
  if (srv == records.end()) {
    return std::unexpected(Drop::NoAnswer);
  }
  const std::uint16_t port = read16(packet, srv->rdata + 4);
  if (port == 0) {
    return std::unexpected(Drop::NoAnswer);
  }
  // The target was read and checked with the record's data above.
  const Name target = read_name(packet.first(srv->rdata + srv->rdlength), srv->rdata + kSrvFixedSize)->name;

  std::vector<asio::ip::udp::endpoint> found;
  for (const Record& r : records) {
    if (found.size() == kMaxAddresses) {
      break;
    }
    if (r.section == Section::Authority || (r.type != kTypeA && r.type != kTypeAaaa) || !usable(r) ||
        r.name != target) {
      continue;
    }
    auto c = candidate(packet, r, port, source.interface_index);
    if (c && std::ranges::find(found, *c) == found.end()) {
      found.push_back(*c);
    }
  }
  if (found.empty()) {
    return std::unexpected(Drop::NoAddress);
  }
  return found;
}

}  // namespace mirel::p2p::mdns
