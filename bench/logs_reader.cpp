// mirel-logs against jq on a generated critical log: input MB/s of `target X` and `since D`
// (--json to /dev/null) and of jq doing the same filter, interleaved, three repeats; then the
// peak resident memory of `errors --last 20` and `summary`.
//
// MIREL_BENCH_LOG_MB sets the log's size (default 1024). Both programs run pinned to one core.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// What generate wrote, counted while writing. The match counts are the expected results that main
// holds both programs to, and the byte count is the basis of the MB/s figures.
struct Generated {
  uint64_t bytes = 0;
  uint64_t lines = 0;
  uint64_t target_matches = 0;
  uint64_t since_matches = 0;
};

// Formats a time as UTC with fixed-width fields, so comparing two results as text also orders them
// by time; the jq filter for `since` depends on that. 1500 ms after the epoch gives
// 1970-01-01T00:00:01.500Z.
std::string iso(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  const std::time_t secs = ms / 1000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return fmt::format("{}.{:03}Z", buf, ms % 1000);
}

// Records with fields, breadcrumbs, some panics and non-ASCII text. About 1% have the target
// "agent::needle", and the last 1% are from the last half hour (the rest is two days old).
Generated generate(const fs::path& file, uint64_t target_bytes) {
  std::ofstream out(file, std::ios::binary);
  // A fixed seed repeats the same random choices in every run; only the timestamps follow the
  // clock.
  std::mt19937_64 rng(7);
  const auto now = std::chrono::system_clock::now();
  const char* targets[] = {"agent::rpc", "agent::voice", "agent::store", "tray::client", "agent::sync"};
  const char* levels[] = {"error", "warn", "critical"};
  Generated g;
  // A log of 1 MiB, 1048576 bytes, turns recent at byte 1038091. Since the test uses the bytes
  // already written, the recent records form one block at the end.
  const uint64_t recent_from = target_bytes - target_bytes / 100;
  std::string line;
  while (g.bytes < target_bytes) {
    const bool recent = g.bytes >= recent_from;
    const bool needle = rng() % 100 == 0;
    const bool panic = rng() % 50 == 0;
    // Both groups lie far from the one-hour cutoff, about half an hour on one side and 47 hours on
    // the other, so the time spent generating does not soon carry a record across it. The added
    // milliseconds wrap around, so timestamps repeat and sometimes step back.
    const auto when = recent ? now - std::chrono::minutes(30) + std::chrono::milliseconds(g.lines % 1000)
                             : now - std::chrono::hours(48) + std::chrono::milliseconds(g.lines % 100000);
    // The record is left without its closing brace so that a panic can still be added; the brace
    // follows below.
    line = fmt::format(
        R"({{"ts":"{}","level":"{}","target":"{}","file":"src/agent/module_{}.ts","line":{},"msg":"request {} failed: délai dépassé — コネクション {}",)"
        R"("fields":{{"attempt":{},"latency_ms":{}.{},"peer":"node-{:016x}","ok":false,"tags":["a","b"],"nested":{{"k":"v","n":null}}}},)"
        R"("breadcrumbs":["connect {}","handshake","send frame {}","await reply"])",
        iso(when), levels[rng() % 3], needle ? "agent::needle" : targets[rng() % 5], rng() % 40, rng() % 2000,
        g.lines, rng() % 10, rng() % 5, rng() % 900, rng() % 1000, rng(), rng() % 100, rng() % 100);
    if (panic) {
      // In a raw string \n stays a backslash and an n, which is the JSON escape, so the record
      // keeps to one line.
      line += R"(,"panic":{"payload":"called `Option::unwrap()` on a `None` value","location":"src/core.rs:42:17","backtrace":"0: core::panicking\n1: agent::run\n2: main\n","thread":"tokio-runtime-worker"})";
    }
    line += "}\n";
    out << line;
    g.bytes += line.size();
    ++g.lines;
    if (needle) ++g.target_matches;
    if (recent) ++g.since_matches;
  }
  return g;
}

// A prefix for a shell command, hence the trailing space. Without taskset it is empty and the
// command runs unpinned. Only the rate runs use it, not the checks or the memory runs.
std::string pin() { return access("/usr/bin/taskset", X_OK) == 0 ? "/usr/bin/taskset -c 1 " : ""; }

