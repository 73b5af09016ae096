// The host under heavy traffic, end to end: output floods to a client reading as fast as
// it can, resize bursts, removed clients that stall, input floods and snapshot requests
// that are never read.
#include <signal.h>
#include <sys/resource.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "host_fixture.hpp"

using namespace mirel::pty_host::test;

namespace {

// A field of /proc/<pid>/status in kB ("VmRSS", "VmHWM"), -1 when unreadable.
long status_kb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

size_t count_entries(const fs::path& dir) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
  return n;
}

HostOptions sh_running(const std::string& script) {
  HostOptions o;
  o.shell = "/bin/sh";
  o.shell_args = {"--shell-arg=-c", "--shell-arg=" + script};
  return o;
}

// Busy threads on half the cores while alive: the load under which a client a moment late
// used to be evicted. They run at the lowest priority, so they take the cores' idle time
// without starving the host or the client outright (a client starved for longer than the
// 16 MiB its queue holds is evicted by design), and the test stays reliable when the
// machine is already busy with other tests.
class CpuLoad {
 public:
  explicit CpuLoad(bool on) {
    if (!on) return;
    unsigned n = std::max(1u, std::thread::hardware_concurrency() / 2);
    for (unsigned i = 0; i < n; ++i) {
      threads_.emplace_back([this] {
        (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19);
        volatile uint64_t x = 0;
        while (!stop_.load(std::memory_order_relaxed)) x = x + 1;
      });
    }
  }
  ~CpuLoad() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// Runs `command` under a host whose client reads as fast as it can, and checks what
// TerminalData carries against `expected` as it arrives (the client keeps nothing, so it
// costs one copy per byte). Returns how the run ended: "" when every byte and then Exited
// arrived.
std::string hosted_run(const std::string& command, const std::string& expected) {
  // The command starts once the client is attached; its echo is off by then unless the
  // go line raced ahead of stty, in which case "go" and its line end come first.
  HostRun h(sh_running("stty -echo; read go; exec " + command));
  if (!h.ready()) return "the host did not start";
  ProtocolClient c;
  if (!c.connect(h.socket) || c.read_greeting().size() != 3 || !c.send_input("go\n")) return "no greeting";
  const std::string echo = "go\r\n";
  std::vector<char> buf(4u << 20);
  size_t have = 0, matched = 0, echo_seen = 0;
  bool exited = false;
  const int fd = c.fd();
  while (!exited) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 120000) <= 0) return "nothing for 120 s";
    ssize_t n = ::recv(fd, buf.data() + have, buf.size() - have, 0);
    if (n <= 0) {
      std::string lines;
      for (auto& l : h.proc->stderr_lines()) lines += "\n  " + l;
      return "connection ended after " + std::to_string(matched) + " of " + std::to_string(expected.size()) +
             " bytes; host said:" + lines;
    }
    have += static_cast<size_t>(n);
    size_t pos = 0;
    while (have - pos >= 5) {
      auto* hdr = reinterpret_cast<const uint8_t*>(buf.data() + pos);
      size_t len = uint32_t{hdr[1]} | (uint32_t{hdr[2]} << 8) | (uint32_t{hdr[3]} << 16) | (uint32_t{hdr[4]} << 24);
      if (have - pos < 5 + len) break;
      std::string_view payload(buf.data() + pos + 5, len);
      pos += 5 + len;
      if (hdr[0] == 5) {
        exited = true;
        break;
      }
      if (hdr[0] != 3) continue;
      if (matched == 0 && echo_seen < echo.size()) {
        size_t k = std::min(echo.size() - echo_seen, payload.size());
        if (payload.substr(0, k) == std::string_view(echo).substr(echo_seen, k)) {
          echo_seen += k;
          payload.remove_prefix(k);
        } else {
          echo_seen = echo.size();
        }
      }
      if (payload.size() > expected.size() - matched ||
          std::memcmp(payload.data(), expected.data() + matched, payload.size()) != 0) {
        return "bytes differ after " + std::to_string(matched);
      }
      matched += payload.size();
    }
    std::memmove(buf.data(), buf.data() + pos, have - pos);
    have -= pos;
    if (have == buf.size()) return "a frame larger than the read buffer";
  }
  if (matched != expected.size()) return "Exited after " + std::to_string(matched) + " of " + std::to_string(expected.size()) + " bytes";
  return "";
}

std::string seq_output(int n) {
  std::string s;
  s.reserve(static_cast<size_t>(n) * 9);
  for (int i = 1; i <= n; ++i) s += std::to_string(i) + "\r\n";
  return s;
}

