// Soak: hundreds of real `--job-run` runners, a few at a time, each job printing numbered
// lines to standard output and error under a small log cap. Every fifth job is stopped,
// every fifth times out, every fifth has its runner SIGKILLed while the job runs. Checked:
// every receipt present parses; a killed runner's directory can be locked again; a finished
// job keeps its newest lines in order, none lost or doubled at a segment boundary; a stopped
// or timed-out job leaves no process of its group. One more job streams 1 GiB, and its
// runner's memory grows by less than 2 MiB after the first tenth.
//
// MIREL_SOAK_JOBS sets the number of jobs (default 300, 60 in a sanitizer build); the jobs
// also end after 3 minutes, whichever comes first.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <random>
#include <thread>

#include "job_dir.hpp"

using mirel::job_runner::testing::JobDir;
using mirel::job_runner::testing::JobLog;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kDefaultJobs = 60;
#else
constexpr int kDefaultJobs = 300;
#endif
constexpr int kAtOnce = 6;
constexpr int kLines = 3000;

int jobs_wanted() {
  const char* v = std::getenv("MIREL_SOAK_JOBS");
  return v && std::atoi(v) > 0 ? std::atoi(v) : kDefaultJobs;
}

enum class Ending { Finish, Stop, TimeOut, KillRunner, FinishQuiet };

struct Job {
  Ending ending;
  std::unique_ptr<JobDir> dir;
  std::unique_ptr<mirel::testing::Process> runner;
};

// The numbered lines ("<prefix><n>") of one stream, over the live segments: within a run of
// adjacent segments each line follows the one before; lines cut by a gap are left out.
// Returns false (and says why) when a line is out of order or doubled; `newest` is the last
// whole line's number.
bool check_stream(const JobLog& log, int stream, char prefix, long& newest, std::string& why) {
  std::vector<std::string> runs(1);
  uint64_t next = log.segments.empty() ? 0 : log.segments.front().start;
  for (const auto& s : log.segments) {
    if (s.start != next) runs.emplace_back();
    for (const auto& r : s.records) {
      if (r.stream == stream) runs.back() += r.payload;
    }
    next = s.start + s.size;
  }
  long prev = 0;
  for (size_t k = 0; k < runs.size(); ++k) {
    const std::string& text = runs[k];
    size_t start = 0;
    bool first_in_run = true;
    long in_run_prev = -1;
    for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
      std::string line = text.substr(start, nl - start);
      start = nl + 1;
      bool may_be_cut = first_in_run && k > 0;
      first_in_run = false;
      if (line.size() < 2 || line[0] != prefix) {
        if (!may_be_cut) {
          why = "unexpected line \"" + line + "\"";
          return false;
        }
        continue;
      }
      long n = std::atol(line.c_str() + 1);
      if (may_be_cut) {
        in_run_prev = n;  // possibly the tail of a longer number
        prev = std::max(prev, n);
        continue;
      }
      if (n <= prev || (in_run_prev >= 0 && n != in_run_prev + 1) || (k == 0 && in_run_prev < 0 && n != 1)) {
        why = "line " + std::to_string(n) + " after " + std::to_string(in_run_prev < 0 ? prev : in_run_prev);
        return false;
      }
      in_run_prev = n;
      prev = n;
    }
  }
  newest = prev;
  return true;
}

