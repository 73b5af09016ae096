// Adapts our QUIC endpoint to the facility interface: awaitables with per-operation
// cancellation, and the interface's error values.
#include "mirel/p2p/quic/facility.hpp"

#include <ifaddrs.h>
#include <net/if.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <mutex>

#include "mirel/p2p/mdns/resolver.hpp"
#include "mirel/p2p/quic/endpoint.hpp"

namespace mirel::p2p::quic {

namespace {

// Makes co_await return the error code in a tuple instead of throwing, so that the wrappers below
// can turn errors into result values. Cancellation is treated apart: they test for it and throw
// operation_aborted.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

[[noreturn]] void throw_aborted() { throw asio::system_error(asio::error::operation_aborted); }
bool aborted(const std::error_code& ec) { return ec == asio::error::operation_aborted; }

// LocallyClosed, TimedOut and Reset are built from the kind alone, so code and reason are dropped.
// Failed passes on the whole text(), which can name a TLS alert, and not the bare reason.
p2p::ConnectionError map_error(const quic::ConnectionError& e) {
  using K = quic::ConnectionError::Kind;
  Bytes reason(e.reason.begin(), e.reason.end());
  switch (e.kind) {
    case K::LocallyClosed: return p2p::ConnectionError::of(p2p::ConnectionError::Kind::LocallyClosed);
    case K::ApplicationClose: return p2p::ConnectionError::application_closed(e.code, std::move(reason));
    case K::TransportClose: return p2p::ConnectionError::connection_closed(e.code, std::move(reason));
    case K::TimedOut: return p2p::ConnectionError::of(p2p::ConnectionError::Kind::TimedOut);
    case K::Reset: return p2p::ConnectionError::of(p2p::ConnectionError::Kind::Reset);
    case K::Failed: return p2p::ConnectionError::transport_error(e.code, e.text());
  }
  return p2p::ConnectionError::of(p2p::ConnectionError::Kind::LocallyClosed);
}

// A relay name that does not parse as a URL gives nothing; paths() then leaves that path out
// instead of failing.
std::optional<TransportAddr> to_transport(const quic::PathInfo& p) {
  if (p.is_direct()) return TransportAddr(p.direct);
  auto url = RelayUrl::parse(p.relay);
  if (!url) return std::nullopt;
  return TransportAddr(std::move(*url));
}

// Explains a failed operation by the connection's own close error, or by LocallyClosed if none is
// recorded.
p2p::ConnectionError lost(const quic::Connection& c) {
  if (auto e = c.close_error()) return map_error(*e);
  return p2p::ConnectionError::of(p2p::ConnectionError::Kind::LocallyClosed);
}

// done_ is set by whichever of finish(), reset() or the destructor comes first, and the others
// then leave the stream alone. Without it the destructor would call finish() on a stream that was
// reset.
class QSendStream final : public p2p::SendStream {
 public:
  QSendStream(quic::Connection c, quic::Stream s) : conn_(std::move(c)), s_(std::move(s)) {}
  ~QSendStream() override {
    // Released while open: finish it, so accepted bytes still arrive.
    if (!done_.exchange(true)) s_.finish();
  }
  std::uint64_t id() const override { return static_cast<std::uint64_t>(s_.id()); }

  // Refused once the stream is finished or reset. A failed write does not set done_, so the caller
  // may still reset the stream, and the destructor finishes it otherwise.
  asio::awaitable<std::expected<void, WriteError>> write_all(Bytes data) override {
    if (done_) co_return std::unexpected(WriteError{WriteError::Kind::ClosedStream, 0, {}});
    auto [ec] = co_await s_.async_write(std::move(data), use_tuple);
    if (aborted(ec)) throw_aborted();
    if (!ec) co_return std::expected<void, WriteError>{};
    co_return std::unexpected(write_error(ec));
  }
  std::expected<void, WriteError> finish() override {
    if (done_.exchange(true)) return std::unexpected(WriteError{WriteError::Kind::ClosedStream, 0, {}});
    s_.finish();
    return {};
  }
  void reset(std::uint64_t code) override {
    if (done_.exchange(true)) return;
    s_.reset(code);
  }

