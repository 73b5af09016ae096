#include "mirel/job_runner/runner.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "channels.hpp"
#include "mirel/job_runner/cmd_script.hpp"
#include "mirel/job_runner/liveness.hpp"
#include "mirel/job_runner/log.hpp"
#include "mirel/job_runner/receipts.hpp"
#include "mirel/os/atomic_write.hpp"
#include "mirel/os/boot_id.hpp"
#include "mirel/os/job_process.hpp"
#include "mirel/protocol/job.hpp"
#include "mirel/support/debug_text.hpp"
#include "mirel/support/encoding.hpp"
#include "mirel/support/thread.hpp"
#include "strict_base64.hpp"

extern char** environ;

namespace mirel::job_runner::runner {
namespace {

namespace fs = std::filesystem;
namespace jp = mirel::os::job_process::unix;
namespace pj = mirel::protocol::job;
using mirel::os::ProcessGroup;
using mirel::os::UniqueFd;
using mirel::support::debug_quoted;
using mirel::support::Error;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kSpecFile = "spec.json";
constexpr const char* kRunnerReceipt = "runner.json";
constexpr const char* kExitReceipt = "exit.json";
constexpr const char* kStopRequest = "stop.request";
constexpr const char* kLogDir = "log";
constexpr size_t kPumpBuffer = 64 * 1024;

struct SharedLog {
  explicit SharedLog(log::LogWriter w) : writer(std::move(w)) {}
  std::mutex mutex;  // every append and the final close
  log::LogWriter writer;
};

// Anything under that name counts, even a dangling link.
bool name_exists(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

// Any standard input a caller can build still fits.
constexpr uint64_t kMaxSpecBytes = uint64_t{1} << 30;

// Opened without blocking, so a FIFO planted as spec.json cannot hold the runner (and its lock)
// for ever; only a regular file of a bounded size is read.
std::expected<std::string, Error> read_spec_bytes(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    if (errno == ENOENT) return std::unexpected(Error("spec.json is missing"));
    return std::unexpected(Error::from_errno("read spec.json", errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(Error::from_errno("read spec.json", errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(Error("spec.json is not a regular file"));
  const auto too_large = [] { return std::unexpected(Error("spec.json is larger than 1 GiB")); };
  if (static_cast<uint64_t>(st.st_size) > kMaxSpecBytes) return too_large();
  std::string bytes;
  bytes.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(Error::from_errno("read spec.json", errno));
    if (n == 0) return bytes;
    if (bytes.size() + static_cast<size_t>(n) > kMaxSpecBytes) return too_large();  // it grew
    bytes.append(buf, static_cast<size_t>(n));
  }
}

// The runner's own environment, the job's "env" pairs on top, less what must not reach the job.
std::vector<std::pair<std::string, std::string>> job_environment(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));  // the first one wins
  }
  for (const auto& [k, v] : extra) env[k] = v;
  env.erase("MIREL_OWNER_GRANT");
  const char* token = ::getenv("MIREL_SESSION_TOKEN");
  if (token != nullptr && *token == '\0') env.erase("MIREL_SESSION_TOKEN");
  return {env.begin(), env.end()};
}

jp::Command build_command(const pj::JobSpecReceipt& spec, bool has_input) {
  jp::Command cmd;
  cmd_script::add_args(cmd, spec.exec.front(), std::span(spec.exec).subspan(1));
  cmd.env = job_environment(spec.spec.env);
  cmd.stdin_mode = has_input ? jp::StdinMode::Pipe : jp::StdinMode::Null;
  cmd.cwd = spec.cwd;
  return cmd;
}

int start_failure_code(int os_error) {
  if (os_error == ENOENT) return 127;
  if (os_error == EACCES || os_error == EPERM) return 126;
  return 1;
}

void reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

WaitResult to_wait_result(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED:
      return {WaitResult::Kind::Exited, info.si_status};
    case CLD_KILLED:
    case CLD_DUMPED:
      return {WaitResult::Kind::Killed, info.si_status};
    default:
      return {WaitResult::Kind::Other, 0};
  }
}

// Waits for the leader without reaping it: while it stays a zombie its pid, and with it the
// group id, cannot be given to another process, so every later signal to the group is safe.
std::expected<std::thread, Error> start_waiter(pid_t pid, std::shared_ptr<WaitChannel> channel) {
  return mirel::support::spawn_thread("mirel-job-wait", [pid, channel] {
    struct Gone {
      WaitChannel& ch;
      ~Gone() { ch.sender_gone(); }
    } gone{*channel};
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
      if (errno == EINTR) continue;
      channel->send(std::unexpected(Error::from_errno("wait for the job", errno)));
      return;
    }
    channel->send(to_wait_result(info));
  });
}

// Copies one output stream of the job into the log until end of file or a read error, then
// reports its end and closes its pipe.
void pump(UniqueFd& fd, log::LogStream stream, SharedLog& log, PumpReports& reports) {
  std::vector<uint8_t> buf(kPumpBuffer);
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(log.mutex);
    log.writer.append(stream, std::span(buf.data(), static_cast<size_t>(n)));
  }
  reports.report_end();
  fd.reset();
}

