// An in-memory stand-in for the peer-to-peer facility, for tests of the code above it:
// endpoints bound on one FakeNetwork reach each other by node id without sockets, with
// scriptable failures and hangs. Streams have flow control (the peer's stream receive
// window), the peer's stream limit holds open_bi back, datagrams have a size limit, and
// 0-RTT is offered to a peer this endpoint has connected to before.
//
// Every knob may be changed at any time from any thread; waiting operations re-check
// their conditions at once.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mirel/p2p/endpoint.hpp"

namespace mirel::p2p::fake {

struct NetState;
struct EndpointState;
struct LinkState;

// The peer's verdict on 0-RTT data.
enum class ZeroRttVerdict : std::uint8_t {
  ByPeer,  // accepted when the accepting endpoint has accept_zero_rtt
  Accept,
  Reject,
  Fail,    // the handshake fails with a transport error
  Hang,    // no verdict until the knob changes or the wait is cancelled
};

// Per-side behaviour of one connection.
struct ConnectionScript {
  std::optional<ConnectionError> open_bi_error;  // open_bi() fails
  bool open_bi_hangs = false;                    // open_bi() waits
  std::optional<WriteError> write_error;         // writes on this side's streams fail
  bool write_hangs = false;                      // writes on this side's streams wait
  std::optional<std::size_t> max_datagram_size = 1200;
  // Nothing: the free places of the send queue (TransportConfig::datagram_send_queue)
  // times max_datagram_size.
  std::optional<std::size_t> datagram_send_buffer_space;
  // read_datagram() fails with this while the connection stays up (a transport that tells
  // the datagram reader of a loss before the close is seen).
  std::optional<ConnectionError> read_datagram_error;
};

// Network-wide behaviour.
struct Script {
  std::optional<std::string> bind_error;          // bind() fails with this description
  std::optional<std::string> local_lookup_error;  // make_local_lookup() fails
  std::optional<std::string> connect_error;       // connect() fails to start
  std::optional<ConnectionError> handshake_error; // handshake() fails
  bool handshake_hangs = false;                   // handshake() waits
  bool zero_rtt_available = true;                 // 0-RTT offered to peers connected before
  ZeroRttVerdict zero_rtt_verdict = ZeroRttVerdict::ByPeer;
  bool close_hangs = false;                       // Endpoint::close() waits
  std::optional<std::string> network_change_failure;  // network_change() throws std::runtime_error with this
  // The script the dialling side of each connection made from now on starts with (what a
  // test cannot set on a connection before the dialler first uses it, as in 0-RTT).
  ConnectionScript dialled;
};

class FakeConnection;

class FakeNetwork final : public Facility, public std::enable_shared_from_this<FakeNetwork> {
 public:
  static std::shared_ptr<FakeNetwork> create();

  asio::awaitable<std::expected<std::shared_ptr<Endpoint>, Error>> bind(asio::any_io_executor executor,
                                                                         EndpointConfig config) override;

  // Changes the script under the network's lock and wakes every waiting operation.
  void script(const std::function<void(Script&)>& change);
  Script script() const;

 private:
  FakeNetwork();
  std::shared_ptr<NetState> net_;
};

class FakeEndpoint final : public Endpoint {
 public:
  FakeEndpoint(std::shared_ptr<NetState> net, std::shared_ptr<EndpointState> state);
  ~FakeEndpoint() override;

  PublicKey node_id() const override;
  std::vector<TransportAddr> addrs() const override;
  asio::awaitable<std::expected<std::unique_ptr<Connecting>, Error>> connect(EndpointAddr addr,
                                                                              std::string alpn) override;
  asio::awaitable<std::expected<std::shared_ptr<Connection>, Error>> accept() override;
  std::expected<std::vector<RelayUrl>, Error> peer_relays(const PublicKey& node) const override;
  std::expected<std::shared_ptr<AddressLookup>, Error> make_local_lookup(std::string service) override;
  std::expected<void, Error> add_lookup(std::shared_ptr<AddressLookup> lookup) override;
  asio::awaitable<void> network_change() override;
  bool is_closed() const override;
  asio::awaitable<void> close() override;

  // What tests look at.
  const EndpointConfig& config() const;
  std::vector<std::shared_ptr<AddressLookup>> lookups() const;
  std::size_t network_changes() const;
  // Every dial started: the target with the addresses tried (given ones merged with the
  // lookups' answers) and the ALPN.
  std::vector<std::pair<EndpointAddr, std::string>> dials() const;
  // The connections of this endpoint that are still referenced.
  std::vector<std::shared_ptr<FakeConnection>> connections() const;
  // Sets what peer_relays(node) reports (by default: the peer's home relay when bound).
  void set_peer_relays(const PublicKey& node, std::vector<RelayUrl> relays);
  // The direct address other endpoints see for this one.
  asio::ip::udp::endpoint direct_addr() const;

 private:
  std::shared_ptr<NetState> net_;
  std::shared_ptr<EndpointState> state_;
};

class FakeConnection final : public Connection, public std::enable_shared_from_this<FakeConnection> {
 public:
  FakeConnection(std::shared_ptr<NetState> net, std::shared_ptr<LinkState> link, int side);
  ~FakeConnection() override;

  PublicKey remote_node_id() const override;
  asio::awaitable<std::expected<BiStream, ConnectionError>> open_bi() override;
  asio::awaitable<std::expected<BiStream, ConnectionError>> accept_bi() override;
  std::expected<void, SendDatagramError> send_datagram(Bytes data) override;
  asio::awaitable<std::expected<Bytes, ConnectionError>> read_datagram() override;
  std::optional<std::size_t> max_datagram_size() const override;
  std::size_t datagram_send_buffer_space() const override;
  void close(std::uint64_t code, std::span<const std::uint8_t> reason) override;
  std::optional<ConnectionError> close_reason() const override;
  asio::awaitable<ConnectionError> closed() override;
  std::vector<TransportAddr> paths() const override;
  std::optional<TransportAddr> selected_path() const override;

  // Scripting of this side.
  void script(const std::function<void(ConnectionScript&)>& change);
  void set_paths(std::vector<TransportAddr> paths, std::optional<TransportAddr> selected);
  // Ends the connection as the network would: this side sees `local`, the peer `remote`
  // (for instance TimedOut on both, or Reset here).
  void end(ConnectionError local, ConnectionError remote);
  // Streams this side opened that still hold a slot of the peer's stream limit.
  std::size_t open_streams() const;

 private:
  std::shared_ptr<NetState> net_;
  std::shared_ptr<LinkState> link_;
  int side_;
};

}  // namespace mirel::p2p::fake
