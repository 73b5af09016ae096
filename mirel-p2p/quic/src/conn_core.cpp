// One QUIC connection: ngtcp2 state, its TLS session, connection ids, packets, timers and
// sending. Streams, datagrams and the close have files of their own (conn_*.cpp).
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

// Set when a packet handed to ngtcp2 on this thread decrypted: only such a packet makes its
// source address a path of the connection.
thread_local bool t_decrypted = false;

int decrypt_cb(uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* ctx,
               const uint8_t* ciphertext, size_t ciphertextlen, const uint8_t* nonce, size_t noncelen,
               const uint8_t* aad, size_t aadlen) {
  int rv = ngtcp2_crypto_decrypt_cb(dest, aead, ctx, ciphertext, ciphertextlen, nonce, noncelen, aad, aadlen);
  if (rv == 0) t_decrypted = true;
  return rv;
}

// The fixed addresses of the one path ngtcp2 sees; packets really go over paths_.
SockAddr virtual_addr(uint8_t last) {
  SockAddr a;
  auto* in6 = reinterpret_cast<sockaddr_in6*>(a.addr());
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(443);
  in6->sin6_addr.s6_addr[0] = 0xfd;
  in6->sin6_addr.s6_addr[15] = last;
  a.len = sizeof(sockaddr_in6);
  return a;
}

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
  cb.decrypt = decrypt_cb;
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
  // Registered so that ngtcp2 grants no stream slot by itself: on_stream_close grants one
  // for every stream of the peer that closes, once its state is gone.
  cb.stream_open = [](ngtcp2_conn*, int64_t, void*) { return 0; };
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
    : ep_(std::move(ep)), client_(client), vlocal_(virtual_addr(1)), vremote_(virtual_addr(2)),
      path_timer_(ep_->strand), timer_(ep_->strand), hold_timer_(ep_->strand), candidate_timer_(ep_->strand) {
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

std::error_code ConnCore::init_client(const PublicKey& peer, std::vector<PathAddr> candidates,
                                     const std::string& alpn) {
  expected_peer_ = peer;
  alpn_ = alpn;
  for (auto& c : candidates) {
    if (c.is_direct() && remote_snapshot_.len == 0) remote_snapshot_ = c.addr;
    paths_.push_back(PathState{std::move(c)});
  }
  {
    std::lock_guard lk(mu_);
    remote_key_ = peer;
  }
  return start_attempt(true);
}

std::error_code ConnCore::start_attempt(bool use_ticket) {
  const PublicKey& peer = expected_peer_;
  ngtcp2_settings settings;
  fill_settings(settings, ep_->cfg.transport);
  ngtcp2_transport_params params;
  fill_params(params, ep_->cfg);
  ngtcp2_cid dcid = random_cid(18), scid = random_cid(kScidLen);
  ngtcp2_path path{{vlocal_.addr(), vlocal_.len}, {vremote_.addr(), vremote_.len}, nullptr};
  ngtcp2_callbacks cb = make_callbacks(true);
  if (ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr, this) != 0)
    return make_error_code(Errc::handshake_failed);
  cids.push_back(cid_key(scid.data, scid.datalen));
  if (auto ec = setup_tls(true)) return ec;
  if (ep_->cfg.transport.keep_alive_interval.count() > 0)
    ngtcp2_conn_set_keep_alive_timeout(conn_, ns(ep_->cfg.transport.keep_alive_interval));
  // A ticket from an earlier connection whose peer check passed lets us try 0-RTT.
  if (auto it = ep_->tickets.find(peer); use_ticket && it != ep_->tickets.end()) {
    gnutls_session_set_data(tls_, it->second.session.data(), it->second.session.size());
    ngtcp2_conn_set_early_remote_transport_params(conn_, &it->second.params);
    ticket_node_ = peer;
    // Held until after_first_flight() knows whether early data is attempted.
    holding_flight_ = true;
  }
  return {};
}