std::expected<std::thread, Error> start_pump(const char* name, UniqueFd fd, log::LogStream stream,
                                             std::shared_ptr<SharedLog> log, std::shared_ptr<PumpReports> reports) {
  auto shared_fd = std::make_shared<UniqueFd>(std::move(fd));
  return mirel::support::spawn_thread(name, [shared_fd, stream, log, reports] {
    pump(*shared_fd, stream, *log, *reports);
  });
}

// Waits for both pumps, at most `drain` from now; false when one is still running.
bool wait_drained(PumpReports& reports, std::chrono::milliseconds drain) {
  return reports.wait_all(SteadyClock::now() + drain);
}

std::expected<std::thread, Error> start_input_writer(UniqueFd fd, std::vector<uint8_t> data) {
  auto shared = std::make_shared<std::pair<UniqueFd, std::vector<uint8_t>>>(std::move(fd), std::move(data));
  return mirel::support::spawn_thread("mirel-job-in", [shared] {
    const auto& bytes = shared->second;
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(shared->first.get(), bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // the job closed its input early: the rest is not wanted
      done += static_cast<size_t>(n);
    }
    shared->first.reset();
  });
}

struct Ending {
  pj::JobState state = pj::JobState::Exited;
  WaitResult status;
  std::optional<int> terminate_signal;  // the runner's own SIGTERM or SIGINT decided the end
};

std::expected<Ending, Error> wait_for_end(WaitChannel& channel, ProcessGroup group, SteadyClock::time_point start,
                                          uint64_t max_runtime_ms, const fs::path& dir, const RunnerTiming& timing) {
  Ending ending;
  std::optional<WaitChannel::Message> message;
  auto take = [&]() -> std::expected<Ending, Error> {
    if (!*message) return std::unexpected(std::move(message->error()));
    ending.status = **message;
    return ending;
  };
  auto gone = [] { return std::unexpected(Error("the wait thread ended without a status")); };

  for (;;) {
    auto poll = channel.wait(timing.poll, message);
    if (poll == WaitChannel::Poll::Result) return take();
    if (poll == WaitChannel::Poll::Gone) return gone();
    // Compared as elapsed milliseconds, so a huge limit can never overflow a deadline.
    auto elapsed = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count());
    if (name_exists(dir / kStopRequest)) {
      ending.state = pj::JobState::Stopped;
    } else if (elapsed >= max_runtime_ms) {
      ending.state = pj::JobState::TimedOut;
    } else if (auto sig = jp::take_terminate_signal()) {
      ending.terminate_signal = *sig;
    } else {
      continue;
    }
    break;
  }

  group.terminate();
  auto kill_at = SteadyClock::now() + timing.kill_grace;
  for (;;) {
    auto poll = channel.wait(timing.poll, message);
    if (poll == WaitChannel::Poll::Result) return take();
    if (poll == WaitChannel::Poll::Gone) return gone();
    if (SteadyClock::now() >= kill_at) {
      group.kill();
      kill_at = SteadyClock::now() + timing.kill_grace;
    }
  }
}

