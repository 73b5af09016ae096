// The terminal host in job mode, end to end: real runner processes on temporary job
// directories, real jobs, real signals.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <functional>
#include <thread>

#include "job_dir.hpp"
#include "mirel/job_runner/log.hpp"
#include "mirel/support/encoding.hpp"

using mirel::job_runner::testing::JobDir;
using mirel::job_runner::testing::JobLog;
using nlohmann::json;
using namespace std::chrono_literals;
using namespace std::string_literals;
using Clock = std::chrono::steady_clock;

// Each test prepares a temporary job directory, starts a real runner process on it, and judges the
// run from what is left there: the receipts runner.json and exit.json, the segmented log,
// runner.err and the lock file. Ordinary runs are rows of one table, which a single test body
// plays through in order: write the spec, start the runner, wait for the job to print "ready" if
// something must be done to it, act, wait for the exit, compare. Runs that need a special start, a
// blocked file, a second runner or a small log cap have tests of their own. The spec has to be
// complete before the runner starts, and signals are sent only after "ready", because by then the
// job has set its traps.
extern char** environ;

namespace {

// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits, so a
// regular file with st_mode 0100600 gives 0600. A path that cannot be examined gives 0, so a
// missing file fails a comparison with 0600 instead of passing unnoticed.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::string b64(const std::string& s) { return mirel::support::base64_encode(mirel::support::bytes_of(s)); }

// StopRequest goes through a file in the job directory; the last three are signals to the runner
// process, not to the job. None also means that the test does not wait for "ready", so a row that
// prints no such line must keep it.
enum class Action { None, StopRequest, TermRunner, IntRunner, HupRunner };

// One row of the table. The defaults describe a job that ends by itself, prints nothing and leaves
// a complete log, so a row names only what differs.
struct Case {
  std::string name;
  std::vector<std::string> exec;
  // Runs after the spec has been built from exec and before it is written, so it can replace any
  // part of the spec and put files in the directory first.
  std::function<void(json& spec, JobDir& dir)> setup = {};
  std::map<std::string, std::optional<std::string>> env = {};
  Action action = Action::None;  // taken once the job has printed "ready"
  std::string state = "exited";
  // Empty means that the key must be absent from exit.json, which is not the same as 0. The same
  // holds for signal.
  std::optional<int> exit_code = {};
  std::optional<int> signal = {};
  std::string out = {};
  std::string err = {};
  bool incomplete = false;
  std::chrono::milliseconds at_least = 0ms;  // the runner's whole life
  // Multiplied by kSlowdown when it is checked; at_least is not, since a slower run can only take
  // longer.
  std::chrono::milliseconds at_most = 10s;
};

// ThreadSanitizer runs the runner and its helpers several times slower.
#if defined(__SANITIZE_THREAD__)
constexpr int kSlowdown = 4;
#else
constexpr int kSlowdown = 1;
#endif

// The trap is set before "ready" is printed, so a TERM sent after that line cannot arrive too
// early. An ignored signal stays ignored in child processes, so the short sleeps survive it as
// well and only KILL ends the job.
const std::string kTermIgnorer = "trap '' TERM; echo ready; while :; do sleep 0.2; done";

// Built anew by the call. Rows are matched by name in two places of the test body, "working
// directory" and "program not executable", because their expected text contains the temporary
// path; renaming either row means changing the checks there too.
std::vector<Case> cases() {
  // A program that cannot be found gives 127, one that may not be executed 126, and an argument
  // with a NUL byte 1. When the runner gets TERM or INT and the job then exits 0, the receipt
  // carries both exit_code 0 and the signal; when the job exits 3, it carries the 3 alone. The 4
  // MiB input is far more than head reads, so the runner is still writing when the reader goes
  // away and must treat that as a normal end.
  return {
      {.name = "exits 0",
       .exec = {"sh", "-c", "echo hello; echo oops >&2"},
       .exit_code = 0,
       .out = "hello\n",
       .err = "oops\n"},
      {.name = "exits 7", .exec = {"sh", "-c", "exit 7"}, .exit_code = 7},
      {.name = "program does not exist",
       .exec = {"/nonexistent/mirel-tool", "a"},
       .exit_code = 127,
       .err = "mirel job: could not start \"/nonexistent/mirel-tool\": No such file or directory\n"},
      {.name = "program not on PATH",
       .exec = {"mirel-no-such-tool"},
       .exit_code = 127,
       .err = "mirel job: could not start \"mirel-no-such-tool\": No such file or directory\n"},
      {.name = "program not executable",
       .exec = {},
       .setup =
           [](json& spec, JobDir& dir) {
             // The mode is set explicitly so that no execute bit is left and the start must fail.
             // The script would print "never" if it ran.
             dir.write_text("tool.sh", "#!/bin/sh\necho never\n");
             ::chmod((dir / "tool.sh").c_str(), 0644);
             spec["exec"] = {(dir / "tool.sh").string()};
           },
       .exit_code = 126},
      {.name = "NUL byte in an argument",
       .exec = {"sh", std::string("-c\0echo injected", 16)},
       .exit_code = 1,
       .err = "mirel job: could not start \"sh\": an argument contains a NUL byte\n"},
      {.name = "stop request, TERM honoured",
       .exec = {"sh", "-c", "echo ready; exec sleep 300"},
       .action = Action::StopRequest,
       .state = "stopped",
       .signal = SIGTERM,
       .out = "ready\n"},
      {.name = "stop request, TERM ignored: KILL after the grace period",
       .exec = {"sh", "-c", kTermIgnorer},
       .action = Action::StopRequest,
       .state = "stopped",
       .signal = SIGKILL,
       .out = "ready\n",
       .at_least = 5s,
       .at_most = 20s},
      {.name = "time limit",
       .exec = {"sh", "-c", "echo ready; exec sleep 300"},
       .setup = [](json& spec, JobDir&) { spec["max_runtime_ms"] = 500; },
       .state = "timed_out",
       .signal = SIGTERM,
       .out = "ready\n",
       .at_least = 500ms},
      {.name = "huge time limit does not fire",
       .exec = {"sh", "-c", "sleep 0.5; echo ready"},
       .setup = [](json& spec, JobDir&) { spec["max_runtime_ms"] = UINT64_MAX; },
       .exit_code = 0,
       .out = "ready\n"},
      {.name = "TERM to the runner, job exits 0",
       .exec = {"sh", "-c", "exec 2>/dev/null; trap 'exit 0' TERM; echo ready; while :; do sleep 0.2 & wait $!; done"},
       .action = Action::TermRunner,
       .exit_code = 0,
       .signal = SIGTERM,
       .out = "ready\n"},
      {.name = "INT to the runner, job exits 0",
       .exec = {"sh", "-c", "exec 2>/dev/null; trap 'exit 0' TERM; echo ready; while :; do sleep 0.2 & wait $!; done"},
       .action = Action::IntRunner,
       .exit_code = 0,
       .signal = SIGINT,
       .out = "ready\n"},
      {.name = "TERM to the runner, job exits 3",
       .exec = {"sh", "-c", "exec 2>/dev/null; trap 'exit 3' TERM; echo ready; while :; do sleep 0.2 & wait $!; done"},
       .action = Action::TermRunner,
       .exit_code = 3,
       .out = "ready\n"},
      {.name = "a hang-up neither ends the runner nor the job",
       .exec = {"sh", "-c", "echo ready; sleep 1; echo done"},
       .action = Action::HupRunner,
       .exit_code = 0,
       .out = "ready\ndone\n"},
      {.name = "standard input",
       .exec = {"cat"},
       .setup = [](json& spec, JobDir&) { spec["spec"]["stdin_base64"] = b64("hello\n\0bytes"s); },
       .exit_code = 0,
       .out = "hello\n\0bytes"s},
      {.name = "empty standard input",
       .exec = {"cat"},
       .setup = [](json& spec, JobDir&) { spec["spec"]["stdin_base64"] = ""; },
       .exit_code = 0},
      {.name = "no standard input is the null device",
       .exec = {"sh", "-c", "cat; test -c /proc/self/fd/0 && echo null"},
       .exit_code = 0,
       .out = "null\n"},
      {.name = "job closes its input early",
       .exec = {"head", "-c", "10"},
       .setup = [](json& spec, JobDir&) { spec["spec"]["stdin_base64"] = b64(std::string(4 << 20, 'a')); },
       .exit_code = 0,
       .out = "aaaaaaaaaa"},
      {.name = "environment",
       .exec = {"sh", "-c", "env | grep -E '^(MIREL_|FOO=)' | sort"},
       .setup = [](json& spec, JobDir&) { spec["spec"]["env"] = {{"MIREL_OWNER_GRANT", "x"}, {"FOO", "bar"}}; },
       .env = {{"MIREL_OWNER_GRANT", "grant"}, {"MIREL_SESSION_TOKEN", ""}, {"MIREL_KEEP", "k"}},
       .exit_code = 0,
       .out = "FOO=bar\nMIREL_KEEP=k\n"},
      {.name = "non-empty session token passes through",
       .exec = {"sh", "-c", "echo \"$MIREL_SESSION_TOKEN\""},
       .env = {{"MIREL_SESSION_TOKEN", "tok"}},
       .exit_code = 0,
       .out = "tok\n"},
      {.name = "working directory",
       .exec = {"pwd"},
       .setup =
           [](json& spec, JobDir& dir) {
             std::filesystem::create_directories(dir / "work");
             spec["cwd"] = (dir / "work").string();
           },
       .exit_code = 0},
      {.name = "background process holds the output open",
       .exec = {"sh", "-c", "sleep 30 & echo done"},
       .exit_code = 0,
       .out = "done\n",
       .incomplete = true,
       .at_least = 3s,
       .at_most = 12s},
  };
}

// Sends the request once and returns without waiting for its effect; the caller then waits for the
// runner to exit. For a stop request the file is empty, so its presence alone is the message.
void take_action(Action action, JobDir& dir, mirel::testing::Process& runner) {
  switch (action) {
    case Action::None:
      return;
    case Action::StopRequest:
      dir.write_text("stop.request", "");
      return;
    case Action::TermRunner:
      runner.signal(SIGTERM);
      return;
    case Action::IntRunner:
      runner.signal(SIGINT);
      return;
    case Action::HupRunner:
      runner.signal(SIGHUP);
      return;
  }
}

TEST(JobRunE2E, JobsRunToTheirExitReceipt) {
  // A failed ASSERT leaves the whole test and skips the remaining rows, while a failed EXPECT lets
  // them run. Each row gets a fresh directory, so nothing carries over from one to the next.
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    JobDir dir;
    json spec = JobDir::spec(c.exec);
    if (c.setup) c.setup(spec, dir);
    dir.write_spec(spec);

    // Taken before the start, so the measured time covers the runner's whole life and the lower
    // bounds cannot fail merely because the clock started late.
    auto t0 = Clock::now();
    auto runner = dir.start_runner(c.env);
    if (c.action != Action::None) {
      ASSERT_TRUE(dir.wait_for_output("ready")) << "the job never became ready";
      take_action(c.action, dir, *runner);
    }
    // Waits longer than the row allows: with the default 10 s and no slowdown, up to 20 s. A run
    // that is slow but does finish is then reported by the time check below, with its receipts
    // still examined.
    auto status = runner->wait_exit(c.at_most * kSlowdown + 10s);
    auto took = Clock::now() - t0;
    // The runner's own status is 0 even for a job that exits 7 or never starts; the job's result
    // is found only in exit.json.
    ASSERT_EQ(status, 0) << dir.text("runner.err");
    EXPECT_GE(took, c.at_least);
    EXPECT_LE(took, c.at_most * kSlowdown);
    EXPECT_EQ(runner->stdout_text(), "");
    EXPECT_TRUE(runner->stderr_lines().empty());

    auto exit = dir.receipt("exit.json");
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ((*exit)["v"], 1);
    EXPECT_EQ((*exit)["id"], "job-e2e");
    EXPECT_EQ((*exit)["state"], c.state);
    // An absent key becomes an empty optional, so a receipt that says 0 where the key should be
    // missing fails, and so does the reverse.
    EXPECT_EQ(exit->contains("exit_code") ? std::optional<int>((*exit)["exit_code"]) : std::nullopt, c.exit_code);
    EXPECT_EQ(exit->contains("signal") ? std::optional<int>((*exit)["signal"]) : std::nullopt, c.signal);
    EXPECT_EQ(exit->contains("output_incomplete"), c.incomplete);
    EXPECT_FALSE(exit->contains("log_write_failed"));
    EXPECT_FALSE(exit->contains("dropped_bytes"));

    JobLog log = dir.log();
    uint64_t on_disk = 0;
    for (const auto& s : log.segments) {
      EXPECT_TRUE(s.whole);
      on_disk += s.size;
      EXPECT_EQ(mode_of(dir.path() / "log" / mirel::job_runner::log::segment_name(s.start)), 0600u);
    }
    // No row expects dropped bytes, so the segments on disk must add up to the full count in the
    // receipt.
    EXPECT_EQ((*exit)["log_bytes"], on_disk);
    if (c.name == "working directory") {
      EXPECT_EQ(log.out, (dir / "work").string() + "\n");
    } else if (c.name == "program not executable") {
      EXPECT_EQ(log.err, "mirel job: could not start \"" + (dir / "tool.sh").string() + "\": Permission denied\n");
    } else {
      EXPECT_EQ(log.out, c.out);
      EXPECT_EQ(log.err, c.err);
    }

    auto runner_receipt = dir.receipt("runner.json");
    ASSERT_TRUE(runner_receipt.has_value());
    EXPECT_EQ((*runner_receipt)["runner_pid"], runner->pid());
    // child_pid appears only if a program was really started. The row without execute permission
    // has no expected text in the table, so it has to be excluded by name.
    EXPECT_EQ(runner_receipt->contains("child_pid"), c.err.find("could not start") == std::string::npos &&
                                                         c.name != "program not executable");
    for (const char* f : {"runner.json", "exit.json", "runner.lock"}) EXPECT_EQ(mode_of(dir / f), 0600u) << f;
    EXPECT_FALSE(std::filesystem::exists(dir / "runner.err"));
    // Whatever the job left running, it does not hold the runner's lock.
    int lock = ::open((dir / "runner.lock").c_str(), O_RDONLY | O_CLOEXEC);
    // A flock lock belongs to the open file description, which child processes share if they
    // inherit the descriptor. This fresh open gets a description of its own, so the call fails if
    // a leftover process, such as the "sleep 30" of the last row, still holds the runner's.
    EXPECT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    ::close(lock);
  }
}

