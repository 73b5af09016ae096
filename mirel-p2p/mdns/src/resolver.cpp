// The local-discovery resolver. All socket work and the list of running lookups live on one
// strand; a lookup's answers reach its stream through a thread-safe channel, so the stream
// may be read from any executor.
#include "mirel/p2p/mdns/resolver.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "mirel/p2p/mdns/interfaces.hpp"
#include "mirel/p2p/mdns/wire.hpp"

namespace mirel::p2p::mdns {

namespace {

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
// Items one lookup yields at most; later answers with new addresses are ignored. The
// channel holds them all plus the end marker, so a send never finds it full.
constexpr std::size_t kMaxItems = 32;
// Packets read per readiness wake-up before others get the strand.
constexpr int kReadBurst = 64;

using ItemChannel = asio::experimental::concurrent_channel<void(std::error_code, LookupItem)>;
using Strand = asio::strand<asio::any_io_executor>;

std::string errno_text(const char* what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

bool set_int(int fd, int level, int name, int value) {
  return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

// A UDP socket on an ephemeral port of every address of the family, configured for
// one-shot multicast queries: hop limit 255, our own multicast looped back (a responder on
// this host answers too), the arrival interface reported with each packet.
std::expected<int, std::string> open_socket(int family) {
  const char* name = family == AF_INET ? "ipv4" : "ipv6";
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return std::unexpected(errno_text(name));
  }
  auto fail = [&](const char* step) {
    std::string text = fmt::format("{} {}: {}", name, step, std::strerror(errno));
    ::close(fd);
    return std::unexpected(std::move(text));
  };
  if (family == AF_INET) {
    if (!set_int(fd, IPPROTO_IP, IP_MULTICAST_TTL, 255) || !set_int(fd, IPPROTO_IP, IP_MULTICAST_LOOP, 1) ||
        !set_int(fd, IPPROTO_IP, IP_PKTINFO, 1)) {
      return fail("socket options");
    }
    sockaddr_in any{};
    any.sin_family = AF_INET;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
      return fail("bind");
    }
    return fd;
  }
  if (!set_int(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1) || !set_int(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, 255) ||
      !set_int(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, 1) || !set_int(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1)) {
    return fail("socket options");
  }
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) {
    return fail("bind");
  }
  return fd;
}

// The sender and arrival interface of a packet read with recvmsg.
std::optional<Source> source_of(const sockaddr_storage& from, msghdr& msg) {
  Source source;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      source.interface_index = static_cast<unsigned>(info.ipi_ifindex);
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      source.interface_index = info.ipi6_ifindex;
    }
  }
  if (from.ss_family == AF_INET) {
    sockaddr_in a;
    std::memcpy(&a, &from, sizeof a);
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &a.sin_addr, b.size());
    source.address = asio::ip::address_v4(b);
    source.port = ntohs(a.sin_port);
    return source;
  }
  if (from.ss_family == AF_INET6) {
    sockaddr_in6 a;
    std::memcpy(&a, &from, sizeof a);
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &a.sin6_addr, b.size());
    source.address = asio::ip::address_v6(b);
    source.port = ntohs(a.sin6_port);
    return source;
  }
  return std::nullopt;
}

// One lookup of one node: its interface snapshot, the addresses it has yielded, and the
// channel to its stream. `timer`, `seen`, `items` and `ended` are used on the strand only.
struct Query {
  Query(const Strand& strand, const PublicKey& n, std::vector<Interface> ifs)
      : node(n), interfaces(std::move(ifs)), channel(strand, kMaxItems + 1), timer(strand) {}
  PublicKey node;
  std::vector<Interface> interfaces;
  ItemChannel channel;
  asio::steady_timer timer;
  std::set<asio::ip::udp::endpoint> seen;
  std::size_t items = 0;
  bool ended = false;
};

}  // namespace

struct LocalLookup::Core : std::enable_shared_from_this<LocalLookup::Core> {
  Core(asio::any_io_executor executor, std::string s, ResolverTimings t)
      : strand(asio::make_strand(executor)), service(std::move(s)), timings(std::move(t)) {}

  Strand strand;
  std::string service;
  ResolverTimings timings;
  // Opened by open(), then used on the strand only, like everything below.
  std::optional<asio::ip::udp::socket> v4;
  std::optional<asio::ip::udp::socket> v6;
  std::atomic<std::size_t> open_count{0};
  bool receiving = false;
  bool closed = false;
  std::vector<std::shared_ptr<Query>> queries;  // the lookups still running

