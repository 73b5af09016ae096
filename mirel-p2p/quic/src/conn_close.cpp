// How one QUIC connection ends: errors of the library, the close we send, the closing and
// draining periods, and failing every operation still waiting. Runs on the endpoint's
// strand, except record_local_close.
#include <algorithm>

#include "core.hpp"

namespace mirel::p2p::quic::detail {

void ConnCore::handle_liberr(int rv) {
  using K = ConnectionError::Kind;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  switch (rv) {
    case NGTCP2_ERR_DRAINING:
      enter_drain(failure_of(rv));
      return;
    case NGTCP2_ERR_DROP_CONN:
      end(ConnectionError{K::Failed, 0, "connection dropped"}, State::Dead);
      return;
    case NGTCP2_ERR_IDLE_CLOSE:
      end(ConnectionError{K::TimedOut, 0, "idle time-out"}, State::Dead);
      return;
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      end(ConnectionError{K::TimedOut, 0, "handshake time-out"}, State::Dead);
      return;
    case NGTCP2_ERR_CRYPTO:
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
      close_transport(ccerr, failure_of(rv));
      return;
    case NGTCP2_ERR_CALLBACK_FAILURE:
      if (pending_failure_) {
        ngtcp2_connection_close_error_set_transport_error(&ccerr, pending_failure_->code ? pending_failure_->code : 1,
                                                          nullptr, 0);
        close_transport(ccerr, *pending_failure_);
        return;
      }
      [[fallthrough]];
    default:
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
      close_transport(ccerr, failure_of(rv));
  }
}

void ConnCore::close_transport(const ngtcp2_connection_close_error& ccerr, ConnectionError why) {
  if (state_ >= State::Closing) return;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  uint8_t buf[kMaxPacket];
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf, sizeof buf, &ccerr, now_ts());
  if (n > 0) {
    close_packet_.assign(buf, buf + n);
    send_to_targets(SendBatch::single({}, close_packet_), targets(false));
  }
  // A peer that never answered holds no state of ours to wait out: no closing period.
  end(std::move(why), n > 0 && answered ? State::Closing : State::Dead);
  if (state_ == State::Closing) {
    timer_.cancel();
    timer_.expires_after(std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn_)));
    timer_.async_wait([w = weak_from_this()](std::error_code ec) {
      if (ec) return;
      if (auto self = w.lock()) self->on_timer();
    });
  }
}

std::string_view fit_close_reason(std::string_view reason) {
  if (reason.size() <= kMaxCloseReason) return reason;
  size_t n = kMaxCloseReason;
  // Cut before a UTF-8 continuation byte, so a text reason stays whole characters.
  while (n > 0 && (static_cast<unsigned char>(reason[n]) & 0xc0) == 0x80) --n;
  return reason.substr(0, n);
}

void ConnCore::record_local_close(uint64_t code, std::string_view reason) {
  std::lock_guard lk(mu_);
  if (!error_) error_ = ConnectionError{ConnectionError::Kind::LocallyClosed, code, std::string(fit_close_reason(reason))};
}

void ConnCore::close_app(uint64_t code, std::string_view reason) {
  if (state_ >= State::Closing || !conn_) return;
  // A reason too long for one packet would leave the close unsent: cut it to fit.
  reason = fit_close_reason(reason);
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_set_application_error(&ccerr, code, reinterpret_cast<const uint8_t*>(reason.data()),
                                                      reason.size());
  close_transport(ccerr, ConnectionError{ConnectionError::Kind::LocallyClosed, code, std::string(reason)});
}

void ConnCore::enter_drain(ConnectionError why) {
  end(std::move(why), State::Draining);
  timer_.cancel();
  timer_at_ = UINT64_MAX;
  timer_.expires_after(std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn_)));
  timer_.async_wait([w = weak_from_this()](std::error_code ec) {
    if (ec) return;
    if (auto self = w.lock()) self->on_timer();
  });
}

void ConnCore::abandon(ConnectionError why) {
  end(std::move(why), State::Dead);
}

void ConnCore::end(ConnectionError why, State next) {
  // The first reason recorded stands: a local close() records its reason at once, before
  // the strand gets here.
  ConnectionError final_error;
  {
    std::lock_guard lk(mu_);
    if (!error_) error_ = why;
    final_error = *error_;
    dgram_tx_.clear();
    max_dgram_.reset();
  }
  const bool first = !ended_;
  ended_ = true;
  state_ = next;
  release_flight();  // drops what was held: nothing of this connection ever left
  timer_at_ = UINT64_MAX;
  if (next == State::Dead) timer_.cancel();
  if (first) {
    fail_all(make_error_code(Errc::connection_lost));
    auto closed = std::move(closed_waiters_);
    closed_waiters_.clear();
    for (auto& [op, c] : closed) c(std::error_code{}, final_error);
  }
  if (next == State::Dead) ep_->remove(shared_from_this());
}

void ConnCore::fail_all(std::error_code ec) {
  auto hs = std::move(handshake_waiters_);
  handshake_waiters_.clear();
  for (auto& [op, done] : hs) done(make_error_code(Errc::handshake_failed));
  auto opens = std::move(open_waiters_);
  open_waiters_.clear();
  for (auto& w : opens) w.done(ec, Stream{});
  auto accepts = std::move(accept_waiters_);
  accept_waiters_.clear();
  for (auto& w : accepts) w.done(ec, Stream{});
  auto dg = std::move(dgram_waiters_);
  dgram_waiters_.clear();
  for (auto& [op, done] : dg) done(ec, {});
  auto streams = std::move(streams_);
  streams_.clear();
  sendable_.clear();
  for (auto& [id, s] : streams) {
    if (!s->recv_failure) s->recv_failure = ec;
    if (!s->send_failure) s->send_failure = ec;
    s->closed = true;
    auto writes = std::move(s->writes);
    s->writes.clear();
    for (auto& w : writes) w.done(ec);
    // Data that arrived before the end can still be read; then the reader sees the error.
    deliver_reads(s);
  }
  for (auto& s : incoming_) {
    if (!s->recv_failure) s->recv_failure = ec;
    if (!s->send_failure) s->send_failure = ec;
  }
}

void ConnCore::handshake_op(OpId op, Completion<std::error_code> done) {
  if (ep_->take_cancelled(op)) {
    done(make_error_code(asio::error::operation_aborted));
    return;
  }
  // Whoever waits for the handshake is done with its early writes.
  release_flight();
  if (state_ == State::Established) {
    done(std::error_code{});
    return;
  }
  if (state_ != State::Handshaking) {
    done(make_error_code(Errc::handshake_failed));
    return;
  }
  handshake_waiters_.emplace_back(op, std::move(done));
}

void ConnCore::wait_closed_op(OpId op, Completion<std::error_code, ConnectionError> done) {
  if (ep_->take_cancelled(op)) {
    done(make_error_code(asio::error::operation_aborted), ConnectionError{});
    return;
  }
  if (auto e = close_error()) {
    done(std::error_code{}, *e);
    return;
  }
  closed_waiters_.emplace_back(op, std::move(done));
}

}  // namespace mirel::p2p::quic::detail
