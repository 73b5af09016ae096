/*
 * Turns events and counters into text and hands it to an Output, mostly one line at a time. output
 * chooses between the JSON array and the human listing, while print_context shows a single entry
 * with the sections that have content. A summary is built in two steps: Summary::add gathers the
 * counts in reading order, then print_summary ranks and prints them.
 */
#include "format.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "mirel/support/diag.hpp"

namespace mirel::logs {
namespace {

// Characters counted as Unicode scalar values (the text is valid UTF-8).
size_t scalar_count(std::string_view s) {
  // Skips UTF-8 continuation bytes, which have the form 10xxxxxx: "é" is the bytes C3 A9 and
  // counts as one.
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xc0) != 0x80; }));
}

// The width is a minimum: "WARN" padded to 6 gains two spaces, and a longer text comes back
// unchanged.
std::string pad_right(std::string_view s, size_t width) {
  std::string out(s);
  for (size_t n = scalar_count(s); n < width; ++n) out += ' ';
  return out;
}

void line(Output& out, std::string_view text) {
  out.write(text);
  out.write("\n");
}

}  // namespace

// dump() would put quotes around a string and escape it, so strings are taken out directly. The
// string "5" and the number 5 therefore look the same.
std::string value_text(const nlohmann::json& value) {
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

void output(const std::vector<LogEvent>& entries, bool json, Output& out) {
  if (!json) return print_human(entries, out);
  // ordered_json keeps object keys in insertion order, where plain json would sort them.
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& e : entries) array.push_back(to_json(e));
  std::string text;
  try {
    // The whole array is serialized before anything is written, so an exception, such as for a
    // string that is not valid UTF-8, leaves no partial array in the output.
    text = array.dump(2);
  } catch (const nlohmann::json::exception& ex) {
    support::diag("serialization error: {}", ex.what());
    return;
  }
  line(out, text);
}

void print_json_entry(const LogEvent& entry, Output& out) { line(out, to_json(entry).dump(2)); }

void print_human(const std::vector<LogEvent>& entries, Output& out) {
  if (entries.empty()) return line(out, "(no entries)");
  for (const auto& e : entries) {
    // Shown only when both file and line are known.
    const std::string location = e.file && e.line ? fmt::format(" {}:{}", *e.file, *e.line) : std::string();
    line(out, fmt::format("{} [{}] {}{} — {}", e.ts, e.level, e.target, location, e.msg));
    if (e.panic) line(out, fmt::format("    PANIC at {} (thread {})", e.panic->location, e.panic->thread));
    for (const auto& [k, v] : e.fields) line(out, fmt::format("    {} = {}", k, value_text(v)));
  }
  line(out, "");
  line(out, fmt::format("({} entries)", entries.size()));
}

void print_context(const LogEvent& e, Output& out) {
  line(out, "━━━ Context ━━━");
  line(out, "ts:     " + e.ts);
  line(out, "level:  " + e.level);
  line(out, "target: " + e.target);
  if (e.file && e.line) line(out, fmt::format("at:     {}:{}", *e.file, *e.line));
  line(out, "msg:    " + e.msg);
  if (!e.fields.empty()) {
    line(out, "");
    line(out, "Fields:");
    for (const auto& [k, v] : e.fields) line(out, fmt::format("  {} = {}", k, value_text(v)));
  }
  if (e.panic) {
    line(out, "");
    line(out, "PANIC:");
    line(out, "  payload:  " + e.panic->payload);
    line(out, "  location: " + e.panic->location);
    line(out, "  thread:   " + e.panic->thread);
    if (!e.panic->backtrace.empty()) {
      line(out, "  backtrace:");
      std::string_view rest = e.panic->backtrace;
      // Prints the backtrace line by line, dropping the carriage return of a CRLF ending.
      // "a\r\n\nb\n" gives "a", an empty line and "b"; the final line feed adds no further line.
      while (!rest.empty()) {
        const size_t nl = rest.find('\n');
        std::string_view one = rest.substr(0, nl);
        if (nl != std::string_view::npos && one.ends_with('\r')) one.remove_suffix(1);
        line(out, fmt::format("    {}", one));
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
      }
    }
  }
  if (!e.breadcrumbs.empty()) {
    line(out, "");
    line(out, fmt::format("Breadcrumbs (last {} events before this one):", e.breadcrumbs.size()));
    for (const auto& b : e.breadcrumbs) line(out, "  " + b);
  }
}

// Timestamps are not compared: the first and last calls set the range, so records must be added in
// log order.
void Summary::add(std::string_view ts, std::string_view level, std::string_view target, bool panic) {
  if (total == 0) first_ts = ts;
  last_ts = ts;
  ++total;
  if (panic) ++panics;
  // std::less<> lets find() take the string_view as it is, so a std::string is made only for a key
  // not seen before.
  auto bump = [](std::map<std::string, uint64_t, std::less<>>& m, std::string_view key) {
    auto it = m.find(key);
    if (it == m.end()) it = m.emplace(std::string(key), 0).first;
    ++it->second;
  };
  bump(levels, level);
  bump(targets, target);
}

Summary summarize(const std::vector<LogEvent>& entries) {
  Summary s;
  for (const auto& e : entries) s.add(e.ts, e.level, e.target, e.panic.has_value());
  return s;
}

void print_summary(const Summary& s, Output& out) {
  if (s.total == 0) return line(out, "(no entries)");
  line(out, fmt::format("Total entries: {}", s.total));
  line(out, fmt::format("Panics:        {}", s.panics));
  line(out, "");
  line(out, "By level:");
  for (const auto& [level, count] : s.levels) line(out, fmt::format("  {} {}", pad_right(level, 6), count));
  line(out, "");
  line(out, "By target (top 10):");
  // The views point at the keys of s.targets, which stays unchanged while they are used.
  std::vector<std::pair<std::string_view, uint64_t>> targets(s.targets.begin(), s.targets.end());
  // The map yields names in ascending order and the sort is stable, so equal counts stay in name
  // order: a=1, b=3, c=3 becomes b, c, a.
  std::stable_sort(targets.begin(), targets.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (targets.size() > 10) targets.resize(10);
  for (const auto& [target, count] : targets) line(out, fmt::format("  {:5} {}", count, target));
  line(out, "");
  line(out, fmt::format("Time range: {}  →  {}", s.first_ts, s.last_ts));
}

}  // namespace mirel::logs