  // Ends a lookup: no more queries, and its stream ends after the items it already holds.
  void end_query(const std::shared_ptr<Query>& q) {
    if (q->ended) {
      return;
    }
    q->ended = true;
    q->timer.cancel();
    q->channel.try_send(asio::error::eof, LookupItem{});
    std::erase(queries, q);
  }

  void close_now() {
    if (closed) {
      return;
    }
    closed = true;
    for (const auto& q : std::vector(queries)) {
      end_query(q);
    }
    for (auto* s : {&v4, &v6}) {
      if (*s && (*s)->is_open()) {
        std::error_code ignored;
        (*s)->close(ignored);
        --open_count;
      }
    }
  }

  void start_receiving() {
    if (receiving || closed) {
      return;
    }
    receiving = true;
    for (auto* s : {&v4, &v6}) {
      if (*s) {
        asio::co_spawn(strand, receive_loop(shared_from_this(), **s), asio::detached);
      }
    }
  }

  static asio::awaitable<void> receive_loop(std::shared_ptr<Core> core, asio::ip::udp::socket& socket) {
    // One byte more than the largest packet taken, so an oversized one shows as such.
    std::vector<std::uint8_t> buffer(kMaxPacketSize + 1);
    for (;;) {
      auto [ec] = co_await socket.async_wait(asio::socket_base::wait_read, use_tuple);
      if (ec || core->closed) {
        co_return;
      }
      for (int i = 0; i < kReadBurst; ++i) {
        sockaddr_storage from{};
        iovec iov{buffer.data(), buffer.size()};
        alignas(cmsghdr) std::array<char, 256> control{};
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control.data();
        msg.msg_controllen = control.size();
        const ssize_t n = ::recvmsg(socket.native_handle(), &msg, MSG_DONTWAIT | MSG_TRUNC);
        if (n < 0) {
          break;
        }
        if (static_cast<std::size_t>(n) > kMaxPacketSize || (msg.msg_flags & MSG_TRUNC) != 0) {
          continue;  // dropped unread
        }
        if (auto source = source_of(from, msg)) {
          core->deliver(std::span(buffer.data(), static_cast<std::size_t>(n)), *source);
        }
      }
    }
  }

  // Offers a packet to every running lookup; each takes what answers its own question.
  void deliver(std::span<const std::uint8_t> packet, const Source& source) {
    for (const auto& q : std::vector(queries)) {
      if (q->ended || q->items == kMaxItems) {
        continue;
      }
      const auto on_link = [&q](const asio::ip::address& a, unsigned index) {
        return on_attached_network(q->interfaces, a, index);
      };
      auto found = parse_response(packet, q->node, source, on_link, service);
      if (!found) {
        continue;
      }
      LookupItem item{q->node, {}, "mdns", std::nullopt};
      for (const auto& ep : *found) {
        if (!q->seen.contains(ep)) {
          item.addrs.insert(ep);
        }
      }
      if (item.addrs.empty()) {
        continue;
      }
      std::vector<asio::ip::udp::endpoint> added;
      for (const auto& a : item.addrs) {
        added.push_back(std::get<asio::ip::udp::endpoint>(a));
      }
      if (q->channel.try_send(std::error_code{}, std::move(item))) {
        q->seen.insert(added.begin(), added.end());
        ++q->items;
      }
    }
  }

  // One query for the node on every interface that is up and multicast-capable, in each
  // family the interface has an address of.
  void send_queries(const Query& q) {
    const std::vector<std::uint8_t> packet = build_query(q.node, 0, service);
    for (const Interface& i : q.interfaces) {
      if (!i.multicast) {
        continue;
      }
      if (i.has_v4 && v4 && v4->is_open()) {
        const int fd = v4->native_handle();
        ip_mreqn via{};
        via.imr_ifindex = static_cast<int>(i.index);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(kMdnsPort);
        to.sin_addr.s_addr = htonl(0xe00000fb);  // 224.0.0.251
        if (::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via) == 0) {
          (void)::sendto(fd, packet.data(), packet.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to),
                         sizeof to);
        }
      }
      if (i.has_v6 && v6 && v6->is_open()) {
        const int fd = v6->native_handle();
        sockaddr_in6 to{};
        to.sin6_family = AF_INET6;
        to.sin6_port = htons(kMdnsPort);
        to.sin6_addr.s6_addr[0] = 0xff;  // ff02::fb
        to.sin6_addr.s6_addr[1] = 0x02;
        to.sin6_addr.s6_addr[15] = 0xfb;
        to.sin6_scope_id = i.index;
        if (set_int(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, static_cast<int>(i.index))) {
          (void)::sendto(fd, packet.data(), packet.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to),
                         sizeof to);
        }
      }
    }
  }

  // Queries at the set times while the lookup runs, then a last wait for answers.
  static asio::awaitable<void> run_query(std::shared_ptr<Core> core, std::shared_ptr<Query> q) {
    if (core->closed) {
      core->end_query(q);
      co_return;
    }
    core->queries.push_back(q);
    core->start_receiving();
    const auto start = std::chrono::steady_clock::now();
    for (const auto at : core->timings.query_at) {
      if (q->ended) {
        co_return;
      }
      if (std::chrono::steady_clock::now() < start + at) {
        q->timer.expires_at(start + at);
        co_await q->timer.async_wait(use_tuple);
        if (q->ended) {
          co_return;
        }
      }
      core->send_queries(*q);
    }
    q->timer.expires_after(core->timings.linger);
    co_await q->timer.async_wait(use_tuple);
    core->end_query(q);
  }
};

