// A temporary job directory for end-to-end runs of the terminal host in job mode: writes
// spec.json, starts the runner, and reads back the receipts and the output log.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "mirel/testing/host_process.hpp"
#include "mirel/testing/temp_dir.hpp"

namespace mirel::job_runner::testing {

using namespace std::chrono_literals;

struct LogRecord {
  int stream = 0;
  std::string payload;
};

struct LogSegment {
  uint64_t start = 0;
  uint64_t size = 0;
  std::vector<LogRecord> records;
  bool whole = true;  // holds whole records only
};

struct JobLog {
  std::vector<LogSegment> segments;  // by start offset
  std::string out;                   // standard output, all live records in order
  std::string err;                   // standard error
};

class JobDir {
 public:
  JobDir();
  ~JobDir();

  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path operator/(const std::string& name) const { return dir_.path() / name; }

  // A valid specification running `exec`; callers add or change keys before writing it.
  static nlohmann::json spec(std::vector<std::string> exec);
  void write_spec(const nlohmann::json& spec);
  void write_text(const std::string& name, const std::string& text);

  // Starts `mirel-pty-host --job-run <dir>` with these environment changes.
  std::unique_ptr<mirel::testing::Process> start_runner(
      std::map<std::string, std::optional<std::string>> env = {}) const;

  std::optional<nlohmann::json> receipt(const std::string& name) const;
  std::string text(const std::string& name) const;
  JobLog log() const;
  // Waits until the job's standard output holds `needle`.
  bool wait_for_output(const std::string& needle, std::chrono::milliseconds timeout = 15s) const;
  // Waits until runner.json names the job's pid, and returns it.
  std::optional<int> wait_for_child(std::chrono::milliseconds timeout = 15s) const;

 private:
  mirel::testing::TempDir dir_;
};

}  // namespace mirel::job_runner::testing
