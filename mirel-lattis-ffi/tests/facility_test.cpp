// The core's pieces over the in-memory facility: the node id of a bound endpoint and the
// path predicates over a live connection.
#include <gtest/gtest.h>

#include "mirel/lattis_ffi/config.hpp"
#include "mirel/lattis_ffi/paths.hpp"
#include "mirel/lattis_ffi/peer_hints.hpp"
#include "mirel/p2p/fake/fake_network.hpp"
#include "test_support.hpp"

namespace mirel::lattis_ffi {
namespace {

using testing::block_on;

TEST(OverTheFacility, NodeIdAndFleetLookupAndPaths) {
  auto net = p2p::fake::FakeNetwork::create();
  auto hints = std::make_shared<PeerHints>();
  auto fleet = std::make_shared<FleetLookup>(hints, p2p::RelayMode::disabled());
  std::vector<std::uint8_t> key(32, 0);  // all zeros is a key like any other
  // The dial finds the server only through the fleet lookup's hint.
  auto server_id = p2p::SecretKey(std::array<std::uint8_t, 32>{9}).public_key();
  hints->set(server_id, std::nullopt, {asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 1)}, 0);
  auto ex = runtime().executor();
  p2p::EndpointConfig client_config{*parse_secret_key(key), {"mirel-quic/1"}, p2p::RelayMode::disabled(), {fleet},
                                    {}, {}, false, true};
  auto client = block_on(net->bind(ex, client_config));
  ASSERT_TRUE(client);
  p2p::EndpointConfig server_config{p2p::SecretKey(std::array<std::uint8_t, 32>{9}), {"mirel-quic/1"},
                                    p2p::RelayMode::disabled(), {}, {}, {}, true, true};
  auto server = block_on(net->bind(ex, server_config));
  ASSERT_TRUE(server);
  EXPECT_EQ((*client)->node_id().to_string(), *lattis_node_id_for_secret_key(key));
  auto connecting = block_on((*client)->connect({server_id, {}}, "mirel-quic/1"));
  ASSERT_TRUE(connecting) << connecting.error().message();
  auto done = block_on((*connecting)->handshake());
  ASSERT_TRUE(done) << done.error().display();
  struct {
    std::shared_ptr<p2p::Connection> connection;
  } pair{done->connection};

  auto fake = std::dynamic_pointer_cast<p2p::fake::FakeConnection>(pair.connection);
  ASSERT_NE(fake, nullptr);
  EXPECT_TRUE(connection_is_lan(*pair.connection));  // the fake peer is on loopback
  EXPECT_TRUE(connection_is_direct(*pair.connection));
  p2p::TransportAddr relay = *p2p::RelayUrl::parse("https://relay.example");
  p2p::TransportAddr wan = asio::ip::udp::endpoint(asio::ip::make_address("8.8.4.4"), 443);
  fake->set_paths({relay, wan}, relay);
  EXPECT_FALSE(connection_is_lan(*pair.connection));
  EXPECT_FALSE(connection_is_direct(*pair.connection));
  fake->set_paths({relay, wan}, std::nullopt);
  EXPECT_FALSE(connection_is_lan(*pair.connection));
  EXPECT_TRUE(connection_is_direct(*pair.connection));
}

}  // namespace
}  // namespace mirel::lattis_ffi