// exit.json cannot be written while a directory blocks its name; the runner keeps trying
// once a second and succeeds when the way is clear.
TEST(JobRunE2E, ExitReceiptIsRetriedUntilItCanBeWritten) {
  JobDir dir;
  // The working directory is the job directory, so the job itself puts a directory where the
  // receipt belongs. The background part sends its output to /dev/null; otherwise it would hold
  // the job's output open and the delay could come from that instead of from the blocked receipt.
  auto spec = JobDir::spec({"sh", "-c", "mkdir -p exit.json/blocker; (sleep 1.5; rm -rf exit.json) >/dev/null 2>&1 &"});
  spec["cwd"] = dir.path().string();
  dir.write_spec(spec);
  auto t0 = Clock::now();
  auto runner = dir.start_runner();
  ASSERT_EQ(runner->wait_exit(20s), 0) << dir.text("runner.err");
  EXPECT_GE(Clock::now() - t0, 1500ms);
  auto exit = dir.receipt("exit.json");
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ((*exit)["exit_code"], 0);
}

TEST(JobRunE2E, ExitReceiptOfAPlainExitHoldsExactlyItsKeys) {
  JobDir dir;
  dir.write_spec(JobDir::spec({"true"}));
  auto runner = dir.start_runner();
  ASSERT_EQ(runner->wait_exit(), 0);
  // ordered_json keeps the keys in file order, whereas plain json would sort them, so the
  // comparison covers their order as well as their names.
  auto exit = nlohmann::ordered_json::parse(dir.text("exit.json"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : exit.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"v", "id", "state", "exit_code", "ended_at", "log_bytes"}));
  // These 12 characters fix the layout: an indent of two spaces and one key per line.
  EXPECT_EQ(dir.text("exit.json").substr(0, 12), "{\n  \"v\": 1,\n");
  EXPECT_FALSE(dir.text("exit.json").ends_with("\n"));
  auto runner_receipt = nlohmann::ordered_json::parse(dir.text("runner.json"));
  keys.clear();
  for (const auto& [k, v] : runner_receipt.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"v", "id", "runner_pid", "child_pid", "boot_id", "started_at"}));
  EXPECT_EQ(runner_receipt["boot_id"].get<std::string>().size(), 36u);
}

