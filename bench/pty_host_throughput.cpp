// Output throughput of mirel-pty-host to one socket client, against a bare PTY read loop
// running the same command in the same run, plus the keystroke round trip (an input frame
// to the output frame carrying its echo).
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "mirel/testing/host_process.hpp"
#include "mirel/testing/protocol_client.hpp"
#include "mirel/testing/temp_dir.hpp"
#include "pty.hpp"

using namespace std::chrono;
using namespace mirel::testing;
namespace host = mirel::pty_host;

namespace {

struct Rate {
  double bytes = 0;
  double seconds = 0;
  double mib_per_s() const { return bytes / seconds / (1024.0 * 1024.0); }
};

// Runs `script` under /bin/sh in a cooked PTY and reads the master until the shell is gone.
Rate bare_pty(const std::string& script) {
  auto pair = host::open_pty(24, 80);
  if (!pair) std::abort();
  host::SpawnRequest req{"/bin/sh", {"-c", script}, "/", {"PATH=/usr/bin:/bin", "LANG=C"}};
  auto start = steady_clock::now();
  auto child = host::spawn_on_pty(req, pair->slave.get());
  if (!child) std::abort();
  pair->slave.reset();
  std::vector<char> buf(8192);
  double total = 0;
  for (;;) {
    ssize_t n = ::read(pair->master.get(), buf.data(), buf.size());
    if (n <= 0) break;
    total += static_cast<double>(n);
  }
  Rate r{total, duration<double>(steady_clock::now() - start).count()};
  child->kill();
  return r;
}

struct Host {
  TempDir dir;
  std::unique_ptr<Process> proc;
  ProtocolClient client;

  explicit Host(const std::string& script) {
    std::vector<std::string> args = {"--id", "b", "--workspace", "b", "--socket", (dir / "s").string(),
                                     "--pid-file", (dir / "p.pid").string(), "--metadata-file",
                                     (dir / "m.json").string(), "--shell", "/bin/sh", "--shell-arg=-c",
                                     "--shell-arg=" + script};
    proc = std::make_unique<Process>(ProcessOptions{MIREL_PTY_HOST_BIN, args, dir.path(), {{"LANG", "C"}}, false});
    if (!wait_for_file(dir / "p.pid") || !client.connect(dir / "s") || client.read_greeting().size() != 3) {
      std::fprintf(stderr, "host did not start\n");
      std::exit(1);
    }
  }
};

// The script waits for one line of input so that timing starts with the client attached.
Rate through_host(const std::string& script) {
  Host h("read go; " + script);
  auto start = steady_clock::now();
  h.client.send_input("go\n");
  double total = 0;
  for (;;) {
    auto f = h.client.read_frame(120s);
    if (!f) break;
    if (f->type == 3) total += static_cast<double>(f->payload.size());
    if (f->type == 5) break;
  }
  Rate r{total, duration<double>(steady_clock::now() - start).count()};
  h.proc->wait_exit(10s);
  return r;
}

void keystroke_round_trip() {
  Host h("stty -icanon; cat >/dev/null");
  // Wait for the shell to reach cat, whose terminal echoes every byte at once.
  std::this_thread::sleep_for(300ms);
  std::vector<double> us;
  for (int i = 0; i < 2000; ++i) {
    char key = static_cast<char>('a' + i % 26);
    auto t0 = steady_clock::now();
    h.client.send_input(std::string(1, key));
    for (;;) {
      auto f = h.client.read_frame(5s);
      if (!f) return;
      if (f->type == 3 && f->payload.find(key) != std::string::npos) break;
    }
    us.push_back(duration<double, std::micro>(steady_clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  std::printf("keystroke round trip: median %.0f us, p99 %.0f us (%zu keys)\n", us[us.size() / 2],
              us[us.size() * 99 / 100], us.size());
}

void compare(const char* name, const std::string& script) {
  // Best of three for each side, interleaved, to keep machine noise out of the ratio.
  Rate bare{0, 1e9}, hosted{0, 1e9};
  for (int i = 0; i < 3; ++i) {
    Rate b = bare_pty(script);
    Rate h = through_host(script);
    if (b.mib_per_s() > bare.mib_per_s() || bare.bytes == 0) bare = b;
    if (h.mib_per_s() > hosted.mib_per_s() || hosted.bytes == 0) hosted = h;
  }
  std::printf("%-26s bare pty %8.1f MiB/s   through host %8.1f MiB/s   ratio %.2f\n", name, bare.mib_per_s(),
              hosted.mib_per_s(), hosted.mib_per_s() / bare.mib_per_s());
}

}  // namespace

int main() {
  compare("seq 1 3000000", "seq 1 3000000");
  compare("200-byte lines (30 MB)", "yes $(printf '%0199d' 0) | head -n 150000");
  keystroke_round_trip();
  return 0;
}