 private:
  // A stop from the peer and a reset stream both become Stopped, with the peer's code, or 0 if
  // none is known. Codes without a case here count as a lost connection and carry its close
  // reason.
  WriteError write_error(const std::error_code& ec) const {
    if (ec == Errc::stop_sending || ec == Errc::stream_reset)
      return WriteError{WriteError::Kind::Stopped, s_.peer_stop_sending_code().value_or(0), {}};
    if (ec == Errc::early_data_rejected) return WriteError{WriteError::Kind::ZeroRttRejected, 0, {}};
    if (ec == Errc::stream_closed) return WriteError{WriteError::Kind::ClosedStream, 0, {}};
    return WriteError{WriteError::Kind::ConnectionLost, 0, lost(conn_)};
  }
  quic::Connection conn_;
  quic::Stream s_;
  std::atomic<bool> done_{false};
};

// ended_ means that nothing is left to stop: the end was seen, a read failed, or stop() was
// called. Otherwise the destructor tells the peer to stop, with code 0.
class QRecvStream final : public p2p::RecvStream {
 public:
  QRecvStream(quic::Connection c, quic::Stream s) : conn_(std::move(c)), s_(std::move(s)) {}
  ~QRecvStream() override {
    // Released before the end: tell the peer to stop sending.
    if (!ended_.exchange(true)) s_.stop_sending(0);
  }
  std::uint64_t id() const override { return static_cast<std::uint64_t>(s_.id()); }

  asio::awaitable<std::expected<void, ReadError>> read_exact(std::span<std::uint8_t> buffer) override {
    auto [ec, n] = co_await s_.async_read_exact(buffer, use_tuple);
    if (aborted(ec)) throw_aborted();
    if (!ec) co_return std::expected<void, ReadError>{};
    co_return std::unexpected(read_error(ec, n));
  }
  // The end of the stream is a normal result here, an empty optional, and not an error. Setting
  // ended_ spares the peer a needless stop when the object is destroyed.
  asio::awaitable<std::expected<std::optional<std::size_t>, ReadError>> read_some(
      std::span<std::uint8_t> buffer) override {
    auto [ec, n] = co_await s_.async_read_some(buffer, use_tuple);
    if (aborted(ec)) throw_aborted();
    if (!ec) co_return std::optional<std::size_t>(n);
    if (ec == asio::error::eof) {
      ended_ = true;
      co_return std::optional<std::size_t>{};
    }
    co_return std::unexpected(read_error(ec, n));
  }
  void stop(std::uint64_t code) override {
    if (ended_.exchange(true)) return;
    stopped_ = true;
    s_.stop_sending(code);
  }

 private:
  // An end of stream gets here from read_exact, which wanted more bytes: if the read reports 4 of
  // 10, the result is FinishedEarly with 4. The other errors pass `n` on in the same way.
  ReadError read_error(const std::error_code& ec, std::size_t n) {
    if (ec == asio::error::eof) {
      ended_ = true;
      return ReadError{ReadError::Kind::FinishedEarly, 0, n, {}};
    }
    ended_ = true;
    if (ec == Errc::stream_reset) return ReadError{ReadError::Kind::Reset, s_.peer_reset_code().value_or(0), n, {}};
    if (ec == Errc::early_data_rejected) return ReadError{ReadError::Kind::ZeroRttRejected, 0, n, {}};
    if (ec == Errc::stream_closed) return ReadError{ReadError::Kind::ClosedStream, 0, n, {}};
    return ReadError{ReadError::Kind::ConnectionLost, 0, n, lost(conn_)};
  }
  quic::Connection conn_;
  quic::Stream s_;
  std::atomic<bool> ended_{false};
  std::atomic<bool> stopped_{false};
};

// The halves hold copies of the same handles but separate flags, so one direction can end while
// the other goes on.
BiStream make_bi(const quic::Connection& c, const quic::Stream& s) {
  return BiStream{std::make_unique<QSendStream>(c, s), std::make_unique<QRecvStream>(c, s), s.is_early()};
}

// Destroying this object closes the connection, so its users must share one QConnection by
// shared_ptr. A second wrapper around the same handle would close the connection for both when
// either went away.
class QConnection final : public p2p::Connection {
 public:
  explicit QConnection(quic::Connection c) : c_(std::move(c)) {}
  ~QConnection() override {
    // The last reference gone: the connection ends (a no-op when it already has).
    c_.close(0, "");
  }
  p2p::PublicKey remote_node_id() const override { return p2p::PublicKey(c_.remote_node_id()); }

