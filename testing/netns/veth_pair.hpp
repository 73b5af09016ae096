// A second network namespace joined to the test's own by a veth pair, for tests that need a
// network beyond loopback (local discovery by multicast, a peer on another host).
//
//     MIREL_REQUIRE_NETNS();                        // the test runs in its own namespace
//     auto pair = mirel::testing::VethPair::create();
//     ASSERT_TRUE(pair) << pair.error();
//     PeerProcess peer(pair->command({program, args...}));   // runs in the other namespace
//
// Here: "mirel-va" with 10.77.0.1/24, fd00::1/64 and the link-local fe80::1 (besides the
// kernel's own); there: "mirel-vb" with 10.77.0.2/24, fd00::2/64 and fe80::2. Duplicate
// address detection is off in both namespaces, so every address works at once. The other
// namespace is held by a child process that dies with the test (or with the VethPair),
// taking the namespace and the pair with it: nothing is left behind.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <set>
#include <string>
#include <vector>

namespace mirel::testing {

// The UDP sockets open in the calling process's network namespace (IPv4 and IPv6), from
// /proc: in a namespace of the test's own, the test's sockets alone. Each is named by its
// local address as /proc writes it (hex address:port).
std::set<std::string> udp_sockets();
std::size_t udp_socket_count();

class VethPair {
 public:
  static constexpr const char* kHereInterface = "mirel-va";
  static constexpr const char* kThereInterface = "mirel-vb";
  static constexpr const char* kHereV4 = "10.77.0.1";
  static constexpr const char* kThereV4 = "10.77.0.2";
  static constexpr const char* kHereV6 = "fd00::1";
  static constexpr const char* kThereV6 = "fd00::2";
  static constexpr const char* kHereLinkLocal = "fe80::1";
  static constexpr const char* kThereLinkLocal = "fe80::2";

  // Makes the other namespace and the pair, and waits until both ends carry traffic.
  static std::expected<VethPair, std::string> create();

  VethPair(VethPair&& other) noexcept;
  VethPair& operator=(VethPair&&) = delete;
  VethPair(const VethPair&) = delete;
  ~VethPair();

  // `argv` to be run in the other namespace (through nsenter).
  std::vector<std::string> command(std::vector<std::string> argv) const;
  // Runs `argv` (an ip command, say) here or in the other namespace and waits for it.
  std::expected<void, std::string> run_here(std::vector<std::string> argv) const;
  std::expected<void, std::string> run_there(std::vector<std::string> argv) const;
  // Adds an address ("198.51.100.2/24") to this end or the other one.
  std::expected<void, std::string> add_address(bool there, const std::string& cidr) const;

  // The interface index of this end (the scope id of the other end's link-local address).
  unsigned here_index() const { return here_index_; }

 private:
  explicit VethPair(pid_t holder) : holder_(holder) {}
  pid_t holder_ = -1;
  unsigned here_index_ = 0;
};

}  // namespace mirel::testing
