// The job runner's output path against bare references measured in the same run:
//  1. LogWriter::append of 64 KiB chunks (records, segment rotation with its flushes,
//     pruning under the default 32 MiB cap) against plain write(2) of the same bytes, in
//     64 KiB pieces and in record-sized pieces;
//  2. a whole job (`head -c N /dev/zero`) run by `mirel-pty-host --job-run` against the
//     same job read through a bare pipe read loop that discards the bytes.
// Each pair is run interleaved three times; the medians and their ratio are printed.
//
// Usage: mirel_job_runner_bench [path to mirel-pty-host] [MiB]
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

#include "mirel/job_runner/log.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr size_t kChunk = 64 * 1024;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

fs::path fresh_dir(const char* name) {
  fs::path dir = fs::temp_directory_path() / (std::string("mirel-bench-") + name + "-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// The same bytes written in pieces of `piece` bytes to one file, flushed once at the end.
double bare_write(size_t mib, size_t piece) {
  fs::path dir = fresh_dir("bare");
  std::vector<uint8_t> chunk(piece, 'x');
  auto t0 = Clock::now();
  int fd = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  for (size_t done = 0; done < (mib << 20); done += piece)
    if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) std::abort();
  ::fsync(fd);
  ::close(fd);
  double s = seconds_since(t0);
  fs::remove_all(dir);
  return s;
}

double log_write(size_t mib) {
  fs::path dir = fresh_dir("log");
  std::vector<uint8_t> chunk(kChunk, 'x');
  auto t0 = Clock::now();
  auto w = mirel::job_runner::log::LogWriter::create(dir, 33554432);
  if (!w) std::abort();
  for (size_t i = 0; i < mib * 16; ++i) w->append(mirel::job_runner::log::LogStream::Stdout, chunk);
  w->close();
  double s = seconds_since(t0);
  if (w->write_failed()) std::abort();
  fs::remove_all(dir);
  return s;
}

pid_t spawn(const std::vector<std::string>& args, int stdout_fd) {
  pid_t pid = fork();
  if (pid == 0) {
    if (stdout_fd >= 0) dup2(stdout_fd, 1);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

double bare_pipe(size_t mib) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) std::abort();
  auto t0 = Clock::now();
  pid_t pid = spawn({"head", "-c", std::to_string(mib) + "M", "/dev/zero"}, p[1]);
  ::close(p[1]);
  std::vector<uint8_t> buf(kChunk);
  while (::read(p[0], buf.data(), buf.size()) > 0) {
  }
  ::close(p[0]);
  waitpid(pid, nullptr, 0);
  return seconds_since(t0);
}

double runner_job(const std::string& host, size_t mib) {
  fs::path dir = fresh_dir("job");
  std::ofstream(dir / "spec.json") << R"({"v":1,"id":"bench","spec":{},"created_at":"2026-12-15T01:18:07Z",)"
                                   << R"("exec":["head","-c",")" << mib << R"(M","/dev/zero"]})";
  auto t0 = Clock::now();
  pid_t pid = spawn({host, "--job-run", dir.string()}, -1);
  int status = 0;
  waitpid(pid, &status, 0);
  double s = seconds_since(t0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "runner failed (status %d)\n", status);
    std::exit(1);
  }
  fs::remove_all(dir);
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void report(const char* what, size_t mib, const std::vector<double>& ours, const std::vector<double>& ref) {
  double a = median(ours), b = median(ref);
  std::printf("%-34s %8.1f MiB/s   reference %8.1f MiB/s   ratio %.2f\n", what, mib / a, mib / b, b / a);
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = argc > 1 ? argv[1] : MIREL_PTY_HOST_BIN;
  size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 256;
  std::vector<double> ours, ref, ref_records;
  for (int i = 0; i < 3; ++i) {
    ref.push_back(bare_write(mib, kChunk));
    ref_records.push_back(bare_write(mib, 16384 + 5));
    ours.push_back(log_write(mib));
  }
  report("log writer vs bare 64 KiB writes", mib, ours, ref);
  // A record holds at most 16 KiB, so the log makes four writes where the bare loop makes one.
  report("log writer vs bare record writes", mib, ours, ref_records);
  ours.clear();
  ref.clear();
  for (int i = 0; i < 3; ++i) {
    ref.push_back(bare_pipe(mib));
    ours.push_back(runner_job(host, mib));
  }
  report("job through runner vs bare pipe", mib, ours, ref);
  std::printf("(ratio: our throughput as a fraction of the reference's; 1.00 is parity)\n");
  return 0;
}
