// The resolver on real sockets, in a network namespace of the test's own joined by a veth
// pair to another one where the test responder program answers: what it finds, what it
// refuses from the wire, when it cannot start, and that closing it closes its sockets.
#include "mirel/p2p/mdns/resolver.hpp"

#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "netns.hpp"
#include "peer_process.hpp"
#include "veth_pair.hpp"

namespace mirel::p2p::mdns {
namespace {

using asio::ip::make_address;
using asio::ip::udp;
using mirel::testing::VethPair;
using qtest::PeerProcess;

PublicKey node_of(char digit) { return *PublicKey::parse(std::string(64, digit)); }

// An executor with two threads for the resolver, stopped at the end of the test.
struct Runtime {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread a{[this] { io.run(); }}, b{[this] { io.run(); }};
  ~Runtime() {
    work.reset();
    io.stop();
    a.join();
    b.join();
  }
  template <typename T>
  T run(asio::awaitable<T> body) {
    return asio::co_spawn(io, std::move(body), asio::use_future).get();
  }
};

// Every item of a lookup until its stream ends.
std::vector<LookupItem> drain(Runtime& rt, LookupStream& stream) {
  return rt.run([&]() -> asio::awaitable<std::vector<LookupItem>> {
    std::vector<LookupItem> items;
    while (auto item = co_await stream.next()) items.push_back(std::move(*item));
    co_return items;
  }());
}

std::set<TransportAddr> addresses_of(const std::vector<LookupItem>& items) {
  std::set<TransportAddr> all;
  for (const auto& i : items) all.insert(i.addrs.begin(), i.addrs.end());
  return all;
}

TransportAddr at(const char* address, std::uint16_t port, unsigned scope = 0) {
  auto a = make_address(address);
  if (scope != 0) {
    auto v6 = a.to_v6();
    v6.scope_id(scope);
    a = v6;
  }
  return udp::endpoint(a, port);
}

std::string answer(char node_digit, std::uint16_t port, const std::vector<std::string>& addresses) {
  std::string text = std::string(64, node_digit) + "," + std::to_string(port);
  for (const auto& a : addresses) text += "," + a;
  return text;
}

// A single query and a generous wait for its answers: the stream's end is what the tests
// wait for, so nothing here depends on how fast the machine is.
ResolverTimings one_query() { return {{std::chrono::milliseconds(0)}, std::chrono::milliseconds(4000)}; }

struct Linked {
  std::expected<VethPair, std::string> pair = VethPair::create();
  std::unique_ptr<PeerProcess> responder;

