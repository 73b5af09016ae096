// The endpoint: its sockets, routing by connection id (also of relayed packets), batched sends with back-pressure
// from a full socket, stateless resets for unknown connections, tickets and the close.
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <chrono>
#include <cstring>

#include "core.hpp"
#include "mirel/support/random.hpp"

namespace mirel::p2p::quic::detail {

using support::Error;

// ngtcp2 reads no clock itself and takes the time from its caller in nanoseconds. The steady clock
// does not jump when the system time is set, so connection timers neither stall nor fire early.
ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

std::string cid_key(const uint8_t* data, size_t len) { return std::string(reinterpret_cast<const char*>(data), len); }

SockAddr to_sockaddr(const asio::ip::udp::endpoint& ep) {
  SockAddr a;
  std::memcpy(&a.storage, ep.data(), ep.size());
  a.len = static_cast<socklen_t>(ep.size());
  return a;
}

asio::ip::udp::endpoint to_endpoint(const SockAddr& a) {
  asio::ip::udp::endpoint ep;
  if (a.len == 0) return ep;
  std::memcpy(ep.data(), &a.storage, a.len);
  ep.resize(a.len);
  return ep;
}

// `local` is checked before the type: a close from this side is LocallyClosed even when the type
// says application or transport. An idle timeout has no peer code to report, hence the 0. Types
// without a case of their own count as a transport close.
ConnectionError error_from_ccerr(const ngtcp2_connection_close_error& e, bool local) {
  using K = ConnectionError::Kind;
  std::string reason(reinterpret_cast<const char*>(e.reason), e.reasonlen);
  if (local) return {K::LocallyClosed, e.error_code, reason};
  switch (e.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION: return {K::ApplicationClose, e.error_code, reason};
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE: return {K::TimedOut, 0, reason};
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_VERSION_NEGOTIATION:
      return {K::TransportClose, e.error_code, "version negotiation"};
    default: return {K::TransportClose, e.error_code, reason};
  }
}

namespace {
// GnuTLS calls this for a ticket offered with early data; `ptr` is the endpoint set in open(). A
// result of 0 means first use, GNUTLS_E_DB_ENTRY_EXISTS a replay. The caller is C code, so no
// exception may leave: a failed allocation becomes GNUTLS_E_DB_ERROR.
int anti_replay_add(void* ptr, time_t exp, const gnutls_datum_t* key, const gnutls_datum_t*) noexcept {
  try {
    auto* ep = static_cast<EndpointCore*>(ptr);
    // A server that takes no 0-RTT still issues tickets that allow it (so a client tries);
    // reporting every attempt as a replay makes GnuTLS resume but refuse the early data.
    if (!ep->cfg.accept_early_data) return GNUTLS_E_DB_ENTRY_EXISTS;
    time_t now = time(nullptr);
    // Past 4096 entries the expired ones are swept. Entries still in date stay, even if the table
    // then remains larger, because dropping one would let its replay through.
    if (ep->replay_seen.size() > 4096) std::erase_if(ep->replay_seen, [&](auto& kv) { return kv.second < now; });
    std::string k(reinterpret_cast<const char*>(key->data), key->size);
    auto [it, inserted] = ep->replay_seen.emplace(std::move(k), exp);
    // An entry that has expired is no replay: with now = 1000, a stored expiry of 1000 refuses,
    // while 999 passes and is overwritten with the new one.
    if (!inserted && it->second >= now) return GNUTLS_E_DB_ENTRY_EXISTS;
    it->second = exp;
    return 0;
  } catch (...) {
    return GNUTLS_E_DB_ERROR;
  }
}
}  // namespace

EndpointCore::EndpointCore(EndpointConfig c, asio::any_io_executor ex)
    : strand(asio::make_strand(ex)), cfg(std::move(c)) {}

EndpointCore::~EndpointCore() {
  for (auto& [url, e] : relay_links_) e.link->close();
  // release() gives up the descriptor without closing it. The watcher was built on the UdpSocket's
  // own fd, and destroying it normally would close that fd under the socket.
  for (auto& s : socks)
    if (s.watcher) s.watcher->release();
  if (ticket_key.data) gnutls_memset(ticket_key.data, 0, ticket_key.size), gnutls_free(ticket_key.data);
  if (anti_replay) gnutls_anti_replay_deinit(anti_replay);
}

// Needs a shared_ptr owner, since it calls shared_from_this(), and must run once, as a second call
// would append the sockets again. After an early error return the destructor still works: it tests
// the watchers, the ticket key and anti_replay before touching them.
std::expected<void, Error> EndpointCore::open() {
  auto id = Identity::from_secret(cfg.secret_key);
  if (!id) return std::unexpected(id.error());
  identity = *id;
  std::vector<asio::ip::udp::endpoint> binds{cfg.bind_address};
  binds.insert(binds.end(), cfg.extra_bind_addresses.begin(), cfg.extra_bind_addresses.end());
  for (auto& b : binds) {
    auto s = UdpSocket::bind(to_sockaddr(b), cfg.use_gso);
    if (!s) return std::unexpected(s.error().context(b.address().to_string() + " port " + std::to_string(b.port())));
    Socket entry;
    entry.sock = std::move(*s);
    entry.local = entry.sock.from_wire(entry.sock.local());
    entry.wildcard = b.address().is_unspecified();
    socks.push_back(std::move(entry));
  }
  local = socks.front().local;
  // The home relay's link opens now and stays; a URL that can never be dialled only
  // leaves the endpoint without it (a dial through it says why).
  if (auto home = home_relay()) (void)use_relay(*home);
  if (int rv = gnutls_session_ticket_key_generate(&ticket_key); rv < 0)
    return std::unexpected(Error(std::string("ticket key: ") + gnutls_strerror(rv)));
  if (int rv = gnutls_anti_replay_init(&anti_replay); rv < 0)
    return std::unexpected(Error(std::string("anti-replay: ") + gnutls_strerror(rv)));
  gnutls_anti_replay_set_add_function(anti_replay, anti_replay_add);
  gnutls_anti_replay_set_ptr(anti_replay, this);
  // Resets are recognised by a token only this node can make, also after a restart: the
  // secret comes from the node's key, through HKDF with a label of its own.
  {
    gnutls_datum_t ikm{cfg.secret_key.data(), static_cast<unsigned>(cfg.secret_key.size())};
    gnutls_datum_t salt{nullptr, 0};
    std::array<uint8_t, 32> prk{};
    static const char kLabel[] = "mirel-quic/1 stateless reset secret";
    // sizeof counts the terminating zero, so one is taken off. Changing the label changes the
    // secret, and peers would no longer recognise resets for connections made before the change.
    gnutls_datum_t info{reinterpret_cast<unsigned char*>(const_cast<char*>(kLabel)), sizeof kLabel - 1};
    gnutls_datum_t prk_datum{prk.data(), static_cast<unsigned>(prk.size())};
    int rv = gnutls_hkdf_extract(GNUTLS_MAC_SHA256, &ikm, &salt, prk.data());
    if (rv == 0) rv = gnutls_hkdf_expand(GNUTLS_MAC_SHA256, &prk_datum, &info, reset_secret.data(), reset_secret.size());
    gnutls_memset(prk.data(), 0, prk.size());
    if (rv < 0) return std::unexpected(Error(std::string("reset secret: ") + gnutls_strerror(rv)));
  }
  // Random for this run, unlike reset_secret: a Retry token is accepted for ten seconds, so it
  // need not survive a restart.
  support::fill_random(retry_secret);
  slots_.resize(32);
  for (auto& sl : slots_) sl.buf.resize(2048);
  for (size_t i = 0; i < socks.size(); ++i) {
    socks[i].watcher = std::make_unique<asio::posix::stream_descriptor>(strand, socks[i].sock.fd());
    // Posted so that the first wait starts on the strand, whichever thread called open(). The
    // captured pointer keeps the endpoint alive until then.
    asio::post(strand, [self = shared_from_this(), i] { self->start_recv(i); });
  }
  return {};
}

// Returns the index of the first socket that can reach `a`, or nothing. An IPv6 wildcard socket
// also takes IPv4 targets. With a loopback IPv4 socket at 0 and a LAN one at 1, a LAN target skips
// 0, because just one side is loopback, and gives 1.
std::optional<size_t> EndpointCore::socket_for(const SockAddr& a) const {
  int fam = a.addr()->sa_family;
  auto loopback = [](const SockAddr& x) { return to_endpoint(x).address().is_loopback(); };
  for (size_t i = 0; i < socks.size(); ++i) {
    const auto& s = socks[i];
    bool dual = s.sock.family() == AF_INET6 && s.wildcard;
    if (fam != s.sock.family() && !(dual && fam == AF_INET)) continue;
    // A socket bound to a loopback address reaches only loopback addresses.
    if (!s.wildcard && loopback(s.local) != loopback(a)) continue;
    return i;
  }
  return std::nullopt;
}

// Arms a single wait; on_readable arms the next. The chain ends on a wait error, such as the
// cancel in maybe_finish_close, or when the endpoint is closing with no connections left. Until
// then closing connections still receive.
void EndpointCore::start_recv(size_t i) {
  if (closing_ && conns.empty()) return;
  socks[i].watcher->async_wait(asio::posix::stream_descriptor::wait_read,
                               [self = shared_from_this(), i](std::error_code ec) {
                                 if (ec) return;
                                 self->on_readable(i);
                               });
}

// Takes at most 16 batches per wake-up, 512 packets with 32 slots, so that a busy socket cannot
// keep the strand from other work. A batch that is not full means the socket is drained; leftovers
// make the next wait fire at once.
void EndpointCore::on_readable(size_t s) {
  auto& sock = socks[s].sock;
  for (int round = 0; round < 16; ++round) {
    size_t n = sock.recv_batch(slots_);
    for (size_t i = 0; i < n; ++i) {
      if (slots_[i].len == 0) continue;
      handle_packet(slots_[i].buf.data(), slots_[i].len, PathAddr::direct(s, sock.from_wire(slots_[i].from)));
    }
    if (n < slots_.size()) break;
  }
  start_recv(s);
}

void EndpointCore::on_relay_packet(const std::string& relay, const PublicKey& src, const uint8_t* data, size_t len) {
  // A packet finds its connection by our connection id, never by the source the relay
  // named; an unknown one may only start a connection (an Initial, on an accepting side).
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, data, len, 16) != 0) return;
  auto path = PathAddr::via_relay(relay, src);
  if (auto it = by_cid.find(cid_key(vc.dcid, vc.dcidlen)); it != by_cid.end()) {
    auto c = it->second;
    c->on_packet(data, len, path);
    return;
  }
  // The top bit marks a long header. A short packet with an unknown id is dropped here: unlike
  // handle_packet, this path neither looks for a reset nor sends one.
  if (data[0] & 0x80) accept_initial(data, len, path);
}