std::error_code ConnCore::init_server(const ngtcp2_pkt_hd& hd, const PathAddr& from, const ngtcp2_cid* odcid) {
  // The client's address becomes a path once its Initial decrypts.
  paths_.push_back(PathState{from});
  remote_snapshot_ = from.addr;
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
  ngtcp2_path path{{vlocal_.addr(), vlocal_.len}, {vremote_.addr(), vremote_.len}, nullptr};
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
  // The packet that completed the handshake counts before the choice, and before anyone
  // waiting for the handshake can ask for the paths.
  if (rx_from_ && t_decrypted) note_delivered(*rx_from_);
  state_ = State::Established;
  select_initial();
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
  bool early = client_ && ticket_node_ && early_key_installed_;
  {
    std::lock_guard lk(mu_);
    zero_rtt_ = early ? ZeroRtt::Pending : ZeroRtt::Unavailable;
  }
  if (!early || state_ != State::Handshaking) {
    release_flight();
    return;
  }
  // The caller opens and writes its early streams now; it awaits the handshake once done.
  // Their data is packed into 0-RTT packets behind the held flight and leaves with it, so
  // it cannot miss 0-RTT by a handshake that completes while the caller is still writing.
  hold_timer_.expires_after(ep_->cfg.transport.early_flight_hold);
  hold_timer_.async_wait([w = weak_from_this()](std::error_code ec) {
    if (ec) return;
    if (auto self = w.lock()) self->release_flight();
  });
}

void ConnCore::release_flight() {
  if (!holding_flight_) return;
  holding_flight_ = false;
  hold_timer_.cancel();
  auto held = std::move(held_);
  held_.clear();
  if (state_ >= State::Closing) return;  // never sent: the peer knows nothing of us
  auto to = targets(false);
  for (auto& b : held) send_to_targets(std::move(b), to);
  schedule_write();
}

// ---- candidates whose handshake failed --------------------------------------------------

// All candidates share one handshake, and the first server to answer takes it over. An
// impostor at one candidate's address (a stale or forged lookup answer) then fails the key
// check; that must not end a dial whose genuine peer is at another candidate. The attempt
// is dropped instead and a new one starts over the remaining candidates, without 0-RTT (a
// resumed handshake skips the certificate check; the full one proves the key again).
bool ConnCore::drop_failed_candidate(const PathAddr& from, int rv) {
  if (ep_->cfg.paths.candidate_wait.count() <= 0 &&
      std::none_of(paths_.begin(), paths_.end(), [&](const PathState& p) { return !(p.at == from); }))
    return false;
  candidate_failure_ = failure_of(rv);
  if (std::find(failed_.begin(), failed_.end(), from) == failed_.end()) failed_.push_back(from);
  std::erase_if(paths_, [&](const PathState& p) { return p.at == from; });
  restart_attempt();
  return true;
}

void ConnCore::restart_attempt() {
  for (auto& k : cids) ep_->unroute(k);
  cids.clear();
  ngtcp2_conn_del(conn_);
  conn_ = nullptr;
  gnutls_deinit(tls_);
  tls_ = nullptr;
  verified_ = false;
  peer_key_.reset();
  pending_failure_.reset();
  early_key_installed_ = false;
  reset_received_ = false;
  ticket_node_.reset();
  timer_.cancel();
  timer_at_ = UINT64_MAX;
  for (auto& p : paths_) p.delivered = false, p.last_rx = 0;
  // Streams opened in 0-RTT belonged to the dropped attempt: they fail as on a rejection,
  // and the verdict is Rejected.
  {
    std::lock_guard lk(mu_);
    if (zero_rtt_ == ZeroRtt::Pending) zero_rtt_ = ZeroRtt::Rejected;
  }
  reject_early_streams();
  publish_paths();
  if (auto ec = start_attempt(false)) {
    end(ConnectionError{ConnectionError::Kind::Failed, 0, "handshake restart: " + ec.message()}, State::Dead);
    return;
  }
  auto self = shared_from_this();
  for (auto& k : cids) ep_->route(self, k);
  awaiting_candidates_ = paths_.empty();
  if (awaiting_candidates_) {
    candidate_timer_.expires_after(ep_->cfg.paths.candidate_wait);
    candidate_timer_.async_wait([w = weak_from_this()](std::error_code ec) {
      if (ec) return;
      auto self = w.lock();
      if (!self || !self->awaiting_candidates_ || self->state_ != State::Handshaking) return;
      self->end(self->candidate_failure_.value_or(ConnectionError{ConnectionError::Kind::Failed, 0, "no candidate left"}),
                State::Dead);
    });
  } else {
    candidate_timer_.cancel();
  }
  write();
}

