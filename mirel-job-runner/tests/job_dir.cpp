/*
 * Sets up a job directory, launches the host binary on it, and learns what the job did from the
 * files it leaves there. Nothing is cached: a receipt or log call reads the disk again, and the
 * two wait functions poll those reads until a deadline. Tests write the specification first, then
 * start the runner.
 */
#include "job_dir.hpp"

#include <signal.h>

#include <fstream>
#include <thread>

namespace mirel::job_runner::testing {

namespace fs = std::filesystem;

JobDir::JobDir() = default;

// The body runs before dir_ is destroyed, so runner.json can still be read. The child's pid
// doubles as its process group id here.
JobDir::~JobDir() {
  // A job left behind by a failed test must not outlive it.
  if (auto r = receipt("runner.json"); r && r->contains("child_pid")) ::killpg((*r)["child_pid"].get<int>(), SIGKILL);
}

nlohmann::json JobDir::spec(std::vector<std::string> exec) {
  return {{"v", 1}, {"id", "job-e2e"}, {"spec", nlohmann::json::object()},
          {"created_at", "2026-12-15T01:18:07Z"}, {"exec", exec}};
}

void JobDir::write_spec(const nlohmann::json& spec) { write_text("spec.json", spec.dump()); }

void JobDir::write_text(const std::string& name, const std::string& text) {
  std::ofstream(path() / name, std::ios::binary) << text;
}

std::unique_ptr<mirel::testing::Process> JobDir::start_runner(
    std::map<std::string, std::optional<std::string>> env) const {
  mirel::testing::ProcessOptions opts;
  opts.program = MIREL_PTY_HOST_BIN;
  opts.args = {"--job-run", path().string()};
  opts.env = std::move(env);
  opts.capture_stdout = true;
  return std::make_unique<mirel::testing::Process>(std::move(opts));
}

// A missing file and one that does not parse both give nothing, so callers can poll before the
// receipt exists.
std::optional<nlohmann::json> JobDir::receipt(const std::string& name) const {
  std::error_code ec;
  if (!fs::exists(path() / name, ec)) return std::nullopt;
  auto j = nlohmann::json::parse(mirel::testing::read_file(path() / name), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

std::string JobDir::text(const std::string& name) const { return mirel::testing::read_file(path() / name); }

JobLog JobDir::log() const {
  JobLog log;
  std::error_code ec;
  std::map<uint64_t, fs::path> files;
  // The first 20 characters of a name are the start offset; the map puts segments in order, since
  // directory iteration has none.
  for (const auto& e : fs::directory_iterator(path() / "log", ec))
    files[std::stoull(e.path().filename().string().substr(0, 20))] = e.path();
  for (const auto& [start, file] : files) {
    LogSegment seg;
    seg.start = start;
    std::string bytes = mirel::testing::read_file(file);
    seg.size = bytes.size();
    size_t at = 0;
    while (at < bytes.size()) {
      if (bytes.size() - at < 5) {
        seg.whole = false;
        break;
      }
      uint32_t len = 0;
      for (int i = 0; i < 4; ++i) len |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 1 + i])) << (8 * i);
      // Compares what is left instead of adding to the offset; the check above keeps the
      // subtraction from wrapping.
      if (bytes.size() - at - 5 < len) {
        seg.whole = false;
        break;
      }
      LogRecord rec{static_cast<uint8_t>(bytes[at]), bytes.substr(at + 5, len)};
      (rec.stream == 1 ? log.out : log.err) += rec.payload;
      seg.records.push_back(std::move(rec));
      at += 5 + len;
    }
    log.segments.push_back(std::move(seg));
  }
  return log;
}

bool JobDir::wait_for_output(const std::string& needle, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // Payloads are joined across records, so a needle split between two is still found.
  while (log().out.find(needle) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::optional<int> JobDir::wait_for_child(std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Read before the deadline check, so even a zero timeout gets one look.
    if (auto r = receipt("runner.json"); r && r->contains("child_pid")) return (*r)["child_pid"].get<int>();
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace mirel::job_runner::testing