void EndpointCore::handle_packet(const uint8_t* data, size_t len, const PathAddr& from) {
  ngtcp2_version_cid vc;
  // A short header does not state the length of its connection id, so 16 is supplied here. Ids
  // handed out by this endpoint must therefore be 16 bytes, like the one in send_retry, or by_cid
  // would not find them.
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, 16);
  if (rv != 0) return;  // version negotiation is not offered: we speak QUIC v1 only
  if (auto it = by_cid.find(cid_key(vc.dcid, vc.dcidlen)); it != by_cid.end()) {
    // Holds the connection by shared_ptr and not by iterator: if on_packet ends it, remove()
    // erases this map entry during the call. The loop over a copy of conns below has the same
    // reason.
    auto c = it->second;
    c->on_packet(data, len, from);
    return;
  }
  if ((data[0] & 0x80) == 0) {
    // A stateless reset carries no connection id of ours: offer the packet to the
    // connections with that peer, which recognise their reset token in it.
    bool offered = false;
    for (auto& c : std::vector<std::shared_ptr<ConnCore>>(conns.begin(), conns.end())) {
      if (c->remote_matches(from.addr)) {
        c->on_packet(data, len, from);
        offered = true;
      }
    }
    // Nothing is sent when a connection with that peer was offered the packet, since it may itself
    // be a reset.
    if (!offered) send_stateless_reset(vc, len, from);
    return;
  }
  accept_initial(data, len, from);
}

