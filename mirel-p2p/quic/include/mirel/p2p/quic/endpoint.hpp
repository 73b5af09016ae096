// Our QUIC endpoint: its UDP sockets, its connections, their streams and datagrams.
//
// All ngtcp2 and GnuTLS state of an endpoint lives on one strand of the executor it is
// given; the handles below may be used from any thread and post their work there.
// Asynchronous operations follow Asio's completion-token model (callbacks, futures,
// awaitables) and honour per-operation cancellation (the operation then completes with
// asio::error::operation_aborted). Completions run on the handler's associated executor,
// or on the endpoint's strand when the handler has none.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mirel/p2p/quic/errors.hpp"
#include "mirel/p2p/quic/identity.hpp"
#include "mirel/p2p/relay/client_link.hpp"
#include "mirel/support/error.hpp"

namespace mirel::p2p::quic {

inline constexpr const char* kAlpn = "mirel-quic/1";

struct TransportConfig {
  std::chrono::milliseconds max_idle_timeout{20000};
  std::chrono::milliseconds keep_alive_interval{5000};  // 0: none
  std::chrono::milliseconds handshake_timeout{20000};
  bool datagrams = true;                     // advertise DATAGRAM frame support
  uint64_t stream_receive_window = 1 << 20;  // per stream, before the reader consumes
  uint64_t connection_receive_window = 16 << 20;
  uint64_t max_stream_window = 6 << 20;  // auto-tuning ceiling
  uint64_t max_window = 24 << 20;
  // Streams the peer may have open towards us at once; none: 100 when accepting incoming
  // connections, 0 on a dialling-only endpoint.
  std::optional<uint64_t> max_streams_bidi;
  std::size_t stream_send_buffer = 1 << 20;  // unacknowledged bytes per stream before writes wait
  std::size_t datagram_send_queue = 256;     // datagrams waiting for the wire; the oldest is dropped
  // A dial attempting 0-RTT holds its first flight until the caller awaits the handshake,
  // so that the streams it opened and wrote first travel in it as early data; at most this
  // long for a caller that never does.
  std::chrono::milliseconds early_flight_hold{1000};
};

// A way to the peer: a UDP address, or a relay's URL.
struct PathInfo {
  asio::ip::udp::endpoint direct;
  std::string relay;  // empty for a direct path
  bool is_direct() const { return relay.empty(); }
  bool operator==(const PathInfo&) const = default;
};

// How a connection picks among its ways to the peer. While the handshake runs every
// candidate carries the packets; then the direct path that last delivered one. A direct
// path silent for `silence` while packets are unacknowledged falls back to a relay; on a
// relay the direct candidates are probed every `reprobe_interval`.
struct PathConfig {
  std::chrono::milliseconds silence{1000};
  std::chrono::milliseconds reprobe_interval{1000};
  // A dial's handshake that fails through one candidate (a wrong key, an alert, a close)
  // starts again over the others, and that candidate's packets are ignored from then on.
  // Once every candidate failed, the dial waits this long for another one (a lookup answer
  // arriving late) before it fails with the last failure.
  std::chrono::milliseconds candidate_wait{1000};
};

struct EndpointConfig {
  std::vector<uint8_t> secret_key;  // 32 bytes
  std::vector<std::string> alpns{kAlpn};
  // The first socket. The IPv6 wildcard also serves IPv4 (dual stack) where the host allows it.
  asio::ip::udp::endpoint bind_address{asio::ip::address_v6::any(), 0};
  // One more socket for each of these.
  std::vector<asio::ip::udp::endpoint> extra_bind_addresses;
  PathConfig paths{};
  // Relay servers, by URL: the first is the home relay, whose link opens at bind and is
  // kept; a link to any other relay opens when a dial names it and closes once no
  // connection has had a path through it for `relay_idle`. Disabled: no link ever, and
  // relay addresses of dials are ignored.
  bool relays_enabled = true;
  std::vector<std::string> relays;
  std::chrono::milliseconds relay_idle{60000};
  relay::ClientLinkOptions relay_link{};
  // Told (on the endpoint's strand) when a connection selects another path: the peer's key
  // and the path. Must not block.
  std::function<void(const PublicKey& peer, const PathInfo& path)> on_path_selected;
  TransportConfig transport{};
  bool accept_incoming = false;    // run as a server too (tests and the test peer)
  bool accept_early_data = true;   // as a server: accept 0-RTT on resumption
  bool use_gso = true;             // batch sends with UDP_SEGMENT where the kernel allows it
  // As a server, against floods of Initial packets: past this many half-open connections
  // (handshake not complete) a new client must first prove its address with a Retry
  // round trip; a source address may hold at most half_open_per_source of them; and a
  // handshake whose address was not proven that way has the shorter time-out.
  std::size_t retry_threshold = 64;
  std::size_t half_open_per_source = 16;
  std::chrono::milliseconds unvalidated_handshake_timeout{5000};
  // Stateless resets sent to one source address: this many a second, after a burst of as many.
  double resets_per_source_per_second = 10;
};

enum class ZeroRtt { Unavailable, Pending, Accepted, Rejected };

// Streams whose state is alive in this process, over all endpoints: a measure of what
// peers' streams cost, for tests of the memory bounds.
std::size_t live_stream_count();

namespace detail {
class EndpointCore;
class ConnCore;
struct StreamCore;
using OpId = uint64_t;

template <typename... Args>
using Completion = std::move_only_function<void(Args...)>;

// Turns an Asio handler into a completion that runs on the handler's executor.
template <typename Handler, typename Executor, typename... Args>
Completion<Args...> make_completion(Handler&& handler, const Executor& fallback) {
  auto ex = asio::get_associated_executor(handler, fallback);
  return [h = std::move(handler), ex](Args... args) mutable {
    asio::post(ex, [h = std::move(h), ... a = std::move(args)]() mutable { std::move(h)(std::move(a)...); });
  };
}

// Connects the handler's cancellation slot, if any, to the operation's cancel entry.
void bind_cancel(std::shared_ptr<EndpointCore> core, OpId op, asio::cancellation_slot slot);
OpId next_op(const std::shared_ptr<EndpointCore>& core);
asio::any_io_executor strand_of(const std::shared_ptr<EndpointCore>& core);
}  // namespace detail

class Stream;
class Connection;

class Stream {
 public:
  Stream() = default;
  int64_t id() const;
  // True for a peer-opened stream whose first data arrived in 0-RTT.
  bool is_early() const;
  explicit operator bool() const { return core_ != nullptr; }

