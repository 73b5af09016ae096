// The launcher shim's cost against the least a launcher can do: a bare static program that
// posix_spawns the tool and waits for it (built from this file with MIREL_BENCH_BARE_LAUNCHER).
// Both start the same tool with the same arguments, interleaved, in the same run; the ratio of
// their medians is the figure to watch (goal: at most 1.3). Two tools: a tiny static program
// (the worst case, where the launcher is most of the time) and a copy of /bin/true.
//
// The shim's own work is then split into its parts, each timed in this process with the
// shim's own code: configuration, PATH walk, arguments and environment (probes skipped, as no
// session isolation or observer is configured), and spawn + wait of the tool against a bare
// posix_spawn + wait of it.
//
// Every run is checked: the tool's exit status must come back through the launcher.
//
// Usage: mirel_cli_shim_bench [runs]
#include <errno.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

#ifdef MIREL_BENCH_BARE_LAUNCHER

// "bare <tool> [args...]": spawn, wait, pass the status on. Given no tool path (an argument
// that is not absolute, or none), it is itself the tiny tool: it exits with 7 at once.
int main(int argc, char** argv) {
  if (argc < 2 || argv[1][0] != '/') return 7;
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[1], nullptr, nullptr, argv + 1, environ) != 0) return 126;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 126;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 126;
}

#else

#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "mirel/cli_shim/ai_args_env.hpp"
#include "mirel/cli_shim/child_process.hpp"
#include "mirel/cli_shim/claude_context.hpp"
#include "mirel/cli_shim/codex_cwd.hpp"
#include "mirel/cli_shim/environment.hpp"
#include "mirel/cli_shim/launch_context.hpp"
#include "mirel/cli_shim/path_resolution.hpp"
#include "mirel/cli_shim/shim_config.hpp"

namespace {

namespace fs = std::filesystem;
namespace cs = mirel::cli_shim;
using Clock = std::chrono::steady_clock;

const std::vector<std::string> kUserArgs{"--model", "opus", "fix the bug"};

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

double cpu_us(const rusage& r) {
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e6 +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec);
}

// Starts `args[0]` with `args`, waits, checks its status; microseconds from spawn to reaped.
// `cpu` receives the processor time of the child and of the children it waited for, which a
// busy machine disturbs far less than the elapsed time.
double spawn_and_wait(std::vector<std::string> args, std::vector<std::string> env, int expected, bool& complete,
                      double* cpu = nullptr) {
  auto argv = pointers(args);
  auto envp = pointers(env);
  const auto start = Clock::now();
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) {
    complete = false;
    return 0;
  }
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  const double took = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  if (cpu != nullptr) *cpu = cpu_us(usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != expected) {
    std::fprintf(stderr, "%s: status %d, expected exit %d\n", argv[0], status, expected);
    complete = false;
  }
  return took;
}

double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

double p95(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[std::min(samples.size() - 1, samples.size() * 95 / 100)];
}

// Mean microseconds of `step` over `runs` calls.
double mean_of(int runs, const std::function<void()>& step) {
  const auto start = Clock::now();
  for (int i = 0; i < runs; ++i) step();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / runs;
}

struct Layout {
  fs::path root;
  fs::path shims;
  fs::path real;
  std::string path_value;
  std::vector<std::string> env;
};

Layout make_layout(const fs::path& shim_binary, const fs::path& tool) {
  char tmpl[] = "/tmp/mirel-shim-bench.XXXXXX";
  Layout l;
  l.root = ::mkdtemp(tmpl);
  l.shims = l.root / "shims";
  l.real = l.root / "real";
  fs::create_directories(l.shims);
  fs::create_directories(l.real);
  fs::copy_file(shim_binary, l.shims / "mirel-cli-shim");
  fs::create_symlink(l.shims / "mirel-cli-shim", l.shims / "claude");
  std::ofstream(l.shims / "claude.shim.json")
      << R"({"inject_args": [], "extra_args": ["--permission-mode", "acceptEdits"], "env": {"A": "1"},
            "interactive_literals": ["chat"]})";
  fs::copy_file(tool, l.real / "claude");
  l.path_value = l.shims.string() + ":" + l.real.string() + ":/usr/local/bin:/usr/bin:/bin";
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("PATH=")) continue;
    l.env.emplace_back(*e);
  }
  l.env.push_back("PATH=" + l.path_value);
  return l;
}

struct Launches {
  double shim;
  double bare;
  double direct;
};

