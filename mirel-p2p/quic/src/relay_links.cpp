// The endpoint's links to relay servers: the home relay's link opened at bind and kept,
// links to other relays opened when a dial names them and closed once no connection has
// had a path through them for `relay_idle`, a redial of every link when the network
// changes, and a goodbye to each relay when the endpoint closes.
#include "core.hpp"

namespace mirel::p2p::quic::detail {

std::expected<void, support::Error> EndpointCore::use_relay(const std::string& url) {
  if (!cfg.relays_enabled) return std::unexpected(support::Error("relays are disabled"));
  std::lock_guard lk(relay_mu_);
  if (relay_links_closed_) return std::unexpected(support::Error("endpoint closed"));
  if (auto it = relay_links_.find(url); it != relay_links_.end()) {
    it->second.unused_since = std::chrono::steady_clock::now();
    return {};
  }
  auto parsed = p2p::RelayUrl::parse(url);
  if (!parsed) return std::unexpected(parsed.error());
  relay::ClientLink::Callbacks cb;
  std::weak_ptr<EndpointCore> w = weak_from_this();
  cb.on_receive = [w, url](const p2p::PublicKey& source, std::span<const uint8_t> packet) {
    // The link runs on our strand: the packet goes to its connection at once.
    if (auto self = w.lock()) self->on_relay_packet(url, source.bytes(), packet.data(), packet.size());
  };
  std::array<uint8_t, 32> sk{};
  std::copy_n(cfg.secret_key.begin(), std::min<size_t>(32, cfg.secret_key.size()), sk.begin());
  auto link = relay::ClientLink::create(strand, *parsed, p2p::SecretKey(std::span<const uint8_t, 32>(sk)), std::move(cb),
                                        cfg.relay_link);
  std::fill(sk.begin(), sk.end(), 0);
  if (!link) return std::unexpected(link.error());
  (*link)->start();
  relay_links_.emplace(url, RelayLinkEntry{*link, std::chrono::steady_clock::now()});
  if (!relay_sweep_armed_) arm_relay_sweep();
  return {};
}

void EndpointCore::relay_send(const std::string& url, const PublicKey& dest, std::span<const uint8_t> packet) {
  std::lock_guard lk(relay_mu_);
  if (auto it = relay_links_.find(url); it != relay_links_.end()) it->second.link->send(p2p::PublicKey(dest), packet);
}

std::optional<std::string> EndpointCore::home_relay() const {
  if (!cfg.relays_enabled || cfg.relays.empty()) return std::nullopt;
  return cfg.relays.front();
}

void EndpointCore::note_peer_relays(const ConnCore* c, const PublicKey& peer, std::vector<std::string> relays) {
  std::lock_guard lk(relay_mu_);
  if (relays.empty()) peer_relays_.erase(c);
  else peer_relays_[c] = {peer, std::move(relays)};
}

std::vector<std::string> EndpointCore::peer_relays(const PublicKey& peer) const {
  std::lock_guard lk(relay_mu_);
  std::vector<std::string> out;
  for (auto& [c, entry] : peer_relays_) {
    if (entry.first != peer) continue;
    for (auto& r : entry.second)
      if (std::find(out.begin(), out.end(), r) == out.end()) out.push_back(r);
  }
  return out;
}

void EndpointCore::arm_relay_sweep() {
  relay_sweep_armed_ = true;
  if (!relay_sweep_) relay_sweep_ = std::make_unique<asio::steady_timer>(strand);
  relay_sweep_->expires_after(std::max(cfg.relay_idle / 6, std::chrono::milliseconds(10)));
  relay_sweep_->async_wait([w = weak_from_this()](std::error_code ec) {
    if (ec) return;
    if (auto self = w.lock()) asio::dispatch(self->strand, [self] { self->sweep_relays(); });
  });
}

void EndpointCore::sweep_relays() {
  // On the strand: which relays the connections have paths through.
  std::set<std::string> in_use;
  for (auto& c : conns)
    for (auto& r : c->relay_paths()) in_use.insert(r);
  auto home = home_relay();
  auto now = std::chrono::steady_clock::now();
  std::vector<std::shared_ptr<relay::ClientLink>> idle;
  {
    std::lock_guard lk(relay_mu_);
    for (auto it = relay_links_.begin(); it != relay_links_.end();) {
      if ((home && it->first == *home) || in_use.contains(it->first)) {
        it->second.unused_since = now;
      } else if (now - it->second.unused_since >= cfg.relay_idle) {
        idle.push_back(it->second.link);
        it = relay_links_.erase(it);
        continue;
      }
      ++it;
    }
    relay_sweep_armed_ = false;
    if (!relay_links_closed_ && !relay_links_.empty()) arm_relay_sweep();
  }
  for (auto& l : idle) l->close();
}

void EndpointCore::network_change() {
  if (closed) return;
  std::vector<std::shared_ptr<relay::ClientLink>> links;
  {
    std::lock_guard lk(relay_mu_);
    for (auto& [url, e] : relay_links_) links.push_back(e.link);
  }
  for (auto& l : links) l->redial_now();
  for (auto& c : std::vector<std::shared_ptr<ConnCore>>(conns.begin(), conns.end())) c->reprobe();
}

void EndpointCore::close_relays() {
  std::map<std::string, RelayLinkEntry> links;
  {
    std::lock_guard lk(relay_mu_);
    relay_links_closed_ = true;
    links.swap(relay_links_);
  }
  if (relay_sweep_) relay_sweep_->cancel();
  for (auto& [url, e] : links) e.link->close();  // a goodbye to each relay
}

}  // namespace mirel::p2p::quic::detail
