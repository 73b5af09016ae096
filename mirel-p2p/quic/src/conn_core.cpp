// One QUIC connection: ngtcp2 state, its TLS session, streams, datagrams and the close.
// Every function here runs on the endpoint's strand. Callbacks from ngtcp2 and GnuTLS
// never let an exception out: each trampoline catches and turns it into a failure code.
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "core.hpp"
#include "mirel/support/random.hpp"

namespace mirel::p2p::quic::detail {

namespace {

constexpr size_t kScidLen = 16;
constexpr size_t kMaxPacket = 1500;
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:%DISABLE_TLS13_COMPAT_MODE";
constexpr uint64_t kBadCertificate = NGTCP2_CRYPTO_ERROR | 42;

ConnCore* from_user(void* user_data) { return static_cast<ConnCore*>(user_data); }
ConnCore* from_session(gnutls_session_t s) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s));
  return ref ? static_cast<ConnCore*>(ref->user_data) : nullptr;
}

// Runs a callback body; any exception becomes a callback failure.
template <typename F>
int guarded(F&& f) noexcept {
  try {
    return f();
  } catch (...) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
}

void rand_cb(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { support::fill_random({dest, len}); }

int keylog_noop(gnutls_session_t, const char*, const gnutls_datum_t*) { return 0; }

int verify_cb(gnutls_session_t s) noexcept {
  try {
    ConnCore* c = from_session(s);
    return c ? c->verify_peer() : GNUTLS_E_CERTIFICATE_ERROR;
  } catch (...) {
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
}

int ticket_hook(gnutls_session_t s, unsigned, unsigned, unsigned, const gnutls_datum_t*) noexcept {
  try {
    if (ConnCore* c = from_session(s)) c->on_ticket();
  } catch (...) {
  }
  return 0;
}

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnCore*>(ref->user_data)->conn_; }

ngtcp2_callbacks make_callbacks(bool client) {
  ngtcp2_callbacks cb{};
  if (client) {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  } else {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand_cb;
  cb.handshake_completed = [](ngtcp2_conn*, void* u) { return guarded([&] { return from_user(u)->on_handshake_completed(); }); };
  cb.recv_stream_data = [](ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len, void* u,
                           void*) { return guarded([&] { return from_user(u)->on_recv_stream_data(flags, id, data, len); }); };
  cb.acked_stream_data_offset = [](ngtcp2_conn*, int64_t id, uint64_t off, uint64_t len, void* u, void*) {
    return guarded([&] { return from_user(u)->on_acked(id, off, len); });
  };
  cb.stream_close = [](ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* u, void*) {
    return guarded([&] {
      return from_user(u)->on_stream_close(id, code, flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET);
    });
  };
  cb.stream_reset = [](ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* u, void*) {
    return guarded([&] { return from_user(u)->on_stream_reset(id, code); });
  };
  cb.stream_stop_sending = [](ngtcp2_conn*, int64_t id, uint64_t code, void* u, void*) {
    return guarded([&] { return from_user(u)->on_stop_sending(id, code); });
  };
  cb.extend_max_local_streams_bidi = [](ngtcp2_conn*, uint64_t, void* u) {
    return guarded([&] { return from_user(u)->on_extend_streams(); });
  };
  cb.extend_max_stream_data = [](ngtcp2_conn*, int64_t id, uint64_t, void* u, void*) {
    return guarded([&] { return from_user(u)->on_extend_stream_data(id); });
  };
  cb.recv_datagram = [](ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* u) {
    return guarded([&] { return from_user(u)->on_recv_datagram(data, len); });
  };
  cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void* u) {
    return guarded([&] { return from_user(u)->on_new_cid(cid, token, len); });
  };
  cb.remove_connection_id = [](ngtcp2_conn*, const ngtcp2_cid* cid, void* u) {
    return guarded([&] { return from_user(u)->on_remove_cid(cid); });
  };
  cb.recv_stateless_reset = [](ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* u) {
    from_user(u)->reset_received_ = true;
    return 0;
  };
  cb.recv_tx_key = [](ngtcp2_conn*, ngtcp2_crypto_level level, void* u) {
    if (level == NGTCP2_CRYPTO_LEVEL_EARLY) from_user(u)->early_key_installed_ = true;
    return 0;
  };
  return cb;
}

uint64_t ns(std::chrono::milliseconds ms) { return static_cast<uint64_t>(ms.count()) * NGTCP2_MILLISECONDS; }

}  // namespace

