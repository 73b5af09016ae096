/*
 * Gives a test process a network of its own and cuts single UDP ports in it. The outcome of
 * entering the namespace reaches the test through environment variables, which netns_missing reads
 * back. A UdpDropRule owns one nftables table, known by its name alone: add builds it with nft,
 * and remove, also called by the destructor and by move assignment, deletes it.
 */
#include "netns.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

extern char** environ;

namespace mirel::testing {

namespace {

std::string errno_text(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

// Runs nft with one command string (no shell); its output goes to our standard error.
std::expected<void, std::string> run_nft(const std::string& commands) {
  std::vector<char*> argv = {const_cast<char*>("nft"), const_cast<char*>(commands.c_str()), nullptr};
  pid_t pid = 0;
  // posix_spawnp returns the error number instead of setting errno, so rv is what gets reported.
  // The command string is one argument: its braces and semicolons reach nft unchanged.
  int rv = posix_spawnp(&pid, "nft", nullptr, nullptr, argv.data(), environ);
  if (rv != 0) return std::unexpected(errno_text("cannot run nft", rv));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(errno_text("waitpid nft", errno));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::unexpected("nft failed: " + commands);
  return {};
}

}  // namespace

std::expected<void, std::string> enter_new_network_namespace() {
  if (unshare(CLONE_NEWNET) != 0) return std::unexpected(errno_text("unshare(CLONE_NEWNET)", errno));
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(errno_text("socket", errno));
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(fd, SIOCGIFFLAGS, &req) == 0;
  req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &req) == 0;
  // Saved first, since close may overwrite errno.
  int err = errno;
  close(fd);
  if (!ok) return std::unexpected(errno_text("bringing lo up", err));
  return {};
}

std::optional<std::string> netns_missing() {
  const char* in = std::getenv(kNetnsEnv);
  if (in && std::string(in) == "1") return std::nullopt;
  const char* why = std::getenv(kNetnsMissingEnv);
  if (why && *why) return std::string(why);
  return std::string("the test was not started by mirel-netns-run");
}

bool running_in_ci() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

std::expected<UdpDropRule, std::string> UdpDropRule::add(std::uint16_t port) {
  static std::atomic<unsigned> counter{0};
  // The process id and the counter keep live rules apart: process 4242 makes mirel_drop_4242_0,
  // then mirel_drop_4242_1.
  std::string table = "mirel_drop_" + std::to_string(getpid()) + "_" + std::to_string(counter++);
  std::string p = std::to_string(port);
  // The output hook sees datagrams as local sockets send them, which on loopback covers both
  // directions: dport matches those going to the port, sport those coming from it.
  std::string commands = "add table inet " + table + "; add chain inet " + table +
                         " out { type filter hook output priority 0; policy accept; }; add rule inet " + table +
                         " out udp dport " + p + " drop; add rule inet " + table + " out udp sport " + p + " drop";
  if (auto r = run_nft(commands); !r) {
    (void)run_nft("delete table inet " + table);  // a half-made table, if any
    return std::unexpected(r.error());
  }
  return UdpDropRule(std::move(table), port);
}

// The source keeps an empty name, so its destructor deletes nothing.
UdpDropRule::UdpDropRule(UdpDropRule&& other) noexcept
    : table_(std::exchange(other.table_, {})), port_(other.port_) {}

UdpDropRule& UdpDropRule::operator=(UdpDropRule&& other) noexcept {
  if (this != &other) {
    (void)remove();
    table_ = std::exchange(other.table_, {});
    port_ = other.port_;
  }
  return *this;
}

UdpDropRule::~UdpDropRule() { (void)remove(); }

std::expected<void, std::string> UdpDropRule::remove() {
  if (table_.empty()) return {};
  auto r = run_nft("delete table inet " + table_);
  // Cleared only on success: after a failure the name stays, and a later call or the destructor
  // tries again.
  if (r) table_.clear();
  return r;
}

}  // namespace mirel::testing
