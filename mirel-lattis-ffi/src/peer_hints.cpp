/*
 * Remembers how peers can be reached and answers address lookups from it. Hints, dials and
 * finished connections update a bounded table under one mutex; a lookup copies the peer's entry
 * and builds its answer without holding the lock. The answer gathers the hinted relay, the
 * observed one and the configured ones in that order of priority, and adds default relays when
 * this knowledge is stale or the last dial failed.
 */
#include "mirel/lattis_ffi/peer_hints.hpp"

#include <algorithm>

#include "mirel/lattis_ffi/timings.hpp"

namespace mirel::lattis_ffi {

namespace {

// Whether `at` is fresh at `now`: ages are compared in whole seconds, so 59.9 s is still
// fresh and 60.0 s is not.
bool is_fresh(Instant at, Instant now) {
  auto limit = std::chrono::duration_cast<std::chrono::seconds>(timings().hint_freshness);
  // An instant at or after now counts as fresh, so the subtraction below cannot go negative.
  if (at >= now) return true;
  return std::chrono::duration_cast<std::chrono::seconds>(now - at) < limit;
}

// Gives none when the age reaches back past the clock's origin.
std::optional<Instant> instant_before(Instant now, std::uint64_t age_ms) {
  auto since_origin = now.time_since_epoch();
  auto since_ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_origin).count();
  // Bounding the age before the signed cast keeps a huge value from turning negative. The + 1
  // leaves the edge to the exact test below: at 5000.7 ms since the origin, an age of 5001 passes
  // here and is refused there.
  if (since_ms < 0 || age_ms > static_cast<std::uint64_t>(since_ms) + 1) return std::nullopt;
  auto age = std::chrono::milliseconds(static_cast<std::int64_t>(age_ms));
  if (age > since_origin) return std::nullopt;
  return now - age;
}

void add_unique(std::vector<p2p::RelayUrl>& list, const p2p::RelayUrl& url) {
  if (std::find(list.begin(), list.end(), url) == list.end()) list.push_back(url);
}

}  // namespace

PeerHints::PeerHints(MonotonicClock clock) : clock_(std::move(clock)) {}

void PeerHints::set(const p2p::PublicKey& node, std::optional<p2p::RelayUrl> relay,
                    std::vector<asio::ip::udp::endpoint> direct, std::uint64_t age_ms) {
  std::lock_guard lock(mutex_);
  set_locked(node, std::move(relay), std::move(direct), age_ms);
}

// The caller must hold mutex_. For a known peer only the three hint fields change; its observed
// relay and failed flag stay. Eviction happens only when a new peer meets a full table.
void PeerHints::set_locked(const p2p::PublicKey& node, std::optional<p2p::RelayUrl> relay,
                           std::vector<asio::ip::udp::endpoint> direct, std::uint64_t age_ms) {
  auto hinted_at = instant_before(clock_(), age_ms);
  auto it = peers_.find(node);
  if (it == peers_.end()) {
    if (peers_.size() >= kCapacity) {
      // Absent hint times count as older than any instant; the first of equals goes.
      auto oldest = peers_.begin();
      for (auto i = peers_.begin(); i != peers_.end(); ++i) {
        if (i->second.hinted_at < oldest->second.hinted_at) oldest = i;
      }
      peers_.erase(oldest);
    }
    it = peers_.emplace(node, PeerHintEntry{}).first;
  }
  it->second.relay = std::move(relay);
  it->second.direct = std::move(direct);
  it->second.hinted_at = hinted_at;
}

void PeerHints::note_connect(const p2p::EndpointAddr& addr) {
  auto relays = addr.relay_urls();
  std::optional<p2p::RelayUrl> relay;
  if (!relays.empty()) relay = relays.front();
  auto direct = addr.direct_addrs();
  // An address with neither relay nor direct endpoints says nothing new and would otherwise wipe a
  // stored hint.
  if (!relay && direct.empty()) return;
  std::lock_guard lock(mutex_);
  auto it = peers_.find(addr.node_id);
  // With an unchanged relay the hint time is left alone, so repeated dials do not make an old hint
  // look fresh. Direct endpoints are replaced only by a non-empty list. A different relay counts
  // as a new hint of age 0.
  if (it != peers_.end() && it->second.relay == relay) {
    if (!direct.empty()) it->second.direct = std::move(direct);
    return;
  }
  // Calling set here would lock mutex_ a second time.
  set_locked(addr.node_id, std::move(relay), std::move(direct), 0);
}

