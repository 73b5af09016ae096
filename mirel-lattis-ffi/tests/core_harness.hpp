// What the core's connection tests share: a listener that records, a peer on the
// in-memory network that accepts the core's channels (echoing frames or keeping the
// streams for the test), and a capture of standard error that can be read while it runs.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mirel/lattis_ffi/conn_shared.hpp"
#include "mirel/lattis_ffi/connection.hpp"
#include "mirel/lattis_ffi/endpoint.hpp"
#include "mirel/p2p/fake/fake_network.hpp"
#include "test_support.hpp"

namespace mirel::lattis_ffi::testing {

using Bytes = std::vector<std::uint8_t>;

// Standard error goes to a file while this lives; text() reads what was written so far.
class StderrCapture {
 public:
  StderrCapture() {
    char path[] = "/tmp/lattis-stderr-XXXXXX";
    int fd = ::mkstemp(path);
    path_ = path;
    saved_ = ::dup(2);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() {
    ::dup2(saved_, 2);
    ::close(saved_);
    ::unlink(path_.c_str());
  }
  std::string text() const {
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool has(const std::string& line) const { return text().find(line) != std::string::npos; }
  // Waits until `line` has been written.
  bool wait_for(const std::string& line, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    return wait_until([&] { return has(line); }, limit);
  }
  std::size_t count(const std::string& line) const {
    auto t = text();
    std::size_t n = 0;
    for (auto pos = t.find(line); pos != std::string::npos; pos = t.find(line, pos + 1)) ++n;
    return n;
  }

 private:
  std::string path_;
  int saved_ = -1;
};

class Recorder final : public LattisConnectionListener {
 public:
  void on_message(LattisChannel channel, Bytes data) override {
    std::function<void(LattisChannel)> hook;
    {
      std::lock_guard lock(mutex_);
      messages_.emplace_back(channel, std::move(data));
      hook = hook_;
    }
    if (hook) hook(channel);
  }
  void on_datagram(Bytes data) override {
    std::lock_guard lock(mutex_);
    datagrams_.push_back(std::move(data));
  }
  void on_closed(LattisCloseReason reason) override {
    std::lock_guard lock(mutex_);
    closes_.push_back(std::move(reason));
  }

  void set_hook(std::function<void(LattisChannel)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }
  std::vector<std::pair<LattisChannel, Bytes>> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  std::vector<Bytes> datagrams() const {
    std::lock_guard lock(mutex_);
    return datagrams_;
  }
  std::vector<LattisCloseReason> closes() const {
    std::lock_guard lock(mutex_);
    return closes_;
  }
  // Counts without copying: a bulk transfer's messages add up to megabytes, and copying
  // them at every poll would hold the lock the delivering thread needs.
  bool wait_messages(std::size_t n) const {
    return wait_until([&] {
      std::lock_guard lock(mutex_);
      return messages_.size() >= n;
    });
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<LattisChannel, Bytes>> messages_;
  std::vector<Bytes> datagrams_;
  std::vector<LattisCloseReason> closes_;
  std::function<void(LattisChannel)> hook_;
};

inline Bytes frame_of(const Bytes& payload) {
  auto n = static_cast<std::uint32_t>(payload.size());
  Bytes out(4 + payload.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(n >> (8 * i));
  if (!payload.empty()) std::memcpy(out.data() + 4, payload.data(), payload.size());
  return out;
}

// One channel stream as the peer sees it.
struct PeerStream {
  std::uint8_t tag = 0;
  bool early = false;
  std::unique_ptr<p2p::SendStream> send;
  std::unique_ptr<p2p::RecvStream> recv;

  // Reads one frame from the core; nothing when the stream ends or fails.
  std::optional<Bytes> read_frame() {
    auto body = [](PeerStream* s) -> asio::awaitable<std::optional<Bytes>> {
      std::uint8_t h[4];
      if (!co_await s->recv->read_exact(h)) co_return std::nullopt;
      std::uint32_t n = h[0] | (h[1] << 8) | (h[2] << 16) | (static_cast<std::uint32_t>(h[3]) << 24);
      Bytes payload(n);
      if (n > 0 && !co_await s->recv->read_exact(payload)) co_return std::nullopt;
      co_return payload;
    };
    return block_on(body(this));
  }
  // Writes raw bytes towards the core.
  bool write(Bytes bytes) {
    auto body = [](PeerStream* s, Bytes b) -> asio::awaitable<bool> {
      auto w = co_await s->send->write_all(std::move(b));
      co_return w.has_value();
    };
    return block_on(body(this, std::move(bytes)));
  }
};

// A peer that accepts connections and the core's channel streams, on the in-memory
// network or on our QUIC facility over loopback.
// With echo, every frame is written back on its stream; without, the streams are kept for
// the test (streams()).
class Peer {
 public:
  // `key`: the first byte of the peer's secret key; `max_streams`: the streams the core may open.
  explicit Peer(std::shared_ptr<p2p::Facility> facility, bool echo = true,
                std::optional<std::uint64_t> max_streams = std::nullopt, std::uint8_t key = 9,
                bool accept_zero_rtt = true) {
    state_->echo = echo;
    p2p::EndpointConfig config{.secret_key = p2p::SecretKey(std::array<std::uint8_t, 32>{key}),
                               .alpns = {"mirel-quic/1"},
                               .relay_mode = p2p::RelayMode::disabled(),
                               .lookups = {},
                               .transport = {},
                               .bind_addrs = {asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)},
                               .accept_incoming = true,
                               .accept_zero_rtt = accept_zero_rtt};
    if (max_streams) config.transport.max_concurrent_bidi_streams = *max_streams;
    auto bound = block_on(facility->bind(runtime().executor(), config));
    endpoint_ = *bound;
    fake_ = std::dynamic_pointer_cast<p2p::fake::FakeEndpoint>(endpoint_);
    spawn(accept_loop(endpoint_, state_));
  }
  ~Peer() { block_on(endpoint_->close()); }

  LattisPeerAddr addr() const {
    LattisPeerAddr out{endpoint_->node_id().to_string(), {}, {}};
    if (fake_) {
      auto d = fake_->direct_addr();
      out.direct_addrs.push_back(d.address().to_string() + ":" + std::to_string(d.port()));
      return out;
    }
    for (const auto& a : endpoint_->addrs()) {
      if (std::holds_alternative<asio::ip::udp::endpoint>(a)) out.direct_addrs.push_back(p2p::to_string(a));
    }
    return out;
  }
  std::shared_ptr<p2p::Endpoint> endpoint() const { return endpoint_; }
  p2p::fake::FakeEndpoint& fake() const { return *fake_; }

  std::vector<std::shared_ptr<PeerStream>> streams() const {
    std::lock_guard lock(state_->mutex);
    return state_->streams;
  }
  std::vector<std::uint8_t> tags() const {
    std::vector<std::uint8_t> out;
    for (auto& s : streams()) out.push_back(s->tag);
    return out;
  }
  // The `nth` (from 0) stream with `tag`, waiting for it.
  std::shared_ptr<PeerStream> stream(std::uint8_t tag, std::size_t nth = 0) const {
    std::shared_ptr<PeerStream> found;
    wait_until([&] {
      std::size_t seen = 0;
      for (auto& s : streams()) {
        if (s->tag == tag && seen++ == nth) {
          found = s;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::shared_ptr<p2p::Connection> connection() const {
    std::shared_ptr<p2p::Connection> c;
    wait_until([&] {
      std::lock_guard lock(state_->mutex);
      if (state_->connections.empty()) return false;
      c = state_->connections.back();
      return true;
    });
    return c;
  }
  // The `nth` (from 0) connection accepted, waiting for it: a connect can complete on the
  // dialling side before this peer's accept loop has taken the connection.
  std::shared_ptr<p2p::Connection> connection(std::size_t nth) const {
    std::shared_ptr<p2p::Connection> c;
    wait_until([&] {
      std::lock_guard lock(state_->mutex);
      if (state_->connections.size() <= nth) return false;
      c = state_->connections[nth];
      return true;
    });
    return c;
  }
  std::vector<Bytes> datagrams() const {
    std::lock_guard lock(state_->mutex);
    return state_->datagrams;
  }

 private:
  struct State {
    std::mutex mutex;
    bool echo = true;
    std::vector<std::shared_ptr<p2p::Connection>> connections;
    std::vector<std::shared_ptr<PeerStream>> streams;
    std::vector<Bytes> datagrams;
  };

  static asio::awaitable<void> accept_loop(std::shared_ptr<p2p::Endpoint> ep, std::shared_ptr<State> state) {
    for (;;) {
      auto c = co_await ep->accept();
      if (!c) co_return;
      {
        std::lock_guard lock(state->mutex);
        state->connections.push_back(*c);
      }
      spawn(stream_loop(*c, state));
      spawn(datagram_loop(*c, state));
    }
  }
  static asio::awaitable<void> datagram_loop(std::shared_ptr<p2p::Connection> c, std::shared_ptr<State> state) {
    for (;;) {
      auto d = co_await c->read_datagram();
      if (!d) co_return;
      std::lock_guard lock(state->mutex);
      state->datagrams.push_back(std::move(*d));
    }
  }
  static asio::awaitable<void> stream_loop(std::shared_ptr<p2p::Connection> c, std::shared_ptr<State> state) {
    for (;;) {
      auto bi = co_await c->accept_bi();
      if (!bi) co_return;
      auto s = std::make_shared<PeerStream>();
      s->send = std::move(bi->send);
      s->recv = std::move(bi->recv);
      spawn(handle_stream(s, state));
    }
  }
  static asio::awaitable<void> handle_stream(std::shared_ptr<PeerStream> s, std::shared_ptr<State> state) {
    std::uint8_t tag = 0;
    if (!co_await s->recv->read_exact(std::span(&tag, 1))) co_return;
    s->tag = tag;
    bool echo = false;
    {
      std::lock_guard lock(state->mutex);
      state->streams.push_back(s);
      echo = state->echo;
    }
    if (!echo) co_return;
    for (;;) {
      std::uint8_t h[4];
      if (!co_await s->recv->read_exact(h)) co_return;
      std::uint32_t n = h[0] | (h[1] << 8) | (h[2] << 16) | (static_cast<std::uint32_t>(h[3]) << 24);
      Bytes frame(4 + std::size_t{n});
      for (int i = 0; i < 4; ++i) frame[i] = h[i];
      if (n > 0 && !co_await s->recv->read_exact(std::span(frame.data() + 4, n))) co_return;
      if (!co_await s->send->write_all(std::move(frame))) co_return;
    }
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::shared_ptr<p2p::Endpoint> endpoint_;
  std::shared_ptr<p2p::fake::FakeEndpoint> fake_;

 public:
  void set_echo(bool echo) {
    std::lock_guard lock(state_->mutex);
    state_->echo = echo;
  }
};

inline std::vector<std::uint8_t> client_key() { return std::vector<std::uint8_t>(32, 7); }

// Binds a core endpoint on the in-memory network.
inline std::shared_ptr<LattisEndpoint> bind_core(const std::shared_ptr<p2p::fake::FakeNetwork>& net) {
  LattisEndpointConfig config{client_key(), {LattisRelayMode::Kind::Disabled, {}}};
  auto bound = block_on(LattisEndpoint::bind(config, net));
  EXPECT_TRUE(bound) << bound.error().display();
  return *bound;
}

inline std::expected<std::shared_ptr<LattisConnection>, LattisError> connect_core(
    const std::shared_ptr<LattisEndpoint>& ep, LattisPeerAddr peer, std::shared_ptr<LattisConnectionListener> listener,
    LattisConnectOptions options = {}, std::optional<std::uint64_t> budget = std::nullopt,
    std::shared_ptr<LattisCancelToken> token = nullptr, std::shared_ptr<AttachSlot> attach = nullptr) {
  return block_on(ep->connect_with(std::move(peer), options, budget, std::move(listener), std::move(token),
                                   std::move(attach)));
}

inline std::expected<void, LattisError> send_on(const std::shared_ptr<LattisConnection>& c, LattisChannel ch,
                                                Bytes data) {
  return block_on(c->send(ch, std::move(data)));
}

// The client side of a connection on the in-memory network, for scripting.
inline std::shared_ptr<p2p::fake::FakeConnection> fake_of(const std::shared_ptr<LattisConnection>& c) {
  return std::dynamic_pointer_cast<p2p::fake::FakeConnection>(c->shared()->connection_ptr());
}

inline Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace mirel::lattis_ffi::testing
