// An endpoint of the peer-to-peer facility: one bound UDP socket set with a node key,
// from which connections to other nodes are dialled, by public key, directly or through
// relay servers. Threads and cancellation as in connection.hpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include "mirel/p2p/connection.hpp"
#include "mirel/p2p/lookup.hpp"
#include "mirel/p2p/types.hpp"

namespace mirel::p2p {

// QUIC transport settings of every connection of an endpoint.
struct TransportConfig {
  // A connection not heard from for this long ends with TimedOut.
  std::chrono::milliseconds max_idle_timeout{30000};
  // Send a keep-alive after this long without other traffic; nothing: never.
  std::optional<std::chrono::milliseconds> keep_alive_interval;
  // Bidirectional streams the peer may have open towards us at once. Nothing: 100 on an
  // endpoint that accepts incoming connections, 0 on one that only dials (its peers never
  // open streams towards it). A stream the peer opened and ended before it was accepted is
  // dropped; its slot is granted again, never more than this many at once.
  std::optional<std::uint64_t> max_concurrent_bidi_streams;
  // Bytes a peer may send on one stream before this side has read them.
  std::uint64_t stream_receive_window = 8u << 20;
  // Bytes written to one stream and not yet acknowledged by the peer; write_all waits
  // while this much is outstanding.
  std::uint64_t stream_send_buffer = 1u << 20;
  // Datagrams queued for sending on one connection; when it is full, the oldest queued
  // datagram is dropped for a new one.
  std::size_t datagram_send_queue = 256;
  // Whether this side offers and sends datagrams.
  bool datagrams_enabled = true;
};

struct EndpointConfig {
  SecretKey secret_key;
  // Application protocols offered when accepting; a dial names the one it uses.
  std::vector<std::string> alpns;
  RelayMode relay_mode = RelayMode::disabled();
  // The lookup services asked when a dial needs addresses; no built-in one is added.
  std::vector<std::shared_ptr<AddressLookup>> lookups;
  TransportConfig transport;
  // Local socket addresses to bind; empty: the unspecified IPv4 and IPv6 addresses with
  // ports chosen by the system.
  std::vector<asio::ip::udp::endpoint> bind_addrs;
  // Whether incoming connections are accepted (for accept()); refused otherwise.
  bool accept_incoming = false;
  // Whether an accepting endpoint accepts 0-RTT data from resumed sessions.
  bool accept_zero_rtt = true;
};

class Endpoint {
 public:
  virtual ~Endpoint() = default;

  // This endpoint's public key.
  virtual PublicKey node_id() const = 0;

  // This endpoint's own addresses: its home relay (the first URL of its relay mode) first
  // when it has one, from bind on and also while the link to it is down, then its direct
  // socket addresses. Empty once closed.
  virtual std::vector<TransportAddr> addrs() const = 0;

  // Starts a connection to `addr`, dialling with `alpn`. The given addresses are merged
  // with what the lookup services report. Fails (with a description) when there is no
  // address to try, the address is refused, or the endpoint is closed. Cancelled: nothing
  // was started.
  virtual asio::awaitable<std::expected<std::unique_ptr<Connecting>, Error>> connect(EndpointAddr addr,
                                                                                      std::string alpn) = 0;

  // Waits for the next incoming connection, handshake completed (only with
  // accept_incoming). Fails once the endpoint is closed. Cancelled: none is lost.
  virtual asio::awaitable<std::expected<std::shared_ptr<Connection>, Error>> accept() = 0;

  // The relays through which this endpoint currently reaches `node` (in the order it
  // prefers them; empty when none). Fails when the endpoint is closed.
  virtual std::expected<std::vector<RelayUrl>, Error> peer_relays(const PublicKey& node) const = 0;

  // Builds a local-network (mDNS) lookup service for this endpoint under the service name
  // `service` (the mDNS service type _<service>._udp). It only resolves: it never
  // advertises this endpoint. Fails with a description when mDNS is unavailable.
  virtual std::expected<std::shared_ptr<AddressLookup>, Error> make_local_lookup(std::string service) = 0;

  // Adds a lookup service to this endpoint; later dials ask it too. Fails once the
  // endpoint is closed.
  virtual std::expected<void, Error> add_lookup(std::shared_ptr<AddressLookup> lookup) = 0;

  // Tells the endpoint that the network has changed: it re-examines its local addresses,
  // paths and relay connection. Ignored once closed. Cancelled: the re-examination
  // goes on by itself.
  virtual asio::awaitable<void> network_change() = 0;

  // True from the start of close() on.
  virtual bool is_closed() const = 0;

  // Graceful close: refuses new connections at once, closes every connection (LocallyClosed),
  // waits for them to drain and stops the endpoint's background work. A second call waits
  // for the same close. Cancelled: the wait is abandoned; the endpoint stays closed and
  // releases what is left on its own.
  virtual asio::awaitable<void> close() = 0;
};

// A way to make endpoints: the real QUIC facility or a stand-in for tests.
class Facility {
 public:
  virtual ~Facility() = default;

  // Builds and binds an endpoint whose I/O, timers and background work run on `executor`.
  // Fails with a description when the sockets cannot be bound or the configuration is
  // refused. Cancelled: nothing stays bound.
  virtual asio::awaitable<std::expected<std::shared_ptr<Endpoint>, Error>> bind(asio::any_io_executor executor,
                                                                                 EndpointConfig config) = 0;
};

}  // namespace mirel::p2p
