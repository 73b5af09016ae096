// mirel-logs and its log folder, run as the real program with a temporary home.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "mirel/testing/host_process.hpp"
#include "mirel/testing/temp_dir.hpp"

namespace mirel::logs {
namespace {

namespace fs = std::filesystem;
using mirel::testing::Process;
using mirel::testing::ProcessOptions;
using mirel::testing::TempDir;

// Runs the built program as a child process and checks its exit status, standard output and
// standard error. A test writes a `critical.jsonl` under its own temporary folder with
// `write_file`, filled from `rec` or `log_of`, then calls `run` and compares the `Result`.
// Environment and home are set per run, so the folder choice depends on what the test put there.
// The two tests that need another user start `setpriv` directly and are skipped without root; the
// pipe test goes through bash.
const fs::path kBin = MIREL_LOGS_BIN;

struct Result {
  // Stays -1 when no exit status arrives in time; the tests expect 0, 1 or 2, so a hung run cannot
  // match.
  int status = -1;
  std::string out;
  std::string err;
};

using namespace std::chrono_literals;
using Env = std::map<std::string, std::optional<std::string>>;

// A run with HOME and the data folder in `home` unless `env` says otherwise; MIREL_LOG_DIR unset.
Result run(const std::vector<std::string>& args, const fs::path& home, Env env = {}, const fs::path& cwd = {},
           const fs::path& program = kBin) {
  // Defaults go in first and the caller's entries overwrite them by key, so {"MIREL_LOG_DIR",
  // "/y"} replaces the nullopt that unsets the variable.
  Env full = {{"HOME", home.string()}, {"XDG_DATA_HOME", (home / "data").string()}, {"MIREL_LOG_DIR", std::nullopt}};
  for (auto& [k, v] : env) full[k] = v;
  Process p(ProcessOptions{program, args, cwd, full, true});
  Result r;
  r.status = p.wait_exit(60s).value_or(-1);
  r.out = p.stdout_text();
  // Lines are joined again with "\n" after each, so expected error texts end in a line feed and a
  // silent run gives "".
  for (const auto& l : p.stderr_lines()) r.err += l + "\n";
  return r;
}

// One record with just the four keys a line cannot do without. The day is i % 9 + 1, which keeps
// it one digit: 1 gives 2026-01-02, 8 gives 2026-01-09, 9 wraps to 2026-01-01. `target` is pasted
// in unescaped, so it must hold no quote or backslash.
std::string rec(int i, const std::string& target = "agent::rpc") {
  return R"({"ts":"2026-01-0)" + std::to_string(i % 9 + 1) + R"(T00:00:00.000Z","level":"error","target":")" + target +
         R"(","msg":"m)" + std::to_string(i) + R"("})";
}

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of this statement, so the whole text is in the file
  // before a child process opens it.
  std::ofstream(p, std::ios::binary) << text;
}

std::string log_of(int n) {
  std::string text;
  // Odd numbers get agent::foo and even ones agent::rpc. With n = 7 that makes four foo and three
  // rpc entries, and m7, the last line, is the newest.
  for (int i = 1; i <= n; ++i) text += rec(i, i % 2 ? "agent::foo" : "agent::rpc") + "\n";
  return text;
}

