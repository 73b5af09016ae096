// The shim's snapshot store: a snapshot copy (copy_package plus the two tree views that verify
// it) of 2000 files in 200 folders against `cp -al` of the same tree, and collect over a tree of
// 300 packages against reading and parsing the same 300 manifests. Both sides run in the same
// process, interleaved; every copy is checked complete before its time counts.
//
// With the shim: the warm path of `snapshot-path` (snapshot present) against the same program
// run with an unknown command, and `gc-cache` over 50 snapshots of 2000 files against `du -s`.
//
// Usage: cli_snapshot_bench [runs]
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fake_install.hpp"
#include "mirel/cli_shim/cli_snapshot/copy.hpp"
#include "mirel/cli_shim/cli_snapshot/sources.hpp"

// Times the snapshot store's operations against reference commands doing comparable work and
// prints medians, spreads and ratios. main runs the benchmarks one after another; each builds its
// own tree in a ScratchDir, so they share no state. A round times our side and then the reference,
// and a result that fails its check ends that benchmark with 1 before any figures are printed. The
// printed goals are not enforced: the exit code tells only whether the runs were complete. The
// benchmarks that need the shim start it through run_program, and exist only when
// MIREL_CLI_SHIM_BIN is defined.
extern char** environ;

namespace {
namespace fs = std::filesystem;
namespace snap = mirel::cli_shim::cli_snapshot;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Stats {
  double median, low, high;
};

// Takes its samples by value, so sorting leaves the caller's order alone. The list must not be
// empty. With an even count the median is the upper of the two middle values: of 4 samples it is
// the third smallest.
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

// Runs a program; its exit status (-1 when it could not start), standard output in `out`.
int run_program(std::vector<std::string> args, std::string* out = nullptr) {
  // The pointers lead into the strings of `args`, which must stay unchanged until the spawn;
  // taking `args` by value is what makes them writable.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // The spawn searches PATH, so "cp" and "du" can be given by bare name.
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its own write end before reading, or the loop below would never see end
  // of file.
  close(pipe_fds[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(pipe_fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(pipe_fds[0]);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  if (out) *out = text;
  // A child killed by a signal also gives -1, the same as one that could not start.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// `to` must not exist yet: cp would otherwise put the tree inside it, and the comparison of views
// would fail.
bool run_cp(const fs::path& from, const fs::path& to) { return run_program({"cp", "-al", from.native(), to.native()}) == 0; }

struct Percentiles {
  double median, p95;
};

Percentiles percentiles(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // The index rounds down: 60 samples give 60 * 95 / 100 = 57, the 58th smallest. With 12 samples
  // it is 11, which is simply the slowest run.
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 95 / 100)]};
}

void print(const char* what, const Stats& s) {
  std::printf("  %-34s median %8.3f ms  range %8.3f .. %8.3f ms\n", what, s.median, s.low, s.high);
}

// 2000 files in 200 folders (10 per folder, folders nested two deep).
void write_tree(const fs::path& root) {
  for (int d = 0; d < 200; ++d) {
    // Twenty folders share a parent, which makes ten parents: d = 57 goes to g02/d057.
    const fs::path folder = root / fmt::format("g{:02}", d / 20) / fmt::format("d{:03}", d);
    for (int f = 0; f < 10; ++f) snap::testing::write_file(folder / fmt::format("f{}.js", f), "module.exports = 1;\n");
  }
}

int bench_copy(int runs) {
  snap::testing::ScratchDir dir;
  const fs::path source = dir / "install";
  write_tree(source);
  const auto reference_view = snap::copy::tree_view(source);
  // The view counts folders as well as files: 2000 files, 200 leaf folders and their 10 parents,
  // 2210 entries in all. Each later copy is compared with this view, so a short tree here would
  // make every check meaningless.
  if (!reference_view || reference_view->entries.size() != 2000 + 200 + 10) {
    std::printf("copy: INCOMPLETE (the source tree was not written whole)\n");
    return 1;
  }
  auto cache = snap::cache_fs::open_cache_root(dir / "cache", true);
  if (!cache) return 1;
  std::vector<double> ours, theirs;
  for (int i = 0; i < runs; ++i) {
    const std::string name = fmt::format("ours-{}", i);
    auto start = Clock::now();
    const auto copied = snap::copy::copy_package(source, *cache, name, snap::copy::hard_link);
    // The source is viewed again after the copy, inside the timed part, so a source that changed
    // meanwhile is noticed. Comparing the views happens after the clock has stopped.
    const auto before = snap::copy::tree_view(source);
    const auto after = snap::copy::tree_view_at(*cache, name);
    const double took = ms_since(start);
    if (!copied || !before || !after || *before != *reference_view || *after != *reference_view) {
      std::printf("copy: INCOMPLETE (our copy %d differs from its source)\n", i);
      return 1;
    }
    ours.push_back(took);

    const fs::path cp_to = dir / fmt::format("cp-{}", i);
    start = Clock::now();
    const bool cp_ok = run_cp(source, cp_to);
    // The time is stored before the check, but a failed check returns without printing, so a bad
    // sample never reaches the figures.
    theirs.push_back(ms_since(start));
    const auto cp_view = snap::copy::tree_view(cp_to);
    if (!cp_ok || !cp_view || *cp_view != *reference_view) {
      std::printf("copy: INCOMPLETE (cp -al run %d differs from its source)\n", i);
      return 1;
    }
    // Both copies go before the next round, outside either timing, so the trees do not pile up
    // from run to run.
    snap::cache_fs::remove_tree(cache->get(), name);
    fs::remove_all(cp_to);
  }
  const Stats a = stats(ours), b = stats(theirs);
  std::printf("snapshot copy of 2000 files in 200 folders, %d runs (%s):\n", runs, dir.path().c_str());
  print("copy_package + two views", a);
  print("cp -al (reference)", b);
  std::printf("  ratio (median ours / median reference): %.2fx (goal: at most 3x)\n", a.median / b.median);
  return 0;
}

int bench_collect(int runs) {
  snap::testing::ScratchDir dir;
  const auto install = snap::testing::write_codex_install(dir.path());
  nlohmann::json deps = nlohmann::json::object();
  // These 298 packages are most of the 300 instances checked below; the other two have to come
  // from write_codex_install.
  for (int i = 0; i < 298; ++i) {
    const std::string name = fmt::format("dep{:03}", i);
    deps[name] = "1.0.0";
    snap::testing::write_manifest(install.prefix / "node_modules" / name, {{"name", name}, {"version", "1.0.0"}});
  }
  auto manifest = *snap::sources::read_manifest(install.package_root);
  // Only the dependencies are replaced; the other fields of the manifest stay as they were read.
  manifest["dependencies"] = deps;
  snap::testing::write_manifest(install.package_root, manifest);

  std::vector<double> ours, theirs;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    const auto collected = snap::sources::collect(install.package_root, install.prefix);
    const double took = ms_since(start);
    if (!collected || collected->instances.size() != 300 || !collected->native_binary) {
      std::printf("collect: INCOMPLETE (%s)\n", collected ? "wrong package count" : collected.error().c_str());
      return 1;
    }
    ours.push_back(took);
    // The reference reads and parses the same 300 manifests, nothing more.
    start = Clock::now();
    size_t parsed = 0;
    // The reference walks the paths collect has just found, so it needs no search of its own and
    // must run after it.
    for (const auto& instance : collected->instances) parsed += snap::sources::read_manifest(instance.path) ? 1 : 0;
    theirs.push_back(ms_since(start));
    if (parsed != 300) {
      std::printf("collect: INCOMPLETE (reference parsed %zu manifests)\n", parsed);
      return 1;
    }
  }
  const Stats a = stats(ours), b = stats(theirs);
  std::printf("collect over 300 packages, %d runs:\n", runs);
  print("collect", a);
  print("read + parse 300 manifests (ref.)", b);
  std::printf("  ratio: %.2fx; collect median %.3f ms (goal: under 10 ms)\n", a.median / b.median, a.median);
  return 0;
}

#ifdef MIREL_CLI_SHIM_BIN
int bench_warm_path(int runs) {
  snap::testing::ScratchDir dir;
  const auto install = snap::testing::write_codex_install(dir.path());
  const fs::path cache = dir / "cache";
  const std::string pid = std::to_string(getpid());
  const std::vector<std::string> warm{MIREL_CLI_SHIM_BIN, "snapshot-path", "--cache", cache.native(), "--owner-pid",
                                      pid, install.entry.native()};
  std::string first;
  // This untimed run creates the snapshot. Its output is kept, and every timed run must print
  // exactly the same text.
  if (run_program(warm, &first) != 0 || first.empty()) {
    std::printf("warm path: INCOMPLETE (the first snapshot-path failed)\n");
    return 1;
  }
  // A fresh stamp, so no collector is started during the measurement.
  snap::testing::write_file(cache / ".gc-stamp", "", 0600);
  std::vector<double> ours, theirs;
  // Four times the usual runs, 60 by default, so that the 95th percentile is not just the slowest
  // sample.
  for (int i = 0; i < runs * 4; ++i) {
    std::string out;
    auto start = Clock::now();
    const int status = run_program(warm, &out);
    ours.push_back(ms_since(start));
    if (status != 0 || out != first) {
      std::printf("warm path: INCOMPLETE (run %d printed another path or failed)\n", i);
      return 1;
    }
    start = Clock::now();
    const int unknown = run_program({MIREL_CLI_SHIM_BIN, "unknown-command"});
    theirs.push_back(ms_since(start));
    // Exit status 2 shows that the program started and refused the command, so the reference
    // measures little beyond starting and ending a process. A failed start would give -1.
    if (unknown != 2) {
      std::printf("warm path: INCOMPLETE (the reference exited %d)\n", unknown);
      return 1;
    }
  }
  const Percentiles a = percentiles(ours), b = percentiles(theirs);
  std::printf("snapshot-path warm path, %d runs:\n", runs * 4);
  std::printf("  snapshot-path (snapshot present)   median %7.3f ms  p95 %7.3f ms\n", a.median, a.p95);
  std::printf("  unknown command (reference)        median %7.3f ms  p95 %7.3f ms\n", b.median, b.p95);
  std::printf("  added at the median: %.3f ms (goal: at most 1 ms); ratio %.2fx\n", a.median - b.median,
              a.median / b.median);
  return 0;
}

int bench_gc(int runs) {
  snap::testing::ScratchDir dir;
  const fs::path source = dir / "install";
  write_tree(source);
  auto cache = snap::cache_fs::open_cache_root(dir / "cache", true);
  if (!cache) return 1;
  auto package = snap::cache_fs::ensure_dir(*cache, "openai-codex");
  if (!package) return 1;
  for (int i = 0; i < 50; ++i) {
    // The number appears in both parts of the name, in decimal and in 16 hex digits: i = 10 gives
    // 0.10.0+000000000000000a.
    const std::string name = fmt::format("0.{}.0+{:016x}", i, i);
    if (!snap::copy::copy_package(source, *package, name, snap::copy::hard_link)) return 1;
    // The marker is written only after the whole copy succeeded, and count_snapshots counts just
    // the folders that hold one.
    snap::testing::write_file(package->path / name / ".complete", "1", 0600);
  }
  const auto count_snapshots = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(package->path)) n += fs::exists(e.path() / ".complete") ? 1 : 0;
    return n;
  };
  std::vector<double> ours, theirs;
  for (int i = 0; i < runs; ++i) {
    // The stamp left by the previous run would keep the next one from collecting, so it is removed
    // before the clock starts. Finding it again afterwards is the sign that this run did its work.
    fs::remove(cache->path / ".gc-stamp");
    auto start = Clock::now();
    const int status = run_program({MIREL_CLI_SHIM_BIN, "gc-cache", "--cache", cache->path.native()});
    ours.push_back(ms_since(start));
    // No snapshot may disappear: a smaller tree would make later runs, and du in the same round,
    // measure less work.
    if (status != 0 || !fs::exists(cache->path / ".gc-stamp") || count_snapshots() != 50) {
      std::printf("gc-cache: INCOMPLETE (run %d did not collect, or removed a snapshot)\n", i);
      return 1;
    }
    std::string du;
    start = Clock::now();
    const int du_status = run_program({"du", "-s", cache->path.native()}, &du);
    theirs.push_back(ms_since(start));
    if (du_status != 0 || du.empty()) {
      std::printf("gc-cache: INCOMPLETE (du failed)\n");
      return 1;
    }
  }
  const Stats a = stats(ours), b = stats(theirs);
  std::printf("gc-cache over 50 snapshots of 2000 files, %d runs:\n", runs);
  print("gc-cache", a);
  print("du -s (reference)", b);
  std::printf("  ratio (median ours / median reference): %.2fx (goal: at most 2x)\n", a.median / b.median);
  return 0;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number reads as 0 and is raised to 3, so the sample lists are never empty.
  const int runs = argc > 1 ? std::max(3, std::atoi(argv[1])) : 15;
  int rc = bench_copy(runs);
  // Combining the codes with |= lets the remaining benchmarks run after one has failed and still
  // ends with a non-zero exit.
  rc |= bench_collect(runs);
#ifdef MIREL_CLI_SHIM_BIN
  rc |= bench_warm_path(runs);
  rc |= bench_gc(runs);
#endif
  return rc;
}
