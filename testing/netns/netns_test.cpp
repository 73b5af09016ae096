// The namespace helper itself: a rule drops a port's datagrams both ways until removed,
// leaves other ports alone, and leaves no table behind.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

#include "netns.hpp"

namespace {

struct Udp {
  int fd = -1;
  std::uint16_t port = 0;
  Udp() {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Udp() { close(fd); }
  void send_to(const Udp& other) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(other.port);
    sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  // The datagrams waiting, taken out. A datagram to loopback is queued during sendto, so
  // no waiting is needed to see it (or its absence).
  int take_datagrams() const {
    int n = 0;
    char b[16];
    while (recv(fd, b, sizeof b, MSG_DONTWAIT) == 1) ++n;
    return n;
  }
};

std::string nft_tables() {
  std::string out;
  FILE* f = popen("nft list tables", "r");
  if (!f) return "?";
  std::array<char, 256> buf{};
  while (fgets(buf.data(), buf.size(), f)) out += buf.data();
  pclose(f);
  return out;
}

TEST(Netns, DropRuleCutsOnePortBothWaysUntilRemoved) {
  MIREL_REQUIRE_NETNS();
  Udp a, b, c;
  auto rule = mirel::testing::UdpDropRule::add(a.port);
  ASSERT_TRUE(rule) << rule.error();
  a.send_to(b);
  b.send_to(a);
  c.send_to(b);
  EXPECT_EQ(b.take_datagrams(), 1);  // only c's
  EXPECT_EQ(a.take_datagrams(), 0);
  ASSERT_TRUE(rule->remove());
  EXPECT_EQ(nft_tables(), "");
  a.send_to(b);
  b.send_to(a);
  EXPECT_EQ(b.take_datagrams(), 1);
  EXPECT_EQ(a.take_datagrams(), 1);
}

TEST(Netns, LoopbackIsUpAndNothingElseIsThere) {
  MIREL_REQUIRE_NETNS();
  std::array<char, 64> name{};
  // Only lo exists in a fresh namespace (interface index 1).
  EXPECT_NE(if_indextoname(1, name.data()), nullptr);
  EXPECT_STREQ(name.data(), "lo");
  EXPECT_EQ(if_indextoname(2, name.data()), nullptr);
  { auto rule = mirel::testing::UdpDropRule::add(9); ASSERT_TRUE(rule); }
  EXPECT_EQ(nft_tables(), "");
}

}  // namespace
