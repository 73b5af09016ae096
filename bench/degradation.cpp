// Degradation over a long run, each measured against its own start:
//  1. thousands of attach/detach cycles against one real mirel-pty-host (bash inside): the
//     mean time per cycle of the last tenth against the first tenth; and, since the load of
//     a shared machine drifts over minutes, the last tenth against a fresh host's first
//     cycles, run in turns with them;
//  2. hundreds of real `--job-run` jobs, one after another, every job directory kept until
//     the end as a jobs folder keeps them: the mean time per job of the last tenth against
//     the first tenth; and the same with each job's time taken against the job's command
//     run alone right after it (the load drifts over minutes).
// A cycle is connect, the greeting (hello, session info, a replay holding the previous
// cycle's marker), a typed echo whose marker must come back as live output, Detach, and the
// host closing the connection. A job prints numbered lines to standard output and error and
// exits with its own code; the whole log and the exit receipt are checked after the run.
// Any failed cycle or job makes the run incomplete: it is printed as such, without ratios.
//
// Usage: mirel_degradation_bench [cycles (5000)] [jobs (500)]
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "job_dir.hpp"
#include "mirel/testing/host_process.hpp"
#include "mirel/testing/protocol_client.hpp"
#include "mirel/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using mirel::testing::ProtocolClient;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

std::string load_average() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

std::string status_of(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string key, out;
  long v = 0;
  while (f >> key) {
    if (key == "Threads:" || key == "VmRSS:") {
      f >> v;
      out += (out.empty() ? "" : ", ") + std::string(key == "VmRSS:" ? "RSS " + std::to_string(v) + " kB"
                                                                        : "threads " + std::to_string(v));
    }
  }
  long fds = 0;
  std::error_code ec;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec))
    ++fds;
  return out + ", fds " + std::to_string(fds);
}

double mean_ms(const std::vector<double>& v, size_t from, size_t n) {
  return std::accumulate(v.begin() + static_cast<long>(from), v.begin() + static_cast<long>(from + n), 0.0) /
         static_cast<double>(n);
}

double median_ms(const std::vector<double>& v, size_t from, size_t n) {
  std::vector<double> w(v.begin() + static_cast<long>(from), v.begin() + static_cast<long>(from + n));
  std::nth_element(w.begin(), w.begin() + static_cast<long>(n / 2), w.end());
  return w[n / 2];
}

// The first and last tenth of `times`, numbered from 1.
void report(const char* what, const std::vector<double>& times, bool goal = true) {
  const size_t n = times.size(), w = std::max<size_t>(1, n / 10);
  const double first = mean_ms(times, 0, w), last = mean_ms(times, n - w, w);
  const double first_med = median_ms(times, 0, w), last_med = median_ms(times, n - w, w);
  std::printf("%s %zu-%zu against 1-%zu: mean %.2f ms against %.2f ms, ratio %.2f%s; "
              "median %.2f ms against %.2f ms, ratio %.2f\n",
              what, n - w + 1, n, w, last, first, last / first, goal ? " (goal at most 1.2)" : "", last_med, first_med,
              last_med / first_med);
}

// `ours` against `reference`, each whole.
void compare(const char* what, const std::vector<double>& ours, const std::vector<double>& reference) {
  const size_t n = ours.size(), r = reference.size();
  const double a = mean_ms(ours, 0, n), b = mean_ms(reference, 0, r);
  const double am = median_ms(ours, 0, n), bm = median_ms(reference, 0, r);
  std::printf("%s: mean %.2f ms against %.2f ms, ratio %.2f; median %.2f ms against %.2f ms, ratio %.2f\n", what, a,
              b, a / b, am, bm, am / bm);
}

std::string marker(int n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "M%06d", n);
  return buf;
}

// One real host with bash inside, and the attach/detach cycles run against it.
class Host {
 public:
  explicit Host(const char* name) : name_(name) {}