  // Copies the data into the stream's send buffer; completes once it is taken. Waits while
  // the buffer holds stream_send_buffer unacknowledged bytes (the peer's flow control,
  // and so its reader, pushes back here).
  template <typename Token>
  auto async_write(std::span<const uint8_t> data, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code)>(
        [this](auto handler, std::span<const uint8_t> d) {
          // Everything is set up before the start: once started, the operation may complete
          // (and free this frame) on another thread.
          auto core = endpoint_core();
          auto op = detail::next_op(core);
          detail::bind_cancel(core, op, asio::get_associated_cancellation_slot(handler));
          start_write(op, d, detail::make_completion<decltype(handler), asio::any_io_executor, std::error_code>(
                                       std::move(handler), detail::strand_of(endpoint_core())));
        },
        token, data);
  }
  // The same, taking the bytes over without a copy.
  template <typename Token>
  auto async_write(std::vector<uint8_t>&& data, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code)>(
        [this](auto handler, std::vector<uint8_t> d) {
          // Everything is set up before the start: once started, the operation may complete
          // (and free this frame) on another thread.
          auto core = endpoint_core();
          auto op = detail::next_op(core);
          detail::bind_cancel(core, op, asio::get_associated_cancellation_slot(handler));
          start_write_owned(op, std::move(d),
                                      detail::make_completion<decltype(handler), asio::any_io_executor, std::error_code>(
                                          std::move(handler), detail::strand_of(endpoint_core())));
        },
        token, std::move(data));
  }
  // Reads up to buf.size() bytes; asio::error::eof once the peer finished the stream.
  template <typename Token>
  auto async_read_some(std::span<uint8_t> buf, Token&& token) {
    return read_impl(buf, false, std::forward<Token>(token));
  }
  // Fills the whole buffer, or fails (eof, reset, connection lost) with the bytes read so far.
  template <typename Token>
  auto async_read_exact(std::span<uint8_t> buf, Token&& token) {
    return read_impl(buf, true, std::forward<Token>(token));
  }
  void finish();                   // FIN after the buffered data
  void reset(uint64_t code);       // RESET_STREAM: abandon the send side
  void stop_sending(uint64_t code);  // STOP_SENDING: abandon the receive side
  std::optional<uint64_t> peer_reset_code() const;
  std::optional<uint64_t> peer_stop_sending_code() const;

 private:
  friend class Connection;
  friend class detail::ConnCore;
  Stream(std::shared_ptr<detail::ConnCore> conn, std::shared_ptr<detail::StreamCore> s)
      : conn_(std::move(conn)), core_(std::move(s)) {}
  template <typename Token>
  auto read_impl(std::span<uint8_t> buf, bool exact, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::size_t)>(
        [this, exact](auto handler, std::span<uint8_t> b) {
          // Everything is set up before the start: once started, the operation may complete
          // (and free this frame) on another thread.
          auto core = endpoint_core();
          auto op = detail::next_op(core);
          detail::bind_cancel(core, op, asio::get_associated_cancellation_slot(handler));
          start_read(op, b, exact,
                               detail::make_completion<decltype(handler), asio::any_io_executor, std::error_code,
                                                       std::size_t>(std::move(handler),
                                                                    detail::strand_of(endpoint_core())));
        },
        token, buf);
  }
  const std::shared_ptr<detail::EndpointCore>& endpoint_core() const;
  void start_write(detail::OpId op, std::span<const uint8_t> data, detail::Completion<std::error_code> done);
  void start_write_owned(detail::OpId op, std::vector<uint8_t> data, detail::Completion<std::error_code> done);
  void start_read(detail::OpId op, std::span<uint8_t> buf, bool exact, detail::Completion<std::error_code, std::size_t> done);
  std::shared_ptr<detail::ConnCore> conn_;
  std::shared_ptr<detail::StreamCore> core_;
};

