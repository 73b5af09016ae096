// The state behind the handles: one EndpointCore per endpoint and one ConnCore per QUIC
// connection. Everything here runs on the endpoint's strand, except the members that a
// comment marks as guarded by `mu_`, which the handles read from other threads.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include "mirel/p2p/quic/endpoint.hpp"
#include "mirel/p2p/relay/client_link.hpp"
#include "recv_buffer.hpp"
#include "udp_socket.hpp"

namespace mirel::p2p::quic::detail {

using Strand = asio::strand<asio::any_io_executor>;

ngtcp2_tstamp now_ts();
std::string cid_key(const uint8_t* data, size_t len);
SockAddr to_sockaddr(const asio::ip::udp::endpoint& ep);
asio::ip::udp::endpoint to_endpoint(const SockAddr& a);
ConnectionError error_from_ccerr(const ngtcp2_connection_close_error& e, bool local);

// The largest UDP payload we send or expect.
inline constexpr size_t kMaxPacket = 1500;

// The longest close reason sent: a CONNECTION_CLOSE frame with it fits the smallest packet
// QUIC allows (1200 bytes) with any header, also a handshake packet's.
inline constexpr size_t kMaxCloseReason = 1024;
// The reason cut to kMaxCloseReason bytes, before a UTF-8 continuation byte.
std::string_view fit_close_reason(std::string_view reason);

// Where a packet comes from or goes to: one of our sockets and the peer's address on it, or
// a relay (by URL) that carries packets to and from the peer's key.
struct PathAddr {
  enum class Kind : uint8_t { Direct, Relay };
  Kind kind = Kind::Direct;
  size_t sock = 0;    // Direct: index of our socket
  SockAddr addr;      // Direct: the peer's address
  std::string relay;  // Relay: the relay's URL text
  // Relay: the source key the relay named for a packet that came through it; only used to
  // answer before the handshake has proved the peer's key. Not part of the path's identity.
  PublicKey relay_src{};
  static PathAddr direct(size_t sock, const SockAddr& a) { return PathAddr{Kind::Direct, sock, a, {}, {}}; }
  static PathAddr via_relay(std::string url, PublicKey src = {}) {
    return PathAddr{Kind::Relay, 0, {}, std::move(url), src};
  }
  bool is_direct() const { return kind == Kind::Direct; }
  bool operator==(const PathAddr& o) const {
    return kind == o.kind && (is_direct() ? sock == o.sock && addr == o.addr : relay == o.relay);
  }
};

// One way to the peer as the connection sees it.
struct PathState {
  PathAddr at;
  bool delivered = false;    // a packet from it decrypted
  ngtcp2_tstamp last_rx = 0;  // when the last one did
};

struct PendingWrite {
  OpId op;
  std::span<const uint8_t> data;
  Completion<std::error_code> done;
  std::vector<uint8_t> owned;  // when set, `data` points into it and it is moved, not copied
};
struct PendingRead {
  OpId op;
  std::span<uint8_t> buf;
  bool exact;
  size_t filled = 0;
  Completion<std::error_code, size_t> done;
};

// Counts the stream state objects alive in the process (see live_stream_count()).
struct LiveStreamCount {
  LiveStreamCount();
  ~LiveStreamCount();
  LiveStreamCount(const LiveStreamCount&) = delete;
  LiveStreamCount& operator=(const LiveStreamCount&) = delete;
};

struct StreamCore {
  LiveStreamCount live;
  int64_t id = -1;
  bool early = false;       // peer-opened, first data in 0-RTT (server) / opened in 0-RTT (client)
  bool opened_early = false;
  // Send side. Chunks stay until the peer acknowledged them: ngtcp2 keeps pointers into
  // them for retransmission.
  std::deque<std::vector<uint8_t>> chunks;
  uint64_t chunks_base = 0;  // stream offset of chunks.front()[0]
  uint64_t acked = 0;
  uint64_t sent = 0;  // bytes handed to ngtcp2
  uint64_t end = 0;   // bytes written by the application
  bool fin_requested = false;
  bool fin_sent = false;
  bool send_closed = false;  // reset by us, or stop-sending by the peer
  bool local_reset = false;
  bool blocked = false;      // flow-control blocked; cleared by extend_max_stream_data
  bool in_sendable = false;
  std::deque<PendingWrite> writes;
  // Receive side.
  RecvBuffer rx;
  uint64_t rx_buffered = 0;  // == rx.size()
  bool rx_fin = false;
  bool recv_closed = false;  // stop-sending by us
  std::deque<PendingRead> reads;
  std::optional<uint64_t> peer_reset;         // guarded by the conn's mu_
  std::optional<uint64_t> peer_stop_sending;  // guarded by the conn's mu_
  bool closed = false;                        // ngtcp2 is done with the stream
  bool slot_held = false;  // a peer stream that ended before it was accepted: its slot comes back at the accept
  std::optional<std::error_code> recv_failure;  // later reads fail with this
  std::optional<std::error_code> send_failure;  // later writes fail with this
  bool has_unsent() const { return !send_closed && (sent < end || (fin_requested && !fin_sent)); }
};

class EndpointCore;

class ConnCore : public std::enable_shared_from_this<ConnCore> {
 public:
  enum class State { Handshaking, Established, Closing, Draining, Dead };