ConnCore::ConnCore(std::shared_ptr<EndpointCore> ep, bool client)
    : ep_(std::move(ep)), client_(client), timer_(ep_->strand) {
  conn_ref_.get_conn = get_conn;
  conn_ref_.user_data = this;
}

ConnCore::~ConnCore() {
  if (conn_) ngtcp2_conn_del(conn_);
  if (tls_) gnutls_deinit(tls_);
}

std::error_code ConnCore::setup_tls(bool client) {
  unsigned flags = (client ? GNUTLS_CLIENT : GNUTLS_SERVER) | GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_ENABLE_EARLY_DATA;
  if (!client) flags |= GNUTLS_NO_AUTO_SEND_TICKET;
  if (gnutls_init(&tls_, flags) != 0) return make_error_code(Errc::handshake_failed);
  // Secrets stay in the process: GnuTLS would otherwise honour SSLKEYLOGFILE.
  gnutls_session_set_keylog_function(tls_, keylog_noop);
  int rv = client ? ngtcp2_crypto_gnutls_configure_client_session(tls_)
                  : ngtcp2_crypto_gnutls_configure_server_session(tls_);
  if (rv != 0) return make_error_code(Errc::handshake_failed);
  if (gnutls_priority_set_direct(tls_, kPriority, nullptr) != 0) return make_error_code(Errc::handshake_failed);
  if (gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, ep_->identity->credentials()) != 0)
    return make_error_code(Errc::handshake_failed);
  gnutls_session_set_verify_function(tls_, verify_cb);
  std::vector<gnutls_datum_t> protos;
  if (client) {
    protos.push_back({reinterpret_cast<unsigned char*>(alpn_.data()), static_cast<unsigned>(alpn_.size())});
  } else {
    for (auto& a : ep_->cfg.alpns)
      protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())), static_cast<unsigned>(a.size())});
    gnutls_certificate_server_set_request(tls_, GNUTLS_CERT_REQUIRE);
    if (gnutls_session_ticket_enable_server(tls_, &ep_->ticket_key) != 0) return make_error_code(Errc::handshake_failed);
    gnutls_anti_replay_enable(tls_, ep_->anti_replay);
    gnutls_record_set_max_early_data_size(tls_, 0xffffffffu);
  }
  if (gnutls_alpn_set_protocols(tls_, protos.data(), static_cast<unsigned>(protos.size()), GNUTLS_ALPN_MANDATORY) != 0)
    return make_error_code(Errc::handshake_failed);
  if (client)
    gnutls_handshake_set_hook_function(tls_, GNUTLS_HANDSHAKE_NEW_SESSION_TICKET, GNUTLS_HOOK_POST, ticket_hook);
  gnutls_session_set_ptr(tls_, &conn_ref_);
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  return {};
}