TEST(LogsCommandLine, ExitStatuses) {
  TempDir home;
  write_file(home / "logs" / "critical.jsonl", log_of(7));
  const std::string dir = (home / "logs").string();
  // Status 2 is a command line that was refused, 1 a command that started and failed, 0 success or
  // help. For --last, "+5" and "010" are numbers, while "0x10", " 5" and 18446744073709551616
  // (2^64) are refused. An unknown duration unit such as "10M" is status 1, since the command
  // itself reads it.
  struct Case {
    std::vector<std::string> args;
    int status;
    bool help_on_stdout;
  } cases[] = {
      {{}, 2, false},
      {{"--json"}, 2, false},
      {{"bogus"}, 2, false},
      {{"errors", "--last", "x"}, 2, false},
      {{"errors", "--last=-1"}, 2, false},
      {{"errors", "--last", "18446744073709551616"}, 2, false},
      {{"errors", "--last", "0x10"}, 2, false},
      {{"errors", "--last", " 5"}, 2, false},
      {{"errors", "--last", "1", "--last", "2"}, 2, false},
      {{"--log-dir", dir, "errors", "--log-dir", dir}, 2, false},
      {{"context"}, 2, false},
      {{"since"}, 2, false},
      {{"target"}, 2, false},
      {{"--log-dir", "", "path"}, 2, false},
      {{"--log-dir=", "path"}, 2, false},
      {{"-h"}, 0, true},
      {{"--help"}, 0, true},
      {{"help"}, 0, true},
      {{"help", "errors"}, 0, true},
      {{"errors", "--help"}, 0, true},
      {{"--log-dir", dir, "errors", "--last", "+5"}, 0, false},
      {{"--log-dir", dir, "errors", "--last", "010"}, 0, false},
      {{"--log-dir", dir, "context", "1"}, 0, false},
      {{"--log-dir", dir, "context", "0"}, 1, false},
      {{"--log-dir", dir, "context", "8"}, 1, false},
      {{"--log-dir", dir, "since", "10M"}, 1, false},
  };
  for (const auto& c : cases) {
    Result r = run(c.args, home.path());
    std::string label;
    // Quotes around each argument keep "" and " 5" visible in a failure message.
    for (const auto& a : c.args) label += "'" + a + "' ";
    EXPECT_EQ(r.status, c.status) << label << r.err;
    if (c.help_on_stdout) {
      EXPECT_NE(r.out.find("Usage:"), std::string::npos) << label;
      EXPECT_EQ(r.err, "") << label;
    }
    // A refused command line puts its usage text on standard error, leaving standard output empty
    // for whatever reads it.
    if (c.status == 2) {
      EXPECT_EQ(r.out, "") << label;
      EXPECT_NE(r.err.find("Usage:"), std::string::npos) << label << r.err;
    }
    if (c.status == 1) {
      EXPECT_EQ(r.out, "") << label;
      EXPECT_TRUE(r.err.starts_with("Error: ")) << label << r.err;
    }
  }
  EXPECT_NE(run({"help", "errors"}, home.path()).out.find("--last"), std::string::npos);
  EXPECT_NE(run({}, home.path()).err.find("Query Mirel agent logs for errors, panics, and troubleshooting context"),
            std::string::npos);
}

TEST(LogsCommandLine, Views) {
  TempDir home;
  write_file(home / "logs" / "critical.jsonl", log_of(7));
  const std::string dir = (home / "logs").string();
  // The shared options mean the same before and after the subcommand.
  EXPECT_EQ(run({"--json", "--log-dir", dir, "errors"}, home.path()).out,
            run({"errors", "--log-dir", dir, "--json"}, home.path()).out);
  const Result five = run({"--log-dir", dir, "errors", "--last", "+5"}, home.path());
  EXPECT_TRUE(five.out.ends_with("\n(5 entries)\n")) << five.out;
  // Positions count back from the newest entry, starting at 1: of seven entries, 1 is m7 and 7 is
  // m1.
  const Result ctx = run({"--log-dir", dir, "context", "1"}, home.path());
  EXPECT_NE(ctx.out.find("msg:    m7\n"), std::string::npos) << ctx.out;
  const std::string oldest = run({"--log-dir", dir, "context", "7", "--json"}, home.path()).out;
  EXPECT_TRUE(oldest.starts_with("{\n  \"ts\": ")) << oldest;
  EXPECT_NE(oldest.find("\"msg\": \"m1\""), std::string::npos) << oldest;
  EXPECT_EQ(run({"--log-dir", dir, "context", "0"}, home.path()).err,
            "Error: index 0 out of range (have 7 entries)\n");
  EXPECT_EQ(run({"--log-dir", dir, "context", "8"}, home.path()).err,
            "Error: index 8 out of range (have 7 entries)\n");
  // A missing folder counts as an empty log, so the index is what gets reported, with 0 entries,
  // and not a failed open.
  EXPECT_EQ(run({"--log-dir", (home / "none").string(), "context", "1"}, home.path()).err,
            "Error: index 1 out of range (have 0 entries)\n");
  // The target filter is a case-sensitive substring match: "" is found in all seven targets, "Foo"
  // in none, "foo" in the four agent::foo entries.
  EXPECT_TRUE(run({"--log-dir", dir, "target", ""}, home.path()).out.ends_with("(7 entries)\n"));
  EXPECT_TRUE(run({"--log-dir", dir, "target", "Foo"}, home.path()).out == "(no entries)\n");
  EXPECT_TRUE(run({"--log-dir", dir, "target", "foo"}, home.path()).out.ends_with("(4 entries)\n"));
  // `summary` prints the same text with or without --json.
  EXPECT_EQ(run({"--log-dir", dir, "summary", "--json"}, home.path()).out,
            run({"--log-dir", dir, "summary"}, home.path()).out);
  EXPECT_EQ(run({"--log-dir", (home / "none").string(), "errors"}, home.path()).out, "(no entries)\n");
  EXPECT_EQ(run({"--log-dir", (home / "none").string(), "--json", "panics"}, home.path()).out, "[]\n");
}