  ConnCore(std::shared_ptr<EndpointCore> ep, bool client);
  ~ConnCore();

  // Client: creates the ngtcp2 connection and the TLS session; sends the first flight.
  // `candidates`: the ways the peer may be reached (at least one).
  std::error_code init_client(const PublicKey& peer, std::vector<PathAddr> candidates, const std::string& alpn);
  // Server: from the client's first Initial packet.
  // `odcid`: the original destination id of a client whose address a Retry token proved.
  std::error_code init_server(const ngtcp2_pkt_hd& hd, const PathAddr& from, const ngtcp2_cid* odcid);

  void after_first_flight();  // client: whether 0-RTT is being attempted
  // Client attempting 0-RTT: sends the held first flight and what was packed after it.
  void release_flight();
  void on_packet(const uint8_t* data, size_t len, const PathAddr& from);
  // More ways to the peer (lookup answers arriving late); known ones are skipped.
  void add_candidates(const std::vector<PathAddr>& more);
  // Re-probes the direct candidates at once (the network changed).
  void reprobe();
  // The peer's key as authenticated by the handshake, once known.
  std::optional<PublicKey> authenticated_peer() const { return peer_key_; }
  void write();  // sends whatever ngtcp2 has, then re-arms the timer
  void on_timer();
  void close_app(uint64_t code, std::string_view reason);
  // Any thread: records a local close as the connection's reason at once (close_app
  // follows on the strand).
  void record_local_close(uint64_t code, std::string_view reason);
  // The endpoint is going away or dropping us: end without sending anything.
  void abandon(ConnectionError why);

  // Operations from the handles (on the strand).
  void handshake_op(OpId op, Completion<std::error_code> done);
  void stream_op(OpId op, bool open, Completion<std::error_code, Stream> done);
  void recv_datagram_op(OpId op, Completion<std::error_code, std::vector<uint8_t>> done);
  void wait_closed_op(OpId op, Completion<std::error_code, ConnectionError> done);
  void write_op(const std::shared_ptr<StreamCore>& s, PendingWrite w);
  void read_op(const std::shared_ptr<StreamCore>& s, PendingRead r);
  void finish_stream(const std::shared_ptr<StreamCore>& s);
  void reset_stream(const std::shared_ptr<StreamCore>& s, uint64_t code);
  void stop_stream(const std::shared_ptr<StreamCore>& s, uint64_t code);
  bool cancel(OpId op);

  // Thread-safe queries.
  std::expected<void, DatagramError> queue_datagram(std::span<const uint8_t> data);
  std::optional<uint64_t> max_datagram_size() const;
  uint64_t datagram_space() const;
  std::optional<ConnectionError> close_error() const;
  ZeroRtt zero_rtt() const;
  PublicKey remote_key() const;
  // The selected direct address, else the first direct candidate.
  asio::ip::udp::endpoint remote_address() const;
  bool remote_matches(const SockAddr& a) const;
  // Paths that delivered, and the selected one (any thread).
  std::vector<PathAddr> delivered_paths() const;
  // The relays among the candidates and paths (on the strand).
  std::vector<std::string> relay_paths() const;
  std::optional<PathAddr> selected_path() const;
  bool is_client() const { return client_; }
  State state() const { return state_; }
  const std::shared_ptr<EndpointCore>& endpoint() const { return ep_; }
  std::optional<uint64_t> stream_reset_code(const StreamCore& s) const;
  std::optional<uint64_t> stream_stop_code(const StreamCore& s) const;

