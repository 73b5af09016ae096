// Paths against the test peer program in another process: a NAT rebinding in the middle of
// a stream, played by a UDP forwarder of the test's own that moves to a new port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "peer_process.hpp"
#include "test_support.hpp"

using namespace mirel::p2p;
using namespace mirel::p2p::qtest;
using namespace std::chrono_literals;

namespace {

const std::string kPeer = MIREL_TEST_PEER;
const std::string kServerSecret(64, '1');

struct Ready {
  PublicKey node;
  asio::ip::udp::endpoint addr;
};

std::optional<Ready> ready_of(PeerProcess& p) {
  auto line = p.wait_line("ready ");
  if (!line) return std::nullopt;
  auto sp1 = line->find(' '), sp2 = line->find(' ', sp1 + 1);
  auto key = PublicKey::parse(line->substr(sp1 + 1, sp2 - sp1 - 1));
  std::string addr = line->substr(sp2 + 1);
  auto colon = addr.rfind(':');
  if (!key) return std::nullopt;
  return Ready{*key, asio::ip::udp::endpoint(asio::ip::make_address(addr.substr(0, colon)),
                                             static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))))};
}

int udp_socket_on_loopback() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return fd;
}

uint16_t port_of(int fd) {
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
  // Moves `back` to a new port; returns it once the move is done.
  uint16_t rebind() {
    uint16_t old = back_port_;
    rebind_ = true;
    while (back_port_ == old) std::this_thread::sleep_for(1ms);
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
        if (n > 0) {
          client_ = from;
          ::sendto(back_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&peer_), sizeof peer_);
        }
      }
      if (fds[1].revents & POLLIN) {
        ssize_t n = ::recv(back_, buf, sizeof buf, 0);
        if (n > 0 && client_.sin_port != 0)
          ::sendto(front_, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&client_), sizeof client_);
      }
    }
  }

  int front_, back_;
  sockaddr_in peer_{}, client_{};
  std::atomic<uint16_t> back_port_{0};
  std::atomic<bool> stop_{false}, rebind_{false};
  std::thread thread_;
};

// A channel frame: 32-bit little-endian length, then the bytes.
Bytes frame(const std::string& text) {
  Bytes b(4 + text.size());
  uint32_t n = static_cast<uint32_t>(text.size());
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(n >> (8 * i));
  std::memcpy(b.data() + 4, text.data(), text.size());
  return b;
}

}  // namespace

TEST(QuicPathsTwoProcesses, ThePeerAnswersAtTheNewAddressAfterANatRebinding) {
  PeerProcess peer({kPeer, "--secret", kServerSecret});
  auto r = ready_of(peer);
  ASSERT_TRUE(r);
  Forwarder nat(r->addr);
  Loop loop;
  auto ep = loop.run(quic::make_facility()->bind(loop.ex(), endpoint_config(3, false)));
  ASSERT_TRUE(ep);
  EndpointAddr to{r->node, {TransportAddr(nat.front())}};
  auto conn = loop.run([&]() -> awaitable<std::shared_ptr<Connection>> {
    auto connecting = co_await (*ep)->connect(to, "mirel-quic/1");
    if (!connecting) co_return nullptr;
    auto est = co_await (*connecting)->handshake();
    co_return est ? est->connection : nullptr;
  }());
  ASSERT_TRUE(conn);
  auto bi = loop.run(conn->open_bi());
  ASSERT_TRUE(bi);
  ASSERT_TRUE(loop.run(bi->send->write_all(Bytes{0x11})));  // the rpc channel's tag
  // Frames echoed in order before and after the move.
  auto exchange = [&](int from, int to) {
    return loop.run([&]() -> awaitable<bool> {
      for (int i = from; i < to; ++i) {
        auto f = frame("frame " + std::to_string(i));
        if (!co_await bi->send->write_all(f)) co_return false;
        Bytes back(f.size());
        if (!co_await bi->recv->read_exact(back) || back != f) co_return false;
      }
      co_return true;
    }(), 40s);
  };
  EXPECT_TRUE(exchange(0, 20));
  uint16_t moved = nat.rebind();
  EXPECT_TRUE(exchange(20, 60));
  EXPECT_TRUE(peer.wait_line("path " + (*ep)->node_id().to_string() + " 127.0.0.1:" + std::to_string(moved)));
  EXPECT_FALSE(conn->close_reason());
  loop.run((*ep)->close());
  EXPECT_EQ(peer.finish(), 0);
}