  asio::awaitable<std::expected<BiStream, p2p::ConnectionError>> open_bi() override {
    auto [ec, s] = co_await c_.async_open_bi(use_tuple);
    if (aborted(ec)) throw_aborted();
    if (ec) co_return std::unexpected(lost(c_));
    co_return make_bi(c_, s);
  }
  asio::awaitable<std::expected<BiStream, p2p::ConnectionError>> accept_bi() override {
    auto [ec, s] = co_await c_.async_accept_bi(use_tuple);
    if (aborted(ec)) throw_aborted();
    if (ec) co_return std::unexpected(lost(c_));
    co_return make_bi(c_, s);
  }
  std::expected<void, SendDatagramError> send_datagram(Bytes data) override {
    auto r = c_.send_datagram(data);
    if (r) return {};
    using K = quic::DatagramError::Kind;
    switch (r.error().kind) {
      case K::Unsupported: return std::unexpected(SendDatagramError{SendDatagramError::Kind::UnsupportedByPeer, {}});
      case K::Disabled: return std::unexpected(SendDatagramError{SendDatagramError::Kind::Disabled, {}});
      case K::TooLarge: return std::unexpected(SendDatagramError{SendDatagramError::Kind::TooLarge, {}});
      case K::ConnectionLost:
        return std::unexpected(SendDatagramError{SendDatagramError::Kind::ConnectionLost, map_error(r.error().lost)});
    }
    return {};
  }
  asio::awaitable<std::expected<Bytes, p2p::ConnectionError>> read_datagram() override {
    auto [ec, d] = co_await c_.async_recv_datagram(use_tuple);
    if (aborted(ec)) throw_aborted();
    if (ec) co_return std::unexpected(lost(c_));
    co_return std::move(d);
  }
  std::optional<std::size_t> max_datagram_size() const override {
    auto m = c_.max_datagram_size();
    if (!m) return std::nullopt;
    return static_cast<std::size_t>(*m);
  }
  std::size_t datagram_send_buffer_space() const override { return c_.datagram_send_buffer_space(); }
  void close(std::uint64_t code, std::span<const std::uint8_t> reason) override {
    c_.close(code, std::string_view(reinterpret_cast<const char*>(reason.data()), reason.size()));
  }
  std::optional<p2p::ConnectionError> close_reason() const override {
    if (auto e = c_.close_error()) return map_error(*e);
    return std::nullopt;
  }
  asio::awaitable<p2p::ConnectionError> closed() override {
    auto [ec, e] = co_await c_.async_wait_closed(use_tuple);
    if (aborted(ec)) throw_aborted();
    co_return map_error(e);
  }
  std::vector<TransportAddr> paths() const override {
    std::vector<TransportAddr> out;
    for (auto& p : c_.paths())
      if (auto t = to_transport(p)) out.push_back(std::move(*t));
    return out;
  }
  std::optional<TransportAddr> selected_path() const override {
    auto p = c_.selected_path();
    if (!p) return std::nullopt;
    return to_transport(*p);
  }

  const quic::Connection& inner() const { return c_; }

