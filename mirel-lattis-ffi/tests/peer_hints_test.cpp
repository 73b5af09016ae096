/*
 * Checks how remembered hints about peers become the relays and addresses offered for a dial, and
 * how network paths are classed as LAN or direct. The fleet tests write to a PeerHints through
 * set, note_connected and note_dial_failed, then read the effect through a FleetLookup that shares
 * the same object. Time comes from a clock the tests move by hand, so ages are exact. A lookup
 * stays narrow while its knowledge of the peer is fresh and no dial has failed; otherwise it adds
 * up to four default relays. Those defaults live outside the fixture, so they are set before a
 * fleet test and cleared after it.
 */
#include <gtest/gtest.h>

#include "mirel/lattis_ffi/paths.hpp"
#include "mirel/lattis_ffi/peer_hints.hpp"
#include "test_support.hpp"

namespace mirel::lattis_ffi {
namespace {

using namespace std::chrono_literals;
using p2p::PublicKey;
using p2p::RelayUrl;
using Udp = asio::ip::udp::endpoint;

// The parse result is dereferenced unchecked, so the host must form a valid URL.
RelayUrl url(const std::string& host) { return *RelayUrl::parse("https://" + host); }
// Spreads n over two bytes so that numbers above 255 stay distinct: 300 gives b[0] = 44 and b[31]
// = 1, while 44 gives b[0] = 44 and b[31] = 0.
PublicKey key(int n) {
  std::array<std::uint8_t, 32> b{};
  b[0] = n;
  b[31] = static_cast<std::uint8_t>(n >> 8);
  return PublicKey(b);
}
Udp udp(const std::string& ip, std::uint16_t port) { return Udp(asio::ip::make_address(ip), port); }

// Starts 1000 s after the origin, which leaves room to date hints back by up to that much. The
// function from fn() keeps a pointer to this object, so the clock must stay in place and outlive
// the PeerHints that uses it.
struct ManualClock {
  Instant now = Instant{} + 1000s;
  MonotonicClock fn() {
    return [this] { return now; };
  }
};

// The result follows the order of addrs, which says nothing about priority, so the tests compare
// counts and membership.
std::vector<RelayUrl> relays_of(const p2p::LookupItem& item) {
  std::vector<RelayUrl> out;
  for (const auto& a : item.addrs) {
    if (const auto* r = std::get_if<RelayUrl>(&a)) out.push_back(*r);
  }
  return out;
}

bool has_relay(const p2p::LookupItem& item, const RelayUrl& r) { return item.addrs.count(r) != 0; }

class FleetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Six defaults are more than widening adds, so the tests can see where it stops: d4 is in and
    // d5 is not.
    p2p::set_default_relay_urls_for_testing({url("d1"), url("d2"), url("d3"), url("d4"), url("d5"), url("d6")});
    hints = std::make_shared<PeerHints>(clock.fn());
  }
  void TearDown() override { p2p::set_default_relay_urls_for_testing({}); }

  FleetLookup lookup(const p2p::RelayMode& mode) { return FleetLookup(hints, mode); }

  // Declared before hints, so it is destroyed after them.
  ManualClock clock;
  std::shared_ptr<PeerHints> hints;
};

TEST_F(FleetTest, FreshnessEndsAtSixtyWholeSeconds) {
  auto fleet = lookup(p2p::RelayMode::custom({url("base")}));
  hints->set(key(1), url("hinted"), {udp("10.0.0.2", 7)}, 0);
  // At 59.9 s the answer has the hinted relay and the base one. At 60.0 s the hint no longer
  // counts as fresh and d1 to d4 join them, which makes 6.
  clock.now += 59900ms;
  auto fresh = *fleet.answer(key(1));
  EXPECT_EQ(relays_of(fresh).size(), 2u);  // hinted + base, not widened
  EXPECT_TRUE(fresh.addrs.count(udp("10.0.0.2", 7)));
  EXPECT_EQ(fresh.provenance, "mirel-fleet");
  EXPECT_FALSE(fresh.last_updated);
  clock.now += 100ms;  // 60.0 s
  auto stale = *fleet.answer(key(1));
  EXPECT_EQ(relays_of(stale).size(), 6u);  // widened by 4 defaults
  EXPECT_TRUE(has_relay(stale, url("d4")));
  EXPECT_FALSE(has_relay(stale, url("d5")));
}

