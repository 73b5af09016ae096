// A hand-driven relay client over a blocking loopback TCP socket, for tests that send the
// relay exactly the bytes they choose: any upgrade, any frame, any signature.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nettle/eddsa.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mirel/p2p/relay/signing.hpp"
#include "mirel/p2p/relay/wire.hpp"

namespace mirel::p2p::relay::test {

using namespace std::chrono_literals;

// An Ed25519 key pair for tests, from a fill byte.
struct TestKey {
  std::array<std::uint8_t, 32> secret{};
  NodeId id{};
  explicit TestKey(std::uint8_t fill) {
    secret.fill(fill);
    nettle_ed25519_sha512_public_key(id.data(), secret.data());
  }
};

class RawClient {
 public:
  explicit RawClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  // "127.0.0.1:<local port>", as the relay names this client.
  std::string name() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  // Shrinks the receive buffer (before the relay writes), for a client that never reads.
  void small_receive_buffer() {
    int size = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }

  bool write(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
  }
  bool write(std::string_view text) {
    return write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }

  // Sends the upgrade request and reads the answer head; true for a 101 of our protocol.
  bool upgrade() {
    if (!write(upgrade_request("/", "127.0.0.1"))) return false;
    std::string head;
    while (!find_head_end(head)) {
      auto b = read_byte(10s);
      if (!b) return false;
      head.push_back(static_cast<char>(*b));
    }
    return parse_upgrade_response(head).has_value();
  }

  // The next frame, or nothing on a time-out, the end of the stream or a bad frame.
  std::optional<Frame> read_frame(std::chrono::milliseconds timeout = 20s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      auto f = decoder_.next();
      if (!f) return std::nullopt;
      if (*f) return std::move(**f);
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      std::uint8_t buf[16384];
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return std::nullopt;
      decoder_.feed(std::span(buf, static_cast<std::size_t>(n)));
    }
  }

  // The next frame of `type`, skipping others (Pongs, Recvs of earlier rounds).
  std::optional<Frame> read_frame_of(FrameType type, std::chrono::milliseconds timeout = 20s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto f = read_frame(left);
      if (!f || f->type == type) return f;
    }
  }

  // Upgrade, read the challenge; the challenge or nothing.
  std::optional<Challenge> open() {
    if (!upgrade()) return std::nullopt;
    auto f = read_frame();
    if (!f || f->type != FrameType::Challenge) return std::nullopt;
    Challenge c{};
    std::copy(f->data.begin(), f->data.end(), c.begin());
    return c;
  }

  // Opens and registers `key` for `url`; true once Registered arrives.
  bool register_as(const TestKey& key, const std::string& url) {
    auto challenge = open();
    if (!challenge) return false;
    if (!write(encode_register(key.id, sign_registration(key.secret, url, *challenge)))) return false;
    auto f = read_frame();
    return f && f->type == FrameType::Registered;
  }

  // True when the relay closed the connection within `timeout` (frames before the end are
  // skipped).
  bool closed_by_relay(std::chrono::milliseconds timeout = 20s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::uint8_t buf[16384];
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return true;
    }
  }

 private:
  std::optional<std::uint8_t> read_byte(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    std::uint8_t b = 0;
    if (::recv(fd_, &b, 1, 0) != 1) return std::nullopt;
    return b;
  }

  int fd_ = -1;
  bool connected_ = false;
  Decoder decoder_;
};

}  // namespace mirel::p2p::relay::test
