// The launcher shim's own cost: a tool launched through the shim (configuration read, PATH
// search, argument rules, launch and wait) against the same tool launched directly, measured
// in the same run, interleaved. Prints median and p95 of both, the added time and the ratio.
//
// Usage: mirel_cli_shim_bench [path to mirel-cli-shim] [runs]
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double run_once(const std::string& program, const std::vector<std::string>& env, int expected_status = 0) {
  std::vector<std::string> args{program, "--model", "opus", "fix the bug"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copy = env;
  std::vector<char*> envp;
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);
  const auto start = Clock::now();
  pid_t pid = -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const auto took = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != expected_status) {
    std::fprintf(stderr, "%s failed (status %d)\n", program.c_str(), status);
    std::exit(1);
  }
  return took;
}

double percentile(std::vector<double> samples, double p) {
  std::sort(samples.begin(), samples.end());
  const size_t index = std::min(samples.size() - 1, static_cast<size_t>(p * static_cast<double>(samples.size())));
  return samples[index];
}

}  // namespace

int main(int argc, char** argv) {
  fs::path shim = argc > 1 ? fs::path(argv[1]) : fs::read_symlink("/proc/self/exe").parent_path().parent_path() /
                                                       "mirel-cli-shim" / "mirel-cli-shim";
  const int runs = argc > 2 ? std::atoi(argv[2]) : 400;
  if (!fs::exists(shim)) {
    std::fprintf(stderr, "shim not found at %s (give its path as the first argument)\n", shim.c_str());
    return 1;
  }
  char tmpl[] = "/tmp/mirel-shim-bench.XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  fs::create_directories(root / "shims");
  fs::create_directories(root / "real");
  fs::copy_file(shim, root / "shims" / "mirel-cli-shim");
  fs::create_symlink(root / "shims" / "mirel-cli-shim", root / "shims" / "claude");
  std::ofstream(root / "shims" / "claude.shim.json")
      << R"({"inject_args": [], "extra_args": ["--permission-mode", "acceptEdits"], "env": {"A": "1"},
            "interactive_literals": ["chat"]})";
  // The "real tool" is a small program that exits at once.
  fs::copy_file("/bin/true", root / "real" / "claude");
  const std::string real = (root / "real" / "claude").string();
  const std::string through_shim = (root / "shims" / "claude").string();
  // The shim under its own name reads nothing and launches nothing: its start alone.
  const std::string own_name = (root / "shims" / "mirel-cli-shim").string();

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string(*e).rfind("PATH=", 0) != 0) env.emplace_back(*e);
  }
  env.push_back("PATH=" + (root / "shims").string() + ":" + (root / "real").string() +
                ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");

  for (int i = 0; i < 20; ++i) {  // warm-up
    run_once(real, env);
    run_once(through_shim, env);
    run_once(own_name, env, 2);
  }
  std::vector<double> direct;
  std::vector<double> shimmed;
  std::vector<double> start_only;
  for (int i = 0; i < runs; ++i) {
    direct.push_back(run_once(real, env));
    shimmed.push_back(run_once(through_shim, env));
    start_only.push_back(run_once(own_name, env, 2));
  }
  fs::remove_all(root);

  const double direct_median = percentile(direct, 0.5);
  const double shim_median = percentile(shimmed, 0.5);
  std::printf("launches: %d each, interleaved\n", runs);
  std::printf("direct       median %8.1f us   p95 %8.1f us\n", direct_median, percentile(direct, 0.95));
  std::printf("through shim median %8.1f us   p95 %8.1f us\n", shim_median, percentile(shimmed, 0.95));
  std::printf("shim start only median %8.1f us   p95 %8.1f us\n", percentile(start_only, 0.5),
              percentile(start_only, 0.95));
  std::printf("added by the shim: median %.1f us (goal: at most 2000 us), p95 %.1f us\n", shim_median - direct_median,
              percentile(shimmed, 0.95) - percentile(direct, 0.95));
  std::printf("of which the shim's work past its own start (configuration, PATH search, launch): %.1f us\n",
              shim_median - direct_median - percentile(start_only, 0.5));
  std::printf("ratio shim/direct at the median: %.2f\n", shim_median / direct_median);
  return 0;
}
