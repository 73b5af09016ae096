// Dialling: the connect's input checks, the connect procedure on the core runtime, the
// dial attempt with its 0-RTT early open, and its telemetry.
#include <fmt/format.h>

#include "mirel/lattis_ffi/endpoint.hpp"
#include "mirel/lattis_ffi/endpoint_shared.hpp"
#include "mirel/lattis_ffi/paths.hpp"
#include "mirel/lattis_ffi/runtime.hpp"
#include "mirel/lattis_ffi/timings.hpp"
#include "mirel/support/diag.hpp"

namespace mirel::lattis_ffi {

namespace {

using Clock = std::chrono::steady_clock;

// The steady clock does not go backwards, so the difference is not negative and the unsigned cast
// cannot wrap. Fractions are cut off: 1.9 ms gives 1.
std::uint64_t elapsed_ms(Clock::time_point start) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Opens and tags the six channels on a 0-RTT connection, one after the other.
asio::awaitable<std::vector<PreOpenedChannel>> open_channels_0rtt(std::shared_ptr<p2p::Connection> connection) {
  std::vector<PreOpenedChannel> opened;
  // Bounds each open_bi separately, not the loop as a whole, so slow opens add up across channels.
  auto limit = timings().early_open_stream;
  for (auto channel : kAllChannels) {
    auto name = channel_name(channel);
    auto open = connection->open_bi();
    auto bi = co_await with_timeout(std::move(open), limit);
    // Two layers: the outer one is empty when the limit ran out, the inner one holds open_bi's own
    // failure. Either way only this channel is skipped.
    if (!bi || !*bi) {
      support::diag("[lattis-ffi] 0-RTT early open_bi failed for {}", name);
      continue;
    }
    p2p::BiStream stream = std::move(**bi);
    p2p::Bytes tag{channel_tag(channel)};
    auto written = co_await stream.send->write_all(std::move(tag));
    if (!written) {
      support::diag("[lattis-ffi] 0-RTT early tag write failed for {}", name);
      continue;
    }
    // Only channels both opened and tagged get here, so the result may be shorter than
    // kAllChannels or empty. Position means nothing; each entry names its channel.
    opened.push_back({channel, std::move(stream.send), std::move(stream.recv)});
  }
  co_return opened;
}

// The relay a new connection was seen through, given this endpoint's home relay; none
// once the facility's endpoint has closed.
std::optional<std::pair<p2p::RelayUrl, bool>> observed_relay_of(const p2p::Endpoint& endpoint,
                                                                 const p2p::PublicKey& node) {
  auto relays = endpoint.peer_relays(node);
  // Without relays there is nothing to pick, and the endpoint's addresses (which list the
  // local interfaces, a round of system calls) are not needed.
  if (!relays || relays->empty()) return std::nullopt;
  // The first relay URL among the endpoint's addresses counts as home; it stays empty if none is
  // listed.
  std::optional<p2p::RelayUrl> home;
  for (const auto& addr : endpoint.addrs()) {
    if (auto* relay = std::get_if<p2p::RelayUrl>(&addr)) {
      home = *relay;
      break;
    }
  }
  return pick_observed_relay(*relays, home);
}

}  // namespace

// Awaits connect, then branches on whether a 0-RTT connection is available. If it is, channels may
// be opened early, but the handshake is awaited in both branches and its verdict decides whether
// they are kept. A failed early open does not fail the dial. There is no overall time limit here;
// the caller wraps the call in with_timeout.
asio::awaitable<std::expected<DialOutcome, LattisError>> dial_inner(std::shared_ptr<p2p::Endpoint> endpoint,
                                                                    p2p::EndpointAddr addr, bool zero_rtt_early_open) {
  auto start = Clock::now();
  auto connecting = co_await endpoint->connect(std::move(addr), std::string(kAlpn));
  if (!connecting) {
    co_return std::unexpected(LattisError::connect_failed(fmt::format("connect: {}", connecting.error().message())));
  }
  auto early = (*connecting)->zero_rtt();
  DialOutcome outcome;
  outcome.early_open = zero_rtt_early_open;
  if (!early) {
    auto done = co_await (*connecting)->handshake();
    if (!done) co_return std::unexpected(LattisError::connect_failed(fmt::format("handshake: {}", done.error().display())));
    outcome.connection = std::move(done->connection);
    // Reported whatever the early-open option says; Disabled is used only when a 0-RTT connection
    // existed but the option was off.
    outcome.zero_rtt = ZeroRttOutcome::Unavailable;
    outcome.connect_ms = elapsed_ms(start);
    co_return outcome;
  }
  std::vector<PreOpenedChannel> pre_opened;
  // Has to come before the handshake is awaited, otherwise the channels would gain nothing from
  // 0-RTT.
  if (zero_rtt_early_open) pre_opened = co_await open_channels_0rtt(early);
  auto verdict = co_await (*connecting)->handshake();
  if (!verdict) {
    co_return std::unexpected(
        LattisError::connect_failed(fmt::format("0-RTT handshake: {}", verdict.error().display())));
  }
  outcome.connection = std::move(verdict->connection);
  if (verdict->zero_rtt == p2p::Connecting::ZeroRtt::Accepted) {
    support::diag("[lattis-ffi] 0-RTT accepted ({} early channels, {}ms)", pre_opened.size(), elapsed_ms(start));
    outcome.pre_opened = std::move(pre_opened);
    // With the option off, an accepted 0-RTT is logged with 0 early channels and reported as
    // Disabled.
    outcome.zero_rtt = zero_rtt_early_open ? ZeroRttOutcome::Accepted : ZeroRttOutcome::Disabled;
  } else {
    // A QUIC server that rejects 0-RTT discards the data sent with it, tags included, so these
    // streams are dropped and outcome.pre_opened stays empty.
    pre_opened.clear();
    support::diag_line("[lattis-ffi] 0-RTT rejected; channels will be opened normally");
    outcome.zero_rtt = zero_rtt_early_open ? ZeroRttOutcome::Rejected : ZeroRttOutcome::Disabled;
  }
  outcome.connect_ms = elapsed_ms(start);
  co_return outcome;
}

// The steps run inside the lambda so that each early failure return passes through the single exit
// below, which settles the final error and logs it. The lambda captures by reference, which holds
// because it is awaited within this same frame.
asio::awaitable<std::expected<std::shared_ptr<LattisConnection>, LattisError>> EndpointShared::connect(
    p2p::EndpointAddr addr, LattisConnectOptions options, std::chrono::milliseconds budget,
    std::shared_ptr<LattisConnectionListener> listener, ConnSetup setup) {
  auto label = addr.node_id.short_label();
  auto node = addr.node_id;
  auto run = [&]() -> asio::awaitable<std::expected<std::shared_ptr<LattisConnection>, LattisError>> {
    // Only an early exit: the endpoint can still close during the awaits below, which
    // register_connection and the exit code check again.
    if (closed()) co_return std::unexpected(LattisError::endpoint_closed());
    if (options.local_discovery) {
      if (auto on = ensure_local_discovery(); !on) co_return std::unexpected(std::move(on.error()));
    }
    hints->note_connect(addr);
    auto dial = dial_inner(endpoint, addr, options.zero_rtt_early_open);
    // The budget covers connect, early opens and handshake together, but not the Control and Rpc
    // opens further down.
    auto attempt = co_await with_timeout(std::move(dial), budget);
    // Preset to the timeout error and overwritten only if the attempt finished in time, so both
    // kinds of failure share the branch below.
    std::expected<DialOutcome, LattisError> dialled = std::unexpected(LattisError::timeout("connect"));
    if (!attempt) {
      support::diag("[lattis-ffi] dial timed out after {}ms (connect + handshake)", budget.count());
    } else {
      dialled = std::move(*attempt);
    }
    if (!dialled) {
      hints->note_dial_failed(node);
      co_return std::unexpected(std::move(dialled.error()));
    }
    hints->note_connected(node, observed_relay_of(*endpoint, node));
    auto conn = std::make_shared<LattisConnection>(ConnShared::create(std::move(*dialled), listener, std::move(setup)));
    // Registered before the next awaits, so a shutdown that starts while channels are opening
    // finds this connection and finishes it. If the endpoint closed during the dial, registration
    // refuses.
    if (auto registered = register_connection(conn->shared()); !registered) {
      co_return std::unexpected(std::move(registered.error()));
    }
    // These two are awaited in turn, and connect fails if either cannot open. ConnectionClosed is
    // passed on unchanged to keep its close reason; other errors are wrapped with the channel's
    // name.
    for (auto channel : {LattisChannel::Control, LattisChannel::Rpc}) {
      auto opened = co_await conn->shared()->open_channel(channel);
      if (opened) continue;
      if (opened.error().kind() == LattisError::Kind::ConnectionClosed) co_return std::unexpected(std::move(opened.error()));
      co_return std::unexpected(LattisError::connect_failed(
          fmt::format("critical channel {} failed: {}", channel_name(channel), opened.error().display())));
    }
    conn->shared()->spawn_supervised("channel opener", conn->shared()->open_all_channels());
    // A value from arm() is the reason the connection has already ended, so the caller gets that
    // error instead of a dead connection.
    if (auto ended = conn->arm()) co_return std::unexpected(LattisError::connection_closed(std::move(*ended)));
    co_return conn;
  };
  auto result = co_await run();
  if (result) {
    support::diag("[lattis-ffi] connected to {} (selected path lan={})", label,
                  connection_is_lan((*result)->shared()->connection()));
    co_return result;
  }
  // A shutdown in mid-connect can surface as, say, a handshake failure; the closed state takes
  // precedence so the caller sees the actual cause.
  if (closed()) result = std::unexpected(LattisError::endpoint_closed());
  support::diag("[lattis-ffi] connect to {} failed: {}", label, result.error().display());
  co_return result;
}

// Checks the arguments first, so a bad peer, a bad receive budget or a used attach slot returns
// without starting a task. The connect itself then runs on the endpoint's home executor.
asio::awaitable<std::expected<std::shared_ptr<LattisConnection>, LattisError>> LattisEndpoint::connect_with(
    LattisPeerAddr peer, LattisConnectOptions options, std::optional<std::uint64_t> receive_budget,
    std::shared_ptr<LattisConnectionListener> listener, std::shared_ptr<LattisCancelToken> cancel,
    std::shared_ptr<AttachSlot> attach) {
  auto addr = parse_peer_addr(peer);
  if (!addr) co_return std::unexpected(std::move(addr.error()));
  auto budget = dial_budget(options, peer);
  auto receive = ReceiveBudget::create(receive_budget);
  if (!receive) co_return std::unexpected(std::move(receive.error()));
  if (attach && attach->is_set()) {
    co_return std::unexpected(LattisError::invalid_argument("connect attach slot already set"));
  }
  // Has no captures on purpose of lifetime: coroutine parameters live in the coroutine's own
  // frame, captures in the lambda object. The task thus owns all it uses, including a reference to
  // the EndpointShared.
  auto task = [](std::shared_ptr<EndpointShared> shared, p2p::EndpointAddr a, LattisConnectOptions o,
                 std::chrono::milliseconds b, std::shared_ptr<LattisConnectionListener> l, ConnSetup s,
                 std::shared_ptr<LattisCancelToken> token)
      -> asio::awaitable<std::expected<std::shared_ptr<LattisConnection>, LattisError>> {
    // Catches a token cancelled before the task got to run; nothing has been dialled or noted in
    // the hints by then.
    if (token && token->is_cancelled()) co_return std::unexpected(LattisError::cancelled());
    auto procedure = shared->connect(std::move(a), o, b, std::move(l), std::move(s));
    if (!token) co_return co_await std::move(procedure);
    co_return co_await with_cancel(std::move(token), std::move(procedure));
  };
  // The connection receives the same home executor that runs the dial.
  ConnSetup setup{std::move(*receive), std::move(attach), shared_->home};
  auto body = task(shared_, std::move(*addr), options, budget, std::move(listener), std::move(setup), std::move(cancel));
  co_return co_await run_task<std::shared_ptr<LattisConnection>>("connect", std::move(body), shared_->home);
}

}  // namespace mirel::lattis_ffi
