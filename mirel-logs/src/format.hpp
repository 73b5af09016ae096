// The views of log entries on standard output: the listing, one entry in full, the summary, and
// JSON.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "record.hpp"

namespace mirel::logs {

// Where a view writes its text.
class Output {
 public:
  virtual void write(std::string_view text) = 0;

 protected:
  ~Output() = default;
};

class StringOutput final : public Output {
 public:
  void write(std::string_view text) override { text_.append(text); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// The value text of a field: a string as it is, anything else as compact JSON.
std::string value_text(const nlohmann::json& value);

// The entries as a pretty JSON array (`json`), or through print_human.
void output(const std::vector<LogEvent>& entries, bool json, Output& out);
void print_human(const std::vector<LogEvent>& entries, Output& out);
void print_context(const LogEvent& entry, Output& out);
// One entry as a pretty JSON object and a line feed.
void print_json_entry(const LogEvent& entry, Output& out);

// The counts print_summary shows, gathered one record at a time so that a log of any size
// needs only these counters.
struct Summary {
  uint64_t total = 0;
  uint64_t panics = 0;
  std::map<std::string, uint64_t, std::less<>> levels;
  std::map<std::string, uint64_t, std::less<>> targets;
  std::string first_ts;
  std::string last_ts;

  void add(std::string_view ts, std::string_view level, std::string_view target, bool panic);
};

Summary summarize(const std::vector<LogEvent>& entries);
void print_summary(const Summary& summary, Output& out);

}  // namespace mirel::logs