  bool start(std::vector<std::string> options) {
    std::vector<std::string> argv = {MIREL_TEST_MDNS};
    argv.insert(argv.end(), options.begin(), options.end());
    responder = std::make_unique<PeerProcess>(pair->command(argv));
    return responder->wait_line("ready").has_value();
  }
};

TEST(LocalLookupNetns, FindsNodesOverBothFamiliesWithAtMostEightAddressesEach) {
  MIREL_REQUIRE_NETNS();
  Linked l;
  ASSERT_TRUE(l.pair) << l.pair.error();
  std::vector<std::string> ten;
  for (int i = 10; i < 20; ++i) ten.push_back("10.77.0." + std::to_string(i));
  ASSERT_TRUE(l.start({"--answer", answer('a', 4433, {"10.77.0.2", "fd00::2", "fe80::2"}), "--answer",
                       answer('b', 5000, ten)}));
  Runtime rt;
  auto lookup = LocalLookup::open(rt.io.get_executor(), "mirel", one_query());
  ASSERT_TRUE(lookup) << lookup.error().message();
  EXPECT_EQ((*lookup)->open_sockets(), 2u);

  auto a = (*lookup)->resolve(node_of('a'));
  auto b = (*lookup)->resolve(node_of('b'));
  const auto items_a = drain(rt, *a);
  const auto items_b = drain(rt, *b);
  ASSERT_FALSE(items_a.empty());
  for (const auto& i : items_a) {
    EXPECT_EQ(i.provenance, "mdns");
    EXPECT_EQ(i.node_id, node_of('a'));
  }
  // The link-local address is scoped to the interface the answer came in on.
  EXPECT_EQ(addresses_of(items_a), (std::set<TransportAddr>{at("10.77.0.2", 4433), at("fd00::2", 4433),
                                                             at("fe80::2", 4433, l.pair->here_index())}));
  // Answered once per family; the second answer brought nothing new, so no second item.
  EXPECT_EQ(items_a.size(), 1u);
  ASSERT_EQ(items_b.size(), 1u);
  std::set<TransportAddr> first_eight;
  for (int i = 10; i < 18; ++i) first_eight.insert(at(("10.77.0." + std::to_string(i)).c_str(), 5000));
  EXPECT_EQ(items_b[0].addrs, first_eight);
}

TEST(LocalLookupNetns, MalformedAnswersOnTheWireGiveNoCandidateAndTheGenuineOneStillResolves) {
  MIREL_REQUIRE_NETNS();
  Linked l;
  ASSERT_TRUE(l.pair) << l.pair.error();
  // Every malformed packet carries the bait address; the genuine answer comes last.
  ASSERT_TRUE(l.start({"--bad-answer", answer('a', 4433, {"10.77.0.99", "fd00::99"}), "--mutations", "60",
                       "--seed", "20261217", "--answer", answer('a', 4433, {"10.77.0.2"})}));
  Runtime rt;
  auto lookup = LocalLookup::open(rt.io.get_executor(), "mirel", one_query());
  ASSERT_TRUE(lookup) << lookup.error().message();
  auto stream = (*lookup)->resolve(node_of('a'));
  const auto items = drain(rt, *stream);
  EXPECT_EQ(addresses_of(items), (std::set<TransportAddr>{at("10.77.0.2", 4433)}));
  EXPECT_TRUE(l.responder->wait_line("answered aaaaaaaa").has_value());
}

TEST(LocalLookupNetns, ClosingEndsTheStreamsAndClosesTheSockets) {
  MIREL_REQUIRE_NETNS();
  Linked l;
  ASSERT_TRUE(l.pair) << l.pair.error();
  Runtime rt;
  ASSERT_EQ(mirel::testing::udp_socket_count(), 0u);
  auto lookup = LocalLookup::open(rt.io.get_executor(), "mirel");
  ASSERT_TRUE(lookup) << lookup.error().message();
  EXPECT_EQ(mirel::testing::udp_socket_count(), 2u);
  auto stream = (*lookup)->resolve(node_of('c'));  // nobody answers; the stream is held
  rt.run((*lookup)->close());
  EXPECT_EQ((*lookup)->open_sockets(), 0u);
  EXPECT_EQ(mirel::testing::udp_socket_count(), 0u);
  EXPECT_TRUE(drain(rt, *stream).empty());
  // A lookup started after the close ends at once.
  auto late = (*lookup)->resolve(node_of('c'));
  EXPECT_TRUE(drain(rt, *late).empty());
}

TEST(LocalLookupNetns, RefusedWithoutAMulticastInterfaceOrAValidServiceName) {
  MIREL_REQUIRE_NETNS();
  Runtime rt;
  // Only lo here, which has no multicast.
  auto none = LocalLookup::open(rt.io.get_executor(), "mirel");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no network interface is up and multicast-capable");
  EXPECT_EQ(mirel::testing::udp_socket_count(), 0u);

  auto pair = VethPair::create();
  ASSERT_TRUE(pair) << pair.error();
  auto bad = LocalLookup::open(rt.io.get_executor(), "mirel._tcp");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "\"mirel._tcp\" is not a valid service name");
  EXPECT_TRUE(LocalLookup::open(rt.io.get_executor(), "mirel"));
}

}  // namespace
}  // namespace mirel::p2p::mdns
