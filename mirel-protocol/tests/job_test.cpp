/*
 * Pins the text of job receipts and timestamps and the behaviour of the job specification reader.
 * Receipts are compared byte for byte with golden files, timestamps run through a table of
 * accepted and refused texts, and specifications are checked by field or by the start of their
 * error message. Many expected times derive from `kBase`, and several refusal cases extend
 * `kMinimal`, so changing either one moves expected values elsewhere. The memory test reads in a
 * forked child because it lowers the limit of the process it runs in.
 */
#include "mirel/protocol/job.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

using namespace mirel::protocol::job;
using namespace std::chrono;

namespace {

// A file that cannot be opened reads as an empty string and raises no error, so a wrong name shows
// up as a text mismatch.
std::string golden(const std::string& name) {
  std::ifstream in(std::string(MIREL_PROTOCOL_GOLDEN_DIR) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const Timestamp kBase{seconds(1765761487)};  // 2025-12-15T01:18:07Z

TEST(JobReceipts, MatchGoldenFiles) {
  // An assertion, because the golden comparisons below mean little if the base time itself is
  // formatted wrongly.
  ASSERT_EQ(format_timestamp(kBase), "2025-12-15T01:18:07Z");
  // The golden files carry 2026 dates; shift by the 365 days between.
  const Timestamp t0 = kBase + days(365);

  // `child_pid` and `boot_id` keep their defaults here, which pins how a receipt looks while there
  // is no child to name.
  JobRunnerReceipt before;
  before.id = "job-7";
  before.runner_pid = 4242;
  before.started_at = t0;
  EXPECT_EQ(write_pretty(before), golden("runner_before_start.json"));

  JobRunnerReceipt started{.id = "job-7",
                           .runner_pid = 4242,
                           .child_pid = 4250,
                           .boot_id = "0b7e8a40-3c2f-4b0e-9d71-5a6c1e2f3d4b",
                           .started_at = t0 + milliseconds(123)};
  EXPECT_EQ(write_pretty(started), golden("runner_started.json"));

  JobExitReceipt plain;
  plain.id = "job-7";
  plain.exit_code = 0;
  plain.ended_at = t0 + milliseconds(2500);
  plain.log_bytes = 12;
  EXPECT_EQ(write_pretty(plain), golden("exit_plain.json"));

  // The quotes in the id exercise JSON escaping, and the single nanosecond forces a fraction of
  // full precision. `exit_code` stays unset because this job ends by a signal.
  JobExitReceipt full;
  full.id = "job-\"7\"";
  full.state = JobState::Stopped;
  full.signal = 9;
  full.ended_at = t0 + seconds(2) + nanoseconds(1);
  full.log_bytes = 33554440;
  full.dropped_bytes = 4194309;
  full.log_write_failed = true;
  full.output_incomplete = true;
  EXPECT_EQ(write_pretty(full), golden("exit_full.json"));
}

TEST(JobReceipts, StateTexts) {
  // The list is kept by hand: a new `JobState` goes untested until it is added here.
  const std::pair<JobState, const char*> cases[] = {
      {JobState::Starting, "starting"}, {JobState::Running, "running"},     {JobState::Exited, "exited"},
      {JobState::Stopped, "stopped"},   {JobState::TimedOut, "timed_out"}, {JobState::Lost, "lost"},
      {JobState::Unknown, "unknown"}};
  for (auto [state, text] : cases) EXPECT_EQ(to_text(state), text);
}

TEST(Timestamps, FormatWithFewestDigitsAndParseAnyOffset) {
  // 123,400 microseconds are 0.1234 s, yet six digits are expected: the trailing zeros of the
  // microsecond group stay.
  EXPECT_EQ(format_timestamp(kBase + microseconds(123400)), "2025-12-15T01:18:07.123400Z");
  struct Case {
    const char* text;
    std::optional<Timestamp> want;
  } cases[] = {
      {"2025-12-15T01:18:07Z", kBase},
      {"2025-12-15t01:18:07z", kBase},
      {"2025-12-15 01:18:07Z", kBase},
      {"2025-12-15T03:18:07.5+02:00", kBase + milliseconds(500)},
      {"2025-12-14T23:48:07-01:30", kBase},
      {"2025-12-15T01:18:07.1234567891Z", kBase + nanoseconds(123456789)},
      {"2024-02-29T00:00:00Z", Timestamp{sys_days{2024y / 2 / 29}}},
      {"2025-02-29T00:00:00Z", std::nullopt},
      {"2025-12-15T24:00:00Z", std::nullopt},
      {"2025-12-15T01:18:07", std::nullopt},
      {"2025-12-15T01:18:07.Z", std::nullopt},
      {"2025-12-15T01:18:07+0200", std::nullopt},
      {"2025-12-15T01:18:07Z ", std::nullopt},
      {"15/12/2025", std::nullopt},
      // The nanosecond clock ends in April 2262: later times are refused, not overflowed.
      {"2262-04-11T23:47:15Z", Timestamp{sys_days{2262y / 4 / 11} + hours(23) + minutes(47) + seconds(15)}},
      {"2262-04-12T00:00:00Z", std::nullopt},
      {"4050-12-15T01:18:07Z", std::nullopt},
      {"0000-01-01T00:00:00Z", std::nullopt},
  };
  // An empty `want` means the text must be refused, so one comparison serves both outcomes.
  // `03:18:07.5+02:00` loses two hours and lands half a second after `kBase`. Year 0000 is a valid
  // calendar date and is refused only for lying before the clock's range, while 23:47:15 on 11
  // April 2262 is the last whole second accepted.
  for (const auto& c : cases) EXPECT_EQ(parse_timestamp(c.text), c.want) << c.text;
}

// This text is 62 characters long, and the refusal case that appends a NUL byte expects column 63;
// edit both together.
constexpr const char* kMinimal = R"({"v":1,"id":"j","spec":{},"created_at":"2025-12-15T01:18:07Z"})";

TEST(JobSpecReader, MinimalSpecTakesTheDefaults) {
  auto r = read_job_spec(kMinimal);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->v, 1u);
  EXPECT_EQ(r->id, "j");
  // Comparing with a default `JobSpec` checks that an empty `spec` object changes nothing. The
  // limits below are the receipt's own defaults: three hours in milliseconds and 32 MiB.
  EXPECT_EQ(r->spec, JobSpec{});
  EXPECT_EQ(r->created_at, kBase);
  EXPECT_TRUE(r->exec.empty());
  EXPECT_EQ(r->cwd, std::nullopt);
  EXPECT_EQ(r->max_runtime_ms, 10800000u);
  EXPECT_EQ(r->log_cap_bytes, 33554432u);
}

TEST(JobSpecReader, FullSpecInObjectAndArrayForm) {
  // Covers what the object form tolerates. `A` appears twice in `env` and the last value wins,
  // whereas a repeated field name is an error. The repeated `id` inside `unknown` is harmless
  // because ignored values are not checked for duplicates. 02:18:07+01:00 is the same instant as
  // `kBase`. The outer `cwd` and `max_runtime_ms` are separate from those inside `spec`, hence the
  // different values.
  const char* object = R"({
    "v": 1, "id": "job-1",
    "spec": {"command": "make", "argv": ["make", "-j"], "shell": null, "cwd": "/x",
             "env": {"A": "1", "B": "", "A": "2"}, "stdin_base64": "aGk=", "max_runtime_ms": 5,
             "label": "build", "notify": true, "future_key": [1, {"deep": null}]},
    "created_at": "2025-12-15T02:18:07+01:00",
    "exec": ["/bin/echo", "a b"], "cwd": "/tmp", "max_runtime_ms": 0, "log_cap_bytes": 4096,
    "unknown": {"id": 1, "id": 2}
  })";
  // Array elements are matched by place, so their order here is part of the format. The values
  // must come out equal to those of the object form.
  const char* array = R"([1, "job-1",
    ["make", ["make", "-j"], null, "/x", {"A": "2", "B": ""}, "aGk=", 5, "build", true],
    "2025-12-15T01:18:07Z", ["/bin/echo", "a b"], "/tmp", 0, 4096])";
  for (const char* text : {object, array}) {
    auto r = read_job_spec(text);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->id, "job-1");
    EXPECT_EQ(r->spec.command, "make");
    EXPECT_EQ(r->spec.argv, (std::vector<std::string>{"make", "-j"}));
    EXPECT_EQ(r->spec.shell, std::nullopt);
    EXPECT_EQ(r->spec.env, (std::map<std::string, std::string>{{"A", "2"}, {"B", ""}}));
    EXPECT_EQ(r->spec.stdin_base64, "aGk=");
    EXPECT_EQ(r->spec.max_runtime_ms, 5u);
    EXPECT_TRUE(r->spec.notify);
    EXPECT_EQ(r->created_at, kBase);
    EXPECT_EQ(r->exec, (std::vector<std::string>{"/bin/echo", "a b"}));
    EXPECT_EQ(r->cwd, "/tmp");
    EXPECT_EQ(r->max_runtime_ms, 0u);  // zero is a value, not "use the default"
    EXPECT_EQ(r->log_cap_bytes, 4096u);
  }
  // Elements left off the end take their defaults, and an empty array stands for a `spec` with
  // nothing set. The first four are needed: `[1,"a"]` is refused further down.
  auto short_array = read_job_spec(R"([1, "j", [], "2025-12-15T01:18:07Z"])");
  ASSERT_TRUE(short_array.has_value()) << short_array.error();
  EXPECT_EQ(short_array->log_cap_bytes, 33554432u);
}