TEST(LogsCommandLine, MalformedAndInvalidLines) {
  TempDir home;
  write_file(home / "logs" / "critical.jsonl", rec(1) + "\nnot json\n" + rec(3) + "\n");
  // A malformed line costs a notice on standard error but not the run: the status is 0 and the two
  // good records are listed.
  Result skipped = run({"--log-dir", (home / "logs").string(), "errors"}, home.path());
  EXPECT_EQ(skipped.status, 0);
  EXPECT_TRUE(skipped.err.starts_with("mirel-logs: skip malformed line 2 in " + (home / "logs" / "critical.jsonl").string() + ": "))
      << skipped.err;
  EXPECT_TRUE(skipped.out.ends_with("(2 entries)\n"));
  // The byte \xff cannot occur in UTF-8. Unlike a malformed line, it ends the whole run, and the
  // good first record is not listed either.
  write_file(home / "bad" / "critical.jsonl", rec(1) + "\nnot json\n" + "{\"ts\":\"\xff\"}\n");
  Result bad = run({"--log-dir", (home / "bad").string(), "errors"}, home.path());
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_NE(bad.err.find("skip malformed line 2"), std::string::npos);
  EXPECT_TRUE(bad.err.ends_with("\nError: stream did not contain valid UTF-8\n")) << bad.err;
}

// Where the log is looked for, shown through `path`.
TEST(LogsCommandLine, LogFolderChoice) {
  TempDir home;
  const fs::path data = home / "data" / "app.mirel.agent";
  auto path_of = [&](Env env = {}, const fs::path& cwd = {}) { return run({"path"}, home.path(), env, cwd).out; };
  // The file stays in the home folder, so it affects later `path_of` calls until the next text
  // replaces it.
  auto agent_json = [&](const std::string& text) { write_file(home / ".mirel" / "agent.json", text); };

  EXPECT_EQ(run({"--log-dir", "/x", "path"}, home.path(), {{"MIREL_LOG_DIR", "/y"}}).out, "/x/critical.jsonl\n");
  EXPECT_EQ(path_of({{"MIREL_LOG_DIR", "/y"}}), "/y/critical.jsonl\n");
  // Set but empty still counts as given: the file name is joined to an empty folder, which leaves
  // a path relative to the working folder.
  EXPECT_EQ(path_of({{"MIREL_LOG_DIR", ""}}), "critical.jsonl\n");
  // Not UTF-8: as if unset.
  EXPECT_EQ(path_of({{"MIREL_LOG_DIR", "/\xff"}}), (data / "stable" / "logs" / "critical.jsonl").string() + "\n");

  // No log anywhere: the first candidate.
  const std::string stable = (data / "stable" / "logs" / "critical.jsonl").string() + "\n";
  EXPECT_EQ(path_of(), stable);
  // An agent.json that is empty, broken, not an object, or lacks a non-empty string `data_dir` is
  // treated as if it named no folder.
  for (const char* bad : {"", "{", "[1]", R"({"data_dir":""})", R"({"data_dir":7})", R"({"other":"/z"})"}) {
    agent_json(bad);
    EXPECT_EQ(path_of(), stable) << bad;
  }
  // A relative `data_dir` is printed as written, not resolved against the home folder.
  agent_json(R"({"data_dir":"rel"})");
  EXPECT_EQ(path_of(), "rel/logs/critical.jsonl\n");
  // Three spellings of the stable folder. The printed path keeps the spelling from agent.json,
  // doubled or trailing slash included.
  for (const std::string& same : {(data / "stable").string(), data.string() + "//stable", (data / "stable").string() + "/"}) {
    agent_json(R"({"data_dir":")" + same + R"("})");
    EXPECT_EQ(path_of(), (fs::path(same) / "logs" / "critical.jsonl").string() + "\n") << same;
  }

  // The newest log wins; on a tie the earlier candidate keeps its place.
  agent_json(R"({"data_dir":")" + (home / "agent").string() + R"("})");
  // In order of preference: the folder from agent.json, then stable, personal and the data folder
  // itself. The order settles ties alone.
  const fs::path candidates[] = {home / "agent" / "logs", data / "stable" / "logs", data / "personal" / "logs", data / "logs"};
  // Empty logs are enough, because the choice rests on modification times.
  for (const auto& c : candidates) write_file(c / "critical.jsonl", "");
  auto set_time = [](const fs::path& dir, time_t secs, long nsecs) {
    const struct timespec times[2] = {{secs, nsecs}, {secs, nsecs}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "critical.jsonl").c_str(), times, 0), 0);
  };
  for (const auto& c : candidates) set_time(c, 1000, 0);
  EXPECT_EQ(path_of(), (candidates[0] / "critical.jsonl").string() + "\n");
  // A comparison in whole seconds would still see a tie here and keep the first candidate.
  set_time(candidates[2], 1000, 1);  // one nanosecond later
  EXPECT_EQ(path_of(), (candidates[2] / "critical.jsonl").string() + "\n");
  set_time(candidates[3], 2000, 0);
  EXPECT_EQ(path_of(), (candidates[3] / "critical.jsonl").string() + "\n");

}