bool group_gone(int pgid) {
  auto deadline = Clock::now() + 20s;
  while (Clock::now() < deadline) {
    if (::kill(-pgid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

long rss_kb(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long v = 0;
  while (status >> key) {
    if (key == "VmRSS:") status >> v;
  }
  return v;
}

TEST(JobSoak, ManyRunnersAndEndings) {
  const int wanted = jobs_wanted();
  const auto started = Clock::now();
  std::mt19937 rng(std::random_device{}());
  int done = 0, kills = 0, failures = 0;
  uint64_t bytes_checked = 0;
  const std::string producer = "i=0; while [ $i -lt " + std::to_string(kLines) +
                               " ]; do i=$((i+1)); echo o$i; echo e$i >&2; done";
  const std::string endless = "i=0; while :; do i=$((i+1)); echo o$i; echo e$i >&2; sleep 0.001; done";

  while (done < wanted && Clock::now() - started < 3min && failures < 10) {
    std::vector<Job> batch;
    for (int k = 0; k < kAtOnce && done + static_cast<int>(batch.size()) < wanted; ++k) {
      Job j{static_cast<Ending>((done + k) % 5), std::make_unique<JobDir>(), nullptr};
      bool runs_on = j.ending == Ending::Stop || j.ending == Ending::TimeOut || j.ending == Ending::KillRunner;
      json spec = JobDir::spec({"sh", "-c", runs_on ? endless : producer});
      spec["log_cap_bytes"] = 4096;
      if (j.ending == Ending::TimeOut) spec["max_runtime_ms"] = 300 + rng() % 300;
      if (j.ending == Ending::FinishQuiet) spec["exec"] = {"sh", "-c", "exec 2>/dev/null; " + producer};
      j.dir->write_spec(spec);
      j.runner = j.dir->start_runner();
      batch.push_back(std::move(j));
    }
    for (auto& j : batch) {
      SCOPED_TRACE("job " + std::to_string(done));
      if (j.ending == Ending::Stop || j.ending == Ending::KillRunner) {
        EXPECT_TRUE(j.dir->wait_for_output("o1\n", 30s));
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 100));  // somewhere in the job's run
        if (j.ending == Ending::Stop) j.dir->write_text("stop.request", "");
        if (j.ending == Ending::KillRunner) {
          j.runner->signal(SIGKILL);
          ++kills;
        }
      }
      auto status = j.runner->wait_exit(60s);
      ASSERT_TRUE(status.has_value()) << "the runner did not end";
      for (const char* name : {"runner.json", "exit.json"}) {
        if (std::filesystem::exists(j.dir->path() / name)) {
          EXPECT_TRUE(j.dir->receipt(name).has_value()) << name << " does not parse";
        }
      }
      auto runner_receipt = j.dir->receipt("runner.json");
      std::optional<int> child;
      if (runner_receipt && runner_receipt->contains("child_pid")) child = (*runner_receipt)["child_pid"].get<int>();
      JobLog log = j.dir->log();
      for (const auto& s : log.segments) bytes_checked += s.size;

      if (j.ending == Ending::KillRunner) {
        // The lock went with the runner; the orphaned job is ended here.
        int lock = ::open((j.dir->path() / "runner.lock").c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0) << "the killed runner's directory stays locked";
        ::close(lock);
        if (child) ::kill(-*child, SIGKILL);
        ++done;
        continue;
      }
      auto exit = j.dir->receipt("exit.json");
      if (!exit) {
        ADD_FAILURE() << "no exit receipt";
        ++failures;
        ++done;
        continue;
      }
      std::string why;
      const std::string state = (*exit)["state"];
      if (j.ending == Ending::Finish || j.ending == Ending::FinishQuiet) {
        EXPECT_EQ(state, "exited");
        // The log keeps the newest records of both streams together: the job's last line,
        // of one stream or the other, is in it.
        long out_newest = 0, err_newest = 0;
        if (!check_stream(log, 1, 'o', out_newest, why)) {
          ADD_FAILURE() << "standard output: " << why;
          ++failures;
        }
        if (!check_stream(log, 2, 'e', err_newest, why)) {
          ADD_FAILURE() << "standard error: " << why;
          ++failures;
        }
        if (std::max(out_newest, err_newest) != kLines) {
          ADD_FAILURE() << "the newest lines are " << out_newest << " and " << err_newest << ", not " << kLines;
          ++failures;
        }
      } else {
        EXPECT_EQ(state, j.ending == Ending::Stop ? "stopped" : "timed_out");
        long newest = 0;
        if (!check_stream(log, 1, 'o', newest, why)) {
          ADD_FAILURE() << "standard output: " << why;
          ++failures;
        }
        if (child) {
          EXPECT_TRUE(group_gone(*child)) << "a process of the job's group is left";
        }
      }
      ++done;
    }
  }

  // One job streaming 1 GiB through a small log cap.
  JobDir big;
  json spec = JobDir::spec({"sh", "-c", "head -c 1073741824 /dev/zero | tr '\\0' 'x'"});
  spec["log_cap_bytes"] = 1 << 20;
  big.write_spec(spec);
  auto runner = big.start_runner();
  long base = 0, peak = 0;
  const uint64_t tenth = (1ull << 30) / 10;
  auto deadline = Clock::now() + 5min;
  std::optional<int> status;
  while (!status && Clock::now() < deadline) {
    uint64_t reached = 0;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(big.path() / "log", ec)) {
      reached = std::max<uint64_t>(reached, std::stoull(e.path().filename().string().substr(0, 20)));
    }
    long rss = rss_kb(runner->pid());
    if (reached >= tenth && rss > 0) {
      if (base == 0) base = rss;
      peak = std::max(peak, rss);
    }
    status = runner->wait_exit(20ms);
  }
  ASSERT_EQ(status, 0) << big.text("runner.err");
  auto exit = big.receipt("exit.json");
  ASSERT_TRUE(exit.has_value());
  // Every byte went through the log (log_bytes counts the records' headers too).
  EXPECT_GE((*exit)["log_bytes"].get<uint64_t>(), 1ull << 30);
  JobLog big_log = big.log();
  ASSERT_FALSE(big_log.out.empty());
  EXPECT_EQ(big_log.out.find_first_not_of('x'), std::string::npos);
  EXPECT_GT(base, 0) << "the runner's memory was never read after the first tenth";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // (A sanitizer's quarantine of freed blocks grows the process by design.)
  EXPECT_LT(peak - base, 2048) << "runner RSS " << base << " kB after the first tenth, at most " << peak << " kB";
#endif

  std::printf("job soak: %d jobs, %d runners killed, %llu bytes checked, 1 GiB job runner RSS %ld kB -> %ld kB, "
              "failures %d\n",
              done, kills, static_cast<unsigned long long>(bytes_checked), base, peak, failures);
  EXPECT_EQ(failures, 0);
}

}  // namespace
