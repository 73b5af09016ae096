// A node's link to one relay server: dials the relay URL (TCP, TLS for https), upgrades,
// registers the node's key, keeps the link with Ping, and redials with backoff whenever the
// link fails. Packets go out with send() and come in through the receive callback.
//
// Only plain http to a loopback host (127.0.0.0/8, ::1, localhost) and https with a
// verified certificate (system trust store, the URL's host checked, SNI) are dialled; any
// other URL is refused by create() with the reason.
//
// Threads: the link runs on the executor it is given, which must run its handlers one at a
// time (a strand, or an io_context with one thread); the callbacks are called there. The
// public member functions may be called from any thread. Host names are resolved by Asio's
// resolver, off that executor. Close or release links before their executor's context is
// destroyed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>

#include "mirel/p2p/types.hpp"

namespace mirel::p2p::relay {

struct ClientLinkOptions {
  // A Ping after this long without one; the link is redialled when no Pong (or any other
  // frame) arrives within `response_timeout` of it.
  std::chrono::milliseconds ping_interval{15'000};
  // The longest wait for the TCP connect, the TLS handshake, the upgrade answer, the
  // challenge and the Registered answer, and for a Pong.
  std::chrono::milliseconds response_timeout{10'000};
  // Backoff between redials: starts at `redial_min`, doubles per failed attempt up to
  // `redial_max`, back to `redial_min` once a link registers.
  std::chrono::milliseconds redial_min{250};
  std::chrono::milliseconds redial_max{30'000};
  // Packets waiting to be written, in bytes; send() drops a packet that does not fit.
  std::size_t send_queue_bytes = 1 << 20;
};

enum class LinkState : std::uint8_t {
  Connecting,  // dialling, upgrading or registering
  Registered,  // packets flow
  Waiting,     // the last attempt failed; a redial is due after the backoff
  Closed,      // close() was called; no more redials
};

std::string_view to_string(LinkState state);

class ClientLink {
 public:
  // A packet from `source` (the id the relay registered for the sender). Only a hint of
  // who sent it: the receiver authenticates packets itself.
  using ReceiveFn = std::function<void(const PublicKey& source, std::span<const std::uint8_t> packet)>;
  // The relay says `node` is not registered there (answer to a send()).
  using PeerGoneFn = std::function<void(const PublicKey& node)>;
  // Every change of state, with the reason for Waiting (what failed) and empty otherwise.
  using StateFn = std::function<void(LinkState state, const std::string& reason)>;

  struct Callbacks {
    ReceiveFn on_receive;
    PeerGoneFn on_peer_gone;
    StateFn on_state;
  };

  // Checks the URL (the error says why it is never dialled) and makes an idle link;
  // start() dials.
  static std::expected<std::shared_ptr<ClientLink>, Error> create(asio::any_io_executor executor, RelayUrl url,
                                                                 SecretKey secret, Callbacks callbacks,
                                                                 ClientLinkOptions options = {});
  virtual ~ClientLink() = default;

  virtual const RelayUrl& url() const = 0;
  // Starts the first dial. Calling it again does nothing.
  virtual void start() = 0;
  // Queues a packet for `destination`. False (the packet dropped) when the link is not
  // registered, the packet is empty or larger than a frame carries, or the queue is full.
  virtual bool send(const PublicKey& destination, std::span<const std::uint8_t> packet) = 0;
  // Drops the current link, if any, and dials again at once (network change), with the
  // backoff reset.
  virtual void redial_now() = 0;
  // Says Goodbye to the relay when registered, closes the link and stops redialling. No
  // callback starts after close() (one running on the executor at that moment may finish).
  virtual void close() = 0;
  virtual LinkState state() const = 0;
  // Why the last attempt failed (empty while none has).
  virtual std::string last_error() const = 0;
};

// Test seam: adds a trust anchor (PEM, one or more CA certificates) for every https link
// made after the call in this process, beside the system trust store. C++ only; nothing
// outside a test calls it.
void add_trust_anchor_for_testing(std::string pem);

}  // namespace mirel::p2p::relay
