// The path manager of one connection: which of the ways to the peer (direct addresses on
// our sockets, relays) carry its packets. ngtcp2 sees one fixed path; the choice is ours:
// - while the handshake runs, every candidate carries every packet;
// - then the direct path that last delivered a packet, while it keeps delivering;
// - a direct path silent for `silence` with packets unacknowledged falls back to a relay;
// - on a relay, the direct candidates are probed every `reprobe_interval` (and at once on
//   request); the first direct packet that decrypts brings the connection back.
// An address becomes a path only through a packet that decrypted, so a forged source or a
// lookup answer alone never draws traffic away.
#include "core.hpp"

namespace mirel::p2p::quic::detail {

namespace {
ngtcp2_tstamp ts_of(std::chrono::milliseconds d) { return static_cast<ngtcp2_tstamp>(d.count()) * NGTCP2_MILLISECONDS; }
}  // namespace

std::vector<PathAddr> ConnCore::targets(bool probe) const {
  std::vector<PathAddr> out;
  if (state_ == State::Handshaking || !selected_) {
    for (auto& p : paths_) out.push_back(p.at);
    return out;
  }
  out.push_back(paths_[*selected_].at);
  if (!probe) return out;
  for (size_t i = 0; i < paths_.size(); ++i)
    if (i != *selected_ && paths_[i].at.is_direct()) out.push_back(paths_[i].at);
  return out;
}

void ConnCore::send_to_targets(SendBatch batch, const std::vector<PathAddr>& to) {
  if (holding_flight_) {
    // Still handshaking: at the release every candidate gets it, also ones added since.
    held_.push_back(std::move(batch));
    return;
  }
  for (size_t t = 0; t < to.size(); ++t) {
    const PathAddr& p = to[t];
    if (p.is_direct()) {
      SendBatch b = t + 1 == to.size() ? std::move(batch) : batch;
      b.dest = p.addr;
      ep_->send(p.sock, std::move(b));
      continue;
    }
    // After the handshake a relay carries packets to the key the handshake proved; before
    // it, a dialler sends to the node it dials and an accepting side answers the key the
    // relay named as the source.
    PublicKey dest = client_ ? expected_peer_ : peer_key_.value_or(p.relay_src);
    size_t seg = batch.segment ? batch.segment : batch.data.size();
    for (size_t off = 0; off < batch.data.size(); off += seg) {
      size_t n = std::min(seg, batch.data.size() - off);
      ep_->relay_send(p.relay, dest, std::span<const uint8_t>(batch.data.data() + off, n));
    }
  }
}

void ConnCore::note_delivered(const PathAddr& from) {
  auto it = std::find_if(paths_.begin(), paths_.end(), [&](const PathState& p) { return p.at == from; });
  if (it == paths_.end()) {
    paths_.push_back(PathState{from});
    it = std::prev(paths_.end());
  }
  bool fresh = !it->delivered;
  it->delivered = true;
  it->last_rx = now_ts();
  if (!from.is_direct() && !client_ && !peer_key_) it->at.relay_src = from.relay_src;
  size_t i = static_cast<size_t>(it - paths_.begin());
  if (state_ == State::Established) {
    // A direct packet moves the traffic to its path at once (also after a NAT rebinding);
    // a relayed one only when nothing is selected yet.
    if (from.is_direct() ? selected_ != i : !selected_) {
      select(i);
      return;
    }
  }
  if (fresh) publish_paths();
}

void ConnCore::select(std::optional<size_t> i) {
  bool was_relay = selected_ && !paths_[*selected_].at.is_direct();
  selected_ = i;
  bool on_relay = i && !paths_[*i].at.is_direct();
  if (on_relay && !was_relay) last_probe_ = now_ts();
  // On a relay the keep-alive runs at the probe interval, so an idle connection still has
  // packets that carry the probes.
  if (on_relay != was_relay && conn_) {
    auto ka = on_relay ? ep_->cfg.paths.reprobe_interval : ep_->cfg.transport.keep_alive_interval;
    ngtcp2_conn_set_keep_alive_timeout(conn_, ka.count() > 0 ? ts_of(ka) : UINT64_MAX);
  }
  publish_paths();
  if (i && ep_->cfg.on_path_selected) {
    PathInfo info;
    const PathAddr& p = paths_[*i].at;
    if (p.is_direct()) info.direct = to_endpoint(p.addr);
    else info.relay = p.relay;
    ep_->cfg.on_path_selected(remote_key(), info);
  }
  arm_path_timer();
}

// The choice at the end of the handshake: the direct path that delivered last, else the
// relay that did, else any relay, else the first candidate.
void ConnCore::select_initial() {
  std::optional<size_t> best_direct, best_relay, any_relay;
  for (size_t i = 0; i < paths_.size(); ++i) {
    const auto& p = paths_[i];
    auto& best = p.at.is_direct() ? best_direct : best_relay;
    if (p.delivered && (!best || paths_[*best].last_rx < p.last_rx)) best = i;
    if (!p.at.is_direct() && !any_relay) any_relay = i;
  }
  if (best_direct) return select(best_direct);
  if (best_relay) return select(best_relay);
  if (any_relay) return select(any_relay);
  if (!paths_.empty()) return select(0);
}

void ConnCore::arm_path_timer() {
  if (path_timer_armed_ || state_ != State::Established) return;
  path_timer_armed_ = true;
  auto tick = std::min(ep_->cfg.paths.silence, ep_->cfg.paths.reprobe_interval) / 4;
  path_timer_.expires_after(std::max(tick, std::chrono::milliseconds(10)));
  path_timer_.async_wait([w = weak_from_this()](std::error_code ec) {
    if (ec) return;
    if (auto self = w.lock()) {
      self->path_timer_armed_ = false;
      self->on_path_timer();
    }
  });
}

void ConnCore::on_path_timer() {
  if (state_ != State::Established || !selected_) return;
  ngtcp2_tstamp now = now_ts();
  const PathState& cur = paths_[*selected_];
  if (cur.at.is_direct()) {
    ngtcp2_conn_stat st;
    ngtcp2_conn_get_conn_stat(conn_, &st);
    if (now - cur.last_rx > ts_of(ep_->cfg.paths.silence) && st.bytes_in_flight > 0) {
      std::optional<size_t> relay;
      for (size_t i = 0; i < paths_.size(); ++i) {
        const auto& p = paths_[i];
        if (p.at.is_direct()) continue;
        if (!relay || (p.delivered && paths_[*relay].last_rx < p.last_rx)) relay = i;
      }
      if (relay) {
        select(relay);
        return;
      }
    }
  } else if (now - last_probe_ >= ts_of(ep_->cfg.paths.reprobe_interval)) {
    reprobe();
  }
  // On a direct path, a packet now and then goes through the relay alone, so both sides
  // know the relay delivers before they need it.
  if (state_ == State::Established && selected_ && paths_[*selected_].at.is_direct() &&
      now - last_relay_probe_ >= ts_of(ep_->cfg.paths.reprobe_interval) && relay_for_probe()) {
    last_relay_probe_ = now;
    relay_probe_due_ = true;
    force_packet();
  }
  arm_path_timer();
}

std::optional<PathAddr> ConnCore::relay_for_probe() const {
  std::optional<size_t> best;
  for (size_t i = 0; i < paths_.size(); ++i) {
    const auto& p = paths_[i];
    if (p.at.is_direct()) continue;
    if (!best || (p.delivered && paths_[*best].last_rx < p.last_rx)) best = i;
  }
  if (!best) return std::nullopt;
  return paths_[*best].at;
}

void ConnCore::force_packet() {
  ngtcp2_conn_set_keep_alive_timeout(conn_, 1);
  int rv = ngtcp2_conn_handle_expiry(conn_, now_ts());
  auto ka = selected_ && !paths_[*selected_].at.is_direct() ? ep_->cfg.paths.reprobe_interval
                                                            : ep_->cfg.transport.keep_alive_interval;
  ngtcp2_conn_set_keep_alive_timeout(conn_, ka.count() > 0 ? ts_of(ka) : UINT64_MAX);
  if (rv != 0) {
    handle_liberr(rv);
    return;
  }
  write();
}

void ConnCore::reprobe() {
  if (state_ != State::Established || !selected_ || paths_[*selected_].at.is_direct()) return;
  bool any_direct = std::any_of(paths_.begin(), paths_.end(), [](const PathState& p) { return p.at.is_direct(); });
  if (!any_direct) return;
  last_probe_ = now_ts();
  probe_due_ = true;
  force_packet();
}

void ConnCore::add_candidates(const std::vector<PathAddr>& more) {
  bool added = false, direct_added = false;
  for (auto& a : more) {
    if (std::any_of(paths_.begin(), paths_.end(), [&](const PathState& p) { return p.at == a; })) continue;
    if (state_ == State::Handshaking && std::find(failed_.begin(), failed_.end(), a) != failed_.end()) continue;
    paths_.push_back(PathState{a});
    added = true;
    direct_added |= a.is_direct();
  }
  // A dial whose every candidate failed starts its handshake again over the new ones.
  if (added && awaiting_candidates_ && state_ == State::Handshaking) {
    restart_attempt();
    return;
  }
  if (direct_added) reprobe();
}

std::vector<std::string> ConnCore::relay_paths() const {
  std::vector<std::string> out;
  for (auto& p : paths_)
    if (!p.at.is_direct()) out.push_back(p.at.relay);
  return out;
}

void ConnCore::publish_paths() {
  std::vector<PathAddr> delivered;
  std::vector<std::string> relays;  // the selected one first
  if (selected_ && !paths_[*selected_].at.is_direct() && paths_[*selected_].delivered)
    relays.push_back(paths_[*selected_].at.relay);
  for (auto& p : paths_) {
    if (!p.delivered) continue;
    delivered.push_back(p.at);
    if (!p.at.is_direct() && std::find(relays.begin(), relays.end(), p.at.relay) == relays.end())
      relays.push_back(p.at.relay);
  }
  ep_->note_peer_relays(this, remote_key(), std::move(relays));
  std::lock_guard lk(mu_);
  delivered_snapshot_ = std::move(delivered);
  selected_snapshot_ = selected_ ? std::optional<PathAddr>(paths_[*selected_].at) : std::nullopt;
  if (selected_snapshot_ && selected_snapshot_->is_direct()) remote_snapshot_ = selected_snapshot_->addr;
}

std::vector<PathAddr> ConnCore::delivered_paths() const {
  std::lock_guard lk(mu_);
  return delivered_snapshot_;
}

std::optional<PathAddr> ConnCore::selected_path() const {
  std::lock_guard lk(mu_);
  return selected_snapshot_;
}

asio::ip::udp::endpoint ConnCore::remote_address() const {
  std::lock_guard lk(mu_);
  return to_endpoint(remote_snapshot_);
}

bool ConnCore::remote_matches(const SockAddr& a) const {
  return std::any_of(paths_.begin(), paths_.end(), [&](const PathState& p) { return p.at.is_direct() && p.at.addr == a; });
}

}  // namespace mirel::p2p::quic::detail
