/*
 * Binds an endpoint through a facility and carries the calls made on it afterwards: hints, local
 * discovery, network changes and shutdown. Binding validates the config, then a task picks one
 * executor as home and builds the shared state that the public object wraps. Connects and
 * connections later run on that home. The closed flag and the connection list sit under
 * state_mutex, while lifecycle_lock, taken first, orders discovery against the start of a
 * shutdown. Once closed is set, new connections and discovery are refused.
 */
#include "mirel/lattis_ffi/endpoint.hpp"

#include <fmt/format.h>

#include "mirel/lattis_ffi/endpoint_shared.hpp"
#include "mirel/lattis_ffi/runtime.hpp"
#include "mirel/lattis_ffi/timings.hpp"
#include "mirel/p2p/quic/facility.hpp"
#include "mirel/support/diag.hpp"
#include "mirel/support/wiping.hpp"

namespace mirel::lattis_ffi {

namespace {

// A keep-alive holds a quiet connection open only if its interval is shorter than the idle
// timeout; both are read from the same timings() result.
p2p::TransportConfig transport_config() {
  auto t = timings();
  p2p::TransportConfig config;
  config.max_idle_timeout = t.idle_timeout;
  config.keep_alive_interval = t.keep_alive;
  return config;
}

asio::awaitable<std::expected<std::shared_ptr<LattisEndpoint>, LattisError>> bind_task(
    p2p::SecretKey key, p2p::RelayMode mode, std::shared_ptr<p2p::Facility> facility) {
  // One PeerHints goes to both the lookup and the EndpointShared, so what connect and
  // set_peer_hint record lands in the object the lookup was given.
  auto hints = std::make_shared<PeerHints>();
  auto fleet = std::make_shared<FleetLookup>(hints, mode);
  // This endpoint only dials: accepting connections and accepting 0-RTT are both switched off.
  p2p::EndpointConfig config{.secret_key = key,
                             .alpns = {std::string(kAlpn)},
                             .relay_mode = mode,
                             .lookups = {fleet},  // the only lookup service
                             .transport = transport_config(),
                             .bind_addrs = {},
                             .accept_incoming = false,
                             .accept_zero_rtt = false};
  // The endpoint's home: this worker runs its facility endpoint, connects and connections.
  auto home = runtime().executor();
  // home is copied here because the EndpointShared below takes the original; both must name the
  // same executor.
  auto bound = co_await facility->bind(home, std::move(config));
  if (!bound) co_return std::unexpected(LattisError::connect_failed(fmt::format("bind: {}", bound.error().message())));
  support::diag("[lattis-ffi] Endpoint created (node_id={})", (*bound)->node_id().to_string());
  auto shared = std::make_shared<EndpointShared>(std::move(*bound), std::move(hints), std::move(home));
  co_return std::make_shared<LattisEndpoint>(std::move(shared));
}

}  // namespace

asio::awaitable<std::expected<std::shared_ptr<LattisEndpoint>, LattisError>> LattisEndpoint::bind(
    LattisEndpointConfig config, std::shared_ptr<p2p::Facility> facility) {
  auto key = parse_secret_key(config.secret_key);
  // Wiped before the parse result is looked at, so the key text held by this config is cleared on
  // the failure path too.
  support::wipe(config.secret_key.data(), config.secret_key.size());
  if (!key) co_return std::unexpected(std::move(key.error()));
  auto mode = parse_relay_mode(config.relay_mode);
  if (!mode) co_return std::unexpected(std::move(mode.error()));
  // A null facility selects the QUIC one, created only after the key and relay mode have parsed.
  if (!facility) facility = p2p::quic::make_facility();
  auto body = bind_task(std::move(*key), std::move(*mode), std::move(facility));
  co_return co_await run_task<std::shared_ptr<LattisEndpoint>>("bind", std::move(body));
}

LattisEndpoint::LattisEndpoint(std::shared_ptr<EndpointShared> shared) : shared_(std::move(shared)) {}

// Starts the shutdown without waiting for it; the close task holds its own reference to the
// facility's endpoint. If a shutdown has already begun, this does nothing.
LattisEndpoint::~LattisEndpoint() {
  ffi_guard("LattisEndpoint drop", std::monostate{}, [&] {
    shared_->start_shutdown("LattisEndpoint drop");
    return std::monostate{};
  });
}

std::string LattisEndpoint::node_id() const {
  return ffi_guard("node_id", std::string(), [&] { return shared_->endpoint->node_id().to_string(); });
}

// Answers from the recorded hints without dialling. An id that does not parse and a peer with no
// observed relay both give nullopt, so callers cannot tell them apart.
std::optional<std::string> LattisEndpoint::peer_relay(std::string_view node_id) const {
  return ffi_guard("peer_relay", std::optional<std::string>(), [&]() -> std::optional<std::string> {
    auto key = p2p::PublicKey::parse(node_id);
    if (!key) return std::nullopt;
    auto relay = shared_->hints->observed_relay(*key);
    if (!relay) return std::nullopt;
    return relay->text();
  });
}

// Packs the arguments into a LattisPeerAddr so that a hint passes the same parse_peer_addr checks
// as a connect. Nothing is stored if they fail.
std::expected<void, LattisError> LattisEndpoint::set_peer_hint(std::string node_id, std::optional<std::string> relay_url,
                                                               std::vector<std::string> direct_addrs,
                                                               std::uint64_t age_ms) {
  return ffi_try("set_peer_hint", [&]() -> std::expected<void, LattisError> {
    LattisPeerAddr peer{std::move(node_id), std::move(direct_addrs), std::move(relay_url)};
    auto addr = parse_peer_addr(peer);
    if (!addr) return std::unexpected(std::move(addr.error()));
    auto relays = addr->relay_urls();
    std::optional<p2p::RelayUrl> relay;
    if (!relays.empty()) relay = relays.front();
    shared_->hints->set(addr->node_id, std::move(relay), addr->direct_addrs(), age_ms);
    return {};
  });
}

std::expected<void, LattisError> LattisEndpoint::enable_local_discovery() {
  return ffi_try("enable_local_discovery", [&] { return shared_->ensure_local_discovery(); });
}

bool LattisEndpoint::is_closed() const {
  // The fallback is true, so a failure of the check itself reads as closed rather than as usable.
  return ffi_guard("is_closed", true, [&] { return shared_->closed(); });
}

void LattisEndpoint::shutdown() {
  ffi_guard("shutdown", std::monostate{}, [&] {
    shared_->start_shutdown("shutdown");
    return std::monostate{};
  });
}

// Starts the shutdown itself, so no earlier shutdown() call is needed, and several callers may
// wait at once. It returns when the close task signals, which also happens if the close ran over
// its cap.
asio::awaitable<void> LattisEndpoint::wait_shutdown() {
  // Copied so that the code after a suspension does not depend on this object still existing.
  auto shared = shared_;
  ffi_guard("wait_shutdown", std::monostate{}, [&] {
    shared->start_shutdown("wait_shutdown");
    return std::monostate{};
  });
  auto done = shared->shutdown;
  for (;;) {
    // Prepared before the flag is read. SignalOnDrop sets done and then notifies; if that fell
    // between the check and a waiter made later, the wake-up would be missed.
    auto waiter = done->notify.prepare();
    {
      // The lock is released before waiting, since SignalOnDrop needs the same mutex to set done.
      std::lock_guard lock(done->mutex);
      if (done->done) co_return;
    }
    co_await waiter.wait();
  }
}

// Runs the notice on the home executor and waits for it. A failure or cancellation is logged and
// not reported to the caller.
asio::awaitable<void> LattisEndpoint::network_change() {
  auto endpoint = shared_->endpoint;
  auto notice = [](std::shared_ptr<p2p::Endpoint> e) -> asio::awaitable<void> { co_await e->network_change(); };
  auto task = spawn_on(shared_->home, notice(std::move(endpoint)));
  auto outcome = co_await task.join();
  using Kind = JoinOutcome<std::monostate>::Kind;
  if (outcome.kind == Kind::Failed) {
    std::string what = "unknown failure";
    // Rethrowing is how the text is read out of the stored exception; one not derived from
    // std::exception keeps the default wording.
    try {
      std::rethrow_exception(outcome.failure);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    support::diag("[lattis-ffi] network_change task failed: {}", what);
  } else if (outcome.kind == Kind::Cancelled) {
    support::diag_line("[lattis-ffi] network_change task failed: task was cancelled");
  }
}

bool EndpointShared::closed() const {
  std::lock_guard lock(state_mutex);
  return state.closed;
}

std::expected<void, LattisError> EndpointShared::ensure_local_discovery() {
  // Lock order: lifecycle_lock, then state. lifecycle_lock is kept for the whole
  // attachment, so a shutdown start waits for it and none starts after the close.
  std::lock_guard lifecycle(lifecycle_lock);
  {
    std::lock_guard lock(state_mutex);
    if (state.closed) return std::unexpected(LattisError::endpoint_closed());
    if (state.local_discovery_on) return {};
    state.local_discovery_on = true;  // before the attempt: a failure is not retried
  }
  // state_mutex is free again here, so closed() and register_connection do not wait on this work.
  // A failure from here on is logged and returned as success, so a connect goes on without local
  // discovery.
  auto lookup = endpoint->make_local_lookup("mirel");
  if (!lookup) {
    support::diag(
        "[lattis-ffi] mDNS local discovery unavailable ({}); offline LAN connects will not work, relay/cloud paths "
        "unaffected",
        lookup.error().message());
    return {};
  }
  auto added = endpoint->add_lookup(std::move(*lookup));
  if (!added) {
    support::diag("[lattis-ffi] endpoint closed before mDNS could attach: {}", added.error().message());
    return {};
  }
  support::diag("[lattis-ffi] mDNS local discovery active (resolver-only, _{}._udp)", "mirel");
  return {};
}

// The closed check and the insertion share one hold of state_mutex, and start_shutdown sets closed
// and takes the list under the same mutex. A connection is therefore either in the list being shut
// down or refused here.
std::expected<void, LattisError> EndpointShared::register_connection(const std::shared_ptr<ConnShared>& conn) {
  std::lock_guard lock(state_mutex);
  if (state.closed) return std::unexpected(LattisError::endpoint_closed());
  // Entries are weak, so the list keeps no connection alive; pruning here stops it from growing
  // with each past connect.
  std::erase_if(state.conns, [](const auto& w) { return w.expired(); });
  state.conns.push_back(conn);
  return {};
}

}  // namespace mirel::lattis_ffi