TEST(JobRunE2E, SecondRunnerOnALockedDirectoryGivesUp) {
  JobDir dir;
  dir.write_spec(JobDir::spec({"sh", "-c", "echo ready; exec sleep 300"}));
  auto first = dir.start_runner();
  ASSERT_TRUE(dir.wait_for_output("ready"));
  // Kept to show later that the second runner did not touch the first one's receipt.
  const std::string runner_json = dir.text("runner.json");

  auto t0 = Clock::now();
  auto second = dir.start_runner();
  EXPECT_EQ(second->wait_exit(), 1);
  auto took = Clock::now() - t0;
  // Giving up at once would fail here: the second runner has to keep trying for at least two
  // seconds before it reports.
  EXPECT_GE(took, 2s);
  EXPECT_LE(took, 10s);
  EXPECT_EQ(dir.text("runner.err"), "another runner owns this job\n");
  EXPECT_EQ(mode_of(dir / "runner.err"), 0600u);
  EXPECT_EQ(dir.text("runner.json"), runner_json);
  EXPECT_TRUE(first->running());

  // Ends the first job in the regular way, which also shows that the failed second start did not
  // disturb the runner that holds the lock.
  dir.write_text("stop.request", "");
  EXPECT_EQ(first->wait_exit(), 0);
  EXPECT_EQ((*dir.receipt("exit.json"))["state"], "stopped");
}

