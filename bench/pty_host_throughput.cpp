// Output throughput of mirel-pty-host to one socket client reading as fast as it can,
// against a bare PTY read loop running the same command in the same run, and against dtach
// and tmux running it too (tmux renders a screen instead of forwarding the byte stream, so
// its ratio is printed as a reference only). Then the keystroke round trip: an input frame
// to the output frame carrying its echo, keys 2 ms apart, against the same through a bare
// PTY.
//
// A run counts only when it was complete: every byte of the command's output arrived, in
// order, and for the host the Exited frame after it (dtach: its end-of-session line; tmux:
// its "[exited]" line). Incomplete runs are counted and printed, never timed.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mirel/testing/host_process.hpp"
#include "mirel/testing/protocol_client.hpp"
#include "mirel/testing/temp_dir.hpp"
#include "pty.hpp"

using namespace std::chrono;
using namespace mirel::testing;
namespace host = mirel::pty_host;

namespace {

constexpr int kRounds = 3;

struct Workload {
  const char* name;
  std::string command;
  std::string expected;  // what a terminal with default settings shows, CR LF line ends
};

std::string seq_output(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += std::to_string(i) + "\r\n";
  return s;
}

std::string repeated_lines(size_t width, int n) {
  std::string line = std::string(width - 1, '0') + "\r\n";
  std::string s;
  s.reserve(line.size() * static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) s += line;
  return s;
}

// Every variant runs the command the same way: echo off, then it waits for one line, so
// timing starts once the reader is in place.
std::string script(const Workload& w) { return "stty -echo; read go; exec " + w.command; }

using Run = std::optional<double>;  // seconds, or nothing for an incomplete run

// The "go" line may be echoed when it arrives before stty has run.
bool complete(std::string out, const std::string& expected) {
  if (out.rfind("go\r\n", 0) == 0) out.erase(0, 4);
  return out == expected;
}

std::vector<std::string> plain_env() {
  return {"PATH=/usr/bin:/bin", "LANG=C", "TERM=xterm-256color", "HOME=/tmp"};
}

// Runs `program` on a PTY of our own (80x24), types "go", and reads the master until the
// program is gone. Returns the bytes read and the seconds from "go" to the end.
std::pair<std::string, double> run_on_pty(const std::string& program, const std::vector<std::string>& args,
                                          const std::string& typed = "go\n") {
  auto pair = host::open_pty(24, 80);
  if (!pair) std::abort();
  host::SpawnRequest req{program, args, "/", plain_env()};
  auto child = host::spawn_on_pty(req, pair->slave.get());
  if (!child) std::abort();
  pair->slave.reset();
  auto start = steady_clock::now();
  (void)!::write(pair->master.get(), typed.data(), typed.size());
  std::string out;
  std::vector<char> buf(65536);
  for (;;) {
    ssize_t n = ::read(pair->master.get(), buf.data(), buf.size());
    if (n <= 0) break;
    out.append(buf.data(), static_cast<size_t>(n));
  }
  double secs = duration<double>(steady_clock::now() - start).count();
  child->kill();
  return {std::move(out), secs};
}

Run bare_pty(const Workload& w) {
  auto [out, secs] = run_on_pty("/bin/sh", {"-c", script(w)});
  if (!complete(out, w.expected)) return std::nullopt;
  return secs;
}

struct Host {
  TempDir dir;
  std::unique_ptr<Process> proc;
  ProtocolClient client;
  std::string replay;  // the scrollback the greeting carried
  bool started = false;

