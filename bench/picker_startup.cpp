// Time from starting mirel-picker to its dialog mapped on the X display, against a minimal GTK
// program that maps one empty window, both seen through repeated `xdotool search` and started
// alternately in the same run; also with the dialog opened at a folder of 10,000 files.
// Needs an X display: run it as `testing/gui-session build/bench/mirel_picker_bench`.
#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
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

using Clock = std::chrono::steady_clock;

pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Milliseconds until a window titled `title` is mapped, or a negative value when the run was
// incomplete (the program did not start or no window came within 20 s).
double timeToMapped(const std::vector<std::string>& program, const std::string& title) {
  auto start = Clock::now();
  pid_t pid = spawn(program);
  if (pid < 0) return -1;
  // xdotool's own --sync polls only every half second, too coarse here: ask it again and again.
  std::string search = "xdotool search --onlyvisible --name '^" + title + "$' >/dev/null 2>&1";
  int rc = -1;
  while (Clock::now() - start < std::chrono::seconds(20)) {
    rc = std::system(search.c_str());
    if (rc == 0) break;
    usleep(2000);
  }
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return rc == 0 ? ms : -1;
}

struct Series {
  std::vector<double> ms;
  int incomplete = 0;
  void add(double v) { v < 0 ? ++incomplete : (ms.push_back(v), 0); }
  double median() {
    std::sort(ms.begin(), ms.end());
    return ms.empty() ? 0 : ms[ms.size() / 2];
  }
};

}  // namespace

int main() {
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "needs an X display: run under testing/gui-session\n");
    return 2;
  }
  auto scratch = std::filesystem::temp_directory_path() / ("mirel-picker-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(scratch / "many");
  for (int i = 0; i < 10000; ++i) std::ofstream(scratch / "many" / ("file-" + std::to_string(i) + ".txt"));
  setenv("HOME", scratch.c_str(), 1);

  const int runs = 20;
  Series minimal, picker, pickerMany;
  for (int i = 0; i < runs; ++i) {
    minimal.add(timeToMapped({MIREL_GTK_MINIMAL_BINARY, "Minimal window"}, "Minimal window"));
    picker.add(timeToMapped({MIREL_PICKER_BINARY, "--title", "Bench picker"}, "Bench picker"));
    pickerMany.add(timeToMapped(
        {MIREL_PICKER_BINARY, "--title", "Bench many", "--default", (scratch / "many").string()}, "Bench many"));
  }
  std::filesystem::remove_all(scratch);

  bool complete = minimal.incomplete == 0 && picker.incomplete == 0 && pickerMany.incomplete == 0;
  std::printf("runs: %d each; incomplete: minimal %d, picker %d, picker at 10000 files %d\n", runs,
              minimal.incomplete, picker.incomplete, pickerMany.incomplete);
  if (!complete) {
    std::printf("INCOMPLETE: some windows never mapped; no times reported\n");
    return 1;
  }
  double m = minimal.median(), p = picker.median(), pm = pickerMany.median();
  std::printf("minimal GTK window: median %.1f ms\n", m);
  std::printf("picker dialog:      median %.1f ms  ratio %.2f (goal <= 2.00)\n", p, p / m);
  std::printf("picker, 10000 files: median %.1f ms  ratio %.2f (goal <= 2.00)\n", pm, pm / m);
  return 0;
}