// Every row must end with status 1, its exact message in runner.err, and both receipts as they
// were. The column in the last row depends on the length of the text dumped from
// JobDir::spec({"true"}), so a change to what that helper produces moves the number.
TEST(JobRunE2E, RunnerFailuresGoToRunnerErr) {
  struct Failure {
    std::string name;
    std::function<void(JobDir&)> setup;
    std::string err;
  } failures[] = {
      {"spec missing", [](JobDir&) {}, "spec.json is missing"},
      {"version 2",
       [](JobDir& d) {
         auto s = JobDir::spec({"true"});
         s["v"] = 2;
         d.write_spec(s);
       },
       "unsupported spec.json version 2"},
      {"empty exec", [](JobDir& d) { d.write_spec(JobDir::spec({})); }, "spec.json has an empty exec"},
      {"unpadded stdin",
       [](JobDir& d) {
         auto s = JobDir::spec({"cat"});
         // Both symbols are valid and Q is 16, whose four low bits are zero, so only the length is
         // wrong: 2 is not a multiple of 4. The accepted form would be "QQ==".
         s["spec"]["stdin_base64"] = "QQ";
         d.write_spec(s);
       },
       "spec.json stdin: invalid length 2: padding is required"},
      {"duplicate id",
       [](JobDir& d) {
         // Written as raw text because a json object cannot hold the same key twice.
         d.write_text("spec.json", R"({"v":1,"id":"a","id":"b","spec":{},"created_at":"2026-12-15T01:18:07Z"})");
       },
       "duplicate field `id`"},
      {"already started",
       [](JobDir& d) {
         d.write_spec(JobDir::spec({"true"}));
         // The content is recognisable, so the comparison after the run shows that an existing
         // receipt was not overwritten.
         d.write_text("runner.json", "{\"kept\": true}");
       },
       "this job already started"},
      {"already ended",
       [](JobDir& d) {
         d.write_spec(JobDir::spec({"true"}));
         d.write_text("exit.json", "{\"kept\": true}");
       },
       "this job already started"},
      // Names that are not regular files are never read: a FIFO would block, a device never end.
      {"spec is a FIFO", [](JobDir& d) { ASSERT_EQ(::mkfifo((d / "spec.json").c_str(), 0600), 0); },
       "spec.json is not a regular file"},
      {"spec is /dev/zero", [](JobDir& d) { std::filesystem::create_symlink("/dev/zero", d / "spec.json"); },
       "spec.json is not a regular file"},
      {"spec is a directory", [](JobDir& d) { std::filesystem::create_directory(d / "spec.json"); },
       "spec.json is not a regular file"},
      {"spec over 1 GiB",
       [](JobDir& d) {
         d.write_spec(JobDir::spec({"true"}));
         // One byte over the limit, 1073741825 in all. Growing the file leaves valid JSON at its
         // start, so the message must come from the size and not from the parser.
         std::filesystem::resize_file(d / "spec.json", (uint64_t{1} << 30) + 1);  // sparse
       },
       "spec.json is larger than 1 GiB"},
      {"NUL after a valid spec",
       [](JobDir& d) { d.write_text("spec.json", JobDir::spec({"true"}).dump() + "\0garbage"s); },
       "parse error at line 1, column 85: a NUL byte is not JSON"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    JobDir dir;
    f.setup(dir);
    // Comparing the texts from before and after covers both kinds of row: receipts placed by setup
    // must survive, and where there were none, none may gain content.
    auto before_runner = dir.text("runner.json");
    auto before_exit = dir.text("exit.json");
    auto runner = dir.start_runner();
    EXPECT_EQ(runner->wait_exit(), 1);
    EXPECT_EQ(dir.text("runner.err"), f.err + "\n");
    EXPECT_EQ(dir.text("runner.json"), before_runner);
    EXPECT_EQ(dir.text("exit.json"), before_exit);
    EXPECT_TRUE(runner->stderr_lines().empty()) << "job mode reports in runner.err, not on standard error";
  }
}

// A specification too large for the memory the runner may use: "out of memory" in runner.err
// and status 1, not an abort without a word.
TEST(JobRunE2E, OutOfMemoryIsReportedInRunnerErr) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than the limit allows";
#else
  JobDir dir;
  // Each element takes at least four characters, which makes a file of some 12 MB. That is far
  // below the 1 GiB limit, so the size check does not reject it and memory runs out while it is
  // being handled.
  dir.write_spec(JobDir::spec(std::vector<std::string>(3'000'000, "x")));
  mirel::testing::ProcessOptions opts;
  opts.program = "/bin/sh";
  // The limit is in KiB, so 262144 is 256 MiB of address space. "&&" keeps the runner from
  // starting without the limit, and exec puts it in the shell's place, so the status awaited below
  // is the runner's own. The paths are passed as $0 and $1 and need no quoting inside the script.
  opts.args = {"-c", "ulimit -v 262144 && exec \"$0\" --job-run \"$1\"", MIREL_PTY_HOST_BIN, dir.path().string()};
  mirel::testing::Process runner(opts);
  EXPECT_EQ(runner.wait_exit(60s), 1);
  EXPECT_EQ(dir.text("runner.err"), "out of memory\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "exit.json"));
  EXPECT_FALSE(std::filesystem::exists(dir / "runner.json"));
#endif
}

// A runner started with its termination signals blocked and a strict umask still acts on
// SIGTERM, keeps its lock private, and clears the temporary file a dead runner left.
TEST(JobRunE2E, RunnerStartsCleanWhateverItInherits) {
  JobDir dir;
  dir.write_spec(JobDir::spec({"sh", "-c", "echo ready; exec sleep 60"}));
  // This name has six characters after ".tmp" and must be removed; the next has only four and must
  // stay.
  dir.write_text(".tmpAb3xY9", "half a receipt");
  dir.write_text(".tmpkeep", "not a name of ours");

  sigset_t blocked;
  sigemptyset(&blocked);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&blocked, sig);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Without this flag the mask set on the next line would have no effect. The child starts with
  // the three signals blocked, and a runner that did nothing about it would leave the later
  // SIGTERM pending.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setsigmask(&attr, &blocked);
  const std::string program = MIREL_PTY_HOST_BIN;
  const std::string dir_text = dir.path().string();
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("--job-run"),
                  const_cast<char*>(dir_text.c_str()), nullptr};
  // The umask belongs to the whole process and is inherited by the child, so it is changed only
  // around the spawn, after the test has written its own files. Under 0277 a file created with
  // 0600 would end up as 0400, so the 0600 expected below shows that the runner does not rely on
  // what it inherits.
  const mode_t old_umask = ::umask(0277);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), nullptr, &attr, argv, environ);
  ::umask(old_umask);
  posix_spawnattr_destroy(&attr);
  // Checked only after the umask has been restored and the attributes released, since a failure
  // returns at once. posix_spawn returns the error number itself.
  ASSERT_EQ(rc, 0);

  ASSERT_TRUE(dir.wait_for_output("ready"));
  EXPECT_EQ(mode_of(dir / "runner.lock"), 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir / ".tmpAb3xY9"));
  EXPECT_TRUE(std::filesystem::exists(dir / ".tmpkeep"));
  ::kill(pid, SIGTERM);
  int status = -1;
  // waitpid with WNOHANG returns 0 while the child is running, so the loop ends at its exit or
  // after 30 s. This process was not started through the Process helper, so the test has to reap
  // it itself.
  const auto deadline = Clock::now() + 30s;
  while (::waitpid(pid, &status, WNOHANG) == 0 && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  if (Clock::now() >= deadline) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "the runner did not act on SIGTERM";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  auto exit = dir.receipt("exit.json");
  ASSERT_TRUE(exit.has_value());
  // A signal to the runner gives "exited", not the "stopped" of a stop request. The job dies of
  // TERM, hence the signal number in the receipt.
  EXPECT_EQ((*exit)["state"], "exited");
  EXPECT_EQ((*exit)["signal"], 15);
}