  // For the endpoint's routing table.
  std::vector<std::string> cids;
  // Server: counted among the endpoint's half-open connections, under this source key.
  bool half_open = false;
  std::string source_key;
  std::atomic<bool> answered{false};  // a packet of the peer was processed  // our source connection ids (+ the client's initial DCID on a server)

  // ngtcp2 / GnuTLS callbacks (static trampolines live in conn_core.cpp).
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
  bool verified_ = false;  // the peer's key passed the check in this handshake
  std::optional<PublicKey> ticket_node_;  // client: node id of the ticket used, if any
  std::string alpn_;
  PublicKey expected_peer_{};
  std::optional<PublicKey> peer_key_;
  bool reset_received_ = false;
  bool early_key_installed_ = false;
  std::optional<ConnectionError> pending_failure_;  // set in a callback, acted on after it
  // Dial: the candidates whose handshake failed, and the last such failure.
  std::vector<PathAddr> failed_;
  std::optional<ConnectionError> candidate_failure_;

  int on_handshake_completed();
  int on_recv_stream_data(uint32_t flags, int64_t id, const uint8_t* data, size_t len);
  int on_acked(int64_t id, uint64_t offset, uint64_t len);
  int on_stream_close(int64_t id, uint64_t code, bool has_code);
  int on_stream_reset(int64_t id, uint64_t code);
  int on_stop_sending(int64_t id, uint64_t code);
  int on_extend_streams();
  int on_extend_stream_data(int64_t id);
  int on_recv_datagram(const uint8_t* data, size_t len);
  int on_new_cid(ngtcp2_cid* cid, uint8_t* token, size_t len);
  int on_remove_cid(const ngtcp2_cid* cid);
  int verify_peer();
  void on_ticket();

 private:
  std::error_code setup_tls(bool client);
  // Dial: a new ngtcp2 connection and TLS session over paths_ (with the ticket, if any).
  std::error_code start_attempt(bool use_ticket);
  // Dial: the handshake failed through `from`; true when it goes on without that path.
  bool drop_failed_candidate(const PathAddr& from, int rv);
  void restart_attempt();
  ConnectionError failure_of(int rv);
  void end(ConnectionError why, State next);
  void fail_all(std::error_code ec);
  void arm_timer();
  void enter_drain(ConnectionError why);
  void handle_liberr(int rv);
  void close_transport(const ngtcp2_connection_close_error& ccerr, ConnectionError why);
  void service_stream_ops(const std::shared_ptr<StreamCore>& s);
  void deliver_reads(const std::shared_ptr<StreamCore>& s);
  void admit_writes(const std::shared_ptr<StreamCore>& s);
  void give_credit(const std::shared_ptr<StreamCore>& s, uint64_t n);
  void try_open_streams();
  void mark_sendable(const std::shared_ptr<StreamCore>& s);
  // The oldest peer stream not yet accepted; a slot it held comes back now.
  std::shared_ptr<StreamCore> take_incoming();
  std::shared_ptr<StreamCore> new_stream(int64_t id);
  void reject_early_streams();
  void peer_stopped(const std::shared_ptr<StreamCore>& s, uint64_t code);
  void update_datagram_limit();
  void schedule_write();
  // Path manager (conn_paths.cpp).
  std::vector<PathAddr> targets(bool probe) const;  // where the next packets go
  void note_delivered(const PathAddr& from);
  void select(std::optional<size_t> i);
  void select_initial();
  void arm_path_timer();
  void on_path_timer();
  void publish_paths();
  void send_to_targets(SendBatch batch, const std::vector<PathAddr>& to);