class Connection {
 public:
  Connection() = default;
  explicit operator bool() const { return core_ != nullptr; }

  // The peer's key: for a dialled connection the dialled id; for an accepted one the key of
  // the certificate the dialler presented.
  PublicKey remote_node_id() const;
  // The selected direct address of the peer, else the first direct candidate.
  asio::ip::udp::endpoint remote_address() const;
  bool is_client() const;
  // The paths that delivered a packet of the peer (direct addresses or relay URLs) and
  // the one that carries the traffic now.
  std::vector<PathInfo> paths() const;
  std::optional<PathInfo> selected_path() const;
  // More addresses to reach the peer at (lookup answers arriving during the dial).
  void add_candidates(std::vector<asio::ip::udp::endpoint> direct, std::vector<std::string> relays);
  // Probes the direct candidates again at once.
  void reprobe();

  // 0-RTT state of a dialled connection: Unavailable (full handshake), Pending (early data
  // being sent, verdict not known yet), then Accepted or Rejected.
  ZeroRtt zero_rtt() const;
  // Whether a packet of the peer has been received and processed on this connection.
  bool answered() const;

  // Completes when the handshake has completed and the peer's key has been checked, or
  // with handshake_failed (see close_error()). Sends a held 0-RTT first flight.
  template <typename Token>
  auto async_handshake(Token&& token) {
    return asio::async_initiate<Token, void(std::error_code)>(
        [this](auto handler) {
          // Everything is set up before the start: once started, the operation may complete
          // (and free this frame) on another thread.
          auto core = endpoint_core();
          auto op = detail::next_op(core);
          detail::bind_cancel(core, op, asio::get_associated_cancellation_slot(handler));
          start_handshake(op, detail::make_completion<decltype(handler), asio::any_io_executor, std::error_code>(
              std::move(handler), detail::strand_of(endpoint_core())));
        },
        token);
  }
  // Opens a bidirectional stream, waiting while the peer's stream limit is reached.
  template <typename Token>
  auto async_open_bi(Token&& token) {
    return stream_op(true, std::forward<Token>(token));
  }
  // The next stream the peer opened.
  template <typename Token>
  auto async_accept_bi(Token&& token) {
    return stream_op(false, std::forward<Token>(token));
  }
  template <typename Token>
  auto async_recv_datagram(Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, std::vector<uint8_t>)>(
        [this](auto handler) {
          // Everything is set up before the start: once started, the operation may complete
          // (and free this frame) on another thread.
          auto core = endpoint_core();
          auto op = detail::next_op(core);
          detail::bind_cancel(core, op, asio::get_associated_cancellation_slot(handler));
          start_recv_datagram(op, 
              detail::make_completion<decltype(handler), asio::any_io_executor, std::error_code, std::vector<uint8_t>>(
                  std::move(handler), detail::strand_of(endpoint_core())));
        },
        token);
  }
  // Completes once the connection has ended (also when it already has).
  template <typename Token>
  auto async_wait_closed(Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, ConnectionError)>(
        [this](auto handler) {
          // Everything is set up before the start: once started, the operation may complete
          // (and free this frame) on another thread.
          auto core = endpoint_core();
          auto op = detail::next_op(core);
          detail::bind_cancel(core, op, asio::get_associated_cancellation_slot(handler));
          start_wait_closed(op, 
              detail::make_completion<decltype(handler), asio::any_io_executor, std::error_code, ConnectionError>(
                  std::move(handler), detail::strand_of(endpoint_core())));
        },
        token);
  }

  // Queues one datagram. Fails at once when the peer takes no datagrams, when it is
  // larger than max_datagram_size(), or when the connection has ended.
  std::expected<void, DatagramError> send_datagram(std::span<const uint8_t> data);
  // The largest datagram that fits one packet on the current path; none when datagrams
  // cannot be sent on this connection (not supported, or not known yet).
  std::optional<uint64_t> max_datagram_size() const;
  uint64_t datagram_send_buffer_space() const;

  // Closes with an application error code and reason.
  void close(uint64_t code, std::string_view reason);
  // Why the connection ended; none while it is open.
  std::optional<ConnectionError> close_error() const;

 private:
  friend class Endpoint;
  friend class detail::EndpointCore;
  friend class detail::ConnCore;
  explicit Connection(std::shared_ptr<detail::ConnCore> c) : core_(std::move(c)) {}
  template <typename Token>
  auto stream_op(bool open, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, Stream)>(
        [this, open](auto handler) {
          // Everything is set up before the start: once started, the operation may complete
          // (and free this frame) on another thread.
          auto core = endpoint_core();
          auto op = detail::next_op(core);
          detail::bind_cancel(core, op, asio::get_associated_cancellation_slot(handler));
          start_stream_op(op, open, detail::make_completion<decltype(handler), asio::any_io_executor,
                                                                  std::error_code, Stream>(
                                              std::move(handler), detail::strand_of(endpoint_core())));
        },
        token);
  }
  const std::shared_ptr<detail::EndpointCore>& endpoint_core() const;
  void start_handshake(detail::OpId op, detail::Completion<std::error_code> done);
  void start_stream_op(detail::OpId op, bool open, detail::Completion<std::error_code, Stream> done);
  void start_recv_datagram(detail::OpId op, detail::Completion<std::error_code, std::vector<uint8_t>> done);
  void start_wait_closed(detail::OpId op, detail::Completion<std::error_code, ConnectionError> done);
  std::shared_ptr<detail::ConnCore> core_;
};