TEST_F(FleetTest, HintAgeCountsAndFailedDialWidensUntilConnected) {
  auto fleet = lookup(p2p::RelayMode::custom({url("base")}));
  // The hint is already 30 s old when it is stored, so 29.9 s later its age is 59.9 s, just inside
  // the limit.
  hints->set(key(1), url("hinted"), {}, 30000);
  clock.now += 29900ms;
  EXPECT_EQ(relays_of(*fleet.answer(key(1))).size(), 2u);
  // A failed dial widens the answer even though the hint is still fresh. A later connection clears
  // the mark, also when it brings no observed relay.
  hints->note_dial_failed(key(1));
  EXPECT_EQ(relays_of(*fleet.answer(key(1))).size(), 6u);
  hints->note_connected(key(1), std::nullopt);
  EXPECT_EQ(relays_of(*fleet.answer(key(1))).size(), 2u);
  clock.now += 100ms;  // the hint is 60 s old now
  EXPECT_EQ(relays_of(*fleet.answer(key(1))).size(), 6u);

  // This hint is 120 s old from the start and names no relay, so only the base and the four
  // defaults remain.
  hints->set(key(2), std::nullopt, {}, 120000);
  EXPECT_EQ(relays_of(*fleet.answer(key(2))).size(), 5u);  // base + 4 defaults
}

TEST_F(FleetTest, FreshObservationNotViaOwnHomeKeepsItNarrow) {
  auto fleet = lookup(p2p::RelayMode::custom({url("base")}));
  // The hint is too old to count, so only the observation can keep the answer narrow.
  hints->set(key(1), std::nullopt, {}, 120000);
  // The flag says whether the relay was our own home. If so, the relay is still offered, giving
  // seen, base and 4 defaults, but it does not count as fresh knowledge of the peer.
  hints->note_connected(key(1), std::make_pair(url("seen"), true));
  EXPECT_EQ(relays_of(*fleet.answer(key(1))).size(), 6u);  // via own home: no freshness
  hints->note_connected(key(1), std::make_pair(url("seen"), false));
  auto narrow = *fleet.answer(key(1));
  EXPECT_EQ(relays_of(narrow).size(), 2u);
  EXPECT_TRUE(has_relay(narrow, url("seen")));
  // An observation ages like a hint: after 60 s the answer is wide again.
  clock.now += 60s;
  EXPECT_EQ(relays_of(*fleet.answer(key(1))).size(), 6u);
}

TEST_F(FleetTest, RelayOrderAndCaps) {
  std::vector<RelayUrl> base;
  for (int i = 0; i < 10; ++i) base.push_back(url("b" + std::to_string(i)));
  base[3] = url("hinted");  // a duplicate of the hint counts once
  auto fleet = lookup(p2p::RelayMode::custom(base));
  hints->set(key(1), url("hinted"), {}, 0);
  hints->note_connected(key(1), std::make_pair(url("seen"), false));
  auto item = *fleet.answer(key(1));
  // hinted, seen, b0, b1, b2, (hinted again), b4, b5, b6: 8 relays
  EXPECT_EQ(relays_of(item).size(), 8u);
  for (auto name : {"hinted", "seen", "b0", "b1", "b2", "b4", "b5", "b6"}) EXPECT_TRUE(has_relay(item, url(name))) << name;
  EXPECT_FALSE(has_relay(item, url("b7")));
  // The four defaults come on top of the eight, so the first limit does not cut them off.
  hints->note_dial_failed(key(1));
  auto widened = *fleet.answer(key(1));
  EXPECT_EQ(relays_of(widened).size(), 12u);
  for (auto name : {"d1", "d2", "d3", "d4"}) EXPECT_TRUE(has_relay(widened, url(name))) << name;

  // Default mode: the defaults are the base too; widening adds none twice.
  auto fleet_default = lookup(p2p::RelayMode::default_mode());
  // An old hint asks for widening, but d1 to d4 are already in the base, so the count stays at the
  // six defaults.
  hints->set(key(2), std::nullopt, {}, 120000);
  EXPECT_EQ(relays_of(*fleet_default.answer(key(2))).size(), 6u);
  // With relays disabled neither the base nor the widening adds one, although this peer's hint is
  // just as old as before.
  auto fleet_off = lookup(p2p::RelayMode::disabled());
  EXPECT_TRUE(relays_of(*fleet_off.answer(key(2))).empty());
}