namespace {
// Half-open connections are counted per source IP address, whatever its port.
std::string source_key(const SockAddr& a) {
  const sockaddr* sa = a.addr();
  if (sa->sa_family == AF_INET)
    return std::string(reinterpret_cast<const char*>(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr), 4);
  if (sa->sa_family == AF_INET6)
    return std::string(reinterpret_cast<const char*>(&reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr), 16);
  return {};
}
}  // namespace

// Checks run from cheap to costly: endpoint state, header, token, half-open limits, and then a
// ConnCore. Refusals are silent except for the Retry. An admitted connection is registered, routed
// and given this same packet.
void EndpointCore::accept_initial(const uint8_t* data, size_t len, const PathAddr& path) {
  const SockAddr& from = path.addr;
  if (!cfg.accept_incoming || closing_ || conns.size() >= 4096) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  std::optional<ngtcp2_cid> odcid;
  if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    ngtcp2_cid o;
    // The token must match the client's address and the id chosen in send_retry, which is now the
    // packet's destination id. On success `o` holds the destination id of the client's first
    // Initial, for init_server.
    if (ngtcp2_crypto_verify_retry_token(&o, hd.token.base, hd.token.len, retry_secret.data(), retry_secret.size(),
                                         hd.version, from.addr(), from.len, &hd.dcid, 10 * NGTCP2_SECONDS,
                                         now_ts()) != 0)
      return;  // forged, stale or from another address
    odcid = o;
  }
  // Through a relay the source is the relay and the key it named: Retry tokens prove UDP
  // addresses only, so a relayed Initial past the threshold is dropped instead.
  std::string source = path.is_direct() ? source_key(from) : "relay " + path.relay + cid_key(path.relay_src.data(), 32);
  // operator[] creates a zero entry, so the exits below erase it if it is still zero; otherwise
  // refused sources would pile up in the map.
  auto& from_source = half_open_by_source[source];
  // This limit holds even with a valid token; the next one does not. With retry_threshold 100 and
  // 100 half-open connections, a direct Initial without a token gets a Retry and leaves no state,
  // while the same client returning with its token goes on.
  if (from_source >= cfg.half_open_per_source) {
    if (from_source == 0) half_open_by_source.erase(source);
    return;
  }
  if (!odcid && half_open >= cfg.retry_threshold) {
    if (from_source == 0) half_open_by_source.erase(source);
    if (path.is_direct()) send_retry(hd, path);
    return;
  }
  auto c = std::make_shared<ConnCore>(shared_from_this(), false);
  if (c->init_server(hd, path, odcid ? &*odcid : nullptr)) {
    if (from_source == 0) half_open_by_source.erase(source);
    return;
  }
  // Counting, inserting and routing come before on_packet: if that call ends the connection,
  // remove() must find everything it has to undo.
  c->half_open = true;
  c->source_key = std::move(source);
  ++from_source;
  ++half_open;
  half_open_count = half_open;
  conns.insert(c);
  conn_count = conns.size();
  for (auto& k : c->cids) route(c, k);
  c->on_packet(data, len, path);
}

