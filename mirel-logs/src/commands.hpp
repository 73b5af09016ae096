// What each subcommand of mirel-logs reads and shows.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>

#include "cli.hpp"
#include "format.hpp"
#include "mirel/support/error.hpp"
#include "reader.hpp"

namespace mirel::logs {

// Runs `cli`'s subcommand on the log folder `log_dir`. Only what the view needs is kept while
// reading, and nothing is written to `out` before the read has ended.
std::expected<void, support::Error> run_command(const Cli& cli, const std::filesystem::path& log_dir, Output& out,
                                                std::chrono::system_clock::time_point now,
                                                const SkipReport& skip = report_to_stderr);

// The error as shown on standard error: "Error: <message>", then a blank line, "Caused by:" and
// each cause indented by four spaces. Ends with a line feed.
std::string error_text(const support::Error& error);

}  // namespace mirel::logs
