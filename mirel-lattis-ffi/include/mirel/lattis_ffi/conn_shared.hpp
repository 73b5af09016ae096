// Inside the core: the state a connection's handle and its background tasks share, its
// channels' send streams, and the outcome of a dial that becomes a connection. The
// JavaScript layer uses LattisConnection (connection.hpp) instead.
//
// Locks: `mutex` (the connection's state) may be held while the task set's lock is taken,
// never the reverse; neither is held across a wait, and no listener call is made under
// either.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "mirel/lattis_ffi/channel.hpp"
#include "mirel/lattis_ffi/connection.hpp"
#include "mirel/lattis_ffi/error.hpp"
#include "mirel/lattis_ffi/receive_budget.hpp"
#include "mirel/lattis_ffi/runtime.hpp"
#include "mirel/lattis_ffi/runtime_sync.hpp"
#include "mirel/p2p/connection.hpp"

namespace mirel::lattis_ffi {

// The largest frame payload, both ways.
inline constexpr std::uint64_t kMaxFrame = 4194304;

// A channel's send half behind an asynchronous lock: one frame is written at a time.
struct ChannelStream {
  explicit ChannelStream(std::unique_ptr<p2p::SendStream> s) : stream(std::move(s)) {}
  Semaphore lock{1};
  std::unique_ptr<p2p::SendStream> stream;
  SharedDeadline write_limit;  // the time limit of each frame write
};

// A live channel: its send stream and the signal that tells its reader to stop at its
// next wait for receive credit (a signal given while nobody waits stays pending).
struct SenderEntry {
  std::shared_ptr<ChannelStream> stream;
  std::shared_ptr<Notify> retire;
};

// One channel opened during a 0-RTT handshake, its tag byte already written.
struct PreOpenedChannel {
  LattisChannel channel;
  std::unique_ptr<p2p::SendStream> send;
  std::unique_ptr<p2p::RecvStream> recv;
};

// A successful dial.
struct DialOutcome {
  std::shared_ptr<p2p::Connection> connection;
  std::vector<PreOpenedChannel> pre_opened;  // in channel order; only after an accepted early open
  std::uint64_t connect_ms = 0;
  ZeroRttOutcome zero_rtt = ZeroRttOutcome::Unavailable;
  bool early_open = false;
};

struct ConnSetup {
  std::optional<ReceiveBudget> budget;
  std::shared_ptr<AttachSlot> attach;
  // The worker of the connection's tasks: its endpoint's (EndpointShared::home). Without
  // one, the worker that creates the connection.
  asio::any_io_executor home;
};

class ConnShared final : public WeakConnectionTarget, public std::enable_shared_from_this<ConnShared> {
 public:
  // Builds the shared state, fills the attach slot, installs the early channels and starts
  // the datagram reader and the close watcher.
  static std::shared_ptr<ConnShared> create(DialOutcome outcome, std::shared_ptr<LattisConnectionListener> listener,
                                            ConnSetup setup);

  // Ends the connection once: true for the call that ended it. `close_text`: close the
  // transport with code 0 and these bytes as the reason.
  bool finish(LattisCloseReason reason, bool notify, std::optional<std::string> close_text) override;
  std::expected<void, LattisError> release_received(ReceiveBudgetKind kind, std::uint64_t bytes) override;

  std::optional<LattisCloseReason> terminal() const;
  // terminal(), else the transport's own close reason once it has closed.
  std::optional<LattisCloseReason> closed_reason() const;
  std::shared_ptr<LattisConnectionListener> listener() const;
  std::optional<LattisCloseReason> arm();

  // Starts a named background task; an escaped failure ends the connection with Other.
  void spawn_supervised(std::string_view name, asio::awaitable<void> body);

  // Channels.
  asio::awaitable<std::expected<std::shared_ptr<ChannelStream>, LattisError>> open_channel(LattisChannel channel);
  asio::awaitable<void> open_all_channels();
  // Records a new stream for the channel and starts its reader; the channel's current
  // stream when one was installed meanwhile; null when the connection has ended.
  std::shared_ptr<ChannelStream> install(LattisChannel channel, std::unique_ptr<p2p::SendStream> send,
                                         std::unique_ptr<p2p::RecvStream> recv);
  // Removes the tag's entry if it still holds `stream`; `notify` retires its reader.
  bool prune(std::uint8_t tag, const std::shared_ptr<ChannelStream>& stream, bool notify);
  struct Closed {};
  struct Open {};
  // Closed, the tag's stream (or null), under the lock.
  std::variant<Closed, std::shared_ptr<ChannelStream>> lookup_sender(std::uint8_t tag) const;
  // Writes one frame: the body of a send task. `permit` is the channel's send lock.
  asio::awaitable<std::expected<void, LattisError>> send_frame(LattisChannel channel, std::vector<std::uint8_t> data,
                                                               Semaphore::Permit permit);
  // The channel's send lock (FIFO).
  Semaphore& send_lock(LattisChannel channel) { return send_locks_[channel_index(channel)]; }

  TaskSet& tasks() { return tasks_; }
  const p2p::Connection& connection() const { return *connection_; }
  const std::shared_ptr<p2p::Connection>& connection_ptr() const { return connection_; }
  const p2p::PublicKey& remote() const { return remote_; }
  std::string label() const { return remote_.short_label(); }
  const std::optional<ReceiveBudget>& budget() const { return budget_; }
  std::uint64_t connect_ms() const { return connect_ms_; }
  ZeroRttOutcome zero_rtt() const { return zero_rtt_; }
  bool early_open() const { return early_open_; }

  ConnShared(DialOutcome& outcome, std::shared_ptr<LattisConnectionListener> listener,
             std::optional<ReceiveBudget> budget, asio::any_io_executor home);

 private:
  struct State {
    std::optional<LattisCloseReason> terminal;
    std::shared_ptr<LattisConnectionListener> listener;
    std::map<std::uint8_t, SenderEntry> senders;
    bool armed = false;
  };

  // What open_channel finds for a tag.
  std::variant<Closed, std::shared_ptr<ChannelStream>, Open> lookup(std::uint8_t tag) const;
  asio::awaitable<std::optional<std::pair<std::unique_ptr<p2p::SendStream>, std::unique_ptr<p2p::RecvStream>>>>
  open_tagged(LattisChannel channel);

  std::shared_ptr<p2p::Connection> connection_;
  p2p::PublicKey remote_;
  std::uint64_t connect_ms_;
  ZeroRttOutcome zero_rtt_;
  bool early_open_;
  std::optional<ReceiveBudget> budget_;
  mutable std::mutex mutex_;  // guards state_
  State state_;
  TaskSet tasks_;
  // One opener per channel talks to the transport at a time (indexed by channel; only the
  // tags 0x10..0x15 exist).
  std::array<Semaphore, 6> tag_locks_{Semaphore(1), Semaphore(1), Semaphore(1),
                                      Semaphore(1), Semaphore(1), Semaphore(1)};
  std::array<Semaphore, 6> send_locks_{Semaphore(1), Semaphore(1), Semaphore(1),
                                       Semaphore(1), Semaphore(1), Semaphore(1)};
};

// Waits for a task started with TaskSet::spawn_joinable: its result; Internal "<op>
// panicked" when it failed; ConnectionClosed when the connection's end aborted it. If
// the caller stops waiting, the task runs on.
asio::awaitable<std::expected<void, LattisError>> join_detached(JoinHandle<std::expected<void, LattisError>> handle,
                                                                std::string_view operation,
                                                                std::shared_ptr<ConnShared> shared);

}  // namespace mirel::lattis_ffi