int flood_runs() {
  const char* v = std::getenv("MIREL_PTY_FLOOD_RUNS");
  int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 2;
}

}  // namespace

// Every byte and Exited reach a client that reads as fast as it can, in every run, with
// and without a CPU load beside it. (MIREL_PTY_FLOOD_RUNS sets the number of runs per
// workload; half of them run under load.)
TEST(HostFlow, FloodsReachAFastClientWhole) {
  struct Workload {
    std::string command;
    std::string expected;
  };
  const Workload workloads[] = {
      {"seq 1 3000000", seq_output(3000000)},
      {"yes $(printf '%0199d' 0) | head -n 150000", [] {
         std::string line = std::string(199, '0') + "\r\n";
         std::string s;
         s.reserve(line.size() * 150000);
         for (int i = 0; i < 150000; ++i) s += line;
         return s;
       }()},
  };
  const int runs = flood_runs();
  for (int run = 0; run < runs; ++run) {
    CpuLoad load(run % 2 == 1);
    for (const auto& w : workloads) {
      EXPECT_EQ(hosted_run(w.command, w.expected), "") << w.command << ", run " << run;
    }
  }
}

// 1100 resizes in one write: the channel holds 1024, and the last size still wins.
TEST(HostFlow, LastSizeOfAResizeBurstWins) {
  HostRun h;
  ASSERT_TRUE(h.ready());
  auto c = h.attach();
  std::string burst;
  for (int i = 0; i < 1099; ++i) {
    std::string payload = mirel::testing::le16(static_cast<uint16_t>(60 + i % 40)) +
                          mirel::testing::le16(static_cast<uint16_t>(10 + i % 30));
    burst += std::string(1, '\x04') + mirel::testing::le32(4) + payload;
  }
  burst += std::string(1, '\x04') + mirel::testing::le32(4) + mirel::testing::le16(123) + mirel::testing::le16(45);
  ASSERT_TRUE(c.send_raw(burst));
  // The main loop applies sizes between its rounds: ask until the size shows or the
  // deadline passes.
  bool seen = false;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  for (int i = 0; !seen && std::chrono::steady_clock::now() < deadline; ++i) {
    std::string marker = "SIZE-" + std::to_string(i) + "-END";
    ASSERT_TRUE(HostRun::run_command(c, "stty size", marker));
    seen = c.output().find("45 123\r\n") != std::string::npos;
  }
  EXPECT_TRUE(seen) << c.output().substr(c.output().size() > 2000 ? c.output().size() - 2000 : 0);
}