struct ExitFields {
  std::optional<int32_t> exit_code;
  std::optional<int32_t> signal;
};

ExitFields exit_fields(const Ending& e) {
  switch (e.status.kind) {
    case WaitResult::Kind::Exited:
      if (e.status.value != 0) return {e.status.value, std::nullopt};
      return {0, e.terminate_signal};
    case WaitResult::Kind::Killed:
      return {std::nullopt, e.status.value};
    case WaitResult::Kind::Other:
      return {};
  }
  return {};
}

std::expected<void, Error> finish(const fs::path& dir, const std::string& id, SharedLog& log, pj::JobState state,
                                  ExitFields fields, bool output_incomplete, const RunnerTiming& timing) {
  pj::JobExitReceipt receipt;
  {
    std::lock_guard lock(log.mutex);
    log.writer.close();
    receipt.log_bytes = log.writer.total();
    receipt.dropped_bytes = log.writer.dropped();
    receipt.log_write_failed = log.writer.write_failed();
  }
  receipt.id = id;
  receipt.state = state;
  receipt.exit_code = fields.exit_code;
  receipt.signal = fields.signal;
  receipt.ended_at = std::chrono::system_clock::now();
  receipt.output_incomplete = output_incomplete;

  // The agent depends on this file to learn the job's end, so a passing fault (a full disk)
  // is waited out for a while before the runner gives up.
  Error last;
  for (int attempt = 1; attempt <= timing.exit_attempts; ++attempt) {
    auto r = receipts::write_receipt(dir / kExitReceipt, receipt);
    if (r) return {};
    last = std::move(r.error());
    if (attempt < timing.exit_attempts) std::this_thread::sleep_for(timing.exit_retry);
  }
  return std::unexpected(std::move(last));
}

// A thread of the runner could not start: the job must not be left running unwatched.
Error abandon(ProcessGroup group, pid_t pid, Error why) {
  group.kill();
  reap(pid);
  return std::move(why).context("could not start a runner thread");
}

struct JobToRun {
  pj::JobSpecReceipt spec;
  std::optional<std::vector<uint8_t>> input;  // decoded standard input, when the job spec has any
};

// Checks that the job never started and reads what it asks for.
std::expected<JobToRun, Error> read_job(const fs::path& dir) {
  if (name_exists(dir / kExitReceipt) || name_exists(dir / kRunnerReceipt))
    return std::unexpected(Error("this job already started"));
  auto bytes = read_spec_bytes(dir / kSpecFile);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto spec = pj::read_job_spec(*bytes);
  if (!spec) return std::unexpected(Error(spec.error()));
  if (spec->v != pj::kVersion) return std::unexpected(Error(fmt::format("unsupported spec.json version {}", spec->v)));
  if (spec->exec.empty()) return std::unexpected(Error("spec.json has an empty exec"));
  JobToRun job{std::move(*spec), std::nullopt};
  if (job.spec.spec.stdin_base64) {
    auto decoded = decode_strict_base64(*job.spec.spec.stdin_base64);
    if (!decoded) return std::unexpected(Error("spec.json stdin: " + decoded.error()));
    job.input = std::move(*decoded);
  }
  return job;
}