namespace {
void fill_settings(ngtcp2_settings& s, const TransportConfig& t) {
  ngtcp2_settings_default(&s);
  s.initial_ts = now_ts();
  s.handshake_timeout = ns(t.handshake_timeout);
  s.max_window = t.max_window;
  s.max_stream_window = t.max_stream_window;
  s.cc_algo = NGTCP2_CC_ALGO_CUBIC;
}
void fill_params(ngtcp2_transport_params& p, const EndpointConfig& cfg) {
  const TransportConfig& t = cfg.transport;
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = t.stream_receive_window;
  p.initial_max_stream_data_bidi_remote = t.stream_receive_window;
  p.initial_max_stream_data_uni = 0;
  p.initial_max_data = t.connection_receive_window;
  p.initial_max_streams_bidi = t.max_streams_bidi.value_or(cfg.accept_incoming ? 100 : 0);
  p.initial_max_streams_uni = 0;
  p.max_idle_timeout = ns(t.max_idle_timeout);
  p.active_connection_id_limit = 4;
  p.max_datagram_frame_size = t.datagrams ? 65535 : 0;
  p.max_udp_payload_size = kMaxPacket;
}
ngtcp2_cid random_cid(size_t len) {
  ngtcp2_cid c{};
  c.datalen = len;
  support::fill_random({c.data, len});
  return c;
}
}  // namespace

std::error_code ConnCore::init_client(const PublicKey& peer, const SockAddr& remote, const std::string& alpn) {
  expected_peer_ = peer;
  alpn_ = alpn;
  remote_ = remote;
  local_ = ep_->local;
  {
    std::lock_guard lk(mu_);
    remote_key_ = peer;
  }
  ngtcp2_settings settings;
  fill_settings(settings, ep_->cfg.transport);
  ngtcp2_transport_params params;
  fill_params(params, ep_->cfg);
  ngtcp2_cid dcid = random_cid(18), scid = random_cid(kScidLen);
  ngtcp2_path path{{const_cast<sockaddr*>(local_.addr()), local_.len}, {const_cast<sockaddr*>(remote_.addr()), remote_.len},
                   nullptr};
  ngtcp2_callbacks cb = make_callbacks(true);
  if (ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr, this) != 0)
    return make_error_code(Errc::handshake_failed);
  cids.push_back(cid_key(scid.data, scid.datalen));
  if (auto ec = setup_tls(true)) return ec;
  if (ep_->cfg.transport.keep_alive_interval.count() > 0)
    ngtcp2_conn_set_keep_alive_timeout(conn_, ns(ep_->cfg.transport.keep_alive_interval));
  // A ticket from an earlier connection whose peer check passed lets us try 0-RTT.
  if (auto it = ep_->tickets.find(peer); it != ep_->tickets.end()) {
    gnutls_session_set_data(tls_, it->second.session.data(), it->second.session.size());
    ngtcp2_conn_set_early_remote_transport_params(conn_, &it->second.params);
    ticket_node_ = peer;
  }
  return {};
}

std::error_code ConnCore::init_server(const ngtcp2_pkt_hd& hd, const SockAddr& remote, const ngtcp2_cid* odcid) {
  remote_ = remote;
  local_ = ep_->local;
  ngtcp2_settings settings;
  fill_settings(settings, ep_->cfg.transport);
  ngtcp2_transport_params params;
  fill_params(params, ep_->cfg);
  if (odcid) {
    // The client proved its address with our Retry token.
    settings.token = hd.token;
    params.original_dcid = *odcid;
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
  } else {
    // Anyone can send an Initial from any address: such a handshake gets little time.
    params.original_dcid = hd.dcid;
    settings.handshake_timeout = std::min(settings.handshake_timeout, ns(ep_->cfg.unvalidated_handshake_timeout));
  }
  ngtcp2_cid scid = random_cid(kScidLen);
  params.stateless_reset_token_present = 1;
  ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, ep_->reset_secret.data(),
                                               ep_->reset_secret.size(), &scid);
  ngtcp2_path path{{const_cast<sockaddr*>(local_.addr()), local_.len}, {const_cast<sockaddr*>(remote_.addr()), remote_.len},
                   nullptr};
  ngtcp2_callbacks cb = make_callbacks(false);
  if (ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr, this) != 0)
    return make_error_code(Errc::handshake_failed);
  cids.push_back(cid_key(scid.data, scid.datalen));
  cids.push_back(cid_key(hd.dcid.data, hd.dcid.datalen));
  if (auto ec = setup_tls(false)) return ec;
  if (ep_->cfg.transport.keep_alive_interval.count() > 0)
    ngtcp2_conn_set_keep_alive_timeout(conn_, ns(ep_->cfg.transport.keep_alive_interval));
  return {};
}