// Clients removed (Detach, a bad frame) with output queued, that then neither read nor
// close: each writer gets a bounded drain, so threads and descriptors come back down.
TEST(HostFlow, RemovedClientsThatStallReleaseTheirThreadsAndDescriptors) {
  HostRun h;
  ASSERT_TRUE(h.ready());
  auto first = h.attach();
  const fs::path proc_dir = "/proc/" + std::to_string(h.proc->pid());
  const size_t base_threads = count_entries(proc_dir / "task");
  const size_t base_fds = count_entries(proc_dir / "fd");

  std::vector<ProtocolClient> stalled;
  for (int i = 0; i < 200; ++i) {
    ProtocolClient c;
    ASSERT_TRUE(c.connect(h.socket)) << i;
    ASSERT_EQ(c.read_greeting().size(), 3u) << i;
    ASSERT_TRUE(c.send_input("head -c 600000 /dev/zero | tr '\\0' x; echo\n")) << i;
    // Wait until output is queued on this connection, unread.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    int queued = 0;
    while (std::chrono::steady_clock::now() < deadline) {
      if (::ioctl(c.fd(), FIONREAD, &queued) == 0 && queued >= 16 * 1024) break;
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_GE(queued, 16 * 1024) << i;
    if (i % 2 == 0) {
      ASSERT_TRUE(c.send_frame(11)) << i;  // Detach
    } else {
      ASSERT_TRUE(c.send_raw(std::string("\x0f\0\0\0\0", 5))) << i;  // an unknown frame type
    }
    stalled.push_back(std::move(c));
  }
  EXPECT_TRUE(h.proc->running());
  size_t threads = 0, fds = 0;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    threads = count_entries(proc_dir / "task");
    fds = count_entries(proc_dir / "fd");
    if (threads <= base_threads && fds <= base_fds) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LE(threads, base_threads);
  EXPECT_LE(fds, base_fds);
}

// 80 input frames of 4 MiB to a shell that does not read: the input queue's bound is in
// bytes, so the host's memory stays flat.
TEST(HostFlow, InputFloodToAShellThatDoesNotReadKeepsMemoryFlat) {
  HostRun h(sh_running("stty raw -echo; echo READY; exec sleep 600"));
  ASSERT_TRUE(h.ready());
  ProtocolClient c;
  ASSERT_TRUE(c.connect(h.socket));
  ASSERT_EQ(c.read_greeting().size(), 3u);
  ASSERT_TRUE(HostRun::wait_for_screen(c, "READY"));
  const long base_kb = status_kb(h.proc->pid(), "VmRSS");
  ASSERT_GT(base_kb, 0);

  std::atomic<uint64_t> sent{0};
  const int fd = c.fd();
  std::thread flood([&] {
    std::string frame = std::string(1, '\x03') + mirel::testing::le32(4u << 20) + std::string(4u << 20, 'a');
    for (int i = 0; i < 80; ++i) {
      for (size_t off = 0; off < frame.size();) {
        ssize_t n = ::send(fd, frame.data() + off, std::min<size_t>(65536, frame.size() - off), MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<size_t>(n);
        sent += static_cast<uint64_t>(n);
      }
    }
  });
  // Sample until the flood stalls (the host has taken all it will take) or ends.
  long peak_kb = base_kb;
  uint64_t last = 0;
  auto still_since = std::chrono::steady_clock::now();
  auto deadline = still_since + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    peak_kb = std::max(peak_kb, status_kb(h.proc->pid(), "VmRSS"));
    uint64_t now = sent.load();
    if (now != last) {
      last = now;
      still_since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - still_since > 1s) {
      break;
    }
  }
  ::shutdown(fd, SHUT_RDWR);
  flood.join();
  EXPECT_TRUE(h.proc->running());
  // The queue holds at most 64 pieces of 64 KiB; with the frame being read and the socket
  // buffers, a few tens of MiB at most (it was 250 MiB when the queue counted frames).
  EXPECT_LT(peak_kb - base_kb, 48 * 1024) << "sent " << last << " bytes";
  EXPECT_LT(last, uint64_t{64} << 20);
}

// Snapshot requests never read, against a 64 MiB ring, under an address-space limit: at
// most one snapshot is outstanding per client, so the host lives and its memory stays
// within one copy of the ring for that client.
TEST(HostFlow, UnreadSnapshotRequestsCostOneRingCopy) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than the limit allows";
#endif
  constexpr uint64_t kRingMiB = 64;
  HostOptions o = sh_running("head -c 80000000 /dev/zero | tr '\\0' x; echo; echo FILLED; exec sleep 600");
  o.extra_args = {"--scrollback-kb", std::to_string(kRingMiB * 1024)};
  // A few copies of the ring fit; forty do not.
  o.address_space_limit = uint64_t{1536} << 20;
  o.env["MALLOC_ARENA_MAX"] = "2";
  HostRun h(o);
  ASSERT_TRUE(h.ready()) << testing::PrintToString(h.proc->stderr_lines());
  ProtocolClient c;
  ASSERT_TRUE(c.connect(h.socket));
  ASSERT_EQ(c.read_greeting().size(), 3u);
  // Read the 80 MB as they come, looking for the marker only near the end of what arrived.
  std::string tail;
  while (tail.find("FILLED") == std::string::npos) {
    auto f = c.read_frame(120s);
    ASSERT_TRUE(f) << "the output did not arrive whole";
    if (f->type != 3) continue;
    tail = tail.substr(tail.size() > 16 ? tail.size() - 16 : 0) + f->payload;
  }
  const long base_kb = status_kb(h.proc->pid(), "VmRSS");

  std::string requests;
  for (int i = 0; i < 40; ++i) requests += std::string("\x09\0\0\0\0", 5);
  // A theme the host cannot read: its line shows that every request before it was handled.
  requests += std::string(1, '\x0c') + mirel::testing::le32(1) + "x";
  ASSERT_TRUE(c.send_raw(requests));
  EXPECT_TRUE(h.proc->wait_for_stderr("unparseable SetTheme payload", 60s));
  EXPECT_TRUE(h.proc->running());
  const long grown_kb = status_kb(h.proc->pid(), "VmHWM") - base_kb;
  EXPECT_LT(grown_kb, static_cast<long>(kRingMiB * 1024 * 3 / 2)) << "grew by " << grown_kb << " kB";

  // The host still serves: a new client attaches and runs nothing but gets its replay.
  c.close();
  ProtocolClient next;
  ASSERT_TRUE(next.connect(h.socket));
  auto g = next.read_greeting(60s);
  ASSERT_EQ(g.size(), 3u);
  EXPECT_EQ(g[2].payload.size(), kRingMiB << 20);
}