 private:
  quic::Connection c_;
};

// A dial in progress. zero_rtt() can hand out the connection before the handshake and handshake()
// after it; both use the same conn_, so that no second wrapper can close it early. Until one of
// them has done so, dropping this object ends the attempt.
class QConnecting final : public p2p::Connecting {
 public:
  explicit QConnecting(quic::Connection c) : c_(std::move(c)) {}
  ~QConnecting() override {
    // Dropped before the connection was handed out: abandon the attempt.
    if (!handed_out_) c_.close(0, "");
  }
  // Gives out a connection at most once. tried_ is set before the state is tested, so a first call
  // that finds 0-RTT not pending uses up the try as well.
  std::shared_ptr<p2p::Connection> zero_rtt() override {
    if (tried_) return nullptr;
    tried_ = true;
    if (c_.zero_rtt() != quic::ZeroRtt::Pending) return nullptr;
    early_ = true;
    handed_out_ = true;
    conn_ = std::make_shared<QConnection>(c_);
    return conn_;
  }
  asio::awaitable<std::expected<Established, p2p::ConnectionError>> handshake() override {
    auto [ec] = co_await c_.async_handshake(use_tuple);
    // A cancelled handshake closes the connection here, because the destructor would leave it open
    // if zero_rtt() had already handed it out.
    if (aborted(ec)) {
      c_.close(0, "");
      throw_aborted();
    }
    if (ec) co_return std::unexpected(lost(c_));
    if (!conn_) conn_ = std::make_shared<QConnection>(c_);
    handed_out_ = true;
    Established est{conn_, ZeroRtt::NotAttempted};
    // NotAttempted stays unless zero_rtt() gave out a connection. In that case any state but
    // Accepted is reported as Rejected, although the handshake itself succeeded.
    if (early_) est.zero_rtt = c_.zero_rtt() == quic::ZeroRtt::Accepted ? ZeroRtt::Accepted : ZeroRtt::Rejected;
    co_return est;
  }

 private:
  quic::Connection c_;
  std::shared_ptr<QConnection> conn_;
  bool tried_ = false;
  bool early_ = false;
  bool handed_out_ = false;
};

// The answers of a dial's lookups, merged as they arrive: every stream is read by a task
// of its own; the dial takes what it needs to start, then the rest goes to the connection
// as more candidates while it lives.
class LookupMerge : public std::enable_shared_from_this<LookupMerge> {
  using Channel = asio::experimental::concurrent_channel<void(std::error_code, std::optional<LookupItem>)>;

 public:
  // Nothing when no service knows the node.
  static std::shared_ptr<LookupMerge> start(asio::any_io_executor ex,
                                            const std::vector<std::shared_ptr<AddressLookup>>& lookups,
                                            const p2p::PublicKey& node) {
    // The streams are collected before a reader starts, because next() relies on open_ being equal
    // to the number of readers. A service that returns no stream is left out.
    std::vector<std::unique_ptr<LookupStream>> streams;
    for (auto& l : lookups)
      if (auto st = l->resolve(node)) streams.push_back(std::move(st));
    if (streams.empty()) return nullptr;
    auto m = std::make_shared<LookupMerge>(ex, streams.size());
    // A reader holds the channel and not the merge, so it does not keep the merge alive. When the
    // last owner lets go, the destructor closes the channel, the reader's next send fails and it
    // stops.
    for (auto& st : streams) asio::co_spawn(ex, read(m->ch_, std::move(st)), asio::detached);
    return m;
  }
  LookupMerge(asio::any_io_executor ex, std::size_t open)
      : ex_(ex), ch_(std::make_shared<Channel>(ex, 16)), open_(open) {}
  ~LookupMerge() { ch_->close(); }

  // The next answer of any stream; nothing once all have ended.
  asio::awaitable<std::optional<LookupItem>> next() {
    // An empty item is a reader's end mark. With two streams, open_ goes from 2 to 1 to 0 as the
    // marks arrive, and at 0 the loop stops, since nobody is left to send.
    while (open_ > 0) {
      auto [ec, item] = co_await ch_->async_receive(use_tuple);
      if (aborted(ec)) throw_aborted();
      if (ec) co_return std::nullopt;
      if (!item) {
        --open_;
        continue;
      }
      co_return item;
    }
    co_return std::nullopt;
  }

