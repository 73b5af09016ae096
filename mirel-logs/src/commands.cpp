/*
 * Turns the chosen subcommand into a read of the log and a call to a view. The listings share one
 * route: a reader yields the selected events or an error, and show prints the first or passes on
 * the second. Context and summary instead work on the records as they go by, and path reads
 * nothing.
 */
#include "commands.hpp"

#include <fmt/format.h>

#include <deque>

namespace mirel::logs {
namespace {

using Kind = Command::Kind;

// Reads every record and keeps the events that `keep` selects.
template <typename Keep>
std::expected<std::vector<LogEvent>, support::Error> read_matching(const std::filesystem::path& log_dir, Keep keep,
                                                                   const SkipReport& skip) {
  std::vector<LogEvent> kept;
  auto r = read_records(
      log_dir,
      [&](const RecordRef& ref) {
        // The test runs on the RecordRef, so event() is called only for records that are kept.
        if (keep(ref)) kept.push_back(ref.event());
      },
      skip);
  // A failed read drops the events gathered so far; the caller gets the error alone.
  if (!r) return std::unexpected(std::move(r.error()));
  return kept;
}

std::expected<void, support::Error> show(std::expected<std::vector<LogEvent>, support::Error> entries, bool json,
                                         Output& out) {
  if (!entries) return std::unexpected(std::move(entries.error()));
  output(*entries, json, out);
  return {};
}

std::expected<void, support::Error> context(const Cli& cli, const std::filesystem::path& log_dir, Output& out,
                                            const SkipReport& skip) {
  // Only the newest `index` entries can be the one asked for.
  const size_t index = cli.command.index;
  // A sliding window whose front is the answer once the read ends. With index 3 and five records
  // it ends as records 3, 4, 5, and the front, record 3, is the third from the end.
  std::deque<LogEvent> newest;
  size_t count = 0;
  auto r = read_records(
      log_dir,
      [&](const RecordRef& ref) {
        ++count;
        // Index 0 stores nothing, but the records are still counted for the error message.
        if (index == 0) return;
        newest.push_back(ref.event());
        if (newest.size() > index) newest.pop_front();
      },
      skip);
  if (!r) return std::unexpected(std::move(r.error()));
  // Must come before front(): for index 0 the window is empty, and for an index above the count
  // its front is merely the oldest entry.
  if (index == 0 || index > count) {
    return std::unexpected(support::Error(fmt::format("index {} out of range (have {} entries)", index, count)));
  }
  if (cli.json) {
    print_json_entry(newest.front(), out);
  } else {
    print_context(newest.front(), out);
  }
  return {};
}

}  // namespace

std::expected<void, support::Error> run_command(const Cli& cli, const std::filesystem::path& log_dir, Output& out,
                                                std::chrono::system_clock::time_point now, const SkipReport& skip) {
  const Command& cmd = cli.command;
  switch (cmd.kind) {
    case Kind::Errors:
      return show(read_critical(log_dir, cmd.last, skip), cli.json, out);
    case Kind::Panics:
      return show(read_matching(log_dir, [](const RecordRef& r) { return r.has_panic(); }, skip), cli.json, out);
    case Kind::Since:
      return show(read_since(log_dir, cmd.duration, now, skip), cli.json, out);
    case Kind::Target:
      // An empty pattern is found at position 0 of any target, so it selects every record.
      return show(read_matching(
                      log_dir, [&](const RecordRef& r) { return r.target().find(cmd.pattern) != std::string_view::npos; },
                      skip),
                  cli.json, out);
    case Kind::Context:
      return context(cli, log_dir, out, skip);
    case Kind::Path:
      // Printed whether or not the file exists, and as plain text even with `--json`.
      out.write((log_dir / "critical.jsonl").string());
      out.write("\n");
      return {};
    case Kind::Summary: {
      Summary summary;
      auto r = read_records(
          log_dir, [&](const RecordRef& ref) { summary.add(ref.ts(), ref.level(), ref.target(), ref.has_panic()); },
          skip);
      if (!r) return std::unexpected(std::move(r.error()));
      print_summary(summary, out);
      return {};
    }
  }
  return {};
}

// Needs a chain of at least one message. The chain "a", "b" gives "Error: a", a blank line,
// "Caused by:" and "    b".
std::string error_text(const support::Error& error) {
  const auto& chain = error.chain();
  std::string text = "Error: " + chain.front() + "\n";
  if (chain.size() > 1) {
    text += "\nCaused by:\n";
    for (size_t i = 1; i < chain.size(); ++i) text += "    " + chain[i] + "\n";
  }
  return text;
}

}  // namespace mirel::logs
