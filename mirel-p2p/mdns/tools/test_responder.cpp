// mirel-p2p-test-mdns: an mDNS responder for tests of local discovery. It answers one-shot
// queries for the node ids it is given, by unicast to the querier, with the SRV record and
// the A/AAAA records of its target in one packet; it can stay silent for a while, answer
// for one node several times with different addresses, and send malformed answers first.
// Nothing in the product advertises; this program exists for the tests alone.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "mirel/p2p/mdns/interfaces.hpp"
#include "mirel/p2p/mdns/wire.hpp"

namespace {

using namespace mirel::p2p;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* kUsage = R"USAGE(usage: mirel-p2p-test-mdns --answer NODEID,PORT,ADDR[,ADDR...] [options]

Listens on port 5353 (IPv4 and IPv6, every multicast interface) and answers queries for
the SRV record of <base32 node id>._<service>._udp.local by unicast to the querier: one
packet per matching --answer, in the order given, each with the SRV record (the given port,
target "answer<N>.local") and the A/AAAA records of its addresses.

Options:
  --answer NODEID,PORT,ADDR[,ADDR...]  an answer for NODEID (64 hex digits); repeatable,
                                       also for one node (each is sent)
  --bad-answer NODEID,PORT,ADDR[,ADDR...]  like --answer, but only its malformed versions
                                       are sent (see --malformed), never the answer itself
  --service NAME         the service name (default mirel)
  --quiet-ms MS          ignore queries for this long after start (default 0)
  --malformed            before the answers, send malformed versions of each answer
  --mutations N          and N random truncations and count inflations of each (seeded)
  --seed S               seed of the mutations (default 1)
  --help                 this text

Output lines (standard output):
  ready                               listening
  ignored <node8> from <addr>         a query in the quiet time
  answered <node8> to <addr> sent=<n> a query answered with n packets
)USAGE";

// Exits with status 2 and never returns, so callers use it as a guard: parse_answer dereferences
// the parsed node id right after its check.
[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr, "mirel-p2p-test-mdns: %s\n%s", why.c_str(), kUsage);
  std::exit(2);
}

struct AnswerSpec {
  PublicKey node;
  std::uint16_t port = 0;
  std::vector<asio::ip::address> addresses;
  // Set by --bad-answer after parsing. main then sends the malformed versions even without
  // --malformed, and leaves the correct answer out.
  bool bad_only = false;
};

struct Options {
  std::vector<AnswerSpec> answers;
  std::string service = "mirel";
  long quiet_ms = 0;
  bool malformed = false;
  int mutations = 0;
  unsigned seed = 1;
};

// Accepts a whole, non-negative decimal number or ends the program. The `used` check rejects
// trailing text such as "12ms". Text without digits and values too large for a long make std::stol
// throw, which lands in the catch. usage() exits rather than throws, so its call inside the try
// never reaches the catch.
long number(const std::string& text) {
  try {
    std::size_t used = 0;
    long v = std::stol(text, &used);
    if (used != text.size() || v < 0) usage("bad number " + text);
    return v;
  } catch (...) {
    usage("bad number " + text);
  }
}

// Splits at every comma and keeps empty fields, so "ID,4433,A,B" gives four parts: the node, the
// port and two addresses. An empty address field then fails in make_address.
AnswerSpec parse_answer(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    auto comma = text.find(',', start);
    parts.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // Requiring three parts guarantees at least one address, which malformed() relies on when it
  // calls addresses.back().
  if (parts.size() < 3) usage("bad --answer " + text);
  auto node = PublicKey::parse(parts[0]);
  if (!node) usage("bad node id " + parts[0]);
  AnswerSpec a{*node, static_cast<std::uint16_t>(number(parts[1])), {}};
  for (std::size_t i = 2; i < parts.size(); ++i) {
    std::error_code ec;
    auto address = asio::ip::make_address(parts[i], ec);
    if (ec) usage("bad address " + parts[i]);
    a.addresses.push_back(address);
  }
  return a;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument and advances the loop's own index through the reference capture, so
    // the loop does not read the value as an option. Call it once per option that has a value.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage("missing value for " + a);
      return argv[++i];
    };
    if (a == "--answer") {
      o.answers.push_back(parse_answer(value()));
    } else if (a == "--bad-answer") {
      o.answers.push_back(parse_answer(value()));
      o.answers.back().bad_only = true;
    } else if (a == "--service") {
      o.service = value();
    } else if (a == "--quiet-ms") {
      o.quiet_ms = number(value());
    } else if (a == "--malformed") {
      o.malformed = true;
    } else if (a == "--mutations") {
      o.mutations = static_cast<int>(number(value()));
    } else if (a == "--seed") {
      o.seed = static_cast<unsigned>(number(value()));
    } else if (a == "--help") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else {
      usage("unknown option " + a);
    }
  }
  if (o.answers.empty()) usage("no --answer given");
  return o;
}