// From a started child to the exit receipt: feeds its input, pumps its output, waits for
// its end (stop request, time limit, termination signals) and finishes.
std::expected<void, Error> supervise(const fs::path& dir, JobToRun& job, jp::Child child,
                                     std::shared_ptr<SharedLog> log, SteadyClock::time_point start,
                                     const RunnerTiming& timing) {
  const pid_t pid = child.pid;
  const ProcessGroup group{pid};
  if (job.input && !job.input->empty()) {
    auto t = start_input_writer(std::move(child.stdin_pipe), std::move(*job.input));
    if (!t) return std::unexpected(abandon(group, pid, std::move(t.error())));
    t->detach();
  }
  child.stdin_pipe.reset();

  // The pumps and the waiter may outlive run() (a background process can hold a pipe open);
  // they own what they use and end with the process.
  auto reports = std::make_shared<PumpReports>(2);
  auto channel = std::make_shared<WaitChannel>();
  auto out = start_pump("mirel-job-out", std::move(child.stdout_pipe), log::LogStream::Stdout, log, reports);
  if (!out) return std::unexpected(abandon(group, pid, std::move(out.error())));
  out->detach();
  auto err = start_pump("mirel-job-err", std::move(child.stderr_pipe), log::LogStream::Stderr, log, reports);
  if (!err) return std::unexpected(abandon(group, pid, std::move(err.error())));
  err->detach();
  auto waiter = start_waiter(pid, channel);
  if (!waiter) return std::unexpected(abandon(group, pid, std::move(waiter.error())));
  waiter->detach();

  auto ending = wait_for_end(*channel, group, start, job.spec.max_runtime_ms, dir, timing);
  if (!ending) return std::unexpected(std::move(ending.error()));

  // A job that ended on its own keeps its background processes; one the runner ended loses
  // whatever is left of its group. This is the last signal, so the leader is reaped now.
  if (ending->state != pj::JobState::Exited || ending->terminate_signal) group.kill();
  reap(pid);

  bool drained = wait_drained(*reports, timing.drain);
  return finish(dir, job.spec.id, *log, ending->state, exit_fields(*ending), !drained, timing);
}

}  // namespace

std::expected<void, Error> run(const fs::path& dir, const RunnerTiming& timing) {
  jp::detach_from_caller();
  auto lock = liveness::acquire(dir, timing.lock_retry, timing.lock_wait);
  if (!lock) return std::unexpected(std::move(lock.error()));
  // Only a runner writes receipts here, and this one holds the lock: a temporary file left
  // beside them is from a runner that died mid-write.
  mirel::os::atomic_write::remove_stale_temporaries(dir);
  auto job = read_job(dir);
  if (!job) return std::unexpected(std::move(job.error()));

  auto writer = log::LogWriter::create(dir / kLogDir, job->spec.log_cap_bytes);
  if (!writer) return std::unexpected(std::move(writer.error()));
  auto log = std::make_shared<SharedLog>(std::move(*writer));

  const jp::Command command = build_command(job->spec, job->input.has_value());
  pj::JobRunnerReceipt receipt;
  receipt.id = job->spec.id;
  receipt.runner_pid = static_cast<uint32_t>(::getpid());
  receipt.boot_id = mirel::os::boot_id::boot_id();
  receipt.started_at = std::chrono::system_clock::now();
  const auto start = SteadyClock::now();
  if (auto r = receipts::write_receipt(dir / kRunnerReceipt, receipt); !r) return r;

  auto child = jp::spawn_grouped(command);
  if (!child) {
    std::string line = fmt::format("mirel job: could not start {}: {}\n", debug_quoted(command.program),
                                   child.error().message);
    {
      std::lock_guard guard(log->mutex);
      log->writer.append(log::LogStream::Stderr, mirel::support::bytes_of(line));
    }
    return finish(dir, job->spec.id, *log, pj::JobState::Exited, {start_failure_code(child.error().os_error), {}},
                  false, timing);
  }
  receipt.child_pid = static_cast<uint32_t>(child->pid);
  (void)receipts::write_receipt(dir / kRunnerReceipt, receipt);
  return supervise(dir, *job, std::move(*child), log, start, timing);
}

}  // namespace mirel::job_runner::runner
