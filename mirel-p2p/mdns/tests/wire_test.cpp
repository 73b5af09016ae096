// The local-discovery wire format: the name and query we send, and the parser of answers,
// against valid answers, a table of malformed ones and seeded random mutations.
#include "mirel/p2p/mdns/wire.hpp"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mirel::p2p::mdns {
namespace {

using asio::ip::make_address;
using asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;

// Byte i is `first` + i modulo 256, so key_of(0) is 00 01 ... 1f and key_of(1) is 01 02 ... 20.
// Neighbouring seeds differ in every byte, which keeps the two node names used below distinct.
PublicKey key_of(std::uint8_t first) {
  std::array<std::uint8_t, PublicKey::kSize> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<std::uint8_t>(first + i);
  }
  return PublicKey(bytes);
}

const PublicKey kNode = key_of(0);
const PublicKey kOtherNode = key_of(1);
constexpr unsigned kIface = 3;
constexpr std::uint16_t kPort = 4433;

// Stands in for the interface table: one interface (index 3) with 192.168.1.0/24 and
// link-local IPv6 attached.
bool fake_on_link(const asio::ip::address& a, unsigned iface) {
  if (iface != kIface) {
    return false;
  }
  if (a.is_v4()) {
    return (a.to_v4().to_uint() & 0xffffff00u) == 0xc0a80100u;
  }
  // fd00::20 would fail here, yet an answer may still offer it as a candidate: this check is
  // applied to the sender, not to the addresses the answer holds.
  return a.to_v6().is_link_local();
}

// The default sender passes the port check (5353 is the mDNS port) and the on-link check. The
// wrong-port and off-link cases each change one of its fields.
const Source kSource{make_address("192.168.1.5"), 5353, kIface};

udp::endpoint ep(const char* address, std::uint16_t port = kPort) {
  return {make_address(address), port};
}
// Endpoints compare with their scope id, so a link-local candidate reported without the arrival
// interface would not equal what this builds.
udp::endpoint ep6_scoped(const char* address, unsigned scope, std::uint16_t port = kPort) {
  auto a = make_address(address).to_v6();
  a.scope_id(scope);
  return {a, port};
}

// Writes DNS packets by hand, keeping where names start (for compression pointers) and
// which bytes carry candidate data (addresses and the SRV port).
class Writer {
 public:
  Bytes bytes;
  // Offsets are taken while the data is written, so they hold only as long as nothing is inserted
  // or removed before them; appending is fine.
  std::vector<std::pair<std::size_t, std::size_t>> candidate_data;  // [begin, end)