ConnectionError ConnCore::failure_of(int rv) {
  using K = ConnectionError::Kind;
  switch (rv) {
    case NGTCP2_ERR_DRAINING: {
      if (reset_received_) return ConnectionError{K::Reset, 0, "stateless reset"};
      ngtcp2_connection_close_error got;
      ngtcp2_conn_get_connection_close_error(conn_, &got);
      return error_from_ccerr(got, false);
    }
    case NGTCP2_ERR_CRYPTO: {
      uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
      return pending_failure_.value_or(
          ConnectionError{K::Failed, NGTCP2_CRYPTO_ERROR | alert, "TLS alert " + std::to_string(alert)});
    }
    case NGTCP2_ERR_CALLBACK_FAILURE:
      if (pending_failure_) return *pending_failure_;
      [[fallthrough]];
    default:
      return ConnectionError{K::Failed, ngtcp2_err_infer_quic_transport_error_code(rv), ngtcp2_strerror(rv)};
  }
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

void ConnCore::on_packet(const uint8_t* data, size_t len, const PathAddr& from) {
  if (state_ == State::Closing) {
    if (!close_packet_.empty() && ++closing_packets_in_ >= closing_next_reply_) {
      closing_next_reply_ *= 2;
      send_to_targets(SendBatch::single({}, close_packet_), targets(false));
    }
    return;
  }
  if (state_ >= State::Draining) return;
  ngtcp2_path path{{vlocal_.addr(), vlocal_.len}, {vremote_.addr(), vremote_.len}, nullptr};
  ngtcp2_pkt_info pi{};
  t_decrypted = false;
  rx_from_ = &from;
  if (client_ && state_ == State::Handshaking &&
      std::find(failed_.begin(), failed_.end(), from) != failed_.end())
    return;  // a candidate that failed this dial's handshake
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, now_ts());
  rx_from_ = nullptr;
  bool decrypted = std::exchange(t_decrypted, false);
  if (rv != 0) {
    if (client_ && state_ == State::Handshaking && drop_failed_candidate(from, rv)) return;
    handle_liberr(rv);
    return;
  }
  if (!decrypted) return;  // dropped by ngtcp2: says nothing about its source
  answered = true;
  note_delivered(from);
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
  // A probe of the direct candidates rides on the first batch of this round.
  auto to = targets(probe_due_);
  auto plain_to = probe_due_ ? targets(false) : to;
  SendBatch batch;
  uint8_t pkt[kMaxPacket];
  size_t pkts = 0;
  bool blocked = false;
  std::optional<std::vector<uint8_t>> dgram;  // the datagram being packed, if any
  auto flush = [&] {
    if (batch.count == 0) return true;
    send_to_targets(std::move(batch), to);
    if (probe_due_) {
      probe_due_ = false;
      to = plain_to;
    }
    batch = SendBatch{};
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
    if (relay_probe_due_ && pkts == 1) {
      // This round's first packet goes through a relay alone: copies of packets that also
      // went direct arrive as duplicates, which prove nothing about the relay.
      relay_probe_due_ = false;
      if (auto r = relay_for_probe()) {
        send_to_targets(std::move(batch), {*r});
        batch = SendBatch{};
        if (pkts >= max_pkts) break;
        continue;
      }
    }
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