  std::shared_ptr<EndpointCore> ep_;
  bool client_;
  State state_ = State::Handshaking;
  // ngtcp2 sees one fixed path; the real ways to the peer are paths_.
  SockAddr vlocal_;
  SockAddr vremote_;
  std::vector<PathState> paths_;
  std::optional<size_t> selected_;
  bool probe_due_ = false;
  bool relay_probe_due_ = false;  // the next packet goes through a relay only
  ngtcp2_tstamp last_relay_probe_ = 0;
  std::optional<PathAddr> relay_for_probe() const;
  void force_packet();  // makes ngtcp2 send a packet now (a PING when nothing else is due)
  const PathAddr* rx_from_ = nullptr;  // the source of the packet being read
  ngtcp2_tstamp last_probe_ = 0;
  asio::steady_timer path_timer_;
  bool path_timer_armed_ = false;
  asio::steady_timer timer_;
  ngtcp2_tstamp timer_at_ = UINT64_MAX;
  std::vector<uint8_t> close_packet_;  // resent while closing
  // While closing, the close packet answers the 1st, 2nd, 4th, 8th, ... packet received, so
  // two ends closing at once cannot bounce close packets at each other at full speed.
  uint64_t closing_packets_in_ = 0;
  uint64_t closing_next_reply_ = 1;
  std::map<int64_t, std::shared_ptr<StreamCore>> streams_;
  std::deque<int64_t> sendable_;
  std::deque<std::shared_ptr<StreamCore>> incoming_;
  struct StreamWaiter {
    OpId op;
    Completion<std::error_code, Stream> done;
  };
  std::deque<StreamWaiter> open_waiters_, accept_waiters_;
  std::deque<std::pair<OpId, Completion<std::error_code>>> handshake_waiters_;
  std::deque<std::pair<OpId, Completion<std::error_code, ConnectionError>>> closed_waiters_;
  std::deque<std::vector<uint8_t>> dgram_rx_;
  std::deque<std::pair<OpId, Completion<std::error_code, std::vector<uint8_t>>>> dgram_waiters_;
  // Client with a ticket: packets wait here instead of leaving, from the first flight
  // until release_flight(), so the caller's early streams travel with that flight.
  bool holding_flight_ = false;
  std::vector<SendBatch> held_;
  asio::steady_timer hold_timer_;
  asio::steady_timer candidate_timer_;  // armed while a dial has no candidate left
  bool awaiting_candidates_ = false;
  bool write_scheduled_ = false;
  bool in_write_ = false;
  bool ended_ = false;  // end() ran: waiters were failed and told

  mutable std::mutex mu_;  // guards the members below
  std::optional<ConnectionError> error_;
  ZeroRtt zero_rtt_ = ZeroRtt::Unavailable;
  std::deque<std::vector<uint8_t>> dgram_tx_;
  std::optional<uint64_t> max_dgram_;
  bool peer_dgrams_ = false;
  bool dgrams_known_ = false;
  PublicKey remote_key_{};
  std::vector<PathAddr> delivered_snapshot_;
  SockAddr remote_snapshot_;
  std::optional<PathAddr> selected_snapshot_;
};

struct Ticket {
  std::vector<uint8_t> session;  // GnuTLS session data
  ngtcp2_transport_params params{};
};

class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
 public:
  EndpointCore(EndpointConfig cfg, asio::any_io_executor ex);
  ~EndpointCore();
  std::expected<void, support::Error> open();  // binds and starts receiving

  Strand strand;
  EndpointConfig cfg;
  std::shared_ptr<Identity> identity;
  // One socket per bind address; socks[0] is the first.
  struct Socket {
    UdpSocket sock;
    SockAddr local;
    bool wildcard = false;  // bound to the unspecified address
    std::unique_ptr<asio::posix::stream_descriptor> watcher;
  };
  std::vector<Socket> socks;
  SockAddr local;  // socks[0].local
  std::atomic<bool> closed{false};
  // The socket that sends to `a`, if one can.
  std::optional<size_t> socket_for(const SockAddr& a) const;
  // A packet that came through a relay.
  void on_relay_packet(const std::string& relay, const PublicKey& src, const uint8_t* data, size_t len);

  // Relay links (relay_links.cpp). Any thread unless said.
  // Opens the link to `url` unless it is open; the error says why it never will be.
  std::expected<void, support::Error> use_relay(const std::string& url);
  // Queues a packet on the link to `url`; dropped when there is none or it is down.
  void relay_send(const std::string& url, const PublicKey& dest, std::span<const uint8_t> packet);
  std::optional<std::string> home_relay() const;
  // What the connections publish: the relays each has paths through, preferred first.
  void note_peer_relays(const ConnCore* c, const PublicKey& peer, std::vector<std::string> relays);
  std::vector<std::string> peer_relays(const PublicKey& peer) const;
  void network_change();  // on the strand
  void close_relays();    // on the strand

