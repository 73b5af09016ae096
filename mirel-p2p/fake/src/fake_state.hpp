// The shared state of a fake network. Everything is guarded by NetState::mutex; every
// change wakes every waiting operation, which then re-checks its own condition.
#pragma once

#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "mirel/p2p/fake/fake_network.hpp"

namespace mirel::p2p::fake {

using WakeChannel = asio::experimental::concurrent_channel<void(asio::error_code, int)>;

struct NetState {
  std::mutex mutex;
  Script script;
  std::list<std::shared_ptr<WakeChannel>> waiters;
  std::map<PublicKey, std::weak_ptr<EndpointState>> endpoints;  // bound and open, by node id
  std::uint16_t next_port = 40000;
  std::uint64_t next_stream_id = 0;

  void wake_locked() {
    for (auto& w : waiters) w->try_send(asio::error_code{}, 0);
    waiters.clear();
  }
};

// Waits until `ready()`, run under the network's lock, returns true. Cancellation ends
// the wait (operation_aborted).
template <typename Ready>
asio::awaitable<void> wait_until(std::shared_ptr<NetState> net, Ready ready) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto channel = std::make_shared<WakeChannel>(ex, 1);
    {
      std::lock_guard lock(net->mutex);
      if (ready()) co_return;
      net->waiters.push_back(channel);
    }
    co_await channel->async_receive(asio::use_awaitable);
  }
}

struct EndpointState {
  EndpointConfig config;
  PublicKey id;
  asio::ip::udp::endpoint direct;
  bool closed = false;
  std::vector<std::shared_ptr<AddressLookup>> lookups;
  std::size_t network_changes = 0;
  std::vector<std::pair<EndpointAddr, std::string>> dials;
  std::set<PublicKey> tickets;  // peers with a resumable session
  std::deque<std::shared_ptr<LinkState>> incoming;
  std::vector<std::weak_ptr<LinkState>> links;
  std::vector<std::weak_ptr<FakeConnection>> connections;
  std::map<PublicKey, std::vector<RelayUrl>> peer_relays;

  explicit EndpointState(EndpointConfig c)
      : config(std::move(c)), id(config.secret_key.public_key()), lookups(config.lookups) {}

  std::optional<RelayUrl> home_relay() const {
    if (config.relay_mode.kind == RelayMode::Kind::Disabled || config.relay_mode.urls.empty()) return std::nullopt;
    return config.relay_mode.urls.front();
  }
};

// One direction of a stream: the bytes side `writer` sent and side 1 - writer has not read.
struct Pipe {
  std::deque<std::uint8_t> data;
  bool finished = false;
  std::optional<std::uint64_t> reset;    // RESET_STREAM from the writer
  std::optional<std::uint64_t> stopped;  // STOP_SENDING from the reader
};

struct StreamState {
  std::uint64_t id = 0;
  int opener = 0;
  Pipe pipes[2];  // pipes[s] carries what side s writes
  bool announced = false;
  bool zero_rtt = false;   // opened before the 0-RTT verdict
  bool early = false;      // opened before the verdict, and stays marked so after it
  bool rejected = false;   // ... and the peer rejected 0-RTT
  bool send_released[2] = {false, false};
  bool recv_released[2] = {false, false};
  bool holds_slot = true;  // counts against the peer's stream limit
};

struct SideState {
  std::weak_ptr<EndpointState> endpoint;
  PublicKey remote;
  std::optional<ConnectionError> error;
  std::deque<Bytes> datagrams;
  std::deque<std::shared_ptr<StreamState>> accept_queue;
  ConnectionScript script;
  std::vector<TransportAddr> paths;
  std::optional<TransportAddr> selected;
  std::size_t open_streams = 0;
  bool datagrams_enabled = true;
  std::uint64_t max_streams = 100;      // what this side allows the peer to open (set once both sides are known)
  std::uint64_t receive_window = 8u << 20;
  std::uint64_t send_buffer = 1u << 20;     // written, not yet taken by the peer's window
  std::size_t datagram_queue = 256;        // datagrams this side sends that wait unread
};

struct LinkState {
  SideState sides[2];
  std::vector<std::shared_ptr<StreamState>> streams;
  bool zero_rtt_pending = false;

  // Ends both sides (each keeps an error it already had).
  void end_locked(ConnectionError side0, ConnectionError side1) {
    if (!sides[0].error) sides[0].error = std::move(side0);
    if (!sides[1].error) sides[1].error = std::move(side1);
  }

  void release_slot_locked(StreamState& s) {
    if (!s.holds_slot) return;
    s.holds_slot = false;
    if (sides[s.opener].open_streams > 0) --sides[s.opener].open_streams;
  }
};

}  // namespace mirel::p2p::fake
