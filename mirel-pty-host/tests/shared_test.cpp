#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <string>

#include "shared.hpp"

using namespace mirel::pty_host;
using namespace std::chrono_literals;

namespace {

struct Peer {
  UniqueFd host_side;
  UniqueFd client_side;
};

Peer socket_pair() {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  return {UniqueFd(sv[0]), UniqueFd(sv[1])};
}

std::shared_ptr<Shared> make_shared_state(size_t ring = 1024) {
  return std::make_shared<Shared>(OutputMasker::create(), std::move(*ScrollbackBuffer::create(ring)));
}

ClientSlot install(Shared&, Peer& peer, uint64_t id) {
  auto writer = ClientWriter::spawn(UniqueFd(::dup(peer.host_side.get())), "t" + std::to_string(id));
  EXPECT_TRUE(writer);
  return ClientSlot{std::move(writer->sender), writer->writer, UniqueFd(::dup(peer.host_side.get())), id};
}

// Reads what arrives within `wait`; stops at end of file.
std::string drain(int fd, std::chrono::milliseconds wait = 300ms) {
  std::string out;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

const std::string kHiFrame("\x03\x02\0\0\0hi", 7);

}  // namespace

TEST(Shared, OutputGoesToRingAndOnlyTheCurrentClient) {
  auto shared = make_shared_state();
  Peer a = socket_pair(), b = socket_pair();
  shared->install_client(install(*shared, a, 1));
  shared->install_client(install(*shared, b, 2));  // evicts 1: its connection is shut down
  a.host_side.reset();
  shared->emit_output({reinterpret_cast<const uint8_t*>("hi"), 2});
  EXPECT_EQ(drain(b.client_side.get()), kHiFrame);
  EXPECT_EQ(drain(a.client_side.get()), "");  // end of file, nothing sent
  auto snap = shared->scrollback_frame(FrameType::ScrollbackSnapshot);
  EXPECT_EQ(std::string(snap->begin(), snap->end()), std::string("\x0a\x02\0\0\0hi", 7));
}

TEST(Shared, SendIfCurrentWithOnlyAndRemoval) {
  auto shared = make_shared_state();
  Peer a = socket_pair();
  shared->install_client(install(*shared, a, 7));
  shared->send_if_current(8, FrameType::Pong, {});
  shared->send_if_current(7, FrameType::Pong, {});
  EXPECT_FALSE(shared->remove_if_current(8));
  EXPECT_TRUE(shared->remove_if_current(7));
  EXPECT_FALSE(shared->remove_if_current(7));
  shared->send_if_current(std::nullopt, FrameType::Pong, {});
  a.host_side.reset();
  // Exactly one Pong; removal lets the writer finish what was queued, then it closes.
  EXPECT_EQ(drain(a.client_side.get()), std::string("\x07\0\0\0\0", 5));
}