TEST_F(FleetTest, ResolveYieldsOneItemOrNothing) {
  auto fleet = lookup(p2p::RelayMode::disabled());
  // An unknown peer gives no stream at all, which differs from a stream that ends at once.
  EXPECT_EQ(fleet.resolve(key(9)), nullptr);
  // The same address given twice ends up once in the answer.
  hints->set(key(1), std::nullopt, {udp("192.168.1.5", 9), udp("192.168.1.5", 9)}, 0);
  auto stream = fleet.resolve(key(1));
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->size_hint(), (std::pair<std::size_t, std::optional<std::size_t>>{0, std::nullopt}));
  auto first = testing::block_on(stream->next());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->node_id, key(1));
  EXPECT_EQ(first->addrs.size(), 1u);
  EXPECT_FALSE(testing::block_on(stream->next()));
}

TEST(PeerHints, EvictsTheOldestHintBeyondCapacity) {
  ManualClock clock;
  PeerHints hints(clock.fn());
  // 100 holds the oldest hint
  for (int i = 0; i < 256; ++i) hints.set(key(i), std::nullopt, {}, i == 100 ? 50000 : 1000);
  EXPECT_EQ(hints.size(), 256u);
  // The store is full here, so this shows that the limit applies to new keys and not to updates.
  hints.set(key(5), url("again"), {}, 0);  // a known peer evicts nothing
  EXPECT_EQ(hints.size(), 256u);
  // The 257th key needs room, and key 100 goes because its hint is 50 s old while the others are 1
  // s old or newer.
  hints.set(key(300), std::nullopt, {}, 0);
  EXPECT_EQ(hints.size(), 256u);
  EXPECT_FALSE(hints.entry(key(100)));
  EXPECT_TRUE(hints.entry(key(300)));

  // An entry without a hint time goes first.
  hints.set(key(7), std::nullopt, {}, 2000000);  // reaches back before the clock's origin
  // 2000000 ms is 2000 s, but the clock stands at 1000 s, so there is no time to store and the
  // field stays empty.
  EXPECT_FALSE(hints.entry(key(7))->hinted_at);
  hints.set(key(301), std::nullopt, {}, 0);
  EXPECT_FALSE(hints.entry(key(7)));
  // Key 101 has one of the oldest dated hints and survives, so the undated entry was chosen before
  // it.
  EXPECT_TRUE(hints.entry(key(100 + 1)));
}

TEST(PeerHints, SetKeepsObservationAndFailure) {
  ManualClock clock;
  PeerHints hints(clock.fn());
  hints.set(key(1), url("r"), {udp("1.2.3.4", 5)}, 1500);
  // This is a copy, so it has to be fetched again after the changes below.
  auto e = *hints.entry(key(1));
  EXPECT_EQ(*e.hinted_at, clock.now - 1500ms);
  hints.note_connected(key(1), std::make_pair(url("seen"), false));
  hints.note_dial_failed(key(1));
  // A new hint replaces the relay and the direct addresses, even with nothing, but leaves what was
  // learned from real dials: the observed relay and the failed mark.
  hints.set(key(1), std::nullopt, {}, 0);
  e = *hints.entry(key(1));
  EXPECT_FALSE(e.relay);
  EXPECT_TRUE(e.direct.empty());
  EXPECT_TRUE(e.failed);
  EXPECT_EQ(e.observed->relay, url("seen"));
  // Without an entry nothing is recorded.
  hints.note_connected(key(2), std::make_pair(url("x"), false));
  hints.note_dial_failed(key(2));
  EXPECT_FALSE(hints.entry(key(2)));
}

TEST(PeerHints, NoteConnect) {
  ManualClock clock;
  PeerHints hints(clock.fn());
  // Dialling a peer that has no entry does not create one.
  hints.note_connect({key(1), {}});
  EXPECT_FALSE(hints.entry(key(1)));

  hints.set(key(1), url("r"), {udp("1.2.3.4", 5)}, 5000);
  auto before = *hints.entry(key(1));
  hints.note_connect({key(1), {url("r")}});  // same relay, no direct: nothing changes
  auto same = *hints.entry(key(1));
  EXPECT_EQ(same.direct, before.direct);
  EXPECT_EQ(same.hinted_at, before.hinted_at);

  hints.note_connect({key(1), {url("r"), udp("5.6.7.8", 9)}});  // same relay: only the direct list
  auto direct = *hints.entry(key(1));
  EXPECT_EQ(direct.direct, std::vector<Udp>{udp("5.6.7.8", 9)});
  EXPECT_EQ(direct.hinted_at, before.hinted_at);

  clock.now += 1s;
  // Here the whole hint is replaced: the old direct addresses go, and the age starts again from
  // the current time.
  hints.note_connect({key(1), {url("other")}});  // a new relay: a fresh hint
  auto fresh = *hints.entry(key(1));
  EXPECT_EQ(fresh.relay, url("other"));
  EXPECT_TRUE(fresh.direct.empty());
  EXPECT_EQ(*fresh.hinted_at, clock.now);
}

