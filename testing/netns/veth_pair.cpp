/*
 * Builds a second network namespace and joins it to the caller's by a veth pair. A forked child
 * holds that namespace open simply by staying alive, and its process id is the handle for
 * everything done there: ip places the peer interface by it, and command() enters the namespace
 * through it. create() must hear from the child before it runs any ip step, and then polls until
 * this end has its carrier. The VethPair owns the child, so destroying it ends the namespace too.
 */
#include "veth_pair.hpp"

#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>
#include <utility>

extern char** environ;

namespace mirel::testing {

namespace {

std::string errno_text(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

// Turns duplicate-address detection off for interfaces made from now on, in the calling
// process's namespace. Only open and write: also safe in a child between fork and exit.
bool dad_off() {
  bool ok = true;
  for (const char* path :
       {"/proc/sys/net/ipv6/conf/all/accept_dad", "/proc/sys/net/ipv6/conf/default/accept_dad"}) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    // The earlier result comes last in the condition, so the second path is still written when the
    // first one failed.
    ok = fd >= 0 && ::write(fd, "0\n", 2) == 2 && ok;
    if (fd >= 0) ::close(fd);
  }
  return ok;
}

std::expected<void, std::string> run(std::vector<std::string> argv) {
  // These pointers reach into the strings of argv, which is taken by value and stays alive until
  // the command has ended.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (int rv = posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ); rv != 0) {
    return std::unexpected(errno_text(("cannot run " + argv[0]).c_str(), rv));
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(errno_text("waitpid", errno));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string line;
    for (const auto& a : argv) line += (line.empty() ? "" : " ") + a;
    return std::unexpected("failed: " + line);
  }
  return {};
}

// Whether an interface is up with its carrier, and its index.
unsigned running_index(const char* name) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return 0;
  // No interface has index 0, so 0 can mean "not running yet". getifaddrs may list a name several
  // times, once per address; each match gives the same index.
  unsigned index = 0;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (std::strcmp(i->ifa_name, name) == 0 && (i->ifa_flags & IFF_UP) && (i->ifa_flags & IFF_RUNNING)) {
      index = if_nametoindex(name);
    }
  }
  freeifaddrs(list);
  return index;
}

}  // namespace

std::set<std::string> udp_sockets() {
  // Being a set, it holds sockets bound to the same address and port as one entry, and
  // udp_socket_count counts them once.
  std::set<std::string> out;
  for (const char* path : {"/proc/self/net/udp", "/proc/self/net/udp6"}) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);  // the header
    // Takes the first two columns of a row, the slot and the local address; the getline in the
    // loop drops the rest of the row.
    std::string slot, local;
    while (in >> slot >> local && std::getline(in, line)) out.insert(local);
  }
  return out;
}

std::size_t udp_socket_count() { return udp_sockets().size(); }

std::expected<VethPair, std::string> VethPair::create() {
  if (!dad_off()) return std::unexpected("cannot turn duplicate-address detection off here");
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return std::unexpected(errno_text("pipe", errno));
  // Taken before the fork for the child to compare with: had the parent died before prctl took
  // effect, no death signal would come, and a changed getppid is the only sign.
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) return std::unexpected(errno_text("fork", errno));
  if (pid == 0) {
    // The holder: its own namespace, kept until it is killed or the test ends.
    ::close(ready[0]);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // _exit leaves without running the exit handlers or flushing the stdio buffers copied from the
    // test process.
    if (getppid() != parent || unshare(CLONE_NEWNET) != 0 || !dad_off()) _exit(1);
    (void)!::write(ready[1], "r", 1);
    for (;;) pause();
  }
  ::close(ready[1]);
  // From here on pair owns the child, so every early return below kills and reaps it.
  VethPair pair(pid);
  char byte = 0;
  // Blocks until the child reports or exits. An exit without the byte gives end of file, so n is
  // 0; that works because the parent's own write end is closed already.
  const ssize_t n = ::read(ready[0], &byte, 1);
  ::close(ready[0]);
  if (n != 1) return std::unexpected("the namespace holder did not start");

  const std::string there = std::to_string(pid);
  for (auto& step : std::vector<std::vector<std::string>>{
           {"ip", "link", "add", kHereInterface, "type", "veth", "peer", "name", kThereInterface, "netns", there},
           {"ip", "addr", "add", std::string(kHereV4) + "/24", "dev", kHereInterface},
           {"ip", "-6", "addr", "add", std::string(kHereV6) + "/64", "dev", kHereInterface, "nodad"},
           {"ip", "-6", "addr", "add", std::string(kHereLinkLocal) + "/64", "dev", kHereInterface, "nodad"},
           {"ip", "link", "set", kHereInterface, "up"},
       }) {
    if (auto r = run(step); !r) return std::unexpected(r.error());
  }
  for (auto& step : std::vector<std::vector<std::string>>{
           {"ip", "link", "set", "lo", "up"},
           {"ip", "addr", "add", std::string(kThereV4) + "/24", "dev", kThereInterface},
           {"ip", "-6", "addr", "add", std::string(kThereV6) + "/64", "dev", kThereInterface, "nodad"},
           {"ip", "-6", "addr", "add", std::string(kThereLinkLocal) + "/64", "dev", kThereInterface, "nodad"},
           {"ip", "link", "set", kThereInterface, "up"},
       }) {
    if (auto r = pair.run_there(step); !r) return std::unexpected(r.error());
  }
  // The carrier comes once both ends are up; generous, since the machine may be loaded.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((pair.here_index_ = running_index(kHereInterface)) == 0) {
    if (std::chrono::steady_clock::now() > deadline) return std::unexpected("the veth pair never came up");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pair;
}

// The source gets -1, so that only one object kills the child; returning pair from create() relies
// on this.
VethPair::VethPair(VethPair&& other) noexcept
    : holder_(std::exchange(other.holder_, -1)), here_index_(other.here_index_) {}

VethPair::~VethPair() {
  // The check matters after a move: kill with -1 would signal every process the caller may signal.
  if (holder_ > 0) {
    ::kill(holder_, SIGKILL);
    ::waitpid(holder_, nullptr, 0);
  }
}

std::vector<std::string> VethPair::command(std::vector<std::string> argv) const {
  // The "--" ends nsenter's own options, so those in argv go to the command. With holder 4242,
  // {"ip", "link"} becomes /usr/bin/nsenter --net=/proc/4242/ns/net -- ip link. The path is valid
  // only while the holder lives.
  std::vector<std::string> out = {"/usr/bin/nsenter", "--net=/proc/" + std::to_string(holder_) + "/ns/net", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

std::expected<void, std::string> VethPair::run_here(std::vector<std::string> argv) const { return run(std::move(argv)); }

std::expected<void, std::string> VethPair::run_there(std::vector<std::string> argv) const {
  return run(command(std::move(argv)));
}

std::expected<void, std::string> VethPair::add_address(bool there, const std::string& cidr) const {
  std::vector<std::string> argv = {"ip", "addr", "add", cidr, "dev", there ? kThereInterface : kHereInterface};
  if (cidr.find(':') != std::string::npos) argv.push_back("nodad");
  return there ? run_there(std::move(argv)) : run_here(std::move(argv));
}

}  // namespace mirel::testing
