// One QUIC connection's streams: opening and accepting, the data of each direction, flow
// control credit as the reader consumes, resets, stop-sending and the peer's stream limit.
// Every function here runs on the endpoint's strand.
#include <algorithm>
#include <cstring>

#include "core.hpp"

namespace mirel::p2p::quic::detail {

// ---- streams ---------------------------------------------------------------------------

std::shared_ptr<StreamCore> ConnCore::new_stream(int64_t id) {
  auto s = std::make_shared<StreamCore>();
  s->id = id;
  streams_[id] = s;
  return s;
}

int ConnCore::on_recv_stream_data(uint32_t flags, int64_t id, const uint8_t* data, size_t len) {
  auto it = streams_.find(id);
  std::shared_ptr<StreamCore> s;
  if (it == streams_.end()) {
    if (ngtcp2_conn_is_local_stream(conn_, id)) return 0;  // one we already let go of
    s = new_stream(id);
    s->early = flags & NGTCP2_STREAM_DATA_FLAG_EARLY;
    incoming_.push_back(s);
    while (!accept_waiters_.empty() && !incoming_.empty()) {
      auto w = std::move(accept_waiters_.front());
      accept_waiters_.pop_front();
      w.done(std::error_code{}, Stream(shared_from_this(), take_incoming()));
    }
  } else {
    s = it->second;
  }
  if (s->recv_closed) {
    ngtcp2_conn_extend_max_offset(conn_, len);
    ngtcp2_conn_extend_max_stream_offset(conn_, id, len);
    return 0;
  }
  if (len > 0) {
    s->rx.append(data, len);
    s->rx_buffered += len;
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->rx_fin = true;
  deliver_reads(s);
  return 0;
}

void ConnCore::give_credit(const std::shared_ptr<StreamCore>& s, uint64_t n) {
  if (n == 0 || !conn_ || state_ >= State::Closing) return;
  ngtcp2_conn_extend_max_stream_offset(conn_, s->id, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
  schedule_write();
}

void ConnCore::deliver_reads(const std::shared_ptr<StreamCore>& s) {
  while (!s->reads.empty()) {
    PendingRead& r = s->reads.front();
    uint64_t consumed = s->rx.read(r.buf.subspan(r.filled));
    r.filled += consumed;
    s->rx_buffered -= consumed;
    give_credit(s, consumed);
    std::error_code ec;
    bool complete = false;
    if (r.filled == r.buf.size() || (!r.exact && r.filled > 0)) {
      complete = true;
    } else if (s->rx.empty() && s->rx_fin) {
      ec = asio::error::eof;
      complete = true;
    } else if (s->recv_failure) {
      ec = *s->recv_failure;
      complete = true;
    }
    if (!complete) return;
    auto done = std::move(r.done);
    size_t n = r.filled;
    s->reads.pop_front();
    done(ec, n);
  }
}

void ConnCore::read_op(const std::shared_ptr<StreamCore>& s, PendingRead r) {
  if (ep_->take_cancelled(r.op)) {
    r.done(make_error_code(asio::error::operation_aborted), 0);
    return;
  }
  if (s->recv_closed) {
    r.done(make_error_code(Errc::stream_closed), 0);
    return;
  }
  s->reads.push_back(std::move(r));
  deliver_reads(s);
}

void ConnCore::admit_writes(const std::shared_ptr<StreamCore>& s) {
  const size_t limit = ep_->cfg.transport.stream_send_buffer;
  while (!s->writes.empty()) {
    if (s->send_failure) {
      auto w = std::move(s->writes.front());
      s->writes.pop_front();
      w.done(*s->send_failure);
      continue;
    }
    // A write is always taken when nothing is outstanding, so a zero buffer still moves.
    if (s->end > s->acked && s->end - s->acked >= limit) return;
    auto w = std::move(s->writes.front());
    s->writes.pop_front();
    if (!w.data.empty()) {
      s->end += w.data.size();
      if (!w.owned.empty()) s->chunks.push_back(std::move(w.owned));
      else s->chunks.emplace_back(w.data.begin(), w.data.end());
    }
    mark_sendable(s);
    w.done(std::error_code{});
  }
  if (s->fin_requested) mark_sendable(s);
}

void ConnCore::write_op(const std::shared_ptr<StreamCore>& s, PendingWrite w) {
  if (ep_->take_cancelled(w.op)) {
    w.done(make_error_code(asio::error::operation_aborted));
    return;
  }
  if (s->send_failure) {
    w.done(*s->send_failure);
    return;
  }
  if (s->send_closed || s->fin_requested) {
    w.done(make_error_code(s->peer_stop_sending ? Errc::stop_sending : Errc::stream_closed));
    return;
  }
  s->writes.push_back(std::move(w));
  admit_writes(s);
}

void ConnCore::finish_stream(const std::shared_ptr<StreamCore>& s) {
  if (s->send_failure || s->send_closed || s->fin_requested) return;
  s->fin_requested = true;
  mark_sendable(s);
}

void ConnCore::reset_stream(const std::shared_ptr<StreamCore>& s, uint64_t code) {
  if (s->send_closed || s->send_failure || s->fin_sent) return;
  s->send_closed = true;
  s->local_reset = true;
  if (conn_ && state_ <= State::Established && !s->closed) ngtcp2_conn_shutdown_stream_write(conn_, s->id, code);
  auto writes = std::move(s->writes);
  s->writes.clear();
  for (auto& w : writes) w.done(make_error_code(Errc::stream_closed));
  schedule_write();
}

void ConnCore::stop_stream(const std::shared_ptr<StreamCore>& s, uint64_t code) {
  if (s->recv_closed || s->recv_failure) return;
  s->recv_closed = true;
  if (conn_ && state_ <= State::Established && !s->closed) {
    if (!s->rx_fin) ngtcp2_conn_shutdown_stream_read(conn_, s->id, code);
    ngtcp2_conn_extend_max_offset(conn_, s->rx_buffered);
  }
  s->rx.clear();
  s->rx_buffered = 0;
  auto reads = std::move(s->reads);
  s->reads.clear();
  for (auto& r : reads) r.done(make_error_code(Errc::stream_closed), r.filled);
  schedule_write();
}

int ConnCore::on_acked(int64_t id, uint64_t offset, uint64_t len) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  auto& s = it->second;
  s->acked = std::max(s->acked, offset + len);
  while (!s->chunks.empty() && s->chunks_base + s->chunks.front().size() <= s->acked) {
    s->chunks_base += s->chunks.front().size();
    s->chunks.pop_front();
  }
  admit_writes(s);
  return 0;
}

int ConnCore::on_stream_close(int64_t id, uint64_t code, bool has_code) {
  // A stream the peer opened is done and its state gone: the peer may open another in its
  // place. (Our stream_open callback tells ngtcp2 to leave every such grant to us.)
  const bool remote = !ngtcp2_conn_is_local_stream(conn_, id);
  auto it = streams_.find(id);
  if (it == streams_.end()) {
    if (remote) ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
    return 0;
  }
  auto s = it->second;
  streams_.erase(it);
  const auto queued = remote ? std::find(incoming_.begin(), incoming_.end(), s) : incoming_.end();
  const bool unaccepted = queued != incoming_.end();
  if (unaccepted && s->rx_fin && !s->recv_failure) {
    // Sent in full before anyone accepted it (the peer finished it and let it go): it stays
    // to be accepted and read to its end, and keeps its slot until then, so streams the
    // peer ends at once cannot pile up here unaccepted.
    s->slot_held = true;
  } else {
    if (remote) ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
    if (unaccepted) incoming_.erase(queued);  // reset before it was accepted: nobody will read it
  }
  s->closed = true;
  s->send_closed = true;
  if (!s->rx_fin && !s->recv_failure) s->recv_failure = make_error_code(Errc::stream_reset);
  // Closed before all our data was acknowledged, and not by our own reset: the peer
  // stopped reading (ngtcp2 reset the stream with the peer's code).
  if (!s->local_reset && (!s->fin_sent || s->acked < s->end)) peer_stopped(s, has_code ? code : 0);
  if (!s->send_failure) s->send_failure = make_error_code(Errc::stream_closed);
  auto writes = std::move(s->writes);
  s->writes.clear();
  for (auto& w : writes) w.done(*s->send_failure);
  deliver_reads(s);
  return 0;
}

int ConnCore::on_stream_reset(int64_t id, uint64_t code) {
  auto it = streams_.find(id);
  if (it == streams_.end()) {
    // A peer's stream reset before any of its data reached us (lost, or never sent): nobody
    // will see it. End our side as well so it closes and its slot comes back.
    if (!ngtcp2_conn_is_local_stream(conn_, id)) {
      ngtcp2_conn_shutdown_stream_write(conn_, id, 0);
      schedule_write();
    }
    return 0;
  }
  auto s = it->second;
  {
    std::lock_guard lk(mu_);
    s->peer_reset = code;
  }
  // The bytes not yet read will never be: give their connection credit back now.
  if (s->rx_buffered) ngtcp2_conn_extend_max_offset(conn_, s->rx_buffered);
  s->rx.clear();
  s->rx_buffered = 0;
  s->rx_fin = false;
  if (!s->recv_failure) s->recv_failure = make_error_code(Errc::stream_reset);
  if (auto q = std::find(incoming_.begin(), incoming_.end(), s); q != incoming_.end()) {
    // Ended before anyone accepted it: nobody ever will. Drop it and end our side too, so
    // the stream closes and its slot is granted again.
    incoming_.erase(q);
    s->send_closed = true;
    s->local_reset = true;
    ngtcp2_conn_shutdown_stream_write(conn_, id, 0);
    schedule_write();
    return 0;
  }
  deliver_reads(s);
  return 0;
}

int ConnCore::on_stop_sending(int64_t, uint64_t) {
  // ngtcp2 0.12 calls this for our own shutdown of the read side; a STOP_SENDING from the
  // peer has no callback: ngtcp2 answers it with a reset, and we see it as a write side
  // that ngtcp2 refuses (below) and in the stream's close code.
  return 0;
}

void ConnCore::peer_stopped(const std::shared_ptr<StreamCore>& s, uint64_t code) {
  if (s->local_reset || s->send_failure) return;
  {
    std::lock_guard lk(mu_);
    s->peer_stop_sending = code;
  }
  s->send_closed = true;
  s->send_failure = make_error_code(Errc::stop_sending);
  auto writes = std::move(s->writes);
  s->writes.clear();
  for (auto& w : writes) w.done(*s->send_failure);
}

int ConnCore::on_extend_streams() {
  try_open_streams();
  return 0;
}

int ConnCore::on_extend_stream_data(int64_t id) {
  if (auto it = streams_.find(id); it != streams_.end()) {
    it->second->blocked = false;
    mark_sendable(it->second);
  }
  return 0;
}

void ConnCore::try_open_streams() {
  while (!open_waiters_.empty() && state_ <= State::Established) {
    int64_t id = -1;
    int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return;
    auto w = std::move(open_waiters_.front());
    open_waiters_.pop_front();
    if (rv != 0) {
      w.done(make_error_code(Errc::connection_lost), Stream{});
      continue;
    }
    auto s = new_stream(id);
    s->opened_early = state_ == State::Handshaking;
    w.done(std::error_code{}, Stream(shared_from_this(), s));
  }
}

void ConnCore::reject_early_streams() {
  // ngtcp2 forgot every stream opened in 0-RTT (ids start over); their handles fail so
  // the owner opens them again and resends what it wrote.
  auto streams = std::move(streams_);
  streams_.clear();
  sendable_.clear();
  for (auto& [id, s] : streams) {
    s->recv_failure = s->send_failure = make_error_code(Errc::early_data_rejected);
    s->closed = true;
    s->in_sendable = false;
    auto writes = std::move(s->writes);
    s->writes.clear();
    for (auto& w : writes) w.done(*s->send_failure);
    deliver_reads(s);
  }
}

void ConnCore::stream_op(OpId op, bool open, Completion<std::error_code, Stream> done) {
  if (ep_->take_cancelled(op)) {
    done(make_error_code(asio::error::operation_aborted), Stream{});
    return;
  }
  if (state_ >= State::Closing) {
    done(make_error_code(Errc::connection_lost), Stream{});
    return;
  }
  if (open) {
    open_waiters_.push_back({op, std::move(done)});
    try_open_streams();
    schedule_write();
    return;
  }
  if (!incoming_.empty()) {
    done(std::error_code{}, Stream(shared_from_this(), take_incoming()));
    return;
  }
  accept_waiters_.push_back({op, std::move(done)});
}

std::shared_ptr<StreamCore> ConnCore::take_incoming() {
  auto s = incoming_.front();
  incoming_.pop_front();
  if (std::exchange(s->slot_held, false)) {
    ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
    schedule_write();
  }
  return s;
}

void ConnCore::mark_sendable(const std::shared_ptr<StreamCore>& s) {
  if (s->in_sendable || s->blocked || s->closed || !s->has_unsent()) return;
  s->in_sendable = true;
  sendable_.push_back(s->id);
  schedule_write();
}

std::optional<uint64_t> ConnCore::stream_reset_code(const StreamCore& s) const {
  std::lock_guard lk(mu_);
  return s.peer_reset;
}
std::optional<uint64_t> ConnCore::stream_stop_code(const StreamCore& s) const {
  std::lock_guard lk(mu_);
  return s.peer_stop_sending;
}

}  // namespace mirel::p2p::quic::detail