// Runs a shell command; its wall time in seconds, or a negative value when it failed.
double timed(const std::string& command) {
  const auto start = Clock::now();
  // The time includes starting the shell. For a pipeline the status is that of its last command
  // only.
  const int rc = std::system(command.c_str());
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  return rc == 0 ? secs : -1;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

size_t count_lines(const std::string& s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')); }

// Peak resident memory in MiB of one run of `args`, output discarded.
double peak_rss_mib(const std::vector<std::string>& args) {
  std::fflush(stdout);  // the child must not print our buffered text again
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // _exit leaves without flushing the stdio buffers copied from the parent. Any non-zero code
    // here makes the parent return -1.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) _exit(126);
    // execv does not search PATH, so the first argument must be a path to the program.
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  struct rusage ru{};
  // wait4 gives the usage of this one child; totals over all children would also include the jq
  // runs before it.
  if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  // Linux reports the peak in KiB, so 65536 becomes 64 MiB.
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

}  // namespace

int main() {
  const uint64_t mb = std::getenv("MIREL_BENCH_LOG_MB") ? std::strtoull(std::getenv("MIREL_BENCH_LOG_MB"), nullptr, 10) : 1024;
  if (access("/usr/bin/jq", X_OK) != 0) {
    fmt::print("jq is not installed: no reference, no ratio\n");
    return 1;
  }
  const fs::path dir = fs::temp_directory_path() / fmt::format("mirel-logs-bench-{}", getpid());
  fs::create_directories(dir);
  const fs::path log = dir / "critical.jsonl";
  fmt::print("generating a {} MiB log...\n", mb);
  const Generated g = generate(log, mb << 20);
  // The size asked for is in MiB but rates are in units of 10^6 bytes, so a 1024 MiB log counts as
  // about 1074 MB.
  const double size_mb = static_cast<double>(g.bytes) / 1e6;
  fmt::print("log: {} lines, {:.0f} MB; {} lines with target agent::needle, {} from the last hour\n", g.lines, size_mb,
             g.target_matches, g.since_matches);

  const std::string ours = std::string(MIREL_LOGS_BIN);
  // jq gets a cutoff fixed here, while mirel-logs is given "1h". A small difference between the
  // two does not matter, as no record lies near the limit.
  const std::string cutoff = iso(std::chrono::system_clock::now() - std::chrono::hours(1));
  struct Filter {
    const char* name;
    std::string ours;
    std::string jq;
    uint64_t expect;
  } filters[] = {
      {"target needle", fmt::format("'{}' --log-dir '{}' --json target needle", ours, dir.string()),
       fmt::format("/usr/bin/jq -c 'select(.target | contains(\"needle\"))' '{}'", log.string()), g.target_matches},
      {"since 1h", fmt::format("'{}' --log-dir '{}' --json since 1h", ours, dir.string()),
       fmt::format("/usr/bin/jq -c 'select(.ts >= \"{}\")' '{}'", cutoff, log.string()), g.since_matches},
  };

  // Complete and correct first: both select the same records (ts, target, msg), as many as
  // were generated.
  bool correct = true;
  for (const auto& f : filters) {
    const fs::path a = dir / "ours.txt";
    const fs::path b = dir / "ref.txt";
    const bool ran =
        timed(f.ours + " | /usr/bin/jq -c '.[] | [.ts, .target, .msg]' > '" + a.string() + "'") >= 0 &&
        timed(f.jq + " | /usr/bin/jq -c '[.ts, .target, .msg]' > '" + b.string() + "'") >= 0;
    const std::string x = read_all(a);
    const std::string y = read_all(b);
    // The count guards against two outputs that agree but are both empty or short. It also exposes
    // a first program that failed in the pipe, which the exit status does not show.
    const bool same = ran && x == y && count_lines(x) == f.expect;
    fmt::print("check {}: ours {} records, jq {}, generated {}: {}\n", f.name, count_lines(x), count_lines(y), f.expect,
               same ? "equal" : "DIFFERENT");
    correct = correct && same;
  }
  if (!correct) {
    fmt::print("INCOMPLETE RUN: outputs differ, no rates reported\n");
    fs::remove_all(dir);
    return 1;
  }

  const std::string p = pin();
  for (const auto& f : filters) {
    double best_ours = 0;
    double best_jq = 0;
    for (int rep = 1; rep <= 3; ++rep) {
      // Each repeat runs both programs back to back, so a change in the machine's load tends to
      // touch both.
      const double t_ours = timed(p + f.ours + " > /dev/null");
      const double t_jq = timed(p + f.jq + " > /dev/null");
      if (t_ours < 0 || t_jq < 0) {
        fmt::print("INCOMPLETE RUN: a command failed\n");
        fs::remove_all(dir);
        return 1;
      }
      const double r_ours = size_mb / t_ours;
      const double r_jq = size_mb / t_jq;
      // The best rates are kept separately and may come from different repeats, so the final ratio
      // need not equal any ratio printed above it.
      best_ours = std::max(best_ours, r_ours);
      best_jq = std::max(best_jq, r_jq);
      fmt::print("{:14} run {}: mirel-logs {:7.1f} MB/s   jq {:6.1f} MB/s   ratio {:5.1f}x\n", f.name, rep, r_ours, r_jq,
                 r_ours / r_jq);
    }
    fmt::print("{:14} best : mirel-logs {:7.1f} MB/s   jq {:6.1f} MB/s   ratio {:5.1f}x  (goal: 5x and 250 MB/s)\n",
               f.name, best_ours, best_jq, best_ours / best_jq);
  }

  for (const auto& view : std::vector<std::vector<std::string>>{{"errors", "--last", "20"}, {"summary"}}) {
    std::vector<std::string> args = {ours, "--log-dir", dir.string()};
    args.insert(args.end(), view.begin(), view.end());
    // Memory is measured on the program started directly, without a shell, so that the peak
    // belongs to it alone.
    const double rss = peak_rss_mib(args);
    fmt::print("peak RSS of {:16}: {:6.1f} MiB (goal: under 64 MiB)\n", fmt::format("{}", fmt::join(view, " ")), rss);
  }
  fs::remove_all(dir);
  return 0;
}
