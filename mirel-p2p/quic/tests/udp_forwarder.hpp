// A UDP forwarder of the test's own on loopback, between a dialler and a peer: it can move
// to a new port (a NAT rebinding) and drop everything (a blocked direct path).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/ip/udp.hpp>
#include <atomic>
#include <chrono>
#include <thread>

namespace mirel::p2p::qtest {

inline int udp_socket_on_loopback() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

inline uint16_t port_of(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// The dialler talks to `front`; its packets go on to the peer from `back`, and the peer's
// answers to `back` return to the dialler. rebind() moves `back` to a new port, as a NAT
// that dropped its mapping: packets to the old port are lost from then on.
class Forwarder {
 public:
  explicit Forwarder(const asio::ip::udp::endpoint& peer) : front_(udp_socket_on_loopback()), back_(udp_socket_on_loopback()) {
    peer_.sin_family = AF_INET;
    peer_.sin_port = htons(peer.port());
    peer_.sin_addr.s_addr = htonl(peer.address().to_v4().to_uint());
    back_port_ = port_of(back_);
    thread_ = std::thread([this] { run(); });
  }
  ~Forwarder() {
    stop_ = true;
    thread_.join();
    ::close(front_);
    ::close(back_);
  }
  asio::ip::udp::endpoint front() const {
    return asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port_of(front_));
  }
  uint16_t back_port() const { return back_port_; }
  // While set, every packet in both directions is lost, as behind a firewall rule.
  void drop(bool on) { drop_ = on; }
  // Moves `back` to a new port; returns it once the move is done.
  uint16_t rebind() {
    uint16_t old = back_port_;
    rebind_ = true;
    while (back_port_ == old) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return back_port_;
  }

 private:
  void run() {
    uint8_t buf[2048];
    while (!stop_) {
      if (rebind_) {
        int fresh = udp_socket_on_loopback();
        ::close(back_);
        back_ = fresh;
        back_port_ = port_of(fresh);
        rebind_ = false;
      }
      pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
      if (::poll(fds, 2, 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(front_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0 && !drop_) {
          client_ = from;
          ::sendto(back_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&peer_), sizeof peer_);
        }
      }
      if (fds[1].revents & POLLIN) {
        ssize_t n = ::recv(back_, buf, sizeof buf, 0);
        if (n > 0 && client_.sin_port != 0 && !drop_)
          ::sendto(front_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&client_), sizeof client_);
      }
    }
  }

  int front_, back_;
  sockaddr_in peer_{}, client_{};
  std::atomic<uint16_t> back_port_{0};
  std::atomic<bool> stop_{false}, rebind_{false}, drop_{false};
  std::thread thread_;
};

}  // namespace mirel::p2p::qtest