  // Starts the host and waits until its shell answers; false (having said why) on failure.
  bool start() {
    const fs::path pid_file = dir_ / "t1.pid";
    proc_ = std::make_unique<mirel::testing::Process>(mirel::testing::ProcessOptions{
        MIREL_PTY_HOST_BIN,
        {"--id", "t1", "--workspace", "w1", "--socket", socket_.string(), "--pid-file", pid_file.string(),
         "--metadata-file", (dir_ / "t1.json").string(), "--shell", "/bin/bash", "--cwd", dir_.path().string(),
         "--shell-arg=--norc", "--shell-arg=--noprofile", "--shell-arg=-i"},
        dir_.path(),
        {{"PS1", "$ "},
         {"HISTFILE", (dir_ / "history").string()},
         {"MIREL_PTY_REGISTRATION_SOCKET", (dir_ / "no-agent.sock").string()},
         {"MIREL_PTY_HOST_LIFELINE_FD", std::nullopt},
         {"MIREL_FIRST_PROMPT", std::nullopt},
         {"MIREL_PTY_STARTUP_TIMEOUT_SECS", "60"},
         {"__MIREL_BASH_RCFILE", std::nullopt}},
        false});
    if (!mirel::testing::wait_for_file(pid_file, 30s)) return fail("the host never became ready");
    // Until the shell has its terminal set up, typed input can be lost: type a marker until
    // it comes back.
    ProtocolClient c;
    if (!c.connect(socket_) || c.read_greeting(30s).size() != 3) return fail("the first attach failed");
    bool seen = false;
    for (int i = 0; i < 60 && !seen; ++i)
      seen = c.send_input("echo " + marker(0).insert(1, "''") + "\n") && c.wait_for_output(marker(0), 1s);
    if (!seen || !c.send_frame(11) || !c.wait_closed(30s)) return fail("the shell never answered");
    std::printf("%s at the start: %s\n", name_, status_of(proc_->pid()).c_str());
    return true;
  }

  // The next cycle; false (having said why) when it failed.
  bool cycle() {
    const int n = ++done_;
    const auto t0 = Clock::now();
    ProtocolClient c;
    std::vector<mirel::testing::Frame> g;
    if (!c.connect(socket_)) return fail(n, "connect");
    if (g = c.read_greeting(30s); g.size() != 3) return fail(n, "the greeting");
    handshake.push_back(ms_since(t0));
    if (g[2].payload.find(marker(n - 1)) == std::string::npos) return fail(n, "the replay, which lacks the last marker");
    if (!c.send_input("echo " + marker(n).insert(1, "''") + "\n") || !c.wait_for_output(marker(n), 30s))
      return fail(n, "the echo");
    if (!c.send_frame(11) || !c.wait_closed(30s)) return fail(n, "the detach");
    whole.push_back(ms_since(t0));
    return true;
  }

  bool finish() {
    if (!proc_->running()) return fail("the host ended");
    std::printf("%s at the end: %s\n", name_, status_of(proc_->pid()).c_str());
    return true;
  }

  std::vector<double> whole;      // each cycle
  std::vector<double> handshake;  // connect to the end of the greeting

 private:
  bool fail(const char* why) {
    std::printf("%s: INCOMPLETE: %s\n", name_, why);
    return false;
  }
  bool fail(int n, const char* at) {
    std::printf("%s: INCOMPLETE: cycle %d failed at %s\n", name_, n, at);
    return false;
  }

  const char* name_;
  mirel::testing::TempDir dir_;
  fs::path socket_ = dir_ / "s.sock";
  std::unique_ptr<mirel::testing::Process> proc_;
  int done_ = 0;
};

std::vector<double> tail(const std::vector<double>& v, size_t n) { return {v.end() - static_cast<long>(n), v.end()}; }

// Attach/detach cycles against one host; during the last tenth, a fresh host started then
// takes turns with it, as a reference measured under the same load. False when a cycle
// failed.
bool host_cycles(int cycles) {
  const auto t0 = Clock::now();
  const int window = std::max(1, cycles / 10);
  Host old_host("host"), fresh("fresh host");
  if (!old_host.start()) return false;
  for (int n = 1; n <= cycles - window; ++n)
    if (!old_host.cycle()) return false;
  if (!fresh.start()) return false;
  for (int n = 1; n <= window; ++n) {
    // Each goes first in every other turn.
    Host& first = n % 2 ? old_host : fresh;
    Host& second = n % 2 ? fresh : old_host;
    if (!first.cycle() || !second.cycle()) return false;
  }
  if (!old_host.finish() || !fresh.finish()) return false;
  std::printf("host: %d attach/detach cycles complete (greeting, replay, echo, detach checked) in %.1f s\n", cycles,
              std::chrono::duration<double>(Clock::now() - t0).count());
  report("host cycles", old_host.whole);
  // The same load for both: the long-lived host's last cycles against a fresh host's first.
  const size_t w = static_cast<size_t>(window);
  compare("host cycles, last tenth against a fresh host's first cycles taking turns with them",
          tail(old_host.whole, w), fresh.whole);
  // The greeting waits for the host's main loop to take the connection in (it sleeps
  // between rounds); the rest of the cycle is the echo through the shell and the detach.
  auto rest = [](const Host& h) {
    std::vector<double> r(h.whole.size());
    for (size_t i = 0; i < r.size(); ++i) r[i] = h.whole[i] - h.handshake[i];
    return r;
  };
  report("host handshakes", old_host.handshake, false);
  report("host echo and detach", rest(old_host), false);
  compare("host handshakes against the fresh host's", tail(old_host.handshake, w), fresh.handshake);
  compare("host echo and detach against the fresh host's", tail(rest(old_host), w), rest(fresh));
  return true;
}