class Endpoint {
 public:
  // Binds the socket and starts receiving on the executor's strand.
  static std::expected<Endpoint, support::Error> bind(EndpointConfig config, asio::any_io_executor executor);
  Endpoint() = default;
  explicit operator bool() const { return core_ != nullptr; }

  const PublicKey& node_id() const;
  asio::ip::udp::endpoint local_address() const;  // of the first socket
  std::vector<asio::ip::udp::endpoint> local_addresses() const;  // of every socket, in bind order
  // The home relay (the first configured), also while its link is down.
  std::optional<std::string> home_relay() const;
  // Opens the link to a relay unless it is open; the error says why it never will be
  // (relays disabled, a URL that is never dialled).
  std::expected<void, support::Error> use_relay(const std::string& url);
  // The relays through which connections to `node` have paths, preferred first.
  std::vector<std::string> peer_relays(const PublicKey& node) const;
  // The network changed: every relay link is redialled at once and every connection on a
  // relay probes its direct candidates again.
  void network_change();

  // Starts a connection to a node at the given addresses (every one a socket can reach,
  // and the relays) with the given ALPN. Completes once the first flight is packed; by
  // then Connection::zero_rtt() says whether early data is being attempted (a session
  // ticket from an earlier, checked connection to that node exists). Without early data the
  // flight is out. With it, the flight waits until async_handshake is called (or
  // early_flight_hold passes): what the caller opens and writes before then leaves with it
  // as 0-RTT data, however slowly the caller gets there.
  template <typename Token>
  auto async_connect(PublicKey node, std::vector<asio::ip::udp::endpoint> addrs, std::string alpn, Token&& token) {
    return async_connect(node, std::move(addrs), {}, std::move(alpn), std::forward<Token>(token));
  }
  template <typename Token>
  auto async_connect(PublicKey node, std::vector<asio::ip::udp::endpoint> addrs, std::vector<std::string> relays,
                     std::string alpn, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, Connection)>(
        [this](auto handler, PublicKey n, std::vector<asio::ip::udp::endpoint> a, std::vector<std::string> r,
               std::string al) {
          start_connect(n, std::move(a), std::move(r), std::move(al),
                        detail::make_completion<decltype(handler), asio::any_io_executor, std::error_code, Connection>(
                            std::move(handler), detail::strand_of(core_)));
        },
        token, node, std::move(addrs), std::move(relays), std::move(alpn));
  }
  // The next incoming connection whose handshake completed (accept_incoming only).
  template <typename Token>
  auto async_accept(Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, Connection)>(
        [this](auto handler) {
          // Everything is set up before the start: once started, the operation may complete
          // (and free this frame) on another thread.
          auto core = core_;
          auto op = detail::next_op(core);
          detail::bind_cancel(core, op, asio::get_associated_cancellation_slot(handler));
          start_accept(op, detail::make_completion<decltype(handler), asio::any_io_executor, std::error_code,
                                                         Connection>(std::move(handler), detail::strand_of(core_)));
        },
        token);
  }
  // Graceful close: closes every connection with code 0 and the given reason, waits for
  // the closing periods to pass (bounded by `cap`), then releases the socket.
  template <typename Token>
  auto async_close(std::chrono::milliseconds cap, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code)>(
        [this](auto handler, std::chrono::milliseconds c) {
          // Everything is set up before the start: once started, the operation may complete
          // (and free this frame) on another thread.
          auto core = core_;
          auto op = detail::next_op(core);
          detail::bind_cancel(core, op, asio::get_associated_cancellation_slot(handler));
          start_close(op, c, detail::make_completion<decltype(handler), asio::any_io_executor, std::error_code>(
                                       std::move(handler), detail::strand_of(core_)));
        },
        token, cap);
  }
  bool is_closed() const;
  // Connections this endpoint holds now, and those of them whose handshake is not complete
  // (an accepting endpoint's half-open ones). Any thread.
  std::size_t connection_count() const;
  std::size_t half_open_count() const;

  // Test seam: forget a connection without telling the peer, as a restarted peer would;
  // the next packet of the peer then gets a stateless reset.
  void forget_connection_for_test(const Connection& c);

 private:
  void start_connect(PublicKey node, std::vector<asio::ip::udp::endpoint> addrs, std::vector<std::string> relays,
                     std::string alpn,
                     detail::Completion<std::error_code, Connection> done);
  void start_accept(detail::OpId op, detail::Completion<std::error_code, Connection> done);
  void start_close(detail::OpId op, std::chrono::milliseconds cap, detail::Completion<std::error_code> done);
  std::shared_ptr<detail::EndpointCore> core_;
  std::shared_ptr<void> owner_;  // the last handle gone closes the endpoint
};

}  // namespace mirel::p2p::quic