// ---- TLS checks ------------------------------------------------------------------------

int ConnCore::verify_peer() {
  gnutls_datum_t sel{};
  if (gnutls_alpn_get_selected_protocol(tls_, &sel) != 0) {
    pending_failure_ = ConnectionError{ConnectionError::Kind::Failed, kBadCertificate, "no application protocol agreed"};
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  auto key = peer_public_key(tls_);
  if (!key) {
    pending_failure_ = ConnectionError{ConnectionError::Kind::Failed, kBadCertificate, "peer certificate: " + key.error()};
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  if (client_ && *key != expected_peer_) {
    pending_failure_ = ConnectionError{ConnectionError::Kind::Failed, kBadCertificate,
                                       "peer key " + node_id_text(*key) + " is not the dialled node id"};
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  peer_key_ = *key;
  verified_ = true;
  return 0;
}

void ConnCore::on_ticket() {
  // Tickets only from a connection whose peer check passed in this very handshake or in
  // the resumption it came from; kept per node id so a resumed session (which runs no
  // certificate check) can only reach the node that earned it.
  if (!client_ || !peer_key_ || *peer_key_ != expected_peer_) return;
  gnutls_datum_t data{};
  if (gnutls_session_get_data2(tls_, &data) != 0) return;
  Ticket t;
  t.session.assign(data.data, data.data + data.size);
  gnutls_free(data.data);
  if (const ngtcp2_transport_params* rp = ngtcp2_conn_get_remote_transport_params(conn_)) {
    t.params = *rp;
    t.params.version_info.other_versions = nullptr;
    t.params.version_info.other_versionslen = 0;
  } else {
    return;
  }
  // Bounded: a node that dials very many peers forgets the oldest tickets first.
  if (ep_->tickets.size() >= 1024 && !ep_->tickets.contains(expected_peer_)) ep_->tickets.erase(ep_->tickets.begin());
  ep_->tickets[expected_peer_] = std::move(t);
}

int ConnCore::on_handshake_completed() {
  // A resumed handshake skips the certificate callback, where ALPN is checked: check here.
  gnutls_datum_t sel{};
  if (gnutls_alpn_get_selected_protocol(tls_, &sel) != 0) {
    pending_failure_ = ConnectionError{ConnectionError::Kind::Failed, NGTCP2_CRYPTO_ERROR | 120,
                                       "no application protocol agreed"};
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  if (!verified_) {
    // A resumed handshake runs no certificate check: take the key GnuTLS restored with the
    // session, or the node id the ticket was kept under.
    if (auto key = peer_public_key(tls_)) {
      peer_key_ = *key;
    } else if (client_ && ticket_node_ && gnutls_session_is_resumed(tls_)) {
      peer_key_ = *ticket_node_;
    }
  }
  if (!peer_key_ || (client_ && *peer_key_ != expected_peer_)) {
    pending_failure_ = ConnectionError{ConnectionError::Kind::Failed, kBadCertificate, "peer key check failed"};
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  {
    std::lock_guard lk(mu_);
    remote_key_ = *peer_key_;
  }
  state_ = State::Established;
  if (client_) {
    ZeroRtt z;
    {
      std::lock_guard lk(mu_);
      z = zero_rtt_;
    }
    if (z == ZeroRtt::Pending) {
      bool accepted = gnutls_session_get_flags(tls_) & GNUTLS_SFLAGS_EARLY_DATA;
      {
        std::lock_guard lk(mu_);
        zero_rtt_ = accepted ? ZeroRtt::Accepted : ZeroRtt::Rejected;
      }
      if (!accepted) {
        if (ngtcp2_conn_early_data_rejected(conn_) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
        reject_early_streams();
      }
    }
  } else {
    if (gnutls_session_ticket_send(tls_, 1, 0) != 0) {
      // No ticket only means no 0-RTT next time.
    }
  }
  update_datagram_limit();
  auto waiters = std::move(handshake_waiters_);
  handshake_waiters_.clear();
  for (auto& [op, done] : waiters) done(std::error_code{});
  if (!client_) {
    ep_->half_open_done(*this);
    ep_->on_accepted(shared_from_this());
  }
  try_open_streams();
  return 0;
}

void ConnCore::after_first_flight() {
  // GnuTLS derived early keys only if the ticket allows early data: then 0-RTT is on.
  std::lock_guard lk(mu_);
  zero_rtt_ = client_ && ticket_node_ && early_key_installed_ ? ZeroRtt::Pending : ZeroRtt::Unavailable;
}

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
      auto in = incoming_.front();
      incoming_.pop_front();
      w.done(std::error_code{}, Stream(shared_from_this(), in));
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
  auto it = streams_.find(id);
  // ngtcp2 grants the slot of a peer's stream it closed without our knowing it by itself.
  if (it == streams_.end()) return 0;
  auto s = it->second;
  streams_.erase(it);
  if (!ngtcp2_conn_is_local_stream(conn_, id)) {
    // A stream the peer opened is done: the peer may open another in its place. One that
    // was never accepted is dropped with it, so held streams never exceed the limit.
    ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
    std::erase(incoming_, s);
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
  if (it == streams_.end()) return 0;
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
    auto s = incoming_.front();
    incoming_.pop_front();
    done(std::error_code{}, Stream(shared_from_this(), s));
    return;
  }
  accept_waiters_.push_back({op, std::move(done)});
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

// ---- datagrams -------------------------------------------------------------------------

int ConnCore::on_recv_datagram(const uint8_t* data, size_t len) {
  if (!dgram_waiters_.empty()) {
    auto [op, done] = std::move(dgram_waiters_.front());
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
  size_t overhead = 1 + dcid + 4 + 16 + 1 + 2;
  uint64_t lim = path > overhead ? path - overhead : 0;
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
    if (dgram_tx_.size() >= ep_->cfg.transport.datagram_send_queue) dgram_tx_.pop_front();
    dgram_tx_.emplace_back(data.begin(), data.end());
  }
  asio::post(ep_->strand, [self = shared_from_this()] { self->write(); });
  return {};
}

std::optional<uint64_t> ConnCore::max_datagram_size() const {
  std::lock_guard lk(mu_);
  if (error_ || !dgrams_known_ || !peer_dgrams_) return std::nullopt;
  return max_dgram_;
}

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
PublicKey ConnCore::remote_key() const {
  std::lock_guard lk(mu_);
  return remote_key_;
}

// ---- connection ids --------------------------------------------------------------------

int ConnCore::on_new_cid(ngtcp2_cid* cid, uint8_t* token, size_t len) {
  *cid = random_cid(len);
  if (ngtcp2_crypto_generate_stateless_reset_token(token, ep_->reset_secret.data(), ep_->reset_secret.size(), cid) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  auto key = cid_key(cid->data, cid->datalen);
  cids.push_back(key);
  ep_->route(shared_from_this(), key);
  return 0;
}

int ConnCore::on_remove_cid(const ngtcp2_cid* cid) {
  auto key = cid_key(cid->data, cid->datalen);
  std::erase(cids, key);
  ep_->unroute(key);
  return 0;
}

// ---- packets, timers, sending ----------------------------------------------------------

void ConnCore::on_packet(const uint8_t* data, size_t len, const SockAddr& from) {
  if (state_ == State::Closing) {
    if (!close_packet_.empty() && ++closing_packets_in_ >= closing_next_reply_) {
      closing_next_reply_ *= 2;
      ep_->send_droppable(SendBatch::single(remote_, close_packet_));
    }
    return;
  }
  if (state_ >= State::Draining) return;
  ngtcp2_path path{{const_cast<sockaddr*>(local_.addr()), local_.len}, {const_cast<sockaddr*>(from.addr()), from.len},
                   nullptr};
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, now_ts());
  if (rv != 0) {
    handle_liberr(rv);
    return;
  }
  answered = true;
  schedule_write();
}

void ConnCore::schedule_write() {
  if (write_scheduled_ || in_write_ || state_ >= State::Closing) return;
  write_scheduled_ = true;
  asio::post(ep_->strand, [self = shared_from_this()] {
    self->write_scheduled_ = false;
    self->write();
  });
}

void ConnCore::write() {
  if (state_ >= State::Closing || !conn_) return;
  if (ep_->send_blocked()) {
    ep_->wait_writable(shared_from_this());
    return;
  }
  in_write_ = true;
  ngtcp2_tstamp ts = now_ts();
  size_t max_pkt = std::min<size_t>(ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_), kMaxPacket);
  size_t quantum = ngtcp2_conn_get_send_quantum(conn_);
  size_t max_pkts = std::clamp<size_t>(quantum / max_pkt, 1, 64);
  size_t gso_max = std::max<size_t>(1, 65000 / max_pkt);
  SendBatch batch;
  batch.dest = remote_;
  uint8_t pkt[kMaxPacket];
  size_t pkts = 0;
  bool blocked = false;
  std::optional<std::vector<uint8_t>> dgram;  // the datagram being packed, if any
  auto flush = [&] {
    if (batch.count == 0) return true;
    ep_->send(std::move(batch));
    batch = SendBatch{};
    batch.dest = remote_;
    return !ep_->send_blocked();
  };
  for (;;) {
    ngtcp2_ssize nwrite = 0;
    ngtcp2_pkt_info pi{};
    bool have_dgram = false;
    {
      std::lock_guard lk(mu_);
      if (!dgram && !dgram_tx_.empty()) {
        dgram = std::move(dgram_tx_.front());
        dgram_tx_.pop_front();
      }
      have_dgram = dgram.has_value();
    }
    std::shared_ptr<StreamCore> s;
    if (!have_dgram) {
      while (!sendable_.empty()) {
        auto it = streams_.find(sendable_.front());
        if (it != streams_.end() && it->second->has_unsent() && !it->second->blocked) {
          s = it->second;
          break;
        }
        if (it != streams_.end()) it->second->in_sendable = false;
        sendable_.pop_front();
      }
    }
    if (have_dgram) {
      int accepted = 0;
      ngtcp2_vec v{dgram->data(), dgram->size()};
      // ngtcp2 takes no empty vector entries: an empty datagram is passed as none.
      nwrite = ngtcp2_conn_writev_datagram(conn_, nullptr, &pi, pkt, max_pkt, &accepted, NGTCP2_WRITE_DATAGRAM_FLAG_MORE,
                                           0, &v, dgram->empty() ? 0 : 1, ts);
      if (nwrite == NGTCP2_ERR_WRITE_MORE) {
        dgram.reset();
        continue;
      }
      if (nwrite == NGTCP2_ERR_INVALID_STATE || nwrite == NGTCP2_ERR_INVALID_ARGUMENT) {
        dgram.reset();  // the peer takes no datagrams of this size: drop it
        continue;
      }
      if (nwrite >= 0 && accepted) dgram.reset();
      if (nwrite == 0 && dgram) {
        // Either congestion (try later) or a datagram no packet can hold: drop the latter.
        if (ngtcp2_conn_get_cwnd_left(conn_) < max_pkt) {
          std::lock_guard lk(mu_);
          dgram_tx_.push_front(std::move(*dgram));
        }
        dgram.reset();
        break;
      }
    } else if (s) {
      ngtcp2_vec vecs[16];
      size_t nv = 0;
      uint64_t pos = s->chunks_base;
      uint64_t covered = s->sent;
      for (auto& c : s->chunks) {
        if (nv == 16) break;
        uint64_t cend = pos + c.size();
        if (cend > s->sent) {
          uint64_t start = s->sent > pos ? s->sent - pos : 0;
          vecs[nv++] = {c.data() + start, c.size() - start};
          covered = cend;
        }
        pos = cend;
      }
      uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      if (s->fin_requested && s->writes.empty() && covered == s->end) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      ngtcp2_ssize ndatalen = -1;
      nwrite = ngtcp2_conn_writev_stream(conn_, nullptr, &pi, pkt, max_pkt, &ndatalen, flags, s->id, vecs, nv, ts);
      if (ndatalen >= 0) {
        s->sent += static_cast<uint64_t>(ndatalen);
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->end) s->fin_sent = true;
      }
      if (nwrite == NGTCP2_ERR_WRITE_MORE) {
        if (!s->has_unsent()) {
          s->in_sendable = false;
          sendable_.pop_front();
        }
        continue;
      }
      if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        s->blocked = true;
        s->in_sendable = false;
        sendable_.pop_front();
        continue;
      }
      if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR || nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
        peer_stopped(s, 0);
        s->send_closed = true;
        s->in_sendable = false;
        sendable_.pop_front();
        continue;
      }
      if (nwrite > 0 && !sendable_.empty() && sendable_.front() == s->id) {
        // Round robin: a stream that filled a packet goes to the back.
        sendable_.pop_front();
        if (s->has_unsent()) sendable_.push_back(s->id);
        else s->in_sendable = false;
      }
    } else {
      nwrite = ngtcp2_conn_writev_stream(conn_, nullptr, &pi, pkt, max_pkt, nullptr, NGTCP2_WRITE_STREAM_FLAG_NONE, -1,
                                         nullptr, 0, ts);
    }
    if (nwrite < 0) {
      in_write_ = false;
      handle_liberr(static_cast<int>(nwrite));
      return;
    }
    if (nwrite == 0) break;
    size_t n = static_cast<size_t>(nwrite);
    if (batch.count > 0 && (n > batch.segment || batch.count >= gso_max)) {
      if (!flush()) {
        blocked = true;
      }
    }
    if (batch.count == 0) batch.segment = n;
    batch.data.insert(batch.data.end(), pkt, pkt + n);
    ++batch.count;
    ++pkts;
    if (n < batch.segment) {
      if (!flush()) blocked = true;
    }
    if (blocked || pkts >= max_pkts) break;
  }
  if (dgram) {
    std::lock_guard lk(mu_);
    dgram_tx_.push_front(std::move(*dgram));
  }
  flush();
  in_write_ = false;
  // Pacing starts with the first round-trip sample. Before it, ngtcp2 paces by its 333 ms
  // initial guess, so our first 1200-byte Initial would hold the next ack-eliciting packet
  // back some 27 ms: the dialler's final handshake flight then waited for a probe time-out
  // and the accepting side completed that much late. The handshake flights fit the
  // initial congestion window, which still bounds them.
  ngtcp2_conn_stat st;
  ngtcp2_conn_get_conn_stat(conn_, &st);
  if (st.first_rtt_sample_ts != UINT64_MAX) ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  update_datagram_limit();
  if (ep_->send_blocked()) ep_->wait_writable(shared_from_this());
  else if (pkts >= max_pkts) schedule_write();
  arm_timer();
}

void ConnCore::arm_timer() {
  ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  // A pending wake-up that comes no later than needed stays: re-arming costs a system
  // call per packet, and an early wake-up only finds nothing expired and re-arms.
  if (expiry >= timer_at_) return;
  timer_at_ = expiry;
  ngtcp2_tstamp now = now_ts();
  auto wait = std::chrono::nanoseconds(expiry > now ? expiry - now : 0);
  timer_.expires_after(wait);
  timer_.async_wait([w = weak_from_this()](std::error_code ec) {
    if (ec) return;
    if (auto self = w.lock()) {
      self->timer_at_ = UINT64_MAX;
      self->on_timer();
    }
  });
}

void ConnCore::on_timer() {
  if (state_ == State::Closing || state_ == State::Draining) {
    state_ = State::Dead;
    ep_->remove(shared_from_this());
    return;
  }
  if (state_ == State::Dead) return;
  int rv = ngtcp2_conn_handle_expiry(conn_, now_ts());
  if (rv != 0) {
    handle_liberr(rv);
    return;
  }
  write();
}

void ConnCore::handle_liberr(int rv) {
  using K = ConnectionError::Kind;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  switch (rv) {
    case NGTCP2_ERR_DRAINING: {
      if (reset_received_) {
        enter_drain(ConnectionError{K::Reset, 0, "stateless reset"});
        return;
      }
      ngtcp2_connection_close_error got;
      ngtcp2_conn_get_connection_close_error(conn_, &got);
      enter_drain(error_from_ccerr(got, false));
      return;
    }
    case NGTCP2_ERR_DROP_CONN:
      end(ConnectionError{K::Failed, 0, "connection dropped"}, State::Dead);
      return;
    case NGTCP2_ERR_IDLE_CLOSE:
      end(ConnectionError{K::TimedOut, 0, "idle time-out"}, State::Dead);
      return;
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      end(ConnectionError{K::TimedOut, 0, "handshake time-out"}, State::Dead);
      return;
    case NGTCP2_ERR_CRYPTO: {
      uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
      ConnectionError why = pending_failure_.value_or(
          ConnectionError{K::Failed, NGTCP2_CRYPTO_ERROR | alert, "TLS alert " + std::to_string(alert)});
      close_transport(ccerr, why);
      return;
    }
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
      close_transport(ccerr, ConnectionError{K::Failed, ccerr.error_code, ngtcp2_strerror(rv)});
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
    ep_->send(SendBatch::single(remote_, close_packet_));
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

namespace {
// Completes and removes the waiter registered under `op`, if this list holds it.
template <typename List, typename... Args>
bool abort_waiter(List& list, OpId op, Args&&... args) {
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->first != op) continue;
    auto done = std::move(it->second);
    list.erase(it);
    done(std::forward<Args>(args)...);
    return true;
  }
  return false;
}
}  // namespace

bool ConnCore::cancel(OpId op) {
  auto aborted = make_error_code(asio::error::operation_aborted);
  if (abort_waiter(handshake_waiters_, op, aborted) || abort_waiter(closed_waiters_, op, aborted, ConnectionError{}) ||
      abort_waiter(dgram_waiters_, op, aborted, std::vector<uint8_t>{}))
    return true;
  for (auto* list : {&open_waiters_, &accept_waiters_}) {
    for (auto it = list->begin(); it != list->end(); ++it) {
      if (it->op == op) {
        auto done = std::move(it->done);
        list->erase(it);
        done(aborted, Stream{});
        return true;
      }
    }
  }
  auto cancel_in = [&](const std::shared_ptr<StreamCore>& s) {
    for (auto it = s->reads.begin(); it != s->reads.end(); ++it) {
      if (it->op == op) {
        auto done = std::move(it->done);
        size_t n = it->filled;
        s->reads.erase(it);
        done(aborted, n);
        return true;
      }
    }
    for (auto it = s->writes.begin(); it != s->writes.end(); ++it) {
      if (it->op == op) {
        auto done = std::move(it->done);
        s->writes.erase(it);
        done(aborted);
        return true;
      }
    }
    return false;
  };
  for (auto& [id, s] : streams_)
    if (cancel_in(s)) return true;
  for (auto& s : incoming_)
    if (cancel_in(s)) return true;
  return false;
}

}  // namespace mirel::p2p::quic::detail