std::string numbered(char prefix, int lines) {
  std::string s;
  for (int i = 1; i <= lines; ++i) s += prefix + std::to_string(i) + "\n";
  return s;
}

// Runs `argv` with its standard streams on /dev/null; its wait status, or -1.
int run_quiet(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  while (pid > 0 && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return pid > 0 ? status : -1;
}

struct JobTimes {
  std::vector<double> runner;  // runner start to runner exit
  std::vector<double> bare;    // the job's command run alone, in turn with each job
};

// Jobs run one after another, each directory kept; after each, the same command alone (its
// output thrown away) as a measure of the machine's load at that moment. Returns the
// milliseconds of both, or nothing (having said why) when a job failed.
std::optional<JobTimes> job_runs(int jobs) {
  constexpr int kLines = 200;
  const std::string script = "i=0; while [ $i -lt " + std::to_string(kLines) +
                             " ]; do i=$((i+1)); echo o$i; echo e$i >&2; done; exit $0";
  const std::string want_out = numbered('o', kLines), want_err = numbered('e', kLines);
  std::vector<std::unique_ptr<mirel::job_runner::testing::JobDir>> dirs;
  JobTimes times;
  for (int n = 1; n <= jobs; ++n) {
    auto& dir = *dirs.emplace_back(std::make_unique<mirel::job_runner::testing::JobDir>());
    const int code = n % 7;
    dir.write_spec(mirel::job_runner::testing::JobDir::spec({"sh", "-c", script, std::to_string(code)}));
    auto t0 = Clock::now();
    const int status = run_quiet({MIREL_PTY_HOST_BIN, "--job-run", dir.path().string()});
    times.runner.push_back(ms_since(t0));
    t0 = Clock::now();
    const int bare = run_quiet({"sh", "-c", script, std::to_string(code)});
    times.bare.push_back(ms_since(t0));
    if (bare < 0 || !WIFEXITED(bare) || WEXITSTATUS(bare) != code) {
      std::printf("jobs: INCOMPLETE: the bare run of job %d ended with status %d\n", n, bare);
      return std::nullopt;
    }
    std::string why;
    auto exit = dir.receipt("exit.json");
    if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      why = "the runner failed (" + dir.text("runner.err") + ")";
    } else if (!exit || exit->value("state", "") != "exited" || exit->value("exit_code", -1) != code) {
      why = "the exit receipt is " + (exit ? exit->dump() : std::string("missing"));
    } else if (auto log = dir.log(); log.out != want_out || log.err != want_err) {
      why = "the log holds " + std::to_string(log.out.size()) + " + " + std::to_string(log.err.size()) +
            " bytes, not every line once in order";
    }
    if (!why.empty()) {
      std::printf("jobs: INCOMPLETE: job %d: %s\n", n, why.c_str());
      return std::nullopt;
    }
  }
  return times;
}

}  // namespace

int main(int argc, char** argv) {
  const int cycles = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int jobs = argc > 2 ? std::atoi(argv[2]) : 500;
  if (cycles < 10 || jobs < 10) {
    std::fprintf(stderr, "usage: mirel_degradation_bench [cycles >= 10] [jobs >= 10]\n");
    return 2;
  }
  int failed = 0;
  std::printf("load average at the start: %s\n", load_average().c_str());
  if (!host_cycles(cycles)) ++failed;
  std::printf("load average: %s\n", load_average().c_str());
  const auto t1 = Clock::now();
  if (auto times = job_runs(jobs)) {
    std::printf("jobs: %d jobs complete (every line, exit code and receipt checked) in %.1f s\n", jobs,
                std::chrono::duration<double>(Clock::now() - t1).count());
    report("jobs", times->runner);
    report("bare runs of the jobs' command", times->bare, false);
    // Each window's jobs against the bare runs taken in turn with them: the load drifts.
    const size_t n = times->runner.size(), w = std::max<size_t>(1, n / 10);
    const double first = mean_ms(times->runner, 0, w) / mean_ms(times->bare, 0, w);
    const double last = mean_ms(times->runner, n - w, w) / mean_ms(times->bare, n - w, w);
    std::printf("jobs against their bare runs: %.2f at %zu-%zu, %.2f at 1-%zu, ratio %.2f\n", last, n - w + 1, n,
                first, w, last / first);
  } else {
    ++failed;
  }
  std::printf("load average at the end: %s\n", load_average().c_str());
  return failed ? 1 : 0;
}
