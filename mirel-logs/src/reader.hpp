// Reading the agent's critical log, critical.jsonl: every record in file order, with malformed
// lines reported and skipped, and the time window of `since`.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirel/support/error.hpp"
#include "record.hpp"

namespace mirel::logs {

// Lines longer than this are skipped, without holding them whole.
inline constexpr size_t kMaxLine = size_t{16} << 20;

// Receives each skip message, without its line end.
using SkipReport = std::function<void(std::string_view)>;
// The default: one line on standard error.
void report_to_stderr(std::string_view message);

// Hands every record of <log_dir>/critical.jsonl to `sink`, in file order. No file (or no
// folder) is no error and no record. A line that is not valid UTF-8 fails the whole read.
std::expected<void, support::Error> read_records(const std::filesystem::path& log_dir,
                                                 const std::function<void(const RecordRef&)>& sink,
                                                 const SkipReport& skip = report_to_stderr);

// Every entry, or the last `limit` entries, in file order.
std::expected<std::vector<LogEvent>, support::Error> read_critical(const std::filesystem::path& log_dir,
                                                                   std::optional<size_t> limit,
                                                                   const SkipReport& skip = report_to_stderr);

// The cutoff text of a window `duration` ("10m", " +24h ") before `now`, in the form
// 2026-01-02T03:04:05.000Z; or the duration's error.
std::expected<std::string, support::Error> since_cutoff(std::string_view duration,
                                                        std::chrono::system_clock::time_point now);

// The entries whose ts is at or after the cutoff, in file order. The duration is checked before
// the file is read.
std::expected<std::vector<LogEvent>, support::Error> read_since(
    const std::filesystem::path& log_dir, std::string_view duration,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now(),
    const SkipReport& skip = report_to_stderr);

// Trims Unicode White_Space from both ends of valid UTF-8 text.
std::string_view trim_white_space(std::string_view text);

}  // namespace mirel::logs
