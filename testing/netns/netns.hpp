// Tests in their own network namespace, with UDP drop rules.
//
// Usage (CMake): register the GoogleTest binary with the NETNS flag,
//     mirel_gtest(<target> LABEL e2e SOURCES ... LIBS ... NETNS)
// which links this helper and runs the binary (listing included) through `mirel-netns-run`:
// a fresh network namespace with only `lo`, up, gone with the test process, so nothing is
// left behind. Child processes the test starts share the namespace.
// In the test:
//     MIREL_REQUIRE_NETNS();   // skips without a namespace (no root); fails under CI=true
//     auto rule = mirel::testing::UdpDropRule::add(port);   // every UDP datagram to or from
//     ASSERT_TRUE(rule) << rule.error();                    // `port` is dropped...
//     rule->remove();                                       // ...until removed (or destroyed)
// Several rules may be live at once; each is its own nftables table.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace mirel::testing {

// The environment variable mirel-netns-run sets to "1" in the namespace it made, or to the
// reason it could not make one in MIREL_TEST_NETNS_MISSING.
inline constexpr const char* kNetnsEnv = "MIREL_TEST_NETNS";
inline constexpr const char* kNetnsMissingEnv = "MIREL_TEST_NETNS_MISSING";

// Moves the calling process (before it starts threads) into a new network namespace and
// brings its loopback interface up. The error says why not (usually: not root).
std::expected<void, std::string> enter_new_network_namespace();

// Why this process is not in a namespace that mirel-netns-run made, or nothing when it is.
std::optional<std::string> netns_missing();

// Whether CI=true is set: tests that cannot run there fail instead of skipping.
bool running_in_ci();

// An nftables rule that drops every UDP datagram to or from a port in the current network
// namespace (both ways, so one rule cuts a direct path). Removed on remove() or destruction.
class UdpDropRule {
 public:
  static std::expected<UdpDropRule, std::string> add(std::uint16_t port);
  UdpDropRule(UdpDropRule&& other) noexcept;
  UdpDropRule& operator=(UdpDropRule&& other) noexcept;
  UdpDropRule(const UdpDropRule&) = delete;
  UdpDropRule& operator=(const UdpDropRule&) = delete;
  ~UdpDropRule();

  // Lets the port's traffic through again. Idempotent; the error says why nft failed.
  std::expected<void, std::string> remove();
  std::uint16_t port() const { return port_; }

 private:
  UdpDropRule(std::string table, std::uint16_t port) : table_(std::move(table)), port_(port) {}
  std::string table_;  // empty once removed
  std::uint16_t port_ = 0;
};

}  // namespace mirel::testing

// In a GoogleTest body: skip (or, under CI=true, fail) unless the test runs in its own
// network namespace.
#define MIREL_REQUIRE_NETNS()                                                           \
  do {                                                                                  \
    if (auto mirel_netns_why = ::mirel::testing::netns_missing()) {                     \
      if (::mirel::testing::running_in_ci()) FAIL() << "no network namespace: " << *mirel_netns_why; \
      GTEST_SKIP() << "no network namespace: " << *mirel_netns_why;                      \
    }                                                                                   \
  } while (0)
