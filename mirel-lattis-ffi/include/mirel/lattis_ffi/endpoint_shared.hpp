// Inside the core: the state behind an endpoint handle, shared with the connects in
// progress, and the dial. The JavaScript layer uses LattisEndpoint (endpoint.hpp).
//
// Locks: `lifecycle_lock` before `state`, never the reverse; neither is held across a wait
// and no connection is finished under either.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "mirel/lattis_ffi/conn_shared.hpp"
#include "mirel/lattis_ffi/config.hpp"
#include "mirel/lattis_ffi/connection.hpp"
#include "mirel/lattis_ffi/peer_hints.hpp"
#include "mirel/lattis_ffi/runtime_sync.hpp"
#include "mirel/p2p/endpoint.hpp"

namespace mirel::lattis_ffi {

// Signalled once the endpoint's close has finished or been abandoned.
struct ShutdownDone {
  std::mutex mutex;
  bool done = false;  // under mutex
  Notify notify;
};

// Marks the shutdown done when released, on every path.
class SignalOnDrop {
 public:
  explicit SignalOnDrop(std::shared_ptr<ShutdownDone> done) : done_(std::move(done)) {}
  SignalOnDrop(SignalOnDrop&&) = default;
  ~SignalOnDrop();

 private:
  std::shared_ptr<ShutdownDone> done_;
};

class EndpointShared {
 public:
  struct State {
    std::vector<std::weak_ptr<ConnShared>> conns;  // in registration order
    bool closed = false;
    bool local_discovery_on = false;
  };

  EndpointShared(std::shared_ptr<p2p::Endpoint> endpoint, std::shared_ptr<PeerHints> hints,
                 asio::any_io_executor home)
      : endpoint(std::move(endpoint)),
        shutdown(std::make_shared<ShutdownDone>()),
        hints(std::move(hints)),
        home(std::move(home)) {}

  // The idempotent shutdown start. `op` names the caller in barrier lines.
  void start_shutdown(std::string_view op);
  std::expected<void, LattisError> ensure_local_discovery();
  std::expected<void, LattisError> register_connection(const std::shared_ptr<ConnShared>& conn);
  std::unique_lock<std::mutex> lock() const { return std::unique_lock(state_mutex); }
  bool closed() const;

  // The connect procedure (runs on the core runtime).
  asio::awaitable<std::expected<std::shared_ptr<LattisConnection>, LattisError>> connect(
      p2p::EndpointAddr addr, LattisConnectOptions options, std::chrono::milliseconds budget,
      std::shared_ptr<LattisConnectionListener> listener, ConnSetup setup);

  const std::shared_ptr<p2p::Endpoint> endpoint;
  const std::shared_ptr<ShutdownDone> shutdown;
  const std::shared_ptr<PeerHints> hints;
  // The worker the facility endpoint runs on; its connects and their connections' tasks
  // run there too, so their hand-overs to the facility stay on one thread.
  const asio::any_io_executor home;
  std::mutex lifecycle_lock;
  mutable std::mutex state_mutex;
  State state;  // under state_mutex
};

// One dial attempt: connect, the 0-RTT phase with the early open, the handshake.
asio::awaitable<std::expected<DialOutcome, LattisError>> dial_inner(std::shared_ptr<p2p::Endpoint> endpoint,
                                                                    p2p::EndpointAddr addr, bool zero_rtt_early_open);

}  // namespace mirel::lattis_ffi
