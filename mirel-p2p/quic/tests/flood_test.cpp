// An accepting endpoint against floods: Initial packets from many addresses and ports, and
// packets of unknown connections that each could draw a stateless reset.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>

#include "mirel/p2p/quic/endpoint.hpp"
#include "test_support.hpp"

using namespace mirel::p2p::quic;
using mirel::p2p::qtest::Loop;
using asio::awaitable;
using asio::use_awaitable;
using namespace std::chrono_literals;

namespace {

constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

EndpointConfig config(uint8_t seed, bool accept, const std::string& host) {
  EndpointConfig c;
  c.secret_key.assign(32, seed);
  c.bind_address = asio::ip::udp::endpoint(asio::ip::make_address(host), 0);
  c.accept_incoming = accept;
  return c;
}

// Starts `per_endpoint` dials from each flooder; each dial's first flight (an Initial) is
// out when its start completes. The connections are kept so that nothing closes them.
awaitable<std::vector<Connection>> start_dials(std::vector<Endpoint>& flooders, PublicKey node,
                                               asio::ip::udp::endpoint target, int per_endpoint) {
  std::vector<Connection> out;
  for (auto& f : flooders)
    for (int i = 0; i < per_endpoint; ++i) {
      std::vector<asio::ip::udp::endpoint> addrs{target};
      auto [ec, c] = co_await f.async_connect(node, std::move(addrs), kAlpn, use_tuple);
      EXPECT_FALSE(ec) << ec.message();
      out.push_back(c);
    }
  co_return out;
}

awaitable<bool> dial_and_handshake(Endpoint& e, PublicKey node, asio::ip::udp::endpoint target) {
  std::vector<asio::ip::udp::endpoint> addrs{target};
  auto [ec, c] = co_await e.async_connect(node, std::move(addrs), kAlpn, use_tuple);
  if (ec) co_return false;
  auto [hec] = co_await c.async_handshake(use_tuple);
  EXPECT_FALSE(hec) << hec.message() << " " << (c.close_error() ? c.close_error()->text() : "");
  c.close(0, "bye");
  co_return !hec;
}

awaitable<void> close_all(std::vector<Endpoint>& eps) {
  for (auto& e : eps) co_await e.async_close(200ms, use_tuple);
}

template <typename Pred>
bool eventually(Pred pred, std::chrono::seconds deadline = 30s) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

}  // namespace

TEST(QuicFlood, HalfOpenConnectionsStayBoundedAndAGoodClientGetsIn) {
  Loop server_loop(1), flood_loop(1), good_loop(1);
  auto scfg = config(1, true, "127.0.0.1");
  scfg.retry_threshold = 8;
  scfg.half_open_per_source = 4;
  scfg.unvalidated_handshake_timeout = 2s;
  auto server = Endpoint::bind(scfg, server_loop.ex());
  ASSERT_TRUE(server);
  const auto target = server->local_address();
  const PublicKey node = server->node_id();
  // 400 Initials: 8 source addresses, 5 ports each, 10 dials per port.
  std::vector<Endpoint> flooders;
  const int sources = 8;
  for (int a = 0; a < sources; ++a)
    for (int port = 0; port < 5; ++port) {
      auto e = Endpoint::bind(config(2, false, "127.0.0." + std::to_string(a + 2)), flood_loop.ex());
      ASSERT_TRUE(e) << e.error().display_chain();
      flooders.push_back(*e);
    }
  auto dials = flood_loop.run(start_dials(flooders, node, target, 10), 60s);
  flood_loop.stop();  // the flood goes silent: no handshake flight, no answer to a Retry
  ASSERT_EQ(dials.size(), 400u);

  // Unproven addresses get Retry past the threshold; proven ones are capped per source.
  const std::size_t bound = scfg.retry_threshold + scfg.half_open_per_source * sources;
  // (Flood connections whose handshakes completed before the flood went silent are
  // ordinary connections, not half-open ones.)
  EXPECT_LE(server->half_open_count(), bound);

  // A good client meets a Retry, answers it and gets in during the flood.
  auto good = Endpoint::bind(config(3, false, "127.0.0.1"), good_loop.ex());
  ASSERT_TRUE(good);
  EXPECT_TRUE(good_loop.run(dial_and_handshake(*good, node, target), 30s));
  EXPECT_LE(server->half_open_count(), bound);

  // The flood's handshakes end at the short time-out of unproven ones.
  EXPECT_TRUE(eventually([&] { return server->half_open_count() == 0; }));

  flood_loop.resume();
  dials.clear();
  flood_loop.run(close_all(flooders));
  std::vector<Endpoint> rest{*good, *server};
  good_loop.run(close_all(rest));
}

TEST(QuicFlood, StatelessResetsToOneSourceAreRateLimited) {
  Loop loop(1);
  auto ep = Endpoint::bind(config(1, true, "127.0.0.1"), loop.ex());
  ASSERT_TRUE(ep);
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  auto target = ep->local_address();
  // Short-header packets of connections the endpoint never had: each may draw a reset.
  std::vector<uint8_t> junk(200, 0x5a);
  junk[0] = 0x40;
  int sent = 0;
  for (int i = 0; i < 200; ++i) {
    junk[1] = static_cast<uint8_t>(i);
    if (::sendto(fd, junk.data(), junk.size(), 0, target.data(), static_cast<socklen_t>(target.size())) > 0) ++sent;
  }
  ASSERT_EQ(sent, 200);
  int resets = 0;
  uint8_t buf[2048];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) break;  // quiet for a second: no more answers
    if (::recv(fd, buf, sizeof buf, 0) > 0) ++resets;
  }
  ::close(fd);
  EXPECT_GT(resets, 0);    // resets are still sent
  EXPECT_LT(resets, 100);  // but not one per packet
  std::vector<Endpoint> eps{*ep};
  loop.run(close_all(eps));
}