  // Hands later answers to `c` as candidates, until the streams end or `c` has ended.
  void feed(quic::Connection c, std::set<TransportAddr> known, std::function<bool(const RelayUrl&)> relay_ok) {
    // The task holds `self`, so merge and channel outlive the dial that started it. The completion
    // handler swallows exceptions: a failed feed costs later candidates, not the connection.
    asio::co_spawn(
        ex_,
        [self = shared_from_this(), c = std::move(c), known = std::move(known),
         relay_ok = std::move(relay_ok)]() mutable -> asio::awaitable<void> {
          while (auto item = co_await self->next()) {
            if (c.close_error()) break;
            std::vector<asio::ip::udp::endpoint> direct;
            std::vector<std::string> relays;
            for (auto& a : item->addrs) {
              // `known` starts with the addresses the dial had, and insert() tells whether one is
              // new, so a candidate is offered once. A refused relay is recorded too and not tried
              // again for this connection.
              if (!known.insert(a).second) continue;
              if (auto* ep = std::get_if<asio::ip::udp::endpoint>(&a)) direct.push_back(*ep);
              else if (relay_ok(std::get<RelayUrl>(a))) relays.push_back(std::get<RelayUrl>(a).text());
            }
            if (!direct.empty() || !relays.empty()) c.add_candidates(std::move(direct), std::move(relays));
          }
        },
        [](std::exception_ptr) {});
  }

 private:
  static asio::awaitable<void> read(std::shared_ptr<Channel> ch, std::unique_ptr<LookupStream> st) {
    try {
      // The channel buffers 16 items. Beyond that the send waits, which slows a service to the
      // pace at which answers are taken.
      while (auto item = co_await st->next()) {
        auto [ec] = co_await ch->async_send(std::error_code{}, std::move(item), use_tuple);
        if (ec) co_return;  // the dial is gone
      }
    } catch (const std::exception&) {
      // A failing service ends its own stream only.
    }
    // Sent after an exception as well as after a normal end. Without this mark next() would go on
    // waiting for a service that has failed.
    co_await ch->async_send(std::error_code{}, std::nullopt, use_tuple);
  }

  asio::any_io_executor ex_;
  std::shared_ptr<Channel> ch_;
  std::size_t open_;
};

// The endpoint's direct addresses: the bound one, or for a wildcard bind every address of
// an interface that is up, with the bound port.
std::vector<TransportAddr> direct_addrs(const asio::ip::udp::endpoint& bound, bool dual) {
  std::vector<TransportAddr> out;
  // A concrete bind is its own answer, and the interfaces are not read. If they cannot be listed,
  // the result is empty and no error is raised.
  if (!bound.address().is_unspecified()) {
    out.emplace_back(bound);
    return out;
  }
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface entry may have no address, so the null test must come before sa_family is read.
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
    int fam = i->ifa_addr->sa_family;
    asio::ip::udp::endpoint ep;
    // IPv4 addresses count for an IPv4 bind, or for an IPv6 wildcard that also serves IPv4. The
    // port comes from the bind: port 5000 on a host with three addresses gives three entries, each
    // with 5000.
    if (fam == AF_INET && (bound.address().is_v4() || dual)) {
      auto* a = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &a->sin_addr, 4);
      ep = asio::ip::udp::endpoint(asio::ip::address_v4(b), bound.port());
    } else if (fam == AF_INET6 && bound.address().is_v6()) {
      auto* a = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
      if (IN6_IS_ADDR_LINKLOCAL(&a->sin6_addr)) continue;  // would need a scope
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &a->sin6_addr, 16);
      ep = asio::ip::udp::endpoint(asio::ip::address_v6(b), bound.port());
    } else {
      continue;
    }
    TransportAddr t(ep);
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(std::move(t));
  }
  freeifaddrs(list);
  return out;
}