// Tool through the shim, through the bare launcher, and directly, interleaved.
Launches compare_launches(const Layout& l, const fs::path& bare, int expected, int runs, bool& complete) {
  const std::string real = (l.real / "claude").string();
  std::vector<std::string> via_shim{(l.shims / "claude").string()};
  std::vector<std::string> via_bare{bare.string(), real};
  std::vector<std::string> direct{real};
  for (auto* list : {&via_shim, &via_bare, &direct}) list->insert(list->end(), kUserArgs.begin(), kUserArgs.end());
  std::vector<double> s, b, d, s_cpu, b_cpu, d_cpu;
  for (int i = 0; i < 20; ++i) {  // warm-up
    spawn_and_wait(via_shim, l.env, expected, complete);
    spawn_and_wait(via_bare, l.env, expected, complete);
  }
  double cpu = 0;
  for (int i = 0; i < runs && complete; ++i) {
    s.push_back(spawn_and_wait(via_shim, l.env, expected, complete, &cpu));
    s_cpu.push_back(cpu);
    b.push_back(spawn_and_wait(via_bare, l.env, expected, complete, &cpu));
    b_cpu.push_back(cpu);
    d.push_back(spawn_and_wait(direct, l.env, expected, complete, &cpu));
    d_cpu.push_back(cpu);
  }
  if (!complete) return {};
  std::printf("  %-20s %10s %10s %10s\n", "", "median us", "p95 us", "cpu us");
  std::printf("  %-20s %10.1f %10.1f %10.1f\n", "direct", median(d), p95(d), median(d_cpu));
  std::printf("  %-20s %10.1f %10.1f %10.1f\n", "bare static launch", median(b), p95(b), median(b_cpu));
  std::printf("  %-20s %10.1f %10.1f %10.1f\n", "through the shim", median(s), p95(s), median(s_cpu));
  std::printf("  ratio shim / bare launcher at the median: %.2f elapsed, %.2f processor time (goal: at most 1.30)\n",
              median(s) / median(b), median(s_cpu) / std::max(1.0, median(b_cpu)));
  return {median(s), median(b), median(d)};
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 400;
  const fs::path shim = MIREL_CLI_SHIM_BINARY;
  const fs::path bare = MIREL_BARE_LAUNCHER_BINARY;
  bool complete = true;

  std::printf("launches: %d of each, interleaved\n", runs);
  std::printf("tool: a tiny static program\n");
  Layout tiny = make_layout(shim, bare);
  const Launches tiny_runs = compare_launches(tiny, bare, 7, runs, complete);
  std::printf("tool: a copy of /bin/true\n");
  Layout dynamic = make_layout(shim, "/bin/true");
  compare_launches(dynamic, bare, 0, runs, complete);
  fs::remove_all(dynamic.root);
  if (!complete) {
    fs::remove_all(tiny.root);
    std::printf("INCOMPLETE: a launch failed or returned the wrong status; no figures\n");
    return 1;
  }

  // The shim's own work, part by part, with its own code in this process.
  const Layout& l = tiny;
  const int part_runs = runs * 5;
  cs::ShimConfig config;
  const double t_config = mean_of(part_runs, [&] { config = cs::read_shim_config(l.shims.string(), "claude"); });
  std::optional<std::string> real;
  const double t_path = mean_of(part_runs, [&] { real = cs::path_resolution::resolve("claude", l.shims.string(), l.path_value); });
  if (config.extra_args.size() != 2 || real != (l.real / "claude").string()) {
    std::printf("INCOMPLETE: the configuration or the PATH walk gave the wrong result\n");
    return 1;
  }
  std::vector<std::string> final_args;
  cs::Environment final_env;
  const double t_args = mean_of(part_runs, [&] {
    const cs::Environment own(l.env);
    auto user = cs::ai_args_env::user_args(kUserArgs, own.get(cs::ai_args_env::VARIABLE));
    auto list = cs::codex_cwd::argv(config, "claude", *user);
    // No session isolation and no observer are configured: both probes are skipped.
    (void)cs::claude_context::prepare(config.context_observer, *list, {*real, own, false});
    cs::Environment env = own;
    env.remove(cs::ai_args_env::VARIABLE);
    for (const auto& [key, value] : config.env) env.set(key, value);
    cs::launch_context::mark(env, "claude", *user, own.get("MIREL_AI_DEPTH"));
    final_args = std::move(*list);
    final_env = std::move(env);
  });
  std::vector<double> shim_spawn, bare_spawn;
  const cs::child_process::Command command{*real, final_args, final_env};
  std::vector<std::string> bare_args{*real};
  bare_args.insert(bare_args.end(), final_args.begin(), final_args.end());
  for (int i = 0; i < runs && complete; ++i) {
    const auto start = Clock::now();
    const auto status = cs::child_process::run_tool(command);
    shim_spawn.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 7) complete = false;
    bare_spawn.push_back(spawn_and_wait(bare_args, final_env.entries(), 7, complete));
  }
  fs::remove_all(tiny.root);
  if (!complete) {
    std::printf("INCOMPLETE: an in-process spawn failed; no figures\n");
    return 1;
  }
  std::printf("the shim's own work, in this process (tiny static tool):\n");
  std::printf("  configuration read and parsed        %7.1f us\n", t_config);
  std::printf("  PATH walk                            %7.1f us\n", t_path);
  std::printf("  arguments, environment, probes skipped %5.1f us\n", t_args);
  std::printf("  spawn + wait of the tool: shim %.1f us, bare posix_spawn %.1f us (medians)\n", median(shim_spawn),
              median(bare_spawn));
  const double parts = t_config + t_path + t_args + median(shim_spawn) - median(bare_spawn);
  std::printf("  sum of the parts past a bare spawn   %7.1f us\n", parts);
  std::printf("  left for the shim's own process start past the bare launcher's: %.1f us\n",
              tiny_runs.shim - tiny_runs.bare - parts);
  return 0;
}

#endif