// The flag makes a second call harmless, so remove() can call this whether or not the connection
// was already counted out.
void EndpointCore::half_open_done(ConnCore& c) {
  if (!c.half_open) return;
  c.half_open = false;
  --half_open;
  half_open_count = half_open;
  if (auto it = half_open_by_source.find(c.source_key); it != half_open_by_source.end() && --it->second == 0)
    half_open_by_source.erase(it);
}

// Keeps no state: the token carries the original destination id and is bound to the client's
// address and the new random id. accept_initial verifies it when the client repeats its Initial.
void EndpointCore::send_retry(const ngtcp2_pkt_hd& hd, const PathAddr& path) {
  const SockAddr& from = path.addr;
  ngtcp2_cid scid{};
  scid.datalen = 16;
  support::fill_random({scid.data, scid.datalen});
  uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
  ngtcp2_ssize tokenlen = ngtcp2_crypto_generate_retry_token(token, retry_secret.data(), retry_secret.size(), hd.version,
                                                             from.addr(), from.len, &scid, &hd.dcid, now_ts());
  if (tokenlen < 0) return;
  uint8_t buf[1200];
  ngtcp2_ssize n = ngtcp2_crypto_write_retry(buf, sizeof buf, hd.version, &hd.scid, &scid, &hd.dcid, token,
                                             static_cast<size_t>(tokenlen));
  if (n <= 0) return;
  send_droppable(path.sock, SendBatch::single(from, {buf, static_cast<size_t>(n)}));
}