// Runs as a user id without a user database entry (needs root and setpriv).
bool can_switch_user() { return ::geteuid() == 0 && fs::exists("/usr/bin/setpriv"); }

TEST(LogsCommandLine, NoHomeAnywhere) {
  if (!can_switch_user()) GTEST_SKIP() << "needs root and setpriv";
  TempDir cwd;
  ::chmod(cwd.path().c_str(), 0777);
  // `setpriv` replaces itself with the program, so the status and output are those of mirel-logs.
  // With HOME unset and no database entry for the user id, no home can be found, and the path
  // falls back to one relative to the working folder.
  Process p(ProcessOptions{"/usr/bin/setpriv",
                           {"--reuid=54321", "--regid=54321", "--clear-groups", kBin.string(), "path"},
                           cwd.path(),
                           {{"HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}, {"MIREL_LOG_DIR", std::nullopt}},
                           true});
  EXPECT_EQ(p.wait_exit(60s), 0);
  EXPECT_EQ(p.stdout_text(), "./mirel-data/logs/critical.jsonl\n");
}

TEST(LogsCommandLine, AFolderThatCannotBeSearchedIsAnError) {
  if (!can_switch_user()) GTEST_SKIP() << "needs root and setpriv";
  TempDir home;
  ::chmod(home.path().c_str(), 0755);
  // The record is valid, so the error can come from the folder's permissions alone. Root passes
  // such checks, hence the switch of user; the home folder is opened to others so that the lookup
  // gets as far as `locked`.
  write_file(home / "locked" / "critical.jsonl", rec(1) + "\n");
  ::chmod((home / "locked").c_str(), 0700);
  Process p(ProcessOptions{"/usr/bin/setpriv",
                           {"--reuid=54321", "--regid=54321", "--clear-groups", kBin.string(), "--log-dir",
                            (home / "locked").string(), "errors"},
                           {},
                           {{"MIREL_LOG_DIR", std::nullopt}},
                           true});
  EXPECT_EQ(p.wait_exit(60s), 1);
  EXPECT_EQ(p.stdout_text(), "");
  std::string err;
  for (const auto& l : p.stderr_lines()) err += l + "\n";
  EXPECT_EQ(err, "Error: open " + (home / "locked" / "critical.jsonl").string() + "\n\nCaused by:\n    Permission denied\n");
}

TEST(LogsCommandLine, ClosedPipeAndFullDevice) {
  TempDir home;
  std::string text;
  // The listing takes about 55 bytes per entry, over 2 MB in total and far more than a pipe holds,
  // so the program is still writing when `head` leaves.
  for (int i = 0; i < 50000; ++i) text += rec(i) + "\n";
  write_file(home / "logs" / "critical.jsonl", text);
  // bash -c puts the arguments after the script into $0 (the program) and $1 (the log folder).
  // `pipefail` lets the program's own failure through, which the 0 from `head` would otherwise
  // hide. Writes to /dev/full fail for lack of space.
  const std::string script =
      "set -o pipefail; \"$0\" --log-dir \"$1\" errors --last 1000000 2>\"$1/err\" | head -1 >/dev/null; echo $?; "
      "\"$0\" --log-dir \"$1\" errors 2>\"$1/full-err\" >/dev/full; echo $?";
  Result r = run({"-c", script, kBin.string(), (home / "logs").string()}, home.path(), {}, {}, "/bin/bash");
  EXPECT_EQ(r.out, "0\n1\n");  // no SIGPIPE death (141)
  // A reader that leaves early is a normal end, so nothing is reported; the full device below is
  // an error with its cause.
  EXPECT_EQ(mirel::testing::read_file(home / "logs" / "err"), "");
  EXPECT_EQ(mirel::testing::read_file(home / "logs" / "full-err"),
            "Error: write to standard output\n\nCaused by:\n    No space left on device\n");
}

}  // namespace
}  // namespace mirel::logs
