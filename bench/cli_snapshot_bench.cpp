// The shim's snapshot store: a snapshot copy (copy_package plus the two tree views that verify
// it) of 2000 files in 200 folders against `cp -al` of the same tree, and collect over a tree of
// 300 packages against reading and parsing the same 300 manifests. Both sides run in the same
// process, interleaved; every copy is checked complete before its time counts.
//
// Usage: cli_snapshot_bench [runs]
#include <spawn.h>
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

Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v.front(), v.back()};
}

bool run_cp(const fs::path& from, const fs::path& to) {
  std::vector<std::string> args{"cp", "-al", from.native(), to.native()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, "cp", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void print(const char* what, const Stats& s) {
  std::printf("  %-34s median %8.3f ms  range %8.3f .. %8.3f ms\n", what, s.median, s.low, s.high);
}

// 2000 files in 200 folders (10 per folder, folders nested two deep).
void write_tree(const fs::path& root) {
  for (int d = 0; d < 200; ++d) {
    const fs::path folder = root / fmt::format("g{:02}", d / 20) / fmt::format("d{:03}", d);
    for (int f = 0; f < 10; ++f) snap::testing::write_file(folder / fmt::format("f{}.js", f), "module.exports = 1;\n");
  }
}

int bench_copy(int runs) {
  snap::testing::ScratchDir dir;
  const fs::path source = dir / "install";
  write_tree(source);
  const auto reference_view = snap::copy::tree_view(source);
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
    theirs.push_back(ms_since(start));
    const auto cp_view = snap::copy::tree_view(cp_to);
    if (!cp_ok || !cp_view || *cp_view != *reference_view) {
      std::printf("copy: INCOMPLETE (cp -al run %d differs from its source)\n", i);
      return 1;
    }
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
  for (int i = 0; i < 298; ++i) {
    const std::string name = fmt::format("dep{:03}", i);
    deps[name] = "1.0.0";
    snap::testing::write_manifest(install.prefix / "node_modules" / name, {{"name", name}, {"version", "1.0.0"}});
  }
  auto manifest = *snap::sources::read_manifest(install.package_root);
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

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(3, std::atoi(argv[1])) : 15;
  int rc = bench_copy(runs);
  rc |= bench_collect(runs);
  return rc;
}
