// One QUIC connection's datagrams (RFC 9221), with our own size limit from the path's
// maximum UDP payload, and the queries other threads make of the connection.
#include <algorithm>

#include "core.hpp"

namespace mirel::p2p::quic::detail {

// Serves the longest-waiting receive first and buffers only when none waits, so arrival order is
// kept. The bytes are copied because ngtcp2's buffer lasts only for the callback.
int ConnCore::on_recv_datagram(const uint8_t* data, size_t len) {
  if (!dgram_waiters_.empty()) {
    auto [op, done] = std::move(dgram_waiters_.front());
    // Popped before the completion runs, so a completion that asks for the next datagram finds the
    // queue consistent.
    dgram_waiters_.pop_front();
    done(std::error_code{}, std::vector<uint8_t>(data, data + len));
    return 0;
  }
  // Unread datagrams are bounded like the send queue: the oldest goes first.
  if (dgram_rx_.size() >= ep_->cfg.transport.datagram_send_queue) dgram_rx_.pop_front();
  dgram_rx_.emplace_back(data, data + len);
  return 0;
}

void ConnCore::recv_datagram_op(OpId op, Completion<std::error_code, std::vector<uint8_t>> done) {
  if (ep_->take_cancelled(op)) {
    done(make_error_code(asio::error::operation_aborted), {});
    return;
  }
  // Checked before the state, so datagrams that arrived before the close can still be read after
  // it.
  if (!dgram_rx_.empty()) {
    auto d = std::move(dgram_rx_.front());
    dgram_rx_.pop_front();
    done(std::error_code{}, std::move(d));
    return;
  }
  if (state_ >= State::Closing) {
    done(make_error_code(Errc::connection_lost), {});
    return;
  }
  dgram_waiters_.emplace_back(op, std::move(done));
}

void ConnCore::update_datagram_limit() {
  const ngtcp2_transport_params* rp = ngtcp2_conn_get_remote_transport_params(conn_);
  std::lock_guard lk(mu_);
  if (!rp) return;
  dgrams_known_ = true;
  peer_dgrams_ = rp->max_datagram_frame_size > 0;
  if (!peer_dgrams_ || !ep_->cfg.transport.datagrams) {
    max_dgram_.reset();
    return;
  }
  // One datagram must fit one packet: short header (1 + DCID + 4-byte packet number), the
  // AEAD tag (16), and the frame's type (1) and length (2 bytes below 16384).
  size_t path = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  size_t dcid = ngtcp2_conn_get_dcid(conn_)->datalen;
  // With a 1200-byte path and an 8-byte DCID the overhead is 32, which leaves 1168 bytes of
  // payload.
  size_t overhead = 1 + dcid + 4 + 16 + 1 + 2;
  uint64_t lim = path > overhead ? path - overhead : 0;
  // The peer's limit counts the whole frame, type and length included: 1000 allows 997 bytes.
  // Values below 3 would wrap the unsigned subtraction.
  if (rp->max_datagram_frame_size >= 3) lim = std::min<uint64_t>(lim, rp->max_datagram_frame_size - 3);
  else lim = 0;
  max_dgram_ = lim;
}

std::expected<void, DatagramError> ConnCore::queue_datagram(std::span<const uint8_t> data) {
  {
    std::lock_guard lk(mu_);
    if (error_) return std::unexpected(DatagramError{DatagramError::Kind::ConnectionLost, 0, *error_});
    if (!ep_->cfg.transport.datagrams) return std::unexpected(DatagramError{DatagramError::Kind::Disabled});
    if (!dgrams_known_ || !peer_dgrams_) return std::unexpected(DatagramError{DatagramError::Kind::Unsupported});
    uint64_t max = max_dgram_.value_or(0);
    if (data.size() > max) return std::unexpected(DatagramError{DatagramError::Kind::TooLarge, max});
    // A full queue drops its oldest unsent datagram and the call still succeeds, so success means
    // queued, not sent.
    if (dgram_tx_.size() >= ep_->cfg.transport.datagram_send_queue) dgram_tx_.pop_front();
    dgram_tx_.emplace_back(data.begin(), data.end());
  }
  // Callers may be on other threads, so the write runs on the strand; the captured pointer keeps
  // the connection alive until then.
  asio::post(ep_->strand, [self = shared_from_this()] { self->write(); });
  return {};
}

std::optional<uint64_t> ConnCore::max_datagram_size() const {
  std::lock_guard lk(mu_);
  if (error_ || !dgrams_known_ || !peer_dgrams_) return std::nullopt;
  return max_dgram_;
}

// Counts free slots at full size: with 64 slots, 60 taken and a limit of 1168, it gives 4672. A
// small datagram still uses a whole slot.
uint64_t ConnCore::datagram_space() const {
  std::lock_guard lk(mu_);
  size_t cap = ep_->cfg.transport.datagram_send_queue;
  size_t per = max_dgram_.value_or(1200);
  return dgram_tx_.size() >= cap ? 0 : (cap - dgram_tx_.size()) * per;
}

std::optional<ConnectionError> ConnCore::close_error() const {
  std::lock_guard lk(mu_);
  return error_;
}
ZeroRtt ConnCore::zero_rtt() const {
  std::lock_guard lk(mu_);
  return zero_rtt_;
}
// Locks mu_ itself, so publish_paths calls it before taking that lock.
PublicKey ConnCore::remote_key() const {
  std::lock_guard lk(mu_);
  return remote_key_;
}

}  // namespace mirel::p2p::quic::detail
