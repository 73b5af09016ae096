// The path manager inside one process: every candidate carries the handshake, a path is
// only what delivered, each bind address has its socket, and lookup answers join a dial
// while their streams stay open.
#include <asio/ip/udp.hpp>

#include "test_support.hpp"

using namespace mirel::p2p;
using namespace mirel::p2p::qtest;
using namespace std::chrono_literals;

namespace {

asio::ip::udp::endpoint loopback(const char* host, uint16_t port = 0) {
  return asio::ip::udp::endpoint(asio::ip::make_address(host), port);
}

// Datagrams that arrived at a socket that never answers.
std::size_t drain(asio::ip::udp::socket& s) {
  std::size_t n = 0;
  s.non_blocking(true);
  std::array<uint8_t, 2048> buf;
  asio::error_code ec;
  while (s.receive(asio::buffer(buf), 0, ec), !ec) ++n;
  return n;
}

// One answer after a delay, then a stream that stays open far longer than any dial here
// (as a local-network lookup listens for late answers).
class LateLookup : public AddressLookup {
 public:
  LateLookup(PublicKey node, std::set<TransportAddr> addrs, std::chrono::milliseconds delay)
      : node_(node), addrs_(std::move(addrs)), delay_(delay) {}
  std::unique_ptr<LookupStream> resolve(const PublicKey& node) override {
    if (node != node_) return nullptr;
    return std::make_unique<Stream>(LookupItem{node_, addrs_, "late", std::nullopt}, delay_);
  }

 private:
  class Stream : public LookupStream {
   public:
    Stream(LookupItem item, std::chrono::milliseconds delay) : item_(std::move(item)), delay_(delay) {}
    awaitable<std::optional<LookupItem>> next() override {
      if (item_) {
        co_await sleep_for(delay_);
        auto out = std::move(item_);
        item_.reset();
        co_return out;
      }
      co_await sleep_for(60s);
      co_return std::nullopt;
    }

   private:
    std::optional<LookupItem> item_;
    std::chrono::milliseconds delay_;
  };
  PublicKey node_;
  std::set<TransportAddr> addrs_;
  std::chrono::milliseconds delay_;
};

awaitable<bool> echo(std::shared_ptr<Connection> c, std::shared_ptr<Connection> s) {
  auto bi = co_await c->open_bi();
  if (!bi || !co_await bi->send->write_all(pattern(3000))) co_return false;
  auto in = co_await s->accept_bi();
  if (!in) co_return false;
  Bytes got(3000);
  co_return (co_await in->recv->read_exact(got)).has_value() && got == pattern(3000);
}

using ConnPair = std::pair<std::shared_ptr<Connection>, std::shared_ptr<Connection>>;

// Dials `to` from the pair's client and waits for both sides.
ConnPair dial(Pair& p, EndpointAddr to) {
  return p.loop.run([](Pair& p, EndpointAddr to) -> awaitable<ConnPair> {
    auto connecting = co_await p.client->connect(to, "mirel-quic/1");
    EXPECT_TRUE(connecting);
    if (!connecting) co_return ConnPair{};
    auto est = co_await (*connecting)->handshake();
    EXPECT_TRUE(est);
    auto acc = co_await p.server->accept();
    co_return ConnPair{est ? est->connection : nullptr, acc ? *acc : nullptr};
  }(p, std::move(to)));
}

}  // namespace

TEST(QuicPathManager, EveryCandidateCarriesTheHandshakeAndOnlyTheOneThatAnsweredIsAPath) {
  Pair p;
  asio::ip::udp::socket silent(p.loop.io, loopback("127.0.0.1"));
  auto to = addr_of(*p.server);
  auto server_addr = *to.addrs.begin();
  to.addrs.insert(TransportAddr(silent.local_endpoint()));
  auto [c, s] = dial(p, to);
  ASSERT_TRUE(c && s);
  EXPECT_GE(drain(silent), 1u);  // the dead candidate was sent the first flight too
  EXPECT_EQ(c->selected_path(), server_addr);
  EXPECT_EQ(c->paths(), std::vector<TransportAddr>{server_addr});
  EXPECT_TRUE(p.loop.run(echo(c, s)));
  // The accepting side's one path is the dialler's socket.
  ASSERT_TRUE(s->selected_path());
  EXPECT_EQ(*s->selected_path(), p.client->addrs().front());
}

TEST(QuicPathManager, EachBindAddressHasItsSocketAndTakesDials) {
  auto scfg = endpoint_config(1, true);
  scfg.bind_addrs = {loopback("127.0.0.1"), loopback("127.0.0.2")};
  Pair p(scfg);
  auto all = p.server->addrs();
  ASSERT_EQ(all.size(), 2u);
  for (auto& a : all) {
    SCOPED_TRACE(to_string(a));
    auto [c, s] = dial(p, EndpointAddr{p.server->node_id(), {a}});
    ASSERT_TRUE(c && s);
    EXPECT_EQ(c->selected_path(), a);
    EXPECT_TRUE(p.loop.run(echo(c, s)));
  }
}

TEST(QuicPathManager, LookupAnswersJoinTheDialWhileTheirStreamsStayOpen) {
  Pair p;
  asio::ip::udp::socket silent(p.loop.io, loopback("127.0.0.1"));
  auto real = addr_of(*p.server).addrs;
  ASSERT_TRUE(p.client->add_lookup(std::make_shared<LateLookup>(p.server->node_id(), real, 300ms)));
  // Given a dead address: the dial starts on it at once; the answer joins the handshake.
  // Given nothing: the dial starts with the first answer. Neither waits for the stream's end.
  for (bool given : {true, false}) {
    SCOPED_TRACE(given);
    EndpointAddr to{p.server->node_id(), {}};
    if (given) to.addrs.insert(TransportAddr(silent.local_endpoint()));
    auto ok = p.loop.run([&]() -> awaitable<bool> {
      auto connecting = co_await p.client->connect(to, "mirel-quic/1");
      if (!connecting) co_return false;
      auto est = co_await (*connecting)->handshake();
      if (!est) co_return false;
      auto acc = co_await p.server->accept();
      co_return acc && est->connection->selected_path() == *real.begin();
    }(), 30s);
    EXPECT_TRUE(ok);
  }
}