// A peer without an entry is ignored, so connecting alone does not fill the table. Success clears
// the failed flag, and a missing observation leaves the earlier one in place.
void PeerHints::note_connected(const p2p::PublicKey& node, std::optional<std::pair<p2p::RelayUrl, bool>> observed) {
  std::lock_guard lock(mutex_);
  auto it = peers_.find(node);
  if (it == peers_.end()) return;
  it->second.failed = false;
  if (observed) it->second.observed = ObservedRelay{std::move(observed->first), clock_(), observed->second};
}

void PeerHints::note_dial_failed(const p2p::PublicKey& node) {
  std::lock_guard lock(mutex_);
  auto it = peers_.find(node);
  if (it != peers_.end()) it->second.failed = true;
}

std::optional<p2p::RelayUrl> PeerHints::observed_relay(const p2p::PublicKey& node) const {
  std::lock_guard lock(mutex_);
  auto it = peers_.find(node);
  // An observation over our own home relay is withheld, just as answer does not let it count as
  // fresh knowledge of the peer.
  if (it == peers_.end() || !it->second.observed || it->second.observed->via_own_home) return std::nullopt;
  return it->second.observed->relay;
}

std::optional<PeerHintEntry> PeerHints::entry(const p2p::PublicKey& node) const {
  std::lock_guard lock(mutex_);
  auto it = peers_.find(node);
  if (it == peers_.end()) return std::nullopt;
  return it->second;
}

std::size_t PeerHints::size() const {
  std::lock_guard lock(mutex_);
  return peers_.size();
}

// The flag is true when the relay is our own home or, with no home known, might be. For relays A
// and B: home B gives (B, true), home C gives (A, false), and no home gives (A, true).
std::optional<std::pair<p2p::RelayUrl, bool>> pick_observed_relay(const std::vector<p2p::RelayUrl>& relays,
                                                                   const std::optional<p2p::RelayUrl>& home) {
  if (relays.empty()) return std::nullopt;
  if (!home) return std::make_pair(relays.front(), true);
  if (std::find(relays.begin(), relays.end(), *home) != relays.end()) return std::make_pair(*home, true);
  return std::make_pair(relays.front(), false);
}

FleetLookup::FleetLookup(std::shared_ptr<PeerHints> hints, const p2p::RelayMode& mode) : hints_(std::move(hints)) {
  // When relays are disabled both lists stay empty, so answers carry only hinted and observed
  // relays.
  if (mode.kind == p2p::RelayMode::Kind::Disabled) return;
  base_ = mode.urls;
  default_relays_ = p2p::default_relay_urls();
}

std::optional<p2p::LookupItem> FleetLookup::answer(const p2p::PublicKey& node) const {
  auto entry = hints_->entry(node);
  if (!entry) return std::nullopt;
  auto now = hints_->now();

  // Fresh knowledge, either the hint or a relay observed other than through our own home, keeps
  // the answer narrow unless the last dial failed. With neither fresh, the defaults are added
  // whatever the flag says.
  bool widen = true;
  if (entry->hinted_at && is_fresh(*entry->hinted_at, now)) {
    widen = entry->failed;
  } else if (entry->observed && !entry->observed->via_own_home && is_fresh(entry->observed->at, now)) {
    widen = entry->failed;
  }

  std::vector<p2p::RelayUrl> relays;
  auto add = [&](const p2p::RelayUrl& url) {
    if (relays.size() < kMaxRelays) add_unique(relays, url);
  };
  if (entry->relay) add(*entry->relay);
  if (entry->observed) add(entry->observed->relay);
  for (const auto& url : base_) add(url);
  if (widen) {
    std::size_t added = 0;
    // These go past kMaxRelays, up to kMaxWidening more, so a full list of known relays cannot
    // crowd them out. Defaults already listed do not use up the allowance.
    for (const auto& url : default_relays_) {
      if (added == kMaxWidening) break;
      if (std::find(relays.begin(), relays.end(), url) != relays.end()) continue;
      relays.push_back(url);
      ++added;
    }
  }

  p2p::LookupItem item{node, {}, "mirel-fleet", std::nullopt};
  for (auto& url : relays) item.addrs.insert(std::move(url));
  for (const auto& d : entry->direct) item.addrs.insert(d);
  return item;
}

std::unique_ptr<p2p::LookupStream> FleetLookup::resolve(const p2p::PublicKey& node) {
  auto item = answer(node);
  if (!item) return nullptr;
  return std::make_unique<OneItem>(std::move(*item));
}

asio::awaitable<std::optional<p2p::LookupItem>> OneItem::next() {
  // The exchange empties the optional, so the second call reports the end; a plain move would
  // leave it engaged with a moved-from item.
  co_return std::exchange(item_, std::nullopt);
}

}  // namespace mirel::lattis_ffi