  explicit Host(const std::string& shell_script) {
    std::vector<std::string> args = {"--id", "b", "--workspace", "b", "--socket", (dir / "s").string(),
                                     "--pid-file", (dir / "p.pid").string(), "--metadata-file",
                                     (dir / "m.json").string(), "--shell", "/bin/sh", "--shell-arg=-c",
                                     "--shell-arg=" + shell_script};
    proc = std::make_unique<Process>(ProcessOptions{MIREL_PTY_HOST_BIN,
                                                    args,
                                                    dir.path(),
                                                    {{"LANG", "C"},
                                                     {"MIREL_PTY_REGISTRATION_SOCKET", (dir / "none").string()},
                                                     {"MIREL_PTY_HOST_LIFELINE_FD", std::nullopt}},
                                                    false});
    if (!wait_for_file(dir / "p.pid") || !client.connect(dir / "s")) return;
    auto greeting = client.read_greeting();
    started = greeting.size() == 3;
    if (started) replay = greeting[2].payload;
  }
};

Run through_host(const Workload& w) {
  Host h(script(w));
  if (!h.started) return std::nullopt;
  auto start = steady_clock::now();
  h.client.send_input("go\n");
  std::string out;
  bool exited = false;
  for (;;) {
    auto f = h.client.read_frame(120s);
    if (!f) break;
    if (f->type == 3) out += f->payload;
    if (f->type == 5) {
      exited = true;
      break;
    }
  }
  double secs = duration<double>(steady_clock::now() - start).count();
  h.proc->wait_exit(10s);
  if (!exited || !complete(out, w.expected)) return std::nullopt;
  return secs;
}

// dtach: a detached session runs the command, and an attach client on our PTY forwards
// its output; the client ends with dtach's end-of-session line.
Run through_dtach(const Workload& w) {
  TempDir dir;
  std::string sock = (dir / "d").string();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/usr/bin/dtach", "dtach", "-n", sock.c_str(), "-z", "/bin/sh", "-c", script(w).c_str(), nullptr);
    ::_exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  if (!wait_for_file(sock, 10s)) return std::nullopt;
  auto [out, secs] = run_on_pty("/usr/bin/dtach", {"-a", sock, "-E", "-z", "-r", "none"});
  const std::string eof_line = "[EOF - dtach terminating]";
  size_t end = out.rfind(eof_line);
  if (end == std::string::npos) return std::nullopt;
  // What the session forwarded sits between the client's start and its closing line.
  size_t from = out.find(w.expected.substr(0, 8));
  if (from == std::string::npos || out.compare(from, w.expected.size(), w.expected) != 0) return std::nullopt;
  return secs;
}

// tmux: a detached session runs the command and an attach client on our PTY shows it. The
// client draws the screen rather than forwarding the stream, so a run is complete when the
// session's end ("[exited]") reached the client.
Run through_tmux(const Workload& w) {
  TempDir dir;
  std::string sock = (dir / "t").string();
  auto tmux = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"-S", sock, "-f", "/dev/null"});
    pid_t pid = ::fork();
    if (pid == 0) {
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>("tmux"));
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::setenv("TERM", "xterm-256color", 1);
      // "no server running" from the closing kill-server is expected: the session ended it.
      int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) ::dup2(null, 2);
      ::execv("/usr/bin/tmux", argv.data());
      ::_exit(127);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
  };
  if (!tmux({"new-session", "-d", "-x", "80", "-y", "24", "/bin/sh", "-c", script(w)})) return std::nullopt;
  auto [out, secs] = run_on_pty("/usr/bin/tmux", {"-S", sock, "-f", "/dev/null", "attach"});
  tmux({"kill-server"});
  if (out.find("[exited]") == std::string::npos) return std::nullopt;
  return secs;
}

struct Tally {
  std::vector<double> seconds;
  int incomplete = 0;
  void add(Run r) {
    if (r) seconds.push_back(*r);
    else ++incomplete;
  }
  // The best complete run's rate in MiB/s, or nothing.
  std::optional<double> mib_per_s(size_t bytes) const {
    if (seconds.empty()) return std::nullopt;
    return static_cast<double>(bytes) / *std::min_element(seconds.begin(), seconds.end()) / (1024.0 * 1024.0);
  }
};

std::string rate_text(const Tally& t, size_t bytes) {
  char buf[96];
  auto r = t.mib_per_s(bytes);
  if (r) std::snprintf(buf, sizeof buf, "%7.1f MiB/s (%zu complete, %d incomplete)", *r, t.seconds.size(), t.incomplete);
  else std::snprintf(buf, sizeof buf, "no complete run (%d incomplete)", t.incomplete);
  return buf;
}

std::string ratio_text(const Tally& a, const Tally& b, size_t bytes) {
  auto x = a.mib_per_s(bytes), y = b.mib_per_s(bytes);
  if (!x || !y) return "n/a (incomplete)";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f", *x / *y);
  return buf;
}