// A token bucket for each source address. It starts at `rate`, refills by `rate` per second up to
// that value, and a reset costs 1. With a rate of 5, five resets may go at once and two more after
// 0.4 s. A rate below 1 sends none.
bool EndpointCore::reset_allowed(const SockAddr& from) {
  const double rate = cfg.resets_per_source_per_second;
  auto now = std::chrono::steady_clock::now();
  if (reset_buckets_.size() >= 4096) reset_buckets_.clear();  // bounded; forgetting only forgives
  auto [it, fresh] = reset_buckets_.try_emplace(source_key(from));
  auto& b = it->second;
  if (fresh) {
    b.tokens = rate;
  } else {
    b.tokens = std::min(rate, b.tokens + rate * std::chrono::duration<double>(now - b.last).count());
  }
  b.last = now;
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

void EndpointCore::send_stateless_reset(const ngtcp2_version_cid& vc, size_t len, const PathAddr& path) {
  const SockAddr& from = path.addr;
  // Always smaller than the packet that caused it, so two endpoints cannot loop.
  if (len <= 1 + NGTCP2_STATELESS_RESET_TOKENLEN + NGTCP2_MIN_STATELESS_RESET_RANDLEN + 1) return;
  if (!reset_allowed(from)) return;
  // A 40-byte packet is answered with 39 bytes, 23 random and 16 of token; from 65 bytes up the
  // answer stays at 64. The smallest packet answered has 24 bytes, which leaves 7 random ones.
  size_t total = std::min<size_t>(len - 1, 64);
  size_t randlen = total - NGTCP2_STATELESS_RESET_TOKENLEN;
  ngtcp2_cid cid{};
  cid.datalen = vc.dcidlen;
  std::memcpy(cid.data, vc.dcid, vc.dcidlen);
  uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
  if (ngtcp2_crypto_generate_stateless_reset_token(token, reset_secret.data(), reset_secret.size(), &cid) != 0) return;
  uint8_t rnd[64];
  support::fill_random({rnd, randlen});
  uint8_t buf[128];
  ngtcp2_ssize n = ngtcp2_pkt_write_stateless_reset(buf, sizeof buf, token, rnd, randlen);
  if (n <= 0) return;
  send_droppable(path.sock, SendBatch::single(from, {buf, static_cast<size_t>(n)}));
}

void EndpointCore::route(const std::shared_ptr<ConnCore>& c, const std::string& cid) { by_cid[cid] = c; }
void EndpointCore::unroute(const std::string& cid) { by_cid.erase(cid); }

// Undoes the registration. A route is erased if it still points to `c`, so an id since given to
// another connection stays. The last connection to go may be the one close() waits for, hence the
// final call.
void EndpointCore::remove(const std::shared_ptr<ConnCore>& c) {
  for (auto& k : c->cids) {
    auto it = by_cid.find(k);
    if (it != by_cid.end() && it->second == c) by_cid.erase(it);
  }
  half_open_done(*c);
  note_peer_relays(c.get(), {}, {});
  conns.erase(c);
  conn_count = conns.size();
  maybe_finish_close();
}

void EndpointCore::send_droppable(size_t s, SendBatch batch) {
  if (!blocked_.empty()) return;
  if (!socks[s].sock.send(batch)) return;  // the socket is full: a lost answer is like a lost packet
}

// Once a batch is queued, later ones queue behind it, even for another socket, so the order of
// sending holds. arm_write_wait starts the wait that leads to flush_blocked.
void EndpointCore::send(size_t s, SendBatch batch) {
  if (!blocked_.empty()) {
    blocked_.emplace_back(s, std::move(batch));
    return;
  }
  if (!socks[s].sock.send(batch)) {
    blocked_.emplace_back(s, std::move(batch));
    arm_write_wait();
  }
}

void EndpointCore::wait_writable(const std::shared_ptr<ConnCore>& c) {
  write_waiters_.insert(c);
  arm_write_wait();
}

void EndpointCore::arm_write_wait() {
  // The batch at the front is the one that waits for its socket.
  if (write_wait_armed_ || blocked_.empty()) return;
  auto& watcher = socks[blocked_.front().first].watcher;
  if (!watcher) return;
  write_wait_armed_ = true;
  watcher->async_wait(asio::posix::stream_descriptor::wait_write, [self = shared_from_this()](std::error_code ec) {
    self->write_wait_armed_ = false;
    if (ec) return;
    self->flush_blocked();
  });
}

// Waiting connections write after the whole queue has gone out. Their set is moved away first,
// because write() may call wait_writable and insert into it again. Weak pointers let connections
// that are gone be skipped.
void EndpointCore::flush_blocked() {
  while (!blocked_.empty()) {
    auto& [s, batch] = blocked_.front();
    if (!socks[s].sock.send(batch)) {
      arm_write_wait();
      return;
    }
    blocked_.pop_front();
  }
  auto waiters = std::move(write_waiters_);
  write_waiters_.clear();
  for (auto& w : waiters)
    if (auto c = w.lock()) c->write();
}

// The waiter leaves the queue before its handler runs, so a handler that starts the next accept
// finds the queue consistent.
void EndpointCore::on_accepted(const std::shared_ptr<ConnCore>& c) {
  if (!accept_waiters.empty()) {
    auto [op, done] = std::move(accept_waiters.front());
    accept_waiters.pop_front();
    done(std::error_code{}, Connection(c));
    return;
  }
  accepted.push_back(c);
}

// The id does not tell what kind of operation it is, so connections, accepts and closes are
// searched in turn. Entries are erased before their completion is called.
void EndpointCore::cancel(OpId op) {
  for (auto& c : std::vector<std::shared_ptr<ConnCore>>(conns.begin(), conns.end()))
    if (c->cancel(op)) return;
  for (auto it = accept_waiters.begin(); it != accept_waiters.end(); ++it) {
    if (it->first == op) {
      auto done = std::move(it->second);
      accept_waiters.erase(it);
      done(make_error_code(asio::error::operation_aborted), Connection{});
      return;
    }
  }
  for (auto it = close_waiters_.begin(); it != close_waiters_.end(); ++it) {
    if (it->first == op) {
      auto done = std::move(it->second);
      close_waiters_.erase(it);
      done(make_error_code(asio::error::operation_aborted));
      return;
    }
  }
  // Not started yet (the cancellation overtook the start) or already complete: remember
  // it for a while, so an operation that starts later is aborted at once.
  cancelled_early_.push_back(op);
  if (cancelled_early_.size() > 256) cancelled_early_.pop_front();
}

bool EndpointCore::take_cancelled(OpId op) {
  auto it = std::find(cancelled_early_.begin(), cancelled_early_.end(), op);
  if (it == cancelled_early_.end()) return false;
  cancelled_early_.erase(it);
  return true;
}

// Callers are queued, and a repeated call shares the first one's shutdown and cap. Pending accepts
// fail with endpoint_closed, connections up to Established are closed with code 0, and `done` runs
// once conns is empty.
void EndpointCore::close(OpId op, std::chrono::milliseconds cap, Completion<std::error_code> done) {
  close_waiters_.emplace_back(op, std::move(done));
  if (closing_) {
    maybe_finish_close();
    return;
  }
  closing_ = true;
  closed = true;
  auto waiters = std::move(accept_waiters);
  accept_waiters.clear();
  for (auto& [op, d] : waiters) d(make_error_code(Errc::endpoint_closed), Connection{});
  accepted.clear();
  for (auto& c : std::vector<std::shared_ptr<ConnCore>>(conns.begin(), conns.end())) {
    if (c->state() <= ConnCore::State::Established) c->close_app(0, "");
  }
  close_timer_ = std::make_unique<asio::steady_timer>(strand);
  close_timer_->expires_after(cap);
  // When the cap runs out, the remaining connections are abandoned. A cancelled timer arrives with
  // an error and does nothing.
  close_timer_->async_wait([self = shared_from_this()](std::error_code ec) {
    if (ec) return;
    for (auto& c : std::vector<std::shared_ptr<ConnCore>>(self->conns.begin(), self->conns.end()))
      c->abandon(ConnectionError{ConnectionError::Kind::LocallyClosed, 0, "endpoint closed"});
    self->conns.clear();
    self->conn_count = 0;
    self->maybe_finish_close();
  });
  maybe_finish_close();
}

// Called from close(), remove() and the timer, whichever finds conns empty last. Cancelling the
// watchers ends the receive waits, which hold shared pointers and would keep the endpoint alive.
void EndpointCore::maybe_finish_close() {
  if (!closing_ || !conns.empty()) return;
  if (close_timer_) close_timer_->cancel();
  close_relays();
  for (auto& s : socks)
    if (s.watcher) s.watcher->cancel();
  auto waiters = std::move(close_waiters_);
  close_waiters_.clear();
  for (auto& [op, w] : waiters) w(std::error_code{});
}

}  // namespace mirel::p2p::quic::detail