// A relay seen on a connection tells where the peer lives only if it was not our own home;
// otherwise, as for an unknown peer, there is nothing to report.
TEST(PeerHints, ObservedRelayOnlyWhenNotViaOwnHome) {
  PeerHints hints;
  hints.set(key(1), std::nullopt, {}, 0);
  EXPECT_FALSE(hints.observed_relay(key(1)));
  hints.note_connected(key(1), std::make_pair(url("home"), true));
  EXPECT_FALSE(hints.observed_relay(key(1)));
  hints.note_connected(key(1), std::make_pair(url("theirs"), false));
  EXPECT_EQ(hints.observed_relay(key(1)), url("theirs"));
  EXPECT_FALSE(hints.observed_relay(key(2)));
}

// Our own home wins wherever it stands in the list and is flagged true. Without a match the first
// relay is taken and flagged false. If our home is not known, the first relay is flagged true, so
// it is not used as proof of the peer's home.
TEST(PickObservedRelay, Table) {
  std::vector<RelayUrl> relays{url("a"), url("home"), url("c")};
  using R = std::optional<std::pair<RelayUrl, bool>>;
  EXPECT_EQ(pick_observed_relay(relays, url("home")), R(std::make_pair(url("home"), true)));
  EXPECT_EQ(pick_observed_relay(relays, url("elsewhere")), R(std::make_pair(url("a"), false)));
  EXPECT_EQ(pick_observed_relay(relays, std::nullopt), R(std::make_pair(url("a"), true)));
  EXPECT_EQ(pick_observed_relay({}, url("home")), R());
  EXPECT_EQ(pick_observed_relay({}, std::nullopt), R());
}

TEST(Paths, PrivateAddresses) {
  struct Case {
    const char* ip;
    bool is_private;
  };
  const Case cases[] = {
      {"10.0.0.1", true},        {"10.255.255.255", true}, {"11.0.0.1", false},       {"172.16.0.1", true},
      {"172.31.255.255", true},  {"172.32.0.1", false},    {"172.15.255.255", false}, {"192.168.1.1", true},
      {"192.169.0.1", false},    {"169.254.3.4", true},    {"127.0.0.1", true},       {"8.8.8.8", false},
      {"::1", true},             {"fc00::1", true},        {"fdff::1", true},         {"fe80::1", true},
      {"febf::1", true},         {"fec0::1", false},       {"2001:db8::1", false},    {"::ffff:192.168.1.1", true},
      {"::ffff:8.8.8.8", false}, {"::", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(socket_addr_is_private(asio::ip::make_address(c.ip)), c.is_private) << c.ip;
    EXPECT_EQ(socket_addr_is_private(Udp(asio::ip::make_address(c.ip), 443)), c.is_private) << c.ip;
  }
}

TEST(Paths, LanAndDirect) {
  using P = std::vector<p2p::TransportAddr>;
  using S = std::optional<p2p::TransportAddr>;
  p2p::TransportAddr relay = url("r");
  p2p::TransportAddr lan = udp("192.168.1.2", 1);
  p2p::TransportAddr wan = udp("8.8.8.8", 1);
  struct Case {
    P paths;
    S selected;
    bool lan;
    bool direct;
  };
  // A selected path that is in the list decides alone, so a LAN path beside a selected relay does
  // not count. With no selection, or one that is not in the list, a single matching path is
  // enough. An empty list gives false for both, whatever is selected.
  const Case cases[] = {
      {{}, S(), false, false},
      {{relay}, S(), false, false},
      {{relay, lan}, S(), true, true},
      {{relay, wan}, S(), false, true},
      {{relay, lan}, relay, false, false},  // selected relayed path
      {{relay, lan}, lan, true, true},
      {{lan, wan}, wan, false, true},       // selected direct, public
      {{relay, lan}, wan, true, true},      // selected path not among the paths: look at all
      {{}, lan, false, false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(paths_are_lan(cases[i].paths, cases[i].selected), cases[i].lan) << i;
    EXPECT_EQ(paths_are_direct(cases[i].paths, cases[i].selected), cases[i].direct) << i;
  }
}

}  // namespace
}  // namespace mirel::lattis_ffi