namespace {

class Stream final : public LookupStream {
 public:
  Stream(std::shared_ptr<LocalLookup::Core> core, std::shared_ptr<Query> q) : core_(std::move(core)), q_(std::move(q)) {}
  ~Stream() override {
    // Released: the lookup stops querying.
    asio::post(core_->strand, [core = core_, q = q_] { core->end_query(q); });
  }

  asio::awaitable<std::optional<LookupItem>> next() override {
    if (done_) {
      co_return std::nullopt;
    }
    auto [ec, item] = co_await q_->channel.async_receive(use_tuple);
    if (ec == asio::experimental::error::channel_cancelled) {
      throw asio::system_error(asio::error::operation_aborted);
    }
    if (ec) {
      done_ = true;
      co_return std::nullopt;
    }
    co_return std::move(item);
  }

 private:
  std::shared_ptr<LocalLookup::Core> core_;
  std::shared_ptr<Query> q_;
  bool done_ = false;
};

}  // namespace

std::expected<std::shared_ptr<LocalLookup>, Error> LocalLookup::open(asio::any_io_executor executor,
                                                                     std::string_view service,
                                                                     ResolverTimings timings) {
  if (!valid_service_name(service)) {
    return std::unexpected(Error(fmt::format("\"{}\" is not a valid service name", service)));
  }
  const auto interfaces = read_interfaces();
  if (std::ranges::none_of(interfaces, &Interface::multicast)) {
    return std::unexpected(Error("no network interface is up and multicast-capable"));
  }
  auto core = std::make_shared<Core>(std::move(executor), std::string(service), std::move(timings));
  std::vector<std::string> failures;
  for (const int family : {AF_INET, AF_INET6}) {
    auto fd = open_socket(family);
    if (!fd) {
      failures.push_back(std::move(fd.error()));
      continue;
    }
    auto& slot = family == AF_INET ? core->v4 : core->v6;
    std::error_code ec;
    slot.emplace(core->strand);
    slot->assign(family == AF_INET ? asio::ip::udp::v4() : asio::ip::udp::v6(), *fd, ec);
    if (ec) {
      ::close(*fd);
      slot.reset();
      failures.push_back(ec.message());
      continue;
    }
    ++core->open_count;
  }
  if (core->open_count == 0) {
    return std::unexpected(Error(fmt::format("no socket opens ({})", fmt::join(failures, "; "))));
  }
  return std::shared_ptr<LocalLookup>(new LocalLookup(std::move(core)));
}

std::unique_ptr<LookupStream> LocalLookup::resolve(const PublicKey& node) {
  auto q = std::make_shared<Query>(core_->strand, node, read_interfaces());
  asio::co_spawn(core_->strand, Core::run_query(core_, q), asio::detached);
  return std::make_unique<Stream>(core_, std::move(q));
}

namespace {
asio::awaitable<void> close_on_strand(std::shared_ptr<LocalLookup::Core> core);
}

asio::awaitable<void> LocalLookup::close() {
  // The strand's work as a named awaitable: g++ 12 may destroy a temporary of a co_await
  // expression twice, which a capturing lambda there would turn into a lost reference.
  auto on_strand = asio::co_spawn(core_->strand, close_on_strand(core_), asio::use_awaitable);
  co_await std::move(on_strand);
}

namespace {
asio::awaitable<void> close_on_strand(std::shared_ptr<LocalLookup::Core> core) {
  core->close_now();
  co_return;
}
}  // namespace

std::size_t LocalLookup::open_sockets() const { return core_->open_count; }

LocalLookup::~LocalLookup() {
  asio::post(core_->strand, [core = core_] { core->close_now(); });
}

}  // namespace mirel::p2p::mdns