// The working directory starts empty, so any file the runner created by default would show up.
// Status 2 sets this usage error apart from the 1 of a job that could not be run.
TEST(JobRunE2E, JobRunWithoutDirectoryExits2AndWritesNothing) {
  mirel::testing::TempDir cwd;
  mirel::testing::ProcessOptions opts;
  opts.program = MIREL_PTY_HOST_BIN;
  opts.args = {"--job-run"};
  opts.cwd = cwd.path();
  opts.capture_stdout = true;
  mirel::testing::Process p(opts);
  EXPECT_EQ(p.wait_exit(), 2);
  EXPECT_EQ(p.stdout_text(), "");
  EXPECT_TRUE(p.stderr_lines().empty());
  EXPECT_TRUE(std::filesystem::is_empty(cwd.path()));
}

// A job writes numbered lines through a small cap: the head and the tail that survive are
// exact copies of the start and the end of the job's output, and the names add up.
TEST(JobRunE2E, SegmentedLogRollsWithoutLosingOrDoublingBytes) {
  JobDir dir;
  auto spec = JobDir::spec({"seq", "1", "300000"});
  // The job prints 1988895 bytes, about thirty times this cap, so the middle of the log is certain
  // to be dropped.
  spec["log_cap_bytes"] = 65536;
  dir.write_spec(spec);
  auto runner = dir.start_runner();
  ASSERT_EQ(runner->wait_exit(60s), 0) << dir.text("runner.err");

  std::string full;
  for (int i = 1; i <= 300000; ++i) full += std::to_string(i) + "\n";

  auto exit = *dir.receipt("exit.json");
  JobLog log = dir.log();
  ASSERT_GE(log.segments.size(), 2u);
  uint64_t live = 0;
  for (const auto& s : log.segments) {
    EXPECT_TRUE(s.whole);
    live += s.size;
  }
  const uint64_t total = exit["log_bytes"];
  ASSERT_TRUE(exit.contains("dropped_bytes"));
  // log_bytes counts everything ever logged, kept or dropped. Segment starts are offsets in that
  // same count, which is why the last segment must end exactly at the total.
  EXPECT_EQ(exit["dropped_bytes"].get<uint64_t>() + live, total);
  EXPECT_EQ(log.segments.back().start + log.segments.back().size, total);
  // The live log may exceed the cap, but by no more than 24581 bytes, 90117 in all.
  EXPECT_LE(live, 65536u + 8192u + 16389u);

  // Split the live segments into the head (contiguous from 0) and the tail after the gap.
  std::string head, tail;
  // The offset at which the next segment starts if nothing is missing. With segments at 0 to 100,
  // 100 to 200 and 500 to 600, the third does not start at 200, so it opens the tail and the first
  // two form the head. A second gap fails the test. The loop needs the segments in ascending order
  // of start.
  uint64_t next = 0;
  bool in_head = true;
  for (const auto& s : log.segments) {
    if (s.start != next) {
      EXPECT_TRUE(in_head) << "more than one gap";
      in_head = false;
    }
    for (const auto& r : s.records) (in_head ? head : tail) += r.payload;
    next = s.start + s.size;
  }
  EXPECT_GE(next, 0u);
  // At least 32448 bytes of payload: half the cap, less 320.
  EXPECT_GE(head.size(), 32768u - 5 * 64);
  EXPECT_EQ(head, full.substr(0, head.size()));
  // Guards the subtraction below, which would wrap around if the tail were longer than the whole
  // output.
  ASSERT_LE(tail.size(), full.size());
  EXPECT_EQ(tail, full.substr(full.size() - tail.size()));
  // An empty tail would pass the comparison above, because the last zero bytes of any text are
  // equal.
  EXPECT_FALSE(tail.empty());
}

}  // namespace