class QEndpoint final : public p2p::Endpoint {
 public:
  QEndpoint(quic::Endpoint e, std::vector<std::shared_ptr<AddressLookup>> lookups, bool dual,
            asio::any_io_executor executor)
      : e_(std::move(e)), lookups_(std::move(lookups)), dual_(dual), executor_(std::move(executor)) {}

  p2p::PublicKey node_id() const override { return p2p::PublicKey(e_.node_id()); }
  // The home relay comes first, if there is one and its URL parses, then the addresses of the
  // local sockets without repeats. A closed endpoint has none.
  std::vector<TransportAddr> addrs() const override {
    if (e_.is_closed()) return {};
    std::vector<TransportAddr> out;
    if (auto home = e_.home_relay())
      if (auto url = RelayUrl::parse(*home)) out.emplace_back(std::move(*url));
    for (auto& local : e_.local_addresses()) {
      bool dual = local.address().is_v6() && local.address().is_unspecified() && dual_;
      for (auto& a : direct_addrs(local, dual))
        if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(std::move(a));
    }
    return out;
  }

  asio::awaitable<std::expected<std::unique_ptr<Connecting>, Error>> connect(EndpointAddr addr,
                                                                              std::string alpn) override {
    if (e_.is_closed()) co_return std::unexpected(Error("endpoint closed"));
    std::vector<std::shared_ptr<AddressLookup>> lookups;
    {
      // Copied under the lock and used outside it, because the dial suspends further down and a
      // mutex must not be held across a co_await. A service added later serves later dials.
      std::lock_guard lk(mu_);
      lookups = lookups_;
    }
    // The given addresses start the dial at once; lookup answers join as they arrive. With
    // nothing usable given, the dial waits for the first usable answer.
    auto merge = LookupMerge::start(co_await asio::this_coro::executor, lookups, addr.node_id);
    auto relay_ok = [this](const RelayUrl& u) { return relay_usable(u); };
    // One direct address is enough, or one relay that is accepted. Asking about a relay may open
    // its link as a side effect.
    auto usable = [&](const std::set<TransportAddr>& s) {
      return std::any_of(s.begin(), s.end(), [&](const TransportAddr& a) {
        auto* r = std::get_if<RelayUrl>(&a);
        return !r || relay_ok(*r);
      });
    };
    std::set<TransportAddr> known = addr.addrs;
    // Runs until there is something to dial or the lookups have ended. With a usable address from
    // the caller it does not wait at all; without one and without services the dial ends in
    // no_path_error.
    while (merge && !usable(known)) {
      auto item = co_await merge->next();
      if (!item) break;
      known.insert(item->addrs.begin(), item->addrs.end());
    }
    std::vector<asio::ip::udp::endpoint> direct;
    std::vector<std::string> relays;
    for (auto& t : known) {
      if (auto* ep = std::get_if<asio::ip::udp::endpoint>(&t)) direct.push_back(*ep);
      else if (relay_ok(std::get<RelayUrl>(t))) relays.push_back(std::get<RelayUrl>(t).text());
    }
    if (direct.empty() && relays.empty()) co_return std::unexpected(no_path_error(addr.node_id, known));
    auto [ec, c] = co_await e_.async_connect(addr.node_id.bytes(), std::move(direct), std::move(relays), alpn, use_tuple);
    if (aborted(ec)) throw_aborted();
    if (ec) co_return std::unexpected(Error(ec.message()));
    // Passing on `known` keeps the feed from offering again what this dial has just used.
    if (merge) merge->feed(c, std::move(known), relay_ok);
    co_return std::make_unique<QConnecting>(std::move(c));
  }

  // Whether a dial may use this relay: opens its link on demand.
  bool relay_usable(const RelayUrl& url) { return e_.use_relay(url.text()).has_value(); }

