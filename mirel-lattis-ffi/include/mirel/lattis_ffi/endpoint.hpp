// The core's local node: one bound endpoint of the peer-to-peer facility, identified by
// the node's Ed25519 key, from which connections are dialled (it never accepts any).
//
// The JavaScript layer holds the endpoint through shared references; releasing the last
// one starts the shutdown. Connects in progress and the close task hold the state behind
// the handle, never the handle. Synchronous operations never wait for the network and sit
// behind the core's panic barriers; the awaitables may be awaited from any executor.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "mirel/lattis_ffi/cancel.hpp"
#include "mirel/lattis_ffi/config.hpp"
#include "mirel/lattis_ffi/connection.hpp"
#include "mirel/lattis_ffi/error.hpp"
#include "mirel/p2p/endpoint.hpp"

namespace mirel::lattis_ffi {

class EndpointShared;

// The one application protocol every endpoint offers and dials with.
inline constexpr std::string_view kAlpn = "mirel-quic/1";

class LattisEndpoint {
 public:
  // Binds an endpoint with the node's key and relay mode on `facility` (our QUIC facility
  // when null; tests pass the in-memory one). Runs as the task "bind" on the core runtime.
  static asio::awaitable<std::expected<std::shared_ptr<LattisEndpoint>, LattisError>> bind(
      LattisEndpointConfig config, std::shared_ptr<p2p::Facility> facility = nullptr);

  explicit LattisEndpoint(std::shared_ptr<EndpointShared> shared);
  // Starts the shutdown; nobody waits for it.
  ~LattisEndpoint();
  LattisEndpoint(const LattisEndpoint&) = delete;
  LattisEndpoint& operator=(const LattisEndpoint&) = delete;

  // 64 lowercase hex digits.
  std::string node_id() const;
  // The relay the peer was last seen through (not this endpoint's own home relay); none
  // also for a node id that does not parse.
  std::optional<std::string> peer_relay(std::string_view node_id) const;
  // Records where a peer can be reached, as it was `age_ms` milliseconds ago.
  std::expected<void, LattisError> set_peer_hint(std::string node_id, std::optional<std::string> relay_url,
                                                 std::vector<std::string> direct_addrs, std::uint64_t age_ms);
  // Starts resolving peers on the local network (once; later calls do nothing).
  std::expected<void, LattisError> enable_local_discovery();
  bool is_closed() const;
  // Starts the shutdown (ends every connection with EndpointClosed, closes the facility's
  // endpoint within 4 s in the background); returns at once. Idempotent.
  void shutdown();
  // Starts the shutdown and waits until the close has finished or been abandoned.
  asio::awaitable<void> wait_shutdown();
  // Tells the facility that the network changed. Never fails.
  asio::awaitable<void> network_change();

  // Dials `peer` and returns the connection with its control and rpc channels open.
  // `receive_budget`: the connection's receive budget in bytes (none: unbounded).
  // `cancel`: cancelling it ends the connect with Cancelled. `attach`: set with the
  // connection's weak handle once the connection exists; refused when already set.
  // Runs as the task "connect" on the core runtime; if the caller stops waiting, the
  // connect is aborted.
  asio::awaitable<std::expected<std::shared_ptr<LattisConnection>, LattisError>> connect_with(
      LattisPeerAddr peer, LattisConnectOptions options, std::optional<std::uint64_t> receive_budget,
      std::shared_ptr<LattisConnectionListener> listener, std::shared_ptr<LattisCancelToken> cancel = nullptr,
      std::shared_ptr<AttachSlot> attach = nullptr);

  const std::shared_ptr<EndpointShared>& shared() const { return shared_; }

 private:
  std::shared_ptr<EndpointShared> shared_;
};

}  // namespace mirel::lattis_ffi
