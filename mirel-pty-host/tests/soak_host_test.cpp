// Soak: one real host with one bash for the whole run, its shell printing numbered lines that
// each hold a secret and its Base64 (masked by the first client), and thousands of clients
// attaching and going, each ending by the next row of a table: Detach, close, eviction by
// the next client, SIGKILL after half a frame, SIGKILL while the host writes a large frame,
// and a client that stops reading. Checked on every client: its live lines continue after
// its replay (at or after the replay's end) with nothing doubled, reordered or missing, and
// no frame shows the secret or its Base64. At the end: the snapshot holds every line once, in
// order; host and shell are alive; threads and descriptors are back to their count at cycle
// 200 and memory has grown by less than 2 MiB (beyond what the ring took on meanwhile).
//
// MIREL_SOAK_CYCLES sets the number of cycles (default 3000, 300 in a sanitizer build); the
// run also ends after 5 minutes, whichever comes first.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "host_fixture.hpp"
#include "mirel/support/encoding.hpp"

namespace mirel::pty_host::test {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kDefaultCycles = 300;
#else
constexpr int kDefaultCycles = 3000;
#endif
constexpr auto kTimeBudget = std::chrono::minutes(5);

int cycles_wanted() {
  const char* v = std::getenv("MIREL_SOAK_CYCLES");
  return v && std::atoi(v) > 0 ? std::atoi(v) : kDefaultCycles;
}

const std::string kSecret = "SoakS3cretValue-7f3a9c";

std::vector<std::string> forbidden() {
  return {kSecret, support::base64_encode(support::bytes_of(kSecret))};
}

struct Usage {
  long threads = 0;
  long fds = 0;
  long rss_kb = 0;
};

Usage usage_of(pid_t pid) {
  Usage u;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "Threads:") status >> u.threads;
    if (key == "VmRSS:") status >> u.rss_kb;
  }
  for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++u.fds;
  return u;
}

// The numbers of the whole producer lines ("L" and 7 digits, then a space) in `text`, in
// order; a piece before the first line end counts only if it begins at a line start.
std::vector<long> line_numbers(const std::string& text, bool starts_at_line_start) {
  std::vector<long> out;
  size_t start = 0;
  bool whole = starts_at_line_start;
  for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    std::string_view line(text.data() + start, nl - start);
    if (whole && line.size() > 9 && line[0] == 'L' && line[8] == ' ') {
      bool digits = true;
      for (size_t i = 1; i < 8; ++i) digits = digits && line[i] >= '0' && line[i] <= '9';
      if (digits) out.push_back(std::stol(std::string(line.substr(1, 7))));
    }
    whole = true;
    start = nl + 1;
  }
  return out;
}

struct Totals {
  int cycles = 0;
  int kills = 0;
  size_t bytes_checked = 0;
  int failures = 0;
};

void check_frame(const Frame& f, Totals& t, const char* where) {
  t.bytes_checked += f.payload.size();
  for (const auto& s : forbidden()) {
    if (f.payload.find(s) != std::string::npos) {
      ADD_FAILURE() << where << ": a frame of type " << int(f.type) << " shows the secret";
      ++t.failures;
    }
  }
}

// Live lines must follow the replay: the first at or after its end, then one by one.
void check_order(const std::string& replay, const std::string& live, Totals& t, int cycle) {
  auto before = line_numbers(replay, true);
  auto after = line_numbers(live, replay.empty() || replay.back() == '\n');
  long last = before.empty() ? 0 : before.back();
  for (size_t i = 1; i < before.size(); ++i) {
    if (before[i] != before[i - 1] + 1) {
      ADD_FAILURE() << "cycle " << cycle << ": replay line " << before[i] << " after " << before[i - 1];
      ++t.failures;
      return;
    }
  }
  for (size_t i = 0; i < after.size(); ++i) {
    const long n = after[i];
    if (n <= last || (i > 0 && n != last + 1)) {
      ADD_FAILURE() << "cycle " << cycle << ": live line " << n << " after " << last;
      ++t.failures;
      return;
    }
    last = n;
  }
}

