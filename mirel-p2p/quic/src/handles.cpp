// The thread-safe handles: each call posts its work to the endpoint's strand.
#include "core.hpp"

namespace mirel::p2p::quic {

using detail::Completion;
using detail::ConnCore;
using detail::EndpointCore;
using detail::OpId;

namespace {
// Atomic because LiveStreamCount objects can come and go on different threads while
// live_stream_count() reads the total without a lock.
std::atomic<std::size_t> g_live_streams{0};
}  // namespace

std::size_t live_stream_count() { return g_live_streams.load(); }

namespace detail {
// An object that holds a LiveStreamCount as a member is counted for exactly its own lifetime, with
// no explicit register or unregister call.
LiveStreamCount::LiveStreamCount() { ++g_live_streams; }
LiveStreamCount::~LiveStreamCount() { --g_live_streams; }

// Links an asio cancellation slot to one operation id. The handler holds only a weak pointer, so a
// slot that outlives the endpoint does not keep it alive, and a cancel after the core is gone does
// nothing. The cancel itself is posted, so it runs on the strand like the operation it aims at and
// can get there before that operation starts; start_accept checks for this.
void bind_cancel(std::shared_ptr<EndpointCore> core, OpId op, asio::cancellation_slot slot) {
  if (!slot.is_connected()) return;
  slot.assign([w = std::weak_ptr<EndpointCore>(core), op](asio::cancellation_type) {
    if (auto c = w.lock()) asio::post(c->strand, [c, op] { c->cancel(op); });
  });
}
OpId next_op(const std::shared_ptr<EndpointCore>& core) { return core->next_op(); }
asio::any_io_executor strand_of(const std::shared_ptr<EndpointCore>& core) { return core->strand; }
}  // namespace detail

namespace {
// The ways to reach a peer: each direct address on the socket that can reach it, then the
// relays.
std::vector<detail::PathAddr> candidates(EndpointCore& core, const std::vector<asio::ip::udp::endpoint>& addrs,
                                         const std::vector<std::string>& relays) {
  // Order matters: direct addresses come first in the caller's order, then relays, and a repeated
  // entry keeps its first position. Addresses {A, A} and relay {R} give [A, R] when A has a socket
  // and R is accepted. The result can be empty, which start_connect reports as no_address.
  std::vector<detail::PathAddr> out;
  for (auto& a : addrs) {
    auto sa = detail::to_sockaddr(a);
    auto s = core.socket_for(sa);
    // No local socket can reach this address, so it is dropped and the rest are still tried.
    if (!s) continue;
    auto p = detail::PathAddr::direct(*s, sa);
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
  }
  for (auto& r : relays) {
    // A relay that use_relay refuses is left out without an error; the other candidates still
    // count.
    if (!core.use_relay(r)) continue;
    auto p = detail::PathAddr::via_relay(r);
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
  }
  return out;
}
}  // namespace

// ---- Stream ----------------------------------------------------------------------------

int64_t Stream::id() const { return core_->id; }
bool Stream::is_early() const { return core_->early; }
const std::shared_ptr<EndpointCore>& Stream::endpoint_core() const { return conn_->endpoint(); }

// Only the span is captured, not the bytes, so the caller's buffer must stay valid until done is
// called. The lambda copies conn_ and core_ and never touches this Stream, which may be gone by
// the time it runs.
void Stream::start_write(OpId op, std::span<const uint8_t> data, Completion<std::error_code> done) {
  asio::post(conn_->endpoint()->strand, [c = conn_, s = core_, op, data, d = std::move(done)]() mutable {
    c->write_op(s, detail::PendingWrite{op, data, std::move(d), {}});
  });
}

// Like start_write, but the bytes travel with the operation, so the caller need not keep anything
// alive.
void Stream::start_write_owned(OpId op, std::vector<uint8_t> data, Completion<std::error_code> done) {
  asio::post(conn_->endpoint()->strand, [c = conn_, s = core_, op, data = std::move(data), d = std::move(done)]() mutable {
    std::span<const uint8_t> view(data);
    // The view is taken before the vector moves into PendingWrite. Moving a std::vector hands over
    // its heap buffer, so the view still points at the same bytes.
    c->write_op(s, detail::PendingWrite{op, view, std::move(d), std::move(data)});
  });
}

// The buffer is borrowed: it is filled later from the strand, so it must outlive the operation.
void Stream::start_read(OpId op, std::span<uint8_t> buf, bool exact, Completion<std::error_code, std::size_t> done) {
  asio::post(conn_->endpoint()->strand, [c = conn_, s = core_, op, buf, exact, d = std::move(done)]() mutable {
    c->read_op(s, detail::PendingRead{op, buf, exact, 0, std::move(d)});
  });
}

// A strand runs handlers in the order they were posted, so writes started earlier from the same
// thread reach write_op before finish_stream runs. Nothing is reported back to the caller.
void Stream::finish() {
  asio::post(conn_->endpoint()->strand, [c = conn_, s = core_] { c->finish_stream(s); });
}
void Stream::reset(uint64_t code) {
  asio::post(conn_->endpoint()->strand, [c = conn_, s = core_, code] { c->reset_stream(s, code); });
}
void Stream::stop_sending(uint64_t code) {
  asio::post(conn_->endpoint()->strand, [c = conn_, s = core_, code] { c->stop_stream(s, code); });
}
std::optional<uint64_t> Stream::peer_reset_code() const { return conn_->stream_reset_code(*core_); }
std::optional<uint64_t> Stream::peer_stop_sending_code() const { return conn_->stream_stop_code(*core_); }

// ---- Connection ------------------------------------------------------------------------

PublicKey Connection::remote_node_id() const { return core_->remote_key(); }
asio::ip::udp::endpoint Connection::remote_address() const { return core_->remote_address(); }
bool Connection::is_client() const { return core_->is_client(); }
ZeroRtt Connection::zero_rtt() const { return core_->zero_rtt(); }
bool Connection::answered() const { return core_->answered.load(); }

namespace {
// Exactly one of direct and relay is filled in, so a reader can tell the kind of path by which one
// is set.
PathInfo info_of(const detail::PathAddr& p) {
  PathInfo i;
  if (p.is_direct()) i.direct = detail::to_endpoint(p.addr);
  else i.relay = p.relay;
  return i;
}
}  // namespace

std::vector<PathInfo> Connection::paths() const {
  std::vector<PathInfo> out;
  for (auto& p : core_->delivered_paths()) out.push_back(info_of(p));
  return out;
}
std::optional<PathInfo> Connection::selected_path() const {
  auto p = core_->selected_path();
  if (!p) return std::nullopt;
  return info_of(*p);
}
// The addresses are turned into paths inside the handler, because candidates() uses the endpoint's
// sockets and relays and so belongs on the strand.
void Connection::add_candidates(std::vector<asio::ip::udp::endpoint> direct, std::vector<std::string> relays) {
  asio::post(core_->endpoint()->strand, [c = core_, direct = std::move(direct), relays = std::move(relays)] {
    c->add_candidates(candidates(*c->endpoint(), direct, relays));
  });
}
void Connection::reprobe() {
  asio::post(core_->endpoint()->strand, [c = core_] { c->reprobe(); });
}
const std::shared_ptr<EndpointCore>& Connection::endpoint_core() const { return core_->endpoint(); }

void Connection::start_handshake(OpId op, Completion<std::error_code> done) {
  asio::post(core_->endpoint()->strand, [c = core_, op, d = std::move(done)]() mutable { c->handshake_op(op, std::move(d)); });
}

void Connection::start_stream_op(OpId op, bool open, Completion<std::error_code, Stream> done) {
  asio::post(core_->endpoint()->strand,
             [c = core_, op, open, d = std::move(done)]() mutable { c->stream_op(op, open, std::move(d)); });
}

void Connection::start_recv_datagram(OpId op, Completion<std::error_code, std::vector<uint8_t>> done) {
  asio::post(core_->endpoint()->strand,
             [c = core_, op, d = std::move(done)]() mutable { c->recv_datagram_op(op, std::move(d)); });
}

void Connection::start_wait_closed(OpId op, Completion<std::error_code, ConnectionError> done) {
  asio::post(core_->endpoint()->strand,
             [c = core_, op, d = std::move(done)]() mutable { c->wait_closed_op(op, std::move(d)); });
}

// Not posted: the datagram is queued on the calling thread, so a refusal comes back directly as
// the return value.
std::expected<void, DatagramError> Connection::send_datagram(std::span<const uint8_t> data) {
  return core_->queue_datagram(data);
}
std::optional<uint64_t> Connection::max_datagram_size() const { return core_->max_datagram_size(); }
uint64_t Connection::datagram_send_buffer_space() const { return core_->datagram_space(); }

// The close is recorded on the calling thread first, and the strand does the rest later. The
// reason is copied into a string because the caller's view may no longer be valid when the handler
// runs.
void Connection::close(uint64_t code, std::string_view reason) {
  core_->record_local_close(code, reason);
  asio::post(core_->endpoint()->strand, [c = core_, code, r = std::string(reason)] { c->close_app(code, r); });
}
std::optional<ConnectionError> Connection::close_error() const { return core_->close_error(); }

// ---- Endpoint --------------------------------------------------------------------------

std::expected<Endpoint, support::Error> Endpoint::bind(EndpointConfig config, asio::any_io_executor executor) {
  auto core = std::make_shared<EndpointCore>(std::move(config), std::move(executor));
  if (auto r = core->open(); !r) return std::unexpected(r.error().context("bind"));
  Endpoint e;
  e.core_ = core;
  // A shared_ptr runs its deleter even when it holds null, so this one serves purely as an exit
  // hook: when the last copy of owner_ goes, a close with a four second cap is posted and its
  // result ignored. Connections hold the core but not owner_, so they do not delay this. The
  // captured core keeps the endpoint alive until the close has been started.
  e.owner_ = std::shared_ptr<void>(nullptr, [core](void*) {
    asio::post(core->strand, [core] { core->close(0, std::chrono::seconds(4), [](std::error_code) {}); });
  });
  return e;
}

const PublicKey& Endpoint::node_id() const { return core_->identity->public_key(); }
asio::ip::udp::endpoint Endpoint::local_address() const { return detail::to_endpoint(core_->local); }
std::optional<std::string> Endpoint::home_relay() const { return core_->home_relay(); }
std::expected<void, support::Error> Endpoint::use_relay(const std::string& url) { return core_->use_relay(url); }
std::vector<std::string> Endpoint::peer_relays(const PublicKey& node) const { return core_->peer_relays(node); }
void Endpoint::network_change() {
  asio::post(core_->strand, [core = core_] { core->network_change(); });
}
std::vector<asio::ip::udp::endpoint> Endpoint::local_addresses() const {
  std::vector<asio::ip::udp::endpoint> out;
  for (auto& s : core_->socks) out.push_back(detail::to_endpoint(s.local));
  return out;
}
bool Endpoint::is_closed() const { return core_->closed.load(); }
std::size_t Endpoint::connection_count() const { return core_->conn_count.load(); }
std::size_t Endpoint::half_open_count() const { return core_->half_open_count.load(); }


// Success means the connection was set up and its first write made, not that the peer answered;
// start_handshake waits for that.
void Endpoint::start_connect(PublicKey node, std::vector<asio::ip::udp::endpoint> addrs, std::vector<std::string> relays,
                             std::string alpn, Completion<std::error_code, Connection> done) {
  asio::post(core_->strand, [core = core_, node, addrs = std::move(addrs), relays = std::move(relays),
                             alpn = std::move(alpn), d = std::move(done)]() mutable {
    // Checked on the strand too, since start_close may have set the flag after this call was
    // posted.
    if (core->closed) {
      d(make_error_code(Errc::endpoint_closed), Connection{});
      return;
    }
    auto cands = candidates(*core, addrs, relays);
    if (cands.empty()) {
      d(make_error_code(Errc::no_address), Connection{});
      return;
    }
    auto c = std::make_shared<ConnCore>(core, true);
    // A non-zero code ends the attempt before the connection is entered in conns, so there is
    // nothing to undo.
    if (auto ec = c->init_client(node, std::move(cands), alpn)) {
      d(ec, Connection{});
      return;
    }
    // Needs the cids that init_client leaves behind. The connection is entered and routed before
    // its first write, and conn_count mirrors the set's size so that connection_count() can read
    // it off the strand.
    core->conns.insert(c);
    core->conn_count = core->conns.size();
    for (auto& k : c->cids) core->route(c, k);
    c->write();
    c->after_first_flight();
    d(std::error_code{}, Connection(c));
  });
}

void Endpoint::start_accept(OpId op, Completion<std::error_code, Connection> done) {
  asio::post(core_->strand, [core = core_, op, d = std::move(done)]() mutable {
    // The cancel may have run before this handler; without this check the accept would wait
    // although it was already cancelled.
    if (core->take_cancelled(op)) {
      d(make_error_code(asio::error::operation_aborted), Connection{});
      return;
    }
    // Waiting connections are handed out oldest first, and before the closed check, so those
    // already accepted can still be collected after a close. With A and B queued, two calls get A
    // then B, and a third waits or gets endpoint_closed.
    if (!core->accepted.empty()) {
      auto c = core->accepted.front();
      core->accepted.pop_front();
      d(std::error_code{}, Connection(c));
      return;
    }
    if (core->closed) {
      d(make_error_code(Errc::endpoint_closed), Connection{});
      return;
    }
    // Parked with its op id, so that a later cancel can be matched to this waiter.
    core->accept_waiters.emplace_back(op, std::move(d));
  });
}

void Endpoint::start_close(OpId op, std::chrono::milliseconds cap, Completion<std::error_code> done) {
  core_->closed = true;  // refused from now on, before the strand gets to the close
  asio::post(core_->strand, [core = core_, op, cap, d = std::move(done)]() mutable { core->close(op, cap, std::move(d)); });
}

void Endpoint::forget_connection_for_test(const Connection& c) {
  asio::post(core_->strand, [core = core_, cc = c.core_] {
    cc->abandon(ConnectionError{ConnectionError::Kind::LocallyClosed, 0, "forgotten"});
  });
}

}  // namespace mirel::p2p::quic
