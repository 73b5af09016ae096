// Paths against the test peer program in another process: a NAT rebinding in the middle of
// a stream, played by a UDP forwarder of the test's own that moves to a new port.


#include "peer_process.hpp"
#include "udp_forwarder.hpp"
#include "test_support.hpp"

using namespace mirel::p2p;
using namespace mirel::p2p::qtest;
using namespace std::chrono_literals;

namespace {

const std::string kPeer = MIREL_TEST_PEER;
const std::string kServerSecret(64, '1');

}  // namespace

TEST(QuicPathsTwoProcesses, ThePeerAnswersAtTheNewAddressAfterANatRebinding) {
  PeerProcess peer({kPeer, "--secret", kServerSecret});
  auto r = ready_of(peer);
  ASSERT_TRUE(r);
  Forwarder nat(r->addr);
  Loop loop;
  auto ep = loop.run(quic::make_facility()->bind(loop.ex(), endpoint_config(3, false)));
  ASSERT_TRUE(ep);
  EndpointAddr to{r->node, {TransportAddr(nat.front())}};
  auto conn = loop.run([&]() -> awaitable<std::shared_ptr<Connection>> {
    auto connecting = co_await (*ep)->connect(to, "mirel-quic/1");
    if (!connecting) co_return nullptr;
    auto est = co_await (*connecting)->handshake();
    co_return est ? est->connection : nullptr;
  }());
  ASSERT_TRUE(conn);
  auto bi = loop.run(conn->open_bi());
  ASSERT_TRUE(bi);
  ASSERT_TRUE(loop.run(bi->send->write_all(Bytes{0x11})));  // the rpc channel's tag
  // Frames echoed in order before and after the move.
  auto exchange = [&](int from, int to) {
    return loop.run([&]() -> awaitable<bool> {
      for (int i = from; i < to; ++i) {
        auto f = frame("frame " + std::to_string(i));
        if (!co_await bi->send->write_all(f)) co_return false;
        Bytes back(f.size());
        if (!co_await bi->recv->read_exact(back) || back != f) co_return false;
      }
      co_return true;
    }(), 40s);
  };
  EXPECT_TRUE(exchange(0, 20));
  uint16_t moved = nat.rebind();
  EXPECT_TRUE(exchange(20, 60));
  EXPECT_TRUE(peer.wait_line("path " + (*ep)->node_id().to_string() + " 127.0.0.1:" + std::to_string(moved)));
  EXPECT_FALSE(conn->close_reason());
  loop.run((*ep)->close());
  EXPECT_EQ(peer.finish(), 0);
}