// A child process that attaches, does `act` and then tells the parent (through a pipe) that
// it may be killed; the parent kills it with SIGKILL.
template <typename Act>
bool killed_client(const fs::path& socket, Act act) {
  int p[2];
  if (::pipe(p) != 0) return false;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    ProtocolClient c;
    if (c.connect(socket) && c.read_greeting().size() == 3) act(c);
    char b = 1;
    (void)!::write(p[1], &b, 1);
    for (;;) ::pause();
  }
  ::close(p[1]);
  char b = 0;
  bool told = ::read(p[0], &b, 1) == 1;
  ::close(p[0]);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return told;
}

TEST(HostSoak, AttachDetachCycles) {
  HostOptions o;
  o.extra_args = {"--scrollback-kb=65536"};
  HostRun h(o);
  ASSERT_TRUE(h.ready());
  {
    std::ofstream(h.dir() / "s") << kSecret;
    std::ofstream(h.dir() / "b") << support::base64_encode(support::bytes_of(kSecret));
    std::ofstream(h.dir() / "p.sh") << "S=$(cat s); B=$(cat b); i=0\n"
                                       "while [ ! -e stop ]; do i=$((i+1)); printf 'L%07d %s %s\\n' $i \"$S\" \"$B\"; "
                                       "sleep 0.01; done\n"
                                       "printf 'END%s\\n' '-OF-RUN'\n";
  }
  {
    auto first = h.attach();
    ASSERT_TRUE(first.send_frame(13, R"({"seq":1,"masks":[{"name":"soak","value":")" + kSecret + R"("}]})"));
    ASSERT_TRUE(first.read_until_type(14));
    ASSERT_TRUE(first.send_input("bash p.sh\n"));
    ASSERT_TRUE(first.wait_for_output("L0000002 ", 30s));
    first.send_frame(11);
  }

  const int wanted = cycles_wanted();
  const auto started = std::chrono::steady_clock::now();
  Totals t;
  std::optional<ProtocolClient> held;  // evicted or stalled: checked once the next client is in
  std::optional<Usage> base;
  size_t base_ring = 0;
  std::array<std::chrono::steady_clock::duration, 6> row_time{};
  auto cycle_start = std::chrono::steady_clock::now();
  int last_row = 0;
  for (int cycle = 1; cycle <= wanted && std::chrono::steady_clock::now() - started < kTimeBudget; ++cycle) {
    auto now = std::chrono::steady_clock::now();
    if (cycle > 1) row_time[last_row] += now - cycle_start;
    cycle_start = now;
    t.cycles = cycle;
    const int row = cycle % 6;
    last_row = row;
    if (row == 3 || row == 4) {
      // SIGKILL after half a frame; SIGKILL while the host writes a large frame.
      bool ok = killed_client(h.socket, [row](ProtocolClient& c) {
        if (row == 3) {
          c.send_raw(std::string("\x06\x40\x00\x00\x00", 5) + std::string(32, 'x'));
        } else {
          c.send_frame(9);
          uint8_t head[5];
          (void)!::recv(c.fd(), head, sizeof head, MSG_WAITALL);
        }
      });
      EXPECT_TRUE(ok) << "cycle " << cycle;
      ++t.kills;
      if (held) {
        EXPECT_TRUE(held->wait_closed(30s)) << "cycle " << cycle << ": the evicted client stays connected";
        held.reset();
      }
      continue;
    }
    ProtocolClient c;
    ASSERT_TRUE(c.connect(h.socket)) << "cycle " << cycle;
    auto g = c.read_greeting(30s);
    ASSERT_EQ(g.size(), 3u) << "cycle " << cycle;
    for (const auto& f : g) check_frame(f, t, "greeting");
    if (held) {
      EXPECT_TRUE(held->wait_closed(30s)) << "cycle " << cycle << ": the evicted client stays connected";
      for (auto& f : held->skipped()) check_frame(f, t, "held client");
      check_frame(Frame{3, held->output()}, t, "held client output");
      held.reset();
    }
    if (row == 5) {  // stops reading: never read again, evicted by the next client
      held.emplace(std::move(c));
      continue;
    }
    const std::string& replay = g[2].payload;
    // Live output until it holds a whole line.
    std::string live;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (line_numbers(live, replay.empty() || replay.back() == '\n').empty() &&
           std::chrono::steady_clock::now() < deadline) {
      auto f = c.read_frame(1s);
      if (!f) continue;
      check_frame(*f, t, "client");
      if (f->type == 3) live += f->payload;
    }
    check_order(replay, live, t, cycle);
    if (row == 0) {
      c.send_frame(11);
      EXPECT_TRUE(c.wait_closed(30s)) << "cycle " << cycle;
    } else if (row == 1) {
      c.close();
    } else {
      held.emplace(std::move(c));  // evicted by the next client
    }
    if (!base && cycle >= 200 && row == 0) {
      // Threads of the clients gone end on their own: wait until the count holds still.
      Usage prev = usage_of(h.proc->pid());
      for (int i = 0; i < 50; ++i) {
        std::this_thread::sleep_for(20ms);
        Usage now = usage_of(h.proc->pid());
        if (now.threads == prev.threads && now.fds == prev.fds) break;
        prev = now;
      }
      base = prev;
      base_ring = replay.size();
    }
    if (t.failures > 20) break;
  }
  held.reset();

  // The end of the run: stop the producer and read the whole ring.
  auto last = h.attach();
  { std::ofstream(h.dir() / "stop") << ""; }
  ASSERT_TRUE(HostRun::wait_for_screen(last, "END-OF-RUN", 60s));
  ASSERT_TRUE(last.send_frame(9));
  auto snap = last.read_until_type(10, 30s);
  ASSERT_TRUE(snap);
  check_frame(*snap, t, "final snapshot");
  auto all = line_numbers(snap->payload, true);
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front(), 1);
  for (size_t i = 1; i < all.size(); ++i) {
    if (all[i] != all[i - 1] + 1) {
      ADD_FAILURE() << "final snapshot: line " << all[i] << " after " << all[i - 1];
      ++t.failures;
      break;
    }
  }
  last.send_frame(11);
  EXPECT_TRUE(last.wait_closed(30s));

  // Host and shell alive; threads and descriptors back to their count.
  EXPECT_EQ(::kill(h.proc->pid(), 0), 0);
  Usage end = usage_of(h.proc->pid());
  if (base) {
    for (int i = 0; i < 500 && (end.threads > base->threads || end.fds > base->fds); ++i) {
      std::this_thread::sleep_for(20ms);
      end = usage_of(h.proc->pid());
    }
    EXPECT_LE(end.threads, base->threads);
    EXPECT_LE(end.fds, base->fds);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    const long ring_growth_kb = static_cast<long>((snap->payload.size() - std::min(base_ring, snap->payload.size())) / 1024);
    // (A sanitizer's quarantine of freed blocks grows the process by design.)
    EXPECT_LT(end.rss_kb - base->rss_kb - ring_growth_kb, 2048)
        << "RSS " << base->rss_kb << " kB at cycle 200, " << end.rss_kb << " kB at the end";
#else
    (void)base_ring;
#endif
  }
  std::printf("host soak: %d cycles, %d kill cases, %zu bytes checked, %zu lines, threads %ld -> %ld, fds %ld -> %ld, "
              "RSS %ld kB -> %ld kB, failures %d\n",
              t.cycles, t.kills, t.bytes_checked, all.size(), base ? base->threads : 0L, end.threads,
              base ? base->fds : 0L, end.fds, base ? base->rss_kb : 0L, end.rss_kb, t.failures);
  std::printf("host soak: milliseconds per ending (detach, close, eviction, kill mid-frame, kill mid-write, "
              "stalled):");
  for (auto d : row_time) {
    std::printf(" %lld", static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count() /
                                                std::max(1, t.cycles / 6)));
  }
  std::printf("\n");
  EXPECT_EQ(t.failures, 0);
}

}  // namespace
}  // namespace mirel::pty_host::test