  // Connection-id routing.
  std::unordered_map<std::string, std::shared_ptr<ConnCore>> by_cid;
  std::set<std::shared_ptr<ConnCore>> conns;
  void route(const std::shared_ptr<ConnCore>& c, const std::string& cid);
  void unroute(const std::string& cid);
  void remove(const std::shared_ptr<ConnCore>& c);  // drops every route and the connection

  // Sending: a batch that met a full socket waits here; connections wait behind it.
  void send(size_t sock, SendBatch batch);
  // For packets that answer a peer's packets (stateless resets, repeated close packets):
  // dropped instead of queued while the socket is full.
  void send_droppable(size_t sock, SendBatch batch);
  bool send_blocked() const { return !blocked_.empty(); }
  void wait_writable(const std::shared_ptr<ConnCore>& c);

  // Session tickets for 0-RTT, per node id, in memory only.
  std::map<PublicKey, Ticket> tickets;
  // Server: ticket encryption and anti-replay.
  gnutls_datum_t ticket_key{};
  gnutls_anti_replay_t anti_replay = nullptr;
  std::map<std::string, time_t> replay_seen;
  std::array<uint8_t, 32> reset_secret{};  // derived from the node's secret key
  std::array<uint8_t, 32> retry_secret{};  // random per run: Retry tokens live seconds

  // Half-open accepted connections, in all and per source address.
  std::size_t half_open = 0;
  std::unordered_map<std::string, std::size_t> half_open_by_source;
  void half_open_done(ConnCore& c);
  std::atomic<std::size_t> conn_count{0}, half_open_count{0};  // for other threads

  // Incoming connections.
  std::deque<std::shared_ptr<ConnCore>> accepted;
  std::deque<std::pair<OpId, Completion<std::error_code, Connection>>> accept_waiters;
  void on_accepted(const std::shared_ptr<ConnCore>& c);

  // Cancellation of pending operations.
  OpId next_op() { return ++op_counter_; }
  // Start an operation, unless its cancellation arrived first.
  bool take_cancelled(OpId op);
  void cancel(OpId op);

  void close(OpId op, std::chrono::milliseconds cap, Completion<std::error_code> done);
  void maybe_finish_close();

 private:
  void start_recv(size_t i);
  void on_readable(size_t i);
  void handle_packet(const uint8_t* data, size_t len, const PathAddr& from);
  void send_stateless_reset(const ngtcp2_version_cid& vc, size_t len, const PathAddr& from);
  void accept_initial(const uint8_t* data, size_t len, const PathAddr& from);
  void send_retry(const ngtcp2_pkt_hd& hd, const PathAddr& from);
  bool reset_allowed(const SockAddr& from);
  struct ResetBucket {
    double tokens = 0;
    std::chrono::steady_clock::time_point last;
  };
  std::unordered_map<std::string, ResetBucket> reset_buckets_;
  void flush_blocked();
  void arm_write_wait();

  std::vector<RecvSlot> slots_;
  std::deque<std::pair<size_t, SendBatch>> blocked_;  // socket index, batch
  std::set<std::weak_ptr<ConnCore>, std::owner_less<std::weak_ptr<ConnCore>>> write_waiters_;
  bool write_wait_armed_ = false;
  std::atomic<OpId> op_counter_{0};
  std::deque<OpId> cancelled_early_;  // cancellations that found no operation (bounded)
  std::deque<std::pair<OpId, Completion<std::error_code>>> close_waiters_;
  std::unique_ptr<asio::steady_timer> close_timer_;
  bool closing_ = false;

  struct RelayLinkEntry {
    std::shared_ptr<relay::ClientLink> link;
    std::chrono::steady_clock::time_point unused_since;
  };
  void arm_relay_sweep();
  void sweep_relays();
  mutable std::mutex relay_mu_;  // guards the members below
  std::map<std::string, RelayLinkEntry> relay_links_;
  bool relay_links_closed_ = false;
  bool relay_sweep_armed_ = false;
  std::unique_ptr<asio::steady_timer> relay_sweep_;
  std::map<const ConnCore*, std::pair<PublicKey, std::vector<std::string>>> peer_relays_;
};

}  // namespace mirel::p2p::quic::detail