  // Why a dial has no way to the node: no address at all, or why each relay is refused.
  Error no_path_error(const p2p::PublicKey& node, const std::set<TransportAddr>& known) {
    // Asks for each relay again to get the text of its refusal, and joins the texts with "; ". A
    // relay accepted this time is skipped; if no refusal remains, the message says that there is
    // no address.
    std::string why;
    for (auto& a : known) {
      auto* url = std::get_if<RelayUrl>(&a);
      if (!url) continue;
      auto r = e_.use_relay(url->text());
      if (r) continue;
      why += (why.empty() ? "" : "; ") + url->text() + ": " + r.error().message();
    }
    if (why.empty()) return Error("no address for " + node.short_label());
    return Error("no usable path to " + node.short_label() + " (" + why + ")");
  }

  asio::awaitable<std::expected<std::shared_ptr<p2p::Connection>, Error>> accept() override {
    auto [ec, c] = co_await e_.async_accept(use_tuple);
    if (aborted(ec)) throw_aborted();
    if (ec) co_return std::unexpected(Error(ec.message()));
    co_return std::make_shared<QConnection>(std::move(c));
  }

  std::expected<std::vector<RelayUrl>, Error> peer_relays(const p2p::PublicKey& node) const override {
    if (e_.is_closed()) return std::unexpected(Error("endpoint closed"));
    std::vector<RelayUrl> out;
    for (auto& r : e_.peer_relays(node.bytes()))
      if (auto url = RelayUrl::parse(r)) out.push_back(std::move(*url));
    return out;
  }
  std::expected<std::shared_ptr<AddressLookup>, Error> make_local_lookup(std::string service) override {
    // Opens and configures the resolver's sockets only; the endpoint's close closes them.
    std::lock_guard lk(mu_);
    // local_closed_ is needed besides is_closed(), because close() sets it before it closes the
    // inner endpoint. Testing and adding under one lock means that close() either finds the new
    // lookup in the list or this call is refused.
    if (e_.is_closed() || local_closed_) return std::unexpected(Error("endpoint closed"));
    auto lookup = mdns::LocalLookup::open(executor_, service);
    if (!lookup) return std::unexpected(std::move(lookup.error()));
    local_lookups_.push_back(*lookup);
    return *lookup;
  }
  std::expected<void, Error> add_lookup(std::shared_ptr<AddressLookup> lookup) override {
    if (e_.is_closed()) return std::unexpected(Error("endpoint closed"));
    std::lock_guard lk(mu_);
    lookups_.push_back(std::move(lookup));
    return {};
  }
  asio::awaitable<void> network_change() override {
    // The addresses are read from the interfaces whenever asked; the links redial and the
    // connections on a relay probe their direct candidates at once.
    if (!e_.is_closed()) e_.network_change();
    co_return;
  }
  bool is_closed() const override { return e_.is_closed(); }
  quic::Endpoint& inner() { return e_; }
  // Local lookups close first, then the QUIC endpoint. Swapping the list out under the lock lets
  // the awaits run without it, and a second call finds nothing left there. Connections get up to
  // ten seconds to end before they are abandoned.
  asio::awaitable<void> close() override {
    std::vector<std::shared_ptr<mdns::LocalLookup>> local;
    {
      std::lock_guard lk(mu_);
      local_closed_ = true;
      local.swap(local_lookups_);
    }
    for (auto& l : local) co_await l->close();
    auto [ec] = co_await e_.async_close(std::chrono::seconds(10), use_tuple);
    if (aborted(ec)) throw_aborted();
  }

 private:
  quic::Endpoint e_;
  mutable std::mutex mu_;  // guards lookups_, local_lookups_ and local_closed_
  std::vector<std::shared_ptr<AddressLookup>> lookups_;
  bool dual_;
  asio::any_io_executor executor_;
  std::vector<std::shared_ptr<mdns::LocalLookup>> local_lookups_;  // closed with the endpoint
  bool local_closed_ = false;
};

