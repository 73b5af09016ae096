// One contract, two facilities: what the code above the interface may rely on holds for
// our QUIC facility and for the in-memory fake alike.
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/udp.hpp>

#include "mirel/p2p/fake/fake_network.hpp"
#include "test_support.hpp"

using namespace mirel::p2p;
using namespace mirel::p2p::qtest;
using namespace std::chrono_literals;

namespace {

// Quic and Fake each supply make(), the one thing Contract asks of its parameter; a third facility
// needs only such a struct and an entry in Facilities.
struct Quic {
  static std::shared_ptr<Facility> make() { return quic::make_facility(); }
};
struct Fake {
  static std::shared_ptr<Facility> make() { return fake::FakeNetwork::create(); }
};

// Built afresh for each test and facility. Servers run on sloop and clients on loop. The loops are
// declared first and so destroyed last, after the facility and the endpoints held in bound.
template <typename F>
class Contract : public ::testing::Test {
 protected:
  Loop sloop{1};
  Loop loop{2};
  std::shared_ptr<Facility> facility = F::make();
  std::vector<std::pair<std::shared_ptr<Endpoint>, Loop*>> bound;

  ~Contract() override {
    for (auto& [e, on] : bound) on->run(e->close());
  }
  std::shared_ptr<Endpoint> bind(EndpointConfig cfg, Loop& on) {
    auto e = on.run(facility->bind(on.ex(), std::move(cfg)));
    if (!e) {
      // Tests use the result unchecked, and a fatal gtest assertion cannot leave a function that
      // returns a value, so the failure is recorded and the process ends.
      ADD_FAILURE() << e.error().display_chain();
      std::abort();
    }
    bound.emplace_back(*e, &on);
    return *e;
  }
  std::shared_ptr<Endpoint> server() { return bind(endpoint_config(1, true), sloop); }
  std::shared_ptr<Endpoint> client(TransportConfig t = {}) {
    auto c = endpoint_config(2, false);
    // The caller's t replaces the whole transport configuration except the idle time-out, which
    // stays the one from endpoint_config.
    t.max_idle_timeout = c.transport.max_idle_timeout;
    c.transport = t;
    return bind(c, loop);
  }
  // Dials `to` at `addr` and waits for both sides.
  std::pair<std::shared_ptr<Connection>, std::shared_ptr<Connection>> connect(Endpoint& from, Endpoint& to,
                                                                              EndpointAddr addr) {
    // The dial runs on loop and the accept on sloop, so from must be a client and to a server of
    // this fixture. The handshake is over before accept is called, so the connection has to wait
    // until then.
    auto c = loop.run([&]() -> awaitable<std::shared_ptr<Connection>> {
      auto connecting = co_await from.connect(addr, "mirel-quic/1");
      EXPECT_TRUE(connecting) << (connecting ? "" : connecting.error().display_chain());
      if (!connecting) co_return nullptr;
      auto est = co_await (*connecting)->handshake();
      EXPECT_TRUE(est) << (est ? "" : est.error().display());
      co_return est ? est->connection : nullptr;
    }());
    auto s = sloop.run(to.accept());
    EXPECT_TRUE(s);
    if (!c || !s) std::abort();
    return {c, *s};
  }
};

using Facilities = ::testing::Types<Quic, Fake>;
// Runs every test below once per facility.
TYPED_TEST_SUITE(Contract, Facilities);

TYPED_TEST(Contract, ADialMergesTheGivenAddressesWithEveryLookupAnswerAndTriesThemInTurn) {
  auto server = this->bind(endpoint_config(1, true, "127.0.0.2"), this->sloop);
  auto client = this->client();
  // The given address is a socket that never answers, and it comes first (127.0.0.1 sorts
  // before 127.0.0.2); the lookup knows the right one.
  asio::ip::udp::socket silent(this->loop.io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto lookup = std::make_shared<FixedLookup>(server->node_id(), addr_of(*server).addrs);
  ASSERT_TRUE(client->add_lookup(lookup));
  // Only the lookup's address leads to the server, so connecting at all shows that silence at the
  // first address does not end the dial.
  auto [c, s] = this->connect(*client, *server, EndpointAddr{server->node_id(), {TransportAddr(silent.local_endpoint())}});
  EXPECT_EQ(c->remote_node_id(), server->node_id());
  EXPECT_EQ(lookup->calls.load(), 1);  // asked although an address was given
}

TYPED_TEST(Contract, NoAddressAndNoAnswerFails) {
  auto client = this->client();
  auto other = secret(7).public_key();
  auto r = this->loop.run(client->connect(EndpointAddr{other, {}}, "mirel-quic/1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no address for " + other.short_label());
}

TYPED_TEST(Contract, ADiallerGrantsItsPeerNoStreamsUnlessConfigured) {
  auto server = this->server();
  for (std::uint64_t allowed : {0, 1}) {
    SCOPED_TRACE(allowed);
    TransportConfig t;
    // Round 0 leaves the field alone, so it tests the default and not an explicit zero.
    if (allowed) t.max_concurrent_bidi_streams = allowed;
    auto client = this->client(t);
    auto [c, s] = this->connect(*client, *server, addr_of(*server));
    auto opened = this->sloop.run([&, s = s]() -> awaitable<bool> {
      using namespace asio::experimental::awaitable_operators;
      // Without a grant open_bi keeps waiting, so the timer decides: index 0 is a stream, index 1
      // means 300 ms passed without one.
      auto r = co_await (s->open_bi() || sleep_for(300ms));
      if (r.index() != 0) co_return false;
      auto bi = std::move(std::get<0>(r));
      EXPECT_TRUE(bi);
      // A QUIC peer learns of a stream from its first frame; without this byte accept_bi below
      // could wait for ever.
      EXPECT_TRUE(co_await bi->send->write_all(Bytes(1, 1)));
      co_return true;
    }());
    EXPECT_EQ(opened, allowed > 0);
    if (allowed) {
      auto in = this->loop.run(c->accept_bi());
      ASSERT_TRUE(in);
      EXPECT_FALSE(in->early);
    }
  }
}

TYPED_TEST(Contract, AStreamResetBeforeItIsAcceptedIsDroppedAndItsSlotComesBack) {
  auto server = this->server();
  TransportConfig t;
  t.max_concurrent_bidi_streams = 1;
  auto client = this->client(t);
  auto [c, s] = this->connect(*client, *server, addr_of(*server));
  // With one slot, each next stream opens only once the one before was dropped.
  auto opened = this->sloop.run([&, s = s]() -> awaitable<bool> {
    // The client never accepts. A slot kept by a reset stream would stall the open_bi of the
    // second round.
    for (int i = 0; i < 20; ++i) {
      auto bi = co_await s->open_bi();
      if (!bi || !co_await bi->send->write_all(Bytes(1, 0xee))) co_return false;
      bi->send->reset(0);
    }
    co_return true;
  }(), 60s);
  EXPECT_TRUE(opened);
}

TYPED_TEST(Contract, CloseIsRecordedAtOnceAndThePeerSeesCodeAndReason) {
  auto server = this->server();
  auto client = this->client();
  auto [c, s] = this->connect(*client, *server, addr_of(*server));
  const Bytes bye{'b', 'y', 'e'};
  c->close(7, bye);
  // Nothing was awaited since close, so the reason must be set by the call itself.
  ASSERT_TRUE(c->close_reason());
  EXPECT_EQ(c->close_reason()->kind, ConnectionError::Kind::LocallyClosed);
  auto d = c->send_datagram(Bytes(1));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind, SendDatagramError::Kind::ConnectionLost);
  auto why = this->sloop.run(s->closed());
  EXPECT_EQ(why.kind, ConnectionError::Kind::ApplicationClosed);
  EXPECT_EQ(why.code, 7u);
  EXPECT_EQ(why.reason, bye);
}

TYPED_TEST(Contract, TheDatagramQueueAndTheSendBufferAreHonoured) {
  auto server_cfg = endpoint_config(1, true);
  server_cfg.transport.stream_receive_window = 64 << 10;
  auto server = this->bind(server_cfg, this->sloop);
  TransportConfig t;
  t.datagram_send_queue = 4;
  t.stream_send_buffer = 64 << 10;
  auto client = this->client(t);
  auto [c, s] = this->connect(*client, *server, addr_of(*server));
  auto max = c->max_datagram_size();
  ASSERT_TRUE(max);
  // Nothing is queued yet, so all 4 places are free, each counted at the largest datagram size.
  EXPECT_EQ(c->datagram_send_buffer_space(), 4 * *max);
  // The peer reads nothing: the writer gets the window plus its send buffer ahead, no more.
  auto written = this->loop.run([&, c = c]() -> awaitable<std::size_t> {
    using namespace asio::experimental::awaitable_operators;
    auto bi = co_await c->open_bi();
    std::shared_ptr<SendStream> send = std::move(bi->send);
    std::size_t n = 0;
    // Offers 1600 KiB in all, far above what may be taken, so a write that stalls for 500 ms marks
    // the limit. That last write is not counted.
    for (int i = 0; i < 100; ++i) {
      auto r = co_await (send->write_all(pattern(16 << 10)) || sleep_for(500ms));
      if (r.index() == 1) co_return n;
      n += 16 << 10;
    }
    co_return n;
  }(), 120s);
  // 64 KiB of window plus 64 KiB of send buffer is 128 KiB, or eight writes; one more write of 16
  // KiB is tolerated.
  EXPECT_LE(written, (128u << 10) + (16u << 10));
}

}  // namespace
