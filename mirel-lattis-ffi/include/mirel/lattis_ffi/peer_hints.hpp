// What the core knows about each peer (hints from the application, the addresses a dial
// used, the relay a connection was seen through, whether the last dial failed), and the
// endpoint's own address-lookup service that answers from it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <asio/ip/udp.hpp>

#include "mirel/p2p/lookup.hpp"
#include "mirel/p2p/types.hpp"

namespace mirel::lattis_ffi {

using Instant = std::chrono::steady_clock::time_point;
// The monotonic clock; its origin is Instant{}.
using MonotonicClock = std::function<Instant()>;

struct ObservedRelay {
  p2p::RelayUrl relay;
  Instant at;
  bool via_own_home = false;  // the endpoint's own home relay, or no home relay to compare with
};

struct PeerHintEntry {
  std::optional<p2p::RelayUrl> relay;
  std::vector<asio::ip::udp::endpoint> direct;
  std::optional<Instant> hinted_at;  // absent when the hint's age reaches back before the clock's origin
  std::optional<ObservedRelay> observed;
  bool failed = false;
};

class PeerHints {
 public:
  static constexpr std::size_t kCapacity = 256;

  explicit PeerHints(MonotonicClock clock = [] { return std::chrono::steady_clock::now(); });

  // Records a hint that was true `age_ms` milliseconds ago. A new peer beyond the capacity
  // evicts the entry with the oldest (or no) hint time.
  void set(const p2p::PublicKey& node, std::optional<p2p::RelayUrl> relay, std::vector<asio::ip::udp::endpoint> direct,
           std::uint64_t age_ms);
  // Records the addresses a dial is about to use.
  void note_connect(const p2p::EndpointAddr& addr);
  // After a successful dial, with the relay the connection was seen through.
  void note_connected(const p2p::PublicKey& node, std::optional<std::pair<p2p::RelayUrl, bool>> observed);
  void note_dial_failed(const p2p::PublicKey& node);
  // The relay the peer was last seen through, unless that was this endpoint's own home relay.
  std::optional<p2p::RelayUrl> observed_relay(const p2p::PublicKey& node) const;

  std::optional<PeerHintEntry> entry(const p2p::PublicKey& node) const;
  std::size_t size() const;
  Instant now() const { return clock_(); }

 private:
  void set_locked(const p2p::PublicKey& node, std::optional<p2p::RelayUrl> relay,
                  std::vector<asio::ip::udp::endpoint> direct, std::uint64_t age_ms);

  MonotonicClock clock_;
  mutable std::mutex mutex_;
  std::map<p2p::PublicKey, PeerHintEntry> peers_;
};

// Which of the relays a new connection reports to record as observed, given the
// endpoint's own home relay: the home relay itself (via_own_home true) when listed, else
// the first one (via_own_home false, or true when there is no home relay to compare with).
std::optional<std::pair<p2p::RelayUrl, bool>> pick_observed_relay(const std::vector<p2p::RelayUrl>& relays,
                                                                   const std::optional<p2p::RelayUrl>& home);

// The endpoint's own lookup service: one answer per known peer with its direct addresses
// and up to 8 relays (hinted, observed, the endpoint's own), widened by up to 4 default
// relays when what is known is stale or the last dial failed.
class FleetLookup final : public p2p::AddressLookup {
 public:
  static constexpr std::size_t kMaxRelays = 8;
  static constexpr std::size_t kMaxWidening = 4;

  FleetLookup(std::shared_ptr<PeerHints> hints, const p2p::RelayMode& mode);

  std::unique_ptr<p2p::LookupStream> resolve(const p2p::PublicKey& node) override;
  void publish(const p2p::EndpointData&) override {}

  // The one answer resolve() yields.
  std::optional<p2p::LookupItem> answer(const p2p::PublicKey& node) const;

 private:
  std::shared_ptr<PeerHints> hints_;
  std::vector<p2p::RelayUrl> base_;
  std::vector<p2p::RelayUrl> default_relays_;
};

// A lookup stream that yields one answer and then ends.
class OneItem final : public p2p::LookupStream {
 public:
  explicit OneItem(p2p::LookupItem item) : item_(std::move(item)) {}
  asio::awaitable<std::optional<p2p::LookupItem>> next() override;

 private:
  std::optional<p2p::LookupItem> item_;
};

}  // namespace mirel::lattis_ffi