class QFacility final : public p2p::Facility {
 public:
  explicit QFacility(FacilityOptions options) : options_(std::move(options)) {}
  // Translates the interface's configuration, then tries the addresses in order until one binds.
  // Just the default case has a second try; with given addresses the first failure is final.
  asio::awaitable<std::expected<std::shared_ptr<p2p::Endpoint>, Error>> bind(asio::any_io_executor executor,
                                                                              p2p::EndpointConfig config) override {
    quic::EndpointConfig c;
    auto sk = config.secret_key.bytes();
    c.secret_key.assign(sk.begin(), sk.end());
    c.alpns = config.alpns;
    c.transport.max_idle_timeout = config.transport.max_idle_timeout;
    c.transport.keep_alive_interval = config.transport.keep_alive_interval.value_or(std::chrono::milliseconds(0));
    c.transport.max_streams_bidi = config.transport.max_concurrent_bidi_streams;
    c.transport.stream_send_buffer = config.transport.stream_send_buffer;
    c.transport.datagram_send_queue = config.transport.datagram_send_queue;
    c.transport.stream_receive_window = config.transport.stream_receive_window;
    // The connection window is at least 16 MiB and at least two stream windows, so one full stream
    // cannot use it up: a 1 MiB stream window gives 16 MiB, a 12 MiB one gives 24 MiB. The two
    // maxima below are raised where needed, so that neither lies under its starting window.
    c.transport.connection_receive_window = std::max<uint64_t>(16u << 20, 2 * config.transport.stream_receive_window);
    c.transport.max_stream_window = std::max<uint64_t>(c.transport.max_stream_window, c.transport.stream_receive_window);
    c.transport.max_window = std::max<uint64_t>(c.transport.max_window, c.transport.connection_receive_window);
    c.transport.datagrams = config.transport.datagrams_enabled;
    c.accept_incoming = config.accept_incoming;
    c.relays_enabled = config.relay_mode.kind != RelayMode::Kind::Disabled;
    for (auto& u : config.relay_mode.urls) c.relays.push_back(u.text());
    c.paths = options_.paths;
    c.relay_idle = options_.relay_idle;
    c.relay_link = options_.relay_link;
    c.accept_early_data = config.accept_zero_rtt;
    // A socket for each given address, or the IPv6 wildcard serving both families, or the
    // IPv4 wildcard where the host has no IPv6.
    std::vector<asio::ip::udp::endpoint> tries;
    if (config.bind_addrs.empty()) {
      tries = {asio::ip::udp::endpoint(asio::ip::address_v6::any(), 0),
               asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0)};
    } else {
      // The first address goes into bind_address and the rest into the extra list, so one endpoint
      // serves them all, and the bind fails as a whole if one of them cannot be bound.
      tries = {config.bind_addrs.front()};
      c.extra_bind_addresses.assign(config.bind_addrs.begin() + 1, config.bind_addrs.end());
    }
    std::optional<Error> last;
    for (auto& addr : tries) {
      c.bind_address = addr;
      auto e = quic::Endpoint::bind(c, executor);
      if (e) {
        // Success returns at once, so config.lookups is moved no more than once, and a failed try
        // leaves it whole for the next.
        bool dual = addr.address().is_v6() && addr.address().is_unspecified();
        co_return std::make_shared<QEndpoint>(std::move(*e), std::move(config.lookups), dual, executor);
      }
      last = e.error();
    }
    // `tries` has at least one entry, so `last` is set whenever this line is reached.
    co_return std::unexpected(*last);
  }

 private:
  FacilityOptions options_;
};

}  // namespace

std::shared_ptr<p2p::Facility> make_facility(FacilityOptions options) {
  return std::make_shared<QFacility>(std::move(options));
}

// Acts if both casts succeed; objects from another implementation of the interface are left
// untouched.
void forget_connection_for_test(p2p::Endpoint& endpoint, p2p::Connection& connection) {
  auto* e = dynamic_cast<QEndpoint*>(&endpoint);
  auto* c = dynamic_cast<QConnection*>(&connection);
  if (e && c) e->inner().forget_connection_for_test(c->inner());
}

}  // namespace mirel::p2p::quic