TEST(JobSpecReader, RefusesBadSpecifications) {
  // Holds the required fields other than `v` and `id`, without braces. It goes after the part
  // under test, so expected columns depend only on the short text before it.
  const std::string base = R"("spec":{},"created_at":"2025-12-15T01:18:07Z")";
  // Columns point at the last character of a scalar: in `{"v":"1"` the closing quote is the 8th.
  // Depth errors point at the bracket that goes too far. With 200 bare brackets that is the 129th,
  // one past the limit of 128. Under `x` the outer object already counts as one level, so the
  // 128th bracket fails, and the 20 characters before the brackets put it at column 148. Texts
  // holding a NUL byte pass an explicit length, since a plain C string would end there.
  struct Case {
    std::string text;
    std::string error;  // the whole message, or a part of it ending in the position
  } cases[] = {
      {R"({"v":1,"id":"a","id":"b",)" + base + "}", "duplicate field `id`"},
      {R"({"v":1,"id":"a","spec":{"env":{},"env":{}},"created_at":"2025-12-15T01:18:07Z"})", "duplicate field `env`"},
      {R"({"v":1,"id":"a","spec":{}})", "missing field `created_at`"},
      {R"({"id":"a",)" + base + "}", "missing field `v`"},
      {R"({"v":"1","id":"a",)" + base + "}", "invalid type: string \"1\", expected u32 at line 1 column 8"},
      {R"({"v":4294967296,"id":"a",)" + base + "}",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 15"},
      {R"({"v":1,"id":"a","max_runtime_ms":-1,)" + base + "}",
       "invalid value: integer `-1`, expected u64 at line 1 column 35"},
      {R"({"v":1,"id":"a","log_cap_bytes":1.5,)" + base + "}",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 35"},
      {R"({"v":1,"id":"a","exec":null,)" + base + "}", "invalid type: null, expected a sequence at line 1 column 27"},
      {R"({"v":1,"id":"a","exec":["x",2],)" + base + "}", "invalid type: integer `2`, expected a string at line 1 column 29"},
      {R"({"v":1,"id":"a","spec":{"env":{"K":1}},"created_at":"2025-12-15T01:18:07Z"})",
       "invalid type: integer `1`, expected a string at line 1 column 36"},
      {R"({"v":1,"id":"a","spec":"x","created_at":"2025-12-15T01:18:07Z"})",
       "invalid type: string \"x\", expected struct JobSpec at line 1 column 26"},
      {"{\"v\":1,\n\"id\":\"a\",\n\"spec\":{},\n\"created_at\":\"yesterday\"}",
       "invalid value: string \"yesterday\", expected an RFC 3339 formatted date and time string at line 4 column 24"},
      {"42", "invalid type: integer `42`, expected struct JobSpecReceipt at line 1 column 2"},
      {R"([1,"a"])", "invalid length 2, expected struct JobSpecReceipt with 8 elements at line 1 column 7"},
      {R"([1,"a",{},"2025-12-15T01:18:07Z",[],null,1,1,1])",
       "invalid length 9, expected struct JobSpecReceipt with at most 8 elements"},
      {std::string(kMinimal) + " x", "parse error at line 1, column"},
      {std::string(kMinimal) + "{}", "parse error at line 1, column"},
      {"{\"v\":1,", "parse error at line 1, column 8"},
      {"", "parse error at line 1, column 1"},
      {std::string(200, '[') + std::string(200, ']'), "recursion limit exceeded at line 1 column 129"},
      // Ignored keys are not kept, but they are still JSON and still bounded in depth.
      {R"({"v":1,"id":"a","x":)" + std::string(200, '[') + std::string(200, ']') + "," + base + "}",
       "recursion limit exceeded at line 1 column 148"},
      {R"([1,"a",{},"2025-12-15T01:18:07Z",[],null,1,1,{"big":[1,2,3]}])",
       "invalid length 9, expected struct JobSpecReceipt with at most 8 elements"},
      // The reader would stop at a NUL byte and skip a byte-order mark; both are refused.
      {std::string(kMinimal) + std::string("\0garbage", 8), "parse error at line 1, column 63: a NUL byte is not JSON"},
      {std::string("{\"v\":1,\n\"id\":\"a\0\"", 17), "parse error at line 2, column 8: a NUL byte is not JSON"},
      {"\xEF\xBB\xBF" + std::string(kMinimal), "parse error at line 1, column 1: a byte-order mark is not JSON"},
  };
  for (const auto& c : cases) {
    auto r = read_job_spec(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    // Only the start is compared, so an entry may leave out the tail of a message, such as the
    // JSON library's own wording.
    EXPECT_TRUE(r.error().starts_with(c.error)) << c.text << "\n  got: " << r.error() << "\n want: " << c.error;
  }
  // Trailing white space is fine.
  EXPECT_TRUE(read_job_spec(std::string(kMinimal) + " \n\t").has_value());
}

TEST(JobSpecReader, IgnoredKeysAreSkippedAndFieldsStillChecked) {
  // Ignored keys stand before, between and after the real fields, at both levels, and `x` appears
  // twice, which is no error for a key that is not a field.
  const auto r = read_job_spec(
      R"({"x":{"deep":[[[1]]]},"v":1,"x":2,"id":"a","exec":["p","q"],"spec":{"label":"l","y":[{"z":null}],)"
      R"("env":{"K":"V"}},"created_at":"2025-12-15T01:18:07Z","zz":"tail"})");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->id, "a");
  EXPECT_EQ(r->exec, (std::vector<std::string>{"p", "q"}));
  EXPECT_EQ(r->spec.env, (std::map<std::string, std::string>{{"K", "V"}}));
  EXPECT_EQ(r->spec.label, "l");
  // A field beside ignored keys keeps its own position in errors.
  const auto bad = read_job_spec(R"({"x":[1,2],"v":1,"id":"a","spec":{"y":{},"notify":1},)"
                                 R"("created_at":"2025-12-15T01:18:07Z"})");
  ASSERT_FALSE(bad.has_value());
  // Skipped text still counts towards the column: `{"x":[1,2],` takes 11 characters, the fields up
  // to `"notify":` bring it to 50, and the offending `1` is the 51st.
  EXPECT_EQ(bad.error(), "invalid type: integer `1`, expected a boolean at line 1 column 51");
}

// An ignored key holding millions of values costs no memory beyond the text: read in a child
// whose address space is too small for a node per value.
TEST(JobSpecReader, IgnoredValuesCostNoTreeMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than the limit allows";
#else
  // Built before the fork, so the child inherits the finished text of about 6 MB and the limit
  // bears on the reading.
  std::string text = R"({"v":1,"id":"a","spec":{},"created_at":"2025-12-15T01:18:07Z","junk":[)";
  for (int i = 0; i < 3'000'000; ++i) text += "0,";
  text += "0]}";
  const pid_t child = ::fork();
  // A failed fork returns -1, and `waitpid` given -1 would wait for any child, so the test must
  // stop here.
  ASSERT_GE(child, 0);
  if (child == 0) {
    // 256 MiB across three million values is under 90 bytes each, less than one `Node` with its
    // string and three vectors takes on a 64-bit build. Keeping the junk would therefore run out
    // of memory.
    const rlimit limit{256u << 20, 256u << 20};
    ::setrlimit(RLIMIT_AS, &limit);
    // The child leaves through `_exit` on each path, so it never returns into the test runner or
    // runs its exit handlers. The tree parser rethrows `bad_alloc` instead of making it an error
    // text, which keeps status 3 apart from a refusal.
    try {
      ::_exit(read_job_spec(text).has_value() ? 0 : 2);
    } catch (const std::bad_alloc&) {
      ::_exit(3);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit status has meaning only after a normal exit; a child killed by a signal fails here
  // with the raw status shown.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: refused, 3: out of memory";
#endif
}

}  // namespace