// DNS encoding by hand, so that answers can be made wrong on purpose.
struct Writer {
  Bytes b;
  void u8(std::uint8_t v) { b.push_back(v); }
  void u16(std::uint16_t v) {
    u8(static_cast<std::uint8_t>(v >> 8));
    u8(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }
  // Writes each label as a length byte and its characters, then a zero byte, without compression:
  // "a.bc" becomes 1 a 2 b c 0. Label and name lengths are deliberately unchecked, because
  // malformed() passes names that break the limits.
  void name(const std::string& dotted) {
    std::size_t start = 0;
    while (start < dotted.size()) {
      auto dot = dotted.find('.', start);
      if (dot == std::string::npos) dot = dotted.size();
      u8(static_cast<std::uint8_t>(dot - start));
      b.insert(b.end(), dotted.begin() + static_cast<std::ptrdiff_t>(start),
               dotted.begin() + static_cast<std::ptrdiff_t>(dot));
      start = dot + 1;
    }
    u8(0);
  }
  // Writes the fixed part that follows an owner name, so call name() first. The data length is not
  // known yet: two zero bytes hold its place, and their offset is returned for end().
  std::size_t record(std::uint16_t type) {
    u16(type);
    u16(0x8001);  // IN, cache flush
    u32(120);
    u16(0);
    return b.size() - 2;
  }
  // Fills in the length once the record's data is written, and must run before anything else is
  // appended. With the placeholder at 50 and the buffer at 56 bytes, the length is 56 - 50 - 2 =
  // 4, an IPv4 address.
  void end(std::size_t length_at) {
    const auto n = static_cast<std::uint16_t>(b.size() - length_at - 2);
    b[length_at] = static_cast<std::uint8_t>(n >> 8);
    b[length_at + 1] = static_cast<std::uint8_t>(n);
  }
};

// The answer to a query (its id and question echoed, as one-shot answers are): the SRV
// record of the node's name, then the target's addresses in the additional section.
// `target` may be replaced to make a malformed name.
Bytes encode_answer(const AnswerSpec& a, const std::string& service, std::uint16_t id, const std::string& target) {
  Writer w;
  const std::string owner = mdns::instance_name(a.node, service);
  w.u16(id);
  w.u16(0x8400);
  // The four section counts: one question, one answer, no authority records, and one additional
  // record per address. They must match what is written below.
  w.u16(1);
  w.u16(1);
  w.u16(0);
  w.u16(static_cast<std::uint16_t>(a.addresses.size()));
  w.name(owner);
  // A question has only a type and a class after its name, without TTL or data. These are the 4
  // bytes srv_owner_at() adds.
  w.u16(33);
  w.u16(1);
  w.name(owner);
  auto len = w.record(33);
  // SRV data is priority, weight, port and target, in that order; the first two are zero here.
  w.u16(0);
  w.u16(0);
  w.u16(a.port);
  w.name(target);
  w.end(len);
  for (const auto& address : a.addresses) {
    w.name(target);
    len = w.record(address.is_v4() ? 1 : 28);
    if (address.is_v4()) {
      for (auto byte : address.to_v4().to_bytes()) w.u8(byte);
    } else {
      for (auto byte : address.to_v6().to_bytes()) w.u8(byte);
    }
    w.end(len);
  }
  return w.b;
}

// Where the SRV record's owner name starts: after the header and the echoed question.
std::size_t srv_owner_at(const AnswerSpec& a, const std::string& service) {
  // 12 bytes of header, the encoded name, then the question's type and class. A dotted name
  // without a trailing dot grows by 2 when encoded: each dot turns into a length byte, and the
  // first length and the final zero are extra. This must change together with the layout in
  // encode_answer().
  return 12 + mdns::instance_name(a.node, service).size() + 2 + 4;
}

// Overwrites two bytes in network order without changing the size. Both must already exist, and
// only the low 16 bits of v are kept.
void set16(Bytes& b, std::size_t at, std::size_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}

// Malformed versions of an answer; each still carries the answer's addresses, so a parser
// that used any of them would yield those addresses.
std::vector<Bytes> malformed(const AnswerSpec& a, const std::string& service, std::uint16_t id,
                             const std::string& target, const Options& o, std::mt19937& rng) {
  const Bytes good = encode_answer(a, service, id, target);
  const std::size_t owner = srv_owner_at(a, service);
  std::vector<Bytes> out;
  // One byte short of the 12-byte DNS header.
  out.push_back(Bytes(good.begin(), good.begin() + 11));  // truncated header
  {
    Bytes b = good;  // answer count past the end
    set16(b, 6, 40);
    out.push_back(std::move(b));
  }
  {
    Bytes b = good;  // additional count past the end
    set16(b, 10, 0xffff);
    out.push_back(std::move(b));
  }
  {
    Bytes b = good;  // the SRV owner a pointer to itself
    // The two top bits mark a compression pointer and the other 14 hold the offset, so an owner at
    // 0x58 gives 0xc058. It replaces the first length byte and the first character of the name.
    set16(b, owner, 0xc000 | owner);
    out.push_back(std::move(b));
  }
  {
    Bytes b = good;  // a forward pointer
    // Compression pointers may only refer to earlier data; this one leads to 8 bytes before the
    // end, inside the last record.
    set16(b, owner, 0xc000 | (b.size() - 8));
    out.push_back(std::move(b));
  }
  {
    Bytes b = good;  // a loop: a label, then a pointer back to it
    Bytes loop = {1, 'a', static_cast<std::uint8_t>(0xc0 | (owner >> 8)), static_cast<std::uint8_t>(owner)};
    // Inserted, not overwritten: the original owner name moves 4 bytes back, behind a pointer that
    // leads to the label 'a' again.
    b.insert(b.begin() + static_cast<std::ptrdiff_t>(owner), loop.begin(), loop.end());
    out.push_back(std::move(b));
  }
  // A label may have at most 63 bytes, since the two top bits of its length byte are reserved; 64
  // sets one of them.
  out.push_back(encode_answer(a, service, id, std::string(64, 'x') + ".local"));  // a label of 64 bytes
  {
    std::string long_name;  // a name over 255 bytes
    // Five labels of 60 bytes and "local" encode to 5 * 61 + 6 + 1 = 312 bytes. Each label is
    // legal by itself, so only the total breaks the limit.
    for (int i = 0; i < 5; ++i) long_name += std::string(60, 'n') + ".";
    out.push_back(encode_answer(a, service, id, long_name + "local"));
  }
  {
    Bytes b = good;  // the last record's data past the end
    // The packet ends with a 2-byte length and 4 or 16 address bytes, so this is the high byte of
    // that length. Adding 4 there adds 1024: an IPv4 record claims 1028 bytes instead of 4.
    b[b.size() - (a.addresses.back().is_v4() ? 6 : 18)] += 4;
    out.push_back(std::move(b));
  }
  {
    Bytes b = good;  // 9001 bytes
    b.resize(mdns::kMaxPacketSize + 1, 0);
    out.push_back(std::move(b));
  }
  // The generator is shared by all queries of a run, so the same seed gives the same mutations
  // only for the same sequence of queries.
  for (int i = 0; i < o.mutations; ++i) {
    Bytes b = good;
    if (rng() % 2 == 0) {
      // The new size is 0 to size - 1, so the packet always gets shorter and may be empty.
      b.resize(rng() % b.size());  // cut short
    } else {
      // Picks offset 4, 6, 8 or 10, one of the four section counts, and raises it by 1 to 100.
      const std::size_t at = 4 + 2 * (rng() % 4);  // a count raised past what follows
      set16(b, at, ((b[at] << 8) | b[at + 1]) + 1 + rng() % 100);
    }
    out.push_back(std::move(b));
  }
  return out;
}

std::string text_of(const sockaddr_storage& from) {
  // The "?" stays as the result if inet_ntop fails.
  char buf[INET6_ADDRSTRLEN] = "?";
  if (from.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&from)->sin_addr, buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&from)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

// Returns a socket bound to the mDNS port on the wildcard address, or -1 when it cannot be created
// or bound. The caller owns the descriptor. Failed group joins are not reported.
int open_listener(int family) {
  const int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  // Must come before bind, so that the port can be shared with another mDNS program on the host
  // that allows it too.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(mdns::kMdnsPort);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return close(fd), -1;
  } else {
    // Without this the IPv6 wildcard could also claim the IPv4 port, and the two listeners would
    // conflict.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(mdns::kMdnsPort);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return close(fd), -1;
  }
  // A membership covers one interface, so the group is joined on each by index. The list is read
  // once, at start.
  for (const auto& i : mdns::read_interfaces()) {
    if (!i.multicast) continue;
    if (family == AF_INET && i.has_v4) {
      ip_mreqn m{};
      m.imr_multiaddr.s_addr = htonl(0xe00000fb);
      m.imr_ifindex = static_cast<int>(i.index);
      setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
    } else if (family == AF_INET6 && i.has_v6) {
      ipv6_mreq m{};
      inet_pton(AF_INET6, "ff02::fb", &m.ipv6mr_multiaddr);
      m.ipv6mr_interface = i.index;
      setsockopt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, &m, sizeof m);
    }
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  // A pipe would otherwise be fully buffered, and a test waiting for "ready" would not see it in
  // time.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<pollfd> fds;
  for (int family : {AF_INET, AF_INET6}) {
    // One family is enough to run; a host without IPv6 still gets the IPv4 listener.
    if (int fd = open_listener(family); fd >= 0) fds.push_back({fd, POLLIN, 0});
  }
  if (fds.empty()) {
    std::fprintf(stderr, "mirel-p2p-test-mdns: cannot listen on port 5353: %s\n", std::strerror(errno));
    return 1;
  }
  std::mt19937 rng(o.seed);
  const auto start = std::chrono::steady_clock::now();
  std::printf("ready\n");
  Bytes buffer(65536);
  for (;;) {
    if (poll(fds.data(), fds.size(), -1) < 0) continue;
    for (auto& p : fds) {
      if (!(p.revents & POLLIN)) continue;
      sockaddr_storage from{};
      socklen_t from_len = sizeof from;
      const ssize_t n = recvfrom(p.fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      // Also covers a failed receive, where n is -1, and ensures that the id bytes read below
      // exist.
      if (n < 12) continue;
      const Bytes query(buffer.begin(), buffer.begin() + n);
      const std::uint16_t id = static_cast<std::uint16_t>((query[0] << 8) | query[1]);
      std::vector<const AnswerSpec*> matching;
      for (const auto& a : o.answers) {
        const Bytes expected = mdns::build_query(a.node, id, o.service);
        // Only an exact copy of the query the product's own builder makes for this node and
        // service matches; the two id bytes are skipped. The size comparison must come first,
        // because std::equal reads as many bytes from `expected` as the query has.
        if (query.size() == expected.size() && std::equal(query.begin() + 2, query.end(), expected.begin() + 2)) {
          matching.push_back(&a);
        }
      }
      if (matching.empty()) continue;
      const std::string node8 = matching.front()->node.short_label();
      const auto elapsed =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      // Tested after the match, so that unrelated mDNS traffic is not reported as ignored.
      if (elapsed < o.quiet_ms) {
        std::printf("ignored %s from %s\n", node8.c_str(), text_of(from).c_str());
        continue;
      }
      std::vector<Bytes> packets;
      int k = 0;
      for (const AnswerSpec* a : matching) {
        // Every matching answer gets its own target, numbered from 0 again for each query, so
        // address records of one packet cannot be taken for the target of another.
        const std::string target = "answer" + std::to_string(k++) + ".local";
        if (o.malformed || a->bad_only) {
          // Ten fixed variants plus the mutations, queued ahead of the correct answer. With
          // --malformed and --mutations 5, one --answer yields 10 + 5 + 1 = 16 packets, and one
          // --bad-answer 15.
          auto bad = malformed(*a, o.service, id, target, o, rng);
          packets.insert(packets.end(), bad.begin(), bad.end());
        }
        if (!a->bad_only) packets.push_back(encode_answer(*a, o.service, id, target));
      }
      // Replies leave through the socket that received the query, so they come from port 5353 and
      // go to the querier's own address and port.
      for (const auto& packet : packets) {
        (void)sendto(p.fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
      }
      std::printf("answered %s to %s sent=%zu\n", node8.c_str(), text_of(from).c_str(), packets.size());
    }
  }
}