  std::size_t size() const { return bytes.size(); }
  void u8(std::uint8_t v) { bytes.push_back(v); }
  // High byte first, as DNS wants: 0x1234 goes out as 12 34.
  void u16(std::uint16_t v) {
    u8(static_cast<std::uint8_t>(v >> 8));
    u8(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }
  // Overwrites two bytes that are already there and does not grow the buffer, so `at` + 1 has to
  // be below size().
  void set16(std::size_t at, std::uint16_t v) {
    bytes[at] = static_cast<std::uint8_t>(v >> 8);
    bytes[at + 1] = static_cast<std::uint8_t>(v);
  }
  // The length is not checked. A label of 64 bytes gets the length byte 0x40, whose top two bits
  // are no longer 00, and that is how the over-long label case obtains its malformed name.
  void label(std::string_view l) {
    u8(static_cast<std::uint8_t>(l.size()));
    bytes.insert(bytes.end(), l.begin(), l.end());
  }
  // Uncompressed: every label, then the root.
  void name(std::string_view dotted) {
    labels(dotted);
    u8(0);
  }
  // Writes no terminator, so the caller must follow with a root byte or a pointer. A trailing dot
  // adds no empty label, because the loop stops once the rest is empty; an empty string writes
  // nothing.
  void labels(std::string_view dotted) {
    while (!dotted.empty()) {
      const auto dot = dotted.find('.');
      label(dotted.substr(0, dot));
      dotted = dot == std::string_view::npos ? std::string_view{} : dotted.substr(dot + 1);
    }
  }
  // The offset shares its 16 bits with the 0xc0 marker and must stay below 0x4000. Offset 77
  // becomes c0 4d.
  void pointer(std::size_t to) { u16(static_cast<std::uint16_t>(0xc000 | to)); }
  // Record header up to the data length; returns where the length goes.
  std::size_t record_head(std::uint16_t type, std::uint16_t klass, std::uint32_t ttl) {
    u16(type);
    u16(klass);
    u32(ttl);
    // A placeholder until end_record() or set16() fills it in.
    u16(0);
    return size() - 2;
  }
  // Call it straight after the data, with the offset record_head() returned. The length counts
  // what follows its own two bytes: with the field at 208 and the packet ending at 214, it is 214
  // - 208 - 2 = 4, an IPv4 address.
  void end_record(std::size_t length_at) { set16(length_at, static_cast<std::uint16_t>(size() - length_at - 2)); }
};

struct RawRecord {
  std::string name;
  std::uint16_t type;
  // Written as it is, with the record length taken from its size, so it may be wrong for the type;
  // the 3-byte A record is made this way.
  Bytes data;
  std::uint32_t ttl = 120;
};

// A responder's answer to our query, with knobs for every valid variation.
struct Answer {
  std::string srv_name = instance_name(kNode);
  // With `compress` set this has to end in ".local", since encode() writes only the labels before
  // the last dot and points at the question's "local" for the rest.
  std::string target = "peer.local";
  std::uint16_t port = kPort;
  std::vector<std::string> addresses = {"192.168.1.20"};
  std::uint16_t flags = 0x8400;  // response, authoritative
  std::uint32_t srv_ttl = 120;
  bool compress = false;           // owner names and the SRV target as pointers
  bool addresses_in_answer = false;  // else in the additional section
  bool srv_in_additional = false;
  bool uppercase = false;
  std::vector<RawRecord> extra;  // appended to the additional section
  std::size_t pad_to = 0;        // trailing bytes after the last record, up to this size
};

struct Encoded {
  Bytes bytes;
  std::vector<std::pair<std::size_t, std::size_t>> candidate_data;
};

std::string upper(std::string s) {
  // std::toupper is undefined for negative values, hence the unsigned char parameter. The length
  // does not change, so offsets worked out from a name's size hold for its uppercase form too.
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

Encoded encode(const Answer& a) {
  Writer w;
  const std::uint16_t n_addr = static_cast<std::uint16_t>(a.addresses.size());
  const std::uint16_t n_extra = static_cast<std::uint16_t>(a.extra.size());
  // The records are always written in the same order, SRV, addresses, extras; only these counts
  // decide which section each falls in. The default answer has one record in the answer section
  // and one in the additional section. Any record added below must be counted here, or the parser
  // will stop early or run past the end.
  const std::uint16_t an =
      static_cast<std::uint16_t>((a.srv_in_additional ? 0 : 1) + (a.addresses_in_answer ? n_addr : 0));
  const std::uint16_t ar =
      static_cast<std::uint16_t>((a.srv_in_additional ? 1 : 0) + (a.addresses_in_answer ? 0 : n_addr) + n_extra);
  w.u16(0x1234);
  w.u16(a.flags);
  w.u16(1);
  w.u16(an);
  w.u16(0);
  w.u16(ar);
  const std::string srv_name = a.uppercase ? upper(a.srv_name) : a.srv_name;
  const std::string target = a.uppercase ? upper(a.target) : a.target;
  // The question, echoed as a one-shot answer does.
  const std::size_t question_at = w.size();
  // Never compressed and never uppercased, so for a node name of 70 characters it takes 72 bytes
  // plus type and class in either encoding, and the first record starts at 12 + 72 + 4 = 88.
  // Compressed records point back into it.
  w.name(a.srv_name);
  w.u16(33);
  w.u16(1);

  auto srv = [&] {
    if (a.compress) {
      w.pointer(question_at);
    } else {
      w.name(srv_name);
    }
    // Class IN with the top bit set, the mDNS cache-flush flag. The parser must look past that bit
    // to accept these records, while the extra records carry plain class 1.
    const std::size_t len = w.record_head(33, 0x8001, a.srv_ttl);
    w.u16(0);
    w.u16(0);
    // Marks the two port bytes about to be written; the priority and weight before them stay open
    // to mutation.
    w.candidate_data.emplace_back(w.size(), w.size() + 2);
    w.u16(a.port);
    std::size_t target_at = w.size();
    if (a.compress) {
      // "<first labels>" then a pointer to the question's "local".
      const auto last_dot = target.rfind('.');
      w.labels(std::string_view(target).substr(0, last_dot));
      // Steps back from the end of the question's name. With the name at 12 and 70 characters
      // long, its root byte is at 12 + 70 + 1 = 83; taking off the five letters and their length
      // byte gives 77, where the label "local" starts.
      w.pointer(question_at + srv_name.size() + 1 - 5 - 1);
    } else {
      w.name(target);
    }
    w.end_record(len);
    return target_at;
  };
  auto addresses = [&](std::size_t target_at) {
    for (const auto& text : a.addresses) {
      if (a.compress) {
        // The target itself ends in a pointer, so reading this owner takes two hops: to the SRV
        // target, then to "local" in the question.
        w.pointer(target_at);
      } else {
        w.name(target);
      }
      const auto address = make_address(text);
      const std::size_t len = w.record_head(address.is_v4() ? 1 : 28, 0x8001, 120);
      const std::size_t begin = w.size();
      if (address.is_v4()) {
        for (auto b : address.to_v4().to_bytes()) w.u8(b);
      } else {
        for (auto b : address.to_v6().to_bytes()) w.u8(b);
      }
      // Covers the address bytes alone. The owner, type, class, TTL and length around them can
      // still be damaged by the mutation test.
      w.candidate_data.emplace_back(begin, w.size());
      w.end_record(len);
    }
  };
  if (a.srv_in_additional) {
    addresses(srv());
  } else {
    const std::size_t target_at = srv();
    addresses(target_at);
  }
  for (const auto& r : a.extra) {
    w.name(r.name);
    const std::size_t len = w.record_head(r.type, 1, r.ttl);
    w.bytes.insert(w.bytes.end(), r.data.begin(), r.data.end());
    w.end_record(len);
  }
  // The padding belongs to no counted record, so the header stays as it is. A `pad_to` at or below
  // the current size does nothing.
  if (w.size() < a.pad_to) {
    w.bytes.resize(a.pad_to, 0xee);
  }
  return {std::move(w.bytes), std::move(w.candidate_data)};
}

// Always asks for kNode, whoever the packet answers for.
auto parse(const Bytes& packet, const Source& source = kSource) {
  return parse_response(packet, kNode, source, fake_on_link);
}

TEST(MdnsName, NodeLabelIsLowercaseUnpaddedBase32) {
  // Expected values from an independent RFC 4648 encoder.
  EXPECT_EQ(node_label(key_of(0)), "aaaqeayeaudaocajbifqydiob4ibceqtcqkrmfyydenbwha5dypq");
  std::array<std::uint8_t, 32> ones;
  ones.fill(0xff);
  // 256 bits make 51 groups of five with one bit left over. That last 1 is filled up with four
  // zeros to 10000, which is 16, the letter "q"; the other 51 groups are 31, the digit "7".
  EXPECT_EQ(node_label(PublicKey(ones)), std::string(51, '7') + "q");
  EXPECT_EQ(node_label(PublicKey{}), std::string(52, 'a'));
  EXPECT_EQ(instance_name(key_of(0)), "aaaqeayeaudaocajbifqydiob4ibceqtcqkrmfyydenbwha5dypq._mirel._udp.local");
}

TEST(MdnsQuery, AsksOneSrvQuestionForTheNode) {
  const Bytes q = build_query(kNode, 0xbeef);
  // Id, zero flags, one question and three zero counts, then 52, the length of the node label. The
  // loop below adds length bytes only for the service labels, so this one has to be here.
  Bytes expected = {0xbe, 0xef, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 52};
  const std::string label = node_label(kNode);
  expected.insert(expected.end(), label.begin(), label.end());
  for (std::string_view l : {"_mirel", "_udp", "local"}) {
    expected.push_back(static_cast<std::uint8_t>(l.size()));
    expected.insert(expected.end(), l.begin(), l.end());
  }
  // The root label, type 33 (SRV) and class 1. The top bit of the class, with which an mDNS
  // question asks for a unicast reply, is clear.
  expected.insert(expected.end(), {0, 0, 33, 0, 1});
  EXPECT_EQ(q, expected);
}

struct ValidCase {
  const char* name;
  std::function<void(Answer&)> change;
  // Null means kSource; an empty std::function tests false, which the loop below relies on.
  std::function<Source()> source;
  std::vector<udp::endpoint> expected;
};

TEST(MdnsParse, ValidAnswersYieldTheirCandidates) {
  const std::vector<ValidCase> cases = {
      {"ipv4 only", [](Answer&) {}, nullptr, {ep("192.168.1.20")}},
      {"ipv6 link-local only, scoped to the arrival interface",
       [](Answer& a) { a.addresses = {"fe80::1234"}; },
       [] { return Source{make_address("fe80::99"), 5353, kIface}; },
       {ep6_scoped("fe80::1234", kIface)}},
      {"both families, packet order",
       [](Answer& a) { a.addresses = {"fe80::1234", "192.168.1.20", "fd00::20"}; },
       nullptr,
       {ep6_scoped("fe80::1234", kIface), ep("192.168.1.20"), ep("fd00::20")}},
      {"name compression in owners and the SRV target",
       [](Answer& a) {
         a.compress = true;
         a.addresses = {"192.168.1.20", "fe80::1"};
       },
       nullptr,
       {ep("192.168.1.20"), ep6_scoped("fe80::1", kIface)}},
      {"addresses in the answer section", [](Answer& a) { a.addresses_in_answer = true; }, nullptr,
       {ep("192.168.1.20")}},
      {"names compared without case", [](Answer& a) { a.uppercase = true; }, nullptr, {ep("192.168.1.20")}},
      {"port from the SRV", [](Answer& a) { a.port = 1; }, nullptr, {ep("192.168.1.20", 1)}},
      {"repeated address counted once",
       [](Answer& a) { a.addresses = {"192.168.1.20", "192.168.1.20", "192.168.1.21"}; }, nullptr,
       {ep("192.168.1.20"), ep("192.168.1.21")}},
      {"non-unicast addresses left out, the rest kept",
       [](Answer& a) {
         // The IPv4-mapped entry is an IPv6 address whose embedded IPv4 address is multicast, so a
         // test of the IPv6 form alone would let it through.
         a.addresses = {"224.0.0.251", "255.255.255.255", "0.0.0.0", "ff02::fb", "::", "::ffff:224.0.0.1",
                        "10.0.0.7"};
       },
       nullptr,
       {ep("10.0.0.7")}},
      {"more than 8 addresses: the first 8",
       [](Answer& a) {
         // The default address has to go first, or it would take one of the eight places. Packet
         // order decides who stays: .1 to .8 are kept, .9 to .11 are not.
         a.addresses.clear();
         for (int i = 1; i <= 11; ++i) a.addresses.push_back("10.0.0." + std::to_string(i));
       },
       nullptr,
       {ep("10.0.0.1"), ep("10.0.0.2"), ep("10.0.0.3"), ep("10.0.0.4"), ep("10.0.0.5"), ep("10.0.0.6"),
        ep("10.0.0.7"), ep("10.0.0.8")}},
      {"records of other names and types ignored",
       [](Answer& a) {
         // Each record misses in its own way: an address under another name, a TXT record under
         // the right name, and a well-formed SRV (port 9, root target) for another node.
         a.extra = {{"other.local", 1, {10, 9, 9, 9}}, {"peer.local", 16, {3, 'a', '=', 'b'}},
                    {instance_name(kOtherNode), 33, {0, 0, 0, 0, 0, 9, 0}}};
       },
       nullptr,
       {ep("192.168.1.20")}},
      {"goodbye address (TTL 0) not used",
       [](Answer& a) { a.extra = {{"peer.local", 1, {10, 0, 0, 1}, 0}}; }, nullptr, {ep("192.168.1.20")}},
      {"a name of exactly 255 bytes",
       [](Answer& a) {
         // Each label costs one byte more than its text, and the root one more: 3 * 64 + 62 + 1 =
         // 255.
         a.target = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                    std::string(61, 'd');
       },
       nullptr,
       {ep("192.168.1.20")}},
      {"trailing bytes after the records ignored, 9000 bytes in all",
       [](Answer& a) { a.pad_to = kMaxPacketSize; }, nullptr, {ep("192.168.1.20")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a;
    c.change(a);
    const Bytes packet = encode(a).bytes;
    const auto got = parse(packet, c.source ? c.source() : kSource);
    ASSERT_TRUE(got.has_value()) << to_string(got.error());
    // Compares vectors, so the order of the candidates counts as well as their values.
    EXPECT_EQ(*got, c.expected);
  }
}

// A name reached through `hops` pointers: a chain of pointers, each to the one before, ending
// at a root label, placed in the data of an ignored TXT record; an address record's owner
// name is the last hop.
Bytes pointer_chain_packet(int hops) {
  Answer a;
  Bytes packet = encode(a).bytes;
  Writer w;
  w.bytes = packet;
  w.name("chain.local");
  const std::size_t len = w.record_head(16, 1, 120);
  // The root byte at this offset ends the chain. Each pointer added after it refers to a lower
  // offset, so none of them is refused as a forward pointer.
  std::size_t previous = w.size();
  w.u8(0);
  // Writes hops - 1 pointers, because the address record's owner below is the last one: for 16
  // hops, 15 here and one there.
  for (int i = 0; i + 1 < hops; ++i) {
    const std::size_t here = w.size();
    w.pointer(previous);
    previous = here;
  }
  w.end_record(len);
  w.pointer(previous);
  w.record_head(1, 1, 120);
  // Fills the length field record_head() has just left at the end of the packet; the four address
  // bytes follow.
  w.set16(w.size() - 2, 4);
  w.u32(0x0a000001);
  // Adds the TXT and the address record to the additional count, 1 + 2 = 3 for the default answer.
  // Without this they would be trailing bytes, and the chain would go unread.
  w.set16(10, static_cast<std::uint16_t>(w.bytes[11] + 2));
  return w.bytes;
}

struct DropCase {
  const char* name;
  std::function<Bytes()> packet;
  Drop expected;
  Source source = kSource;
  OnLinkCheck on_link = fake_on_link;
};

// Changes the description before encoding, so counts and lengths agree with the result and only
// the property under test is off.
Bytes with(const std::function<void(Answer&)>& change) {
  Answer a;
  change(a);
  return encode(a).bytes;
}

// Changes the bytes after encoding, so counts, lengths and pointers keep their old values; the
// truncation and bad-count cases depend on that. Pointer cases pass `compress`, which makes the
// SRV owner a two-byte pointer they can overwrite.
Bytes patched(const std::function<void(Bytes&)>& change, bool compress = false) {
  Answer a;
  a.compress = compress;
  Bytes b = encode(a).bytes;
  change(b);
  return b;
}

// Offset of the SRV record's owner name in an answer (just after the 5-byte-typed question).
std::size_t srv_owner_at() { return 12 + instance_name(kNode).size() + 2 + 4; }

// Each packet should break one rule and leave the rest intact, since the exact Drop value is
// compared and a second fault could be reported in its place.
TEST(MdnsParse, MalformedOrForeignPacketsAreDroppedWhole) {
  const std::vector<DropCase> cases = {
      {"empty", [] { return Bytes{}; }, Drop::Truncated},
      {"truncated header", [] { return patched([](Bytes& b) { b.resize(11); }); }, Drop::Truncated},
      {"truncated in the question", [] { return patched([](Bytes& b) { b.resize(30); }); }, Drop::Truncated},
      {"truncated in the last record", [] { return patched([](Bytes& b) { b.pop_back(); }); }, Drop::Truncated},
      {"answer count past the end", [] { return patched([](Bytes& b) { b[7] += 3; }); }, Drop::Truncated},
      {"additional count past the end", [] { return patched([](Bytes& b) { b[10] = 0xff; }); },
       Drop::Truncated},
      {"question count past the end", [] { return patched([](Bytes& b) { b[4] = 0xff; }); }, Drop::Truncated},
      {"record data length past the end",
       [] { return patched([](Bytes& b) { b[b.size() - 5] += 1; }); }, Drop::Truncated},
      {"pointer to itself",
       [] {
         return patched([](Bytes& b) {
           // The owner sits at 88, so the bytes become c0 58, a pointer to the very place it is
           // read from.
           const auto at = srv_owner_at();
           b[at] = static_cast<std::uint8_t>(0xc0 | (at >> 8));
           b[at + 1] = static_cast<std::uint8_t>(at);
         }, true);
       },
       Drop::BadPointer},
      {"loop through a label",
       [] {
         // SRV owner: the label "a", then a pointer back to that label.
         Answer a;
         a.compress = true;
         Bytes b = encode(a).bytes;
         const auto at = srv_owner_at();
         // At 88 this gives 01 61 c0 58. The pointer goes back to an offset lower than its own, so
         // checking only that pointers go backwards from where they stand would not stop the loop.
         Bytes loop = {1, 'a', static_cast<std::uint8_t>(0xc0 | (at >> 8)), static_cast<std::uint8_t>(at)};
         b.erase(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at) + 2);
         b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), loop.begin(), loop.end());
         return b;
       },
       Drop::BadPointer},
      {"forward pointer",
       [] {
         return patched([](Bytes& b) {
           // The compressed answer is 129 bytes long, so this is 109, inside the packet but after
           // the owner at 88.
           const std::size_t to = b.size() - 20;
           b[srv_owner_at()] = static_cast<std::uint8_t>(0xc0 | (to >> 8));
           b[srv_owner_at() + 1] = static_cast<std::uint8_t>(to);
         }, true);
       },
       Drop::BadPointer},
      {"pointer past the end",
       [] {
         return patched([](Bytes& b) {
           // Both bytes 0xff give the offset 0x3fff, or 16383, far beyond the packet.
           b[srv_owner_at()] = 0xff;
           b[srv_owner_at() + 1] = 0xff;
         }, true);
       },
       Drop::BadPointer},
      {"pointer cut by the end", [] { return patched([](Bytes& b) { b.resize(srv_owner_at() + 1); }, true); },
       Drop::Truncated},
      {"17 pointer hops", [] { return pointer_chain_packet(kMaxPointerHops + 1); }, Drop::BadPointer},
      {"label of 64 bytes", [] { return with([](Answer& a) { a.target = std::string(64, 'x') + ".local"; }); },
       Drop::BadName},
      {"reserved label type",
       [] { return patched([](Bytes& b) { b[12] = 0x80 | 52; }); }, Drop::BadName},
      {"name of 256 bytes",
       [] {
         return with([](Answer& a) {
           // One letter more in the last label than in the longest valid name: 3 * 64 + 63 + 1 =
           // 256.
           a.target = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                      std::string(62, 'd');
         });
       },
       Drop::BadName},
      {"name far over 255 bytes",
       [] {
         return with([](Answer& a) {
           a.target.clear();
           // Every label is within its own limit of 63, so only the total can be at fault: 10 * 61
           // + 6 + 1 = 617 bytes.
           for (int i = 0; i < 10; ++i) a.target += std::string(60, 'x') + ".";
           a.target += "local";
         });
       },
       Drop::BadName},
      {"A record of 3 bytes", [] { return with([](Answer& a) { a.extra = {{"x.local", 1, {1, 2, 3}}}; }); },
       Drop::BadRecord},
      {"AAAA record of 4 bytes",
       [] { return with([](Answer& a) { a.extra = {{"x.local", 28, {1, 2, 3, 4}}}; }); }, Drop::BadRecord},
      {"SRV data shorter than its fields",
       [] { return with([](Answer& a) { a.extra = {{"x.local", 33, {0, 0, 0, 0, 1}}}; }); }, Drop::BadRecord},
      {"SRV target past its record data",
       [] { return with([](Answer& a) { a.extra = {{"x.local", 33, {0, 0, 0, 0, 0, 9, 4, 'p', 'e'}}}; }); },
       Drop::BadRecord},
      {"SRV target short of its record data",
       [] { return with([](Answer& a) { a.extra = {{"x.local", 33, {0, 0, 0, 0, 0, 9, 0, 0}}}; }); },
       Drop::BadRecord},
      {"9001 bytes", [] { return with([](Answer& a) { a.pad_to = kMaxPacketSize + 1; }); }, Drop::TooLarge},
      {"QR clear", [] { return with([](Answer& a) { a.flags = 0x0400; }); }, Drop::NotResponse},
      {"non-zero opcode", [] { return with([](Answer& a) { a.flags = 0x8400 | (1 << 11); }); },
       Drop::NotResponse},
      {"non-zero response code", [] { return with([](Answer& a) { a.flags = 0x8403; }); }, Drop::NotResponse},
      {"wrong source port", [] { return with([](Answer&) {}); }, Drop::WrongPort,
       Source{make_address("192.168.1.5"), 5354, kIface}},
      {"sender not on an attached network", [] { return with([](Answer&) {}); }, Drop::OffLink,
       Source{make_address("192.168.7.5"), 5353, kIface}},
      {"sender on another interface", [] { return with([](Answer&) {}); }, Drop::OffLink,
       Source{make_address("192.168.1.5"), 5353, kIface + 1}},
      {"SRV of another node", [] { return with([](Answer& a) { a.srv_name = instance_name(kOtherNode); }); },
       Drop::NoAnswer},
      {"SRV only in the additional section", [] { return with([](Answer& a) { a.srv_in_additional = true; }); },
       Drop::NoAnswer},
      {"SRV goodbye (TTL 0)", [] { return with([](Answer& a) { a.srv_ttl = 0; }); }, Drop::NoAnswer},
      {"SRV port 0", [] { return with([](Answer& a) { a.port = 0; }); }, Drop::NoAnswer},
      {"no address record for the target", [] { return with([](Answer& a) { a.addresses.clear(); }); },
       Drop::NoAddress},
      {"only multicast, broadcast and unspecified addresses",
       [] {
         return with([](Answer& a) { a.addresses = {"224.0.0.251", "255.255.255.255", "0.0.0.0", "ff02::1", "::"}; });
       },
       Drop::NoAddress},
      {"link-local address without an arrival interface",
       [] { return with([](Answer& a) { a.addresses = {"fe80::1"}; }); }, Drop::NoAddress,
       Source{make_address("fe80::99"), 5353, 0}, [](const asio::ip::address&, unsigned) { return true; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = parse_response(c.packet(), kNode, c.source, c.on_link);
    // Has to be an ASSERT: reading error() from a result that holds a value is undefined. It ends
    // the whole test, so the cases after a failing one do not run.
    ASSERT_FALSE(got.has_value()) << got->size() << " candidates";
    EXPECT_EQ(got.error(), c.expected) << to_string(got.error());
  }
}

TEST(MdnsParse, SixteenPointerHopsAreFollowed) {
  // The chain's name is the root, which matches nothing; the packet is still whole.
  const auto got = parse(pointer_chain_packet(kMaxPointerHops));
  ASSERT_TRUE(got.has_value()) << to_string(got.error());
  EXPECT_EQ(*got, std::vector{ep("192.168.1.20")});
}

TEST(MdnsParse, NoSenderCheckMeansNoCandidate) {
  // A null check is treated as nobody being on link, although this very answer is accepted with
  // fake_on_link.
  EXPECT_EQ(parse_response(encode(Answer{}).bytes, kNode, kSource, nullptr).error(), Drop::OffLink);
}

// Random damage to a valid answer never crashes the parser and never yields a candidate
// that the answer did not hold. The bytes of the addresses and the SRV port are left
// alone: changing those makes a different valid answer, not a malformed one.
TEST(MdnsParse, RandomMutationsNeverInventCandidates) {
  for (bool compress : {false, true}) {
    Answer a;
    a.compress = compress;
    a.addresses = {"192.168.1.20", "fe80::1234", "fd00::20"};
    a.extra = {{"peer.local", 16, {3, 'a', '=', 'b'}}};
    const Encoded original = encode(a);
    const auto genuine = parse(original.bytes);
    ASSERT_TRUE(genuine.has_value());
    // The baseline comes from the parser itself, so the size check below matters: it shows that
    // all three addresses were read before any damage is done.
    const std::set<udp::endpoint> allowed(genuine->begin(), genuine->end());
    ASSERT_EQ(allowed.size(), 3u);

    auto is_candidate_data = [&](std::size_t at) {
      return std::ranges::any_of(original.candidate_data, [&](auto r) { return at >= r.first && at < r.second; });
    };
    // Fixed and restarted for each encoding, so a failing round number can be reproduced. One more
    // or one fewer draw in the loop changes every later round.
    std::mt19937 rng(20261217);
    int accepted = 0;
    for (int round = 0; round < 3000; ++round) {
      Bytes b = original.bytes;
      const int kind = static_cast<int>(rng() % 4);
      const int edits = 1 + static_cast<int>(rng() % 4);
      for (int e = 0; e < edits; ++e) {
        const std::size_t at = rng() % b.size();
        if (kind == 3) {
          b.resize(at);  // cut short
          // No further edits after a cut: `at` may have been 0, and the next draw would then
          // divide by an empty size.
          break;
        }
        if (is_candidate_data(at)) {
          // A skipped edit is not replaced, so a round may leave the packet undamaged; it then
          // counts as accepted.
          continue;
        }
        if (kind == 0) {
          b[at] = static_cast<std::uint8_t>(rng());
        } else if (kind == 1) {
          b[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        } else if (at + 1 < b.size() && !is_candidate_data(at + 1)) {
          // One random low bit and a random byte give offsets 0 to 511, which reach all of either
          // packet and beyond its end. Both bytes must be free of candidate data, hence the test
          // of `at` + 1.
          b[at] = static_cast<std::uint8_t>(0xc0 | (rng() % 2));  // a pointer somewhere
          b[at + 1] = static_cast<std::uint8_t>(rng());
        }
      }
      const auto got = parse(b);
      if (!got) {
        // Being dropped is a fine outcome for any damage, so the reason is not checked.
        continue;
      }
      ++accepted;
      ASSERT_FALSE(got->empty());
      ASSERT_LE(got->size(), kMaxAddresses);
      for (const auto& c : *got) {
        // Compares port and scope id along with the address, so a genuine address with the wrong
        // interface also fails.
        ASSERT_TRUE(allowed.contains(c)) << "round " << round << ": " << c;
      }
    }
    // Some damage leaves the answer usable (a changed id or TTL); most does not.
    EXPECT_GT(accepted, 0);
    // The two bounds keep the loop meaningful: with nothing accepted the candidate checks would
    // never run, and with everything accepted the damage would not be reaching the parser's
    // checks.
    EXPECT_LT(accepted, 3000);
    std::printf("%s: %d of 3000 damaged answers still resolved\n", compress ? "compressed" : "plain", accepted);
  }
}

}  // namespace
}  // namespace mirel::p2p::mdns