void compare(const Workload& w) {
  // Best complete run of each, the variants interleaved round by round so machine noise
  // falls on all of them alike.
  Tally bare, hosted, dtach, tmux;
  for (int i = 0; i < kRounds; ++i) {
    bare.add(bare_pty(w));
    hosted.add(through_host(w));
    dtach.add(through_dtach(w));
    tmux.add(through_tmux(w));
  }
  const size_t n = w.expected.size();
  std::printf("%s (%zu bytes, best of %d rounds)\n", w.name, n, kRounds);
  std::printf("  bare pty      %s\n", rate_text(bare, n).c_str());
  std::printf("  through host  %s\n", rate_text(hosted, n).c_str());
  std::printf("  through dtach %s\n", rate_text(dtach, n).c_str());
  std::printf("  through tmux  %s\n", rate_text(tmux, n).c_str());
  std::printf("  ratio host/bare %s   host/dtach %s   (tmux/bare %s, renders instead of forwarding)\n",
              ratio_text(hosted, bare, n).c_str(), ratio_text(hosted, dtach, n).c_str(),
              ratio_text(tmux, bare, n).c_str());
}

// Round trips of single keys, 2 ms apart, through `send` and `wait_echo`; nothing when an
// echo did not arrive.
template <typename Send, typename WaitEcho>
std::optional<std::vector<double>> key_round_trips(int keys, Send send, WaitEcho wait_echo) {
  std::vector<double> us;
  auto next = steady_clock::now();
  for (int i = 0; i < keys; ++i) {
    std::this_thread::sleep_until(next);
    next += 2ms;
    char key = static_cast<char>('a' + i % 26);
    auto t0 = steady_clock::now();
    send(key);
    if (!wait_echo(key)) return std::nullopt;
    us.push_back(duration<double, std::micro>(steady_clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  return us;
}

void keystroke_round_trip() {
  constexpr int kKeys = 2000;
  const std::string typist = "stty -icanon; echo READY; exec cat >/dev/null";

  // Bare PTY: the line discipline echoes each key at once.
  auto pair = host::open_pty(24, 80);
  if (!pair) std::abort();
  host::SpawnRequest req{"/bin/sh", {"-c", typist}, "/", plain_env()};
  auto child = host::spawn_on_pty(req, pair->slave.get());
  if (!child) std::abort();
  pair->slave.reset();
  const int master = pair->master.get();
  std::string seen;
  auto read_until = [&](const std::string& what) {
    char buf[4096];
    while (seen.find(what) == std::string::npos) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return false;
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) return false;
      seen.append(buf, static_cast<size_t>(n));
    }
    seen.clear();
    return true;
  };
  if (!read_until("READY")) std::abort();
  auto bare = key_round_trips(
      kKeys, [&](char k) { (void)!::write(master, &k, 1); }, [&](char k) { return read_until(std::string(1, k)); });
  child->kill();

  Host h(typist);
  std::optional<std::vector<double>> hosted;
  // The shell may print READY before the client is attached: it is then in the replay.
  if (h.started && (h.replay.find("READY") != std::string::npos || h.client.wait_for_output("READY", 10s))) {
    hosted = key_round_trips(
        kKeys, [&](char k) { h.client.send_input(std::string(1, k)); },
        [&](char k) {
          for (;;) {
            auto f = h.client.read_frame(5s);
            if (!f) return false;
            if (f->type == 3 && f->payload.find(k) != std::string::npos) return true;
          }
        });
  }
  if (!bare || !hosted) {
    std::printf("keystroke round trip: incomplete (an echo did not arrive)\n");
    return;
  }
  auto pct = [](const std::vector<double>& v, int p) { return v[v.size() * static_cast<size_t>(p) / 100]; };
  std::printf("keystroke round trip, %d keys 2 ms apart: bare pty median %.0f us p99 %.0f us; through host median "
              "%.0f us p99 %.0f us; median added by the host %.0f us\n",
              kKeys, pct(*bare, 50), pct(*bare, 99), pct(*hosted, 50), pct(*hosted, 99),
              pct(*hosted, 50) - pct(*bare, 50));
}

}  // namespace

int main() {
  compare({"seq 1 3000000", "seq 1 3000000", seq_output(3000000)});
  compare({"200-byte lines (30 MB)", "yes $(printf '%0199d' 0) | head -n 150000", repeated_lines(200, 150000)});
  keystroke_round_trip();
  return 0;
}
