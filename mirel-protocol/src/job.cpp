/*
 * Reads a job specification from JSON text and writes the runner's receipts as JSON. Reading takes
 * two steps: json_tree::parse builds a tree, asking `wanted` which values to keep, and then tables
 * of Field entries copy the tree into the record, stopping at the first error. The key lists
 * behind `wanted` and the Field tables must name the same fields in the same order, because a
 * record may also come as an array read by position. Writing fills an ordered object, so keys come
 * out in the order they are set.
 */
#include "mirel/protocol/job.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>

#include "json_tree.hpp"

namespace mirel::protocol::job {
namespace {

using json_tree::Node;
using Kind = json_tree::Node::Kind;
using json_tree::where;

// What a value is, in the words of the reader's messages.
std::string describe(const Node& n) {
  switch (n.kind) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return fmt::format("boolean `{}`", n.boolean);
    case Kind::Integer:
      return fmt::format("integer `{}`", n.integer);
    case Kind::Unsigned:
      return fmt::format("integer `{}`", n.unsigned_integer);
    case Kind::Float:
      return fmt::format("floating point `{}`", n.text);
    case Kind::String:
      // Dumping through the JSON library adds the quotes and escapes. With the replace handler
      // invalid UTF-8 becomes U+FFFD, where the default would throw while an error message is
      // being built.
      return "string " + nlohmann::json(n.text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  return "value";
}

using Result = std::expected<void, std::string>;

// For a value of the wrong JSON kind, such as a string where a number belongs. invalid_value is
// for the right kind with unusable content, such as a number out of range or a string that is no
// date.
std::unexpected<std::string> invalid_type(const Node& n, std::string_view expected) {
  return std::unexpected(fmt::format("invalid type: {}, expected {} {}", describe(n), expected, where(n.position)));
}

std::unexpected<std::string> invalid_value(const Node& n, std::string_view expected) {
  return std::unexpected(fmt::format("invalid value: {}, expected {} {}", describe(n), expected, where(n.position)));
}

template <typename T>
Result read_unsigned(const Node& n, T& out, std::string_view name) {
  if (n.kind == Kind::Unsigned) {
    // Must come before the cast, which would wrap silently: for a uint32_t, 4294967296 is one
    // above the maximum and would be stored as 0.
    if (n.unsigned_integer > std::numeric_limits<T>::max()) return invalid_value(n, name);
    out = static_cast<T>(n.unsigned_integer);
    return {};
  }
  // The node is a whole number, just not one these fields can hold, so the message speaks of its
  // value and not of its type.
  if (n.kind == Kind::Integer) return invalid_value(n, name);
  return invalid_type(n, name);
}

Result read_string(const Node& n, std::string& out) {
  if (n.kind != Kind::String) return invalid_type(n, "a string");
  out = n.text;
  return {};
}

// Treats null like an absent field. The value is read into a local first, so `out` is replaced
// only when reading succeeds.
template <typename T, typename Read>
Result read_optional(const Node& n, std::optional<T>& out, Read read) {
  if (n.kind == Kind::Null) {
    out.reset();
    return {};
  }
  T value{};
  if (auto r = read(n, value); !r) return r;
  out = std::move(value);
  return {};
}

Result read_strings(const Node& n, std::vector<std::string>& out) {
  if (n.kind != Kind::Array) return invalid_type(n, "a sequence");
  out.clear();
  for (const Node& item : n.items) {
    std::string s;
    // An error leaves the items read so far in `out`. That does no harm, because read_job_spec
    // gives up the whole record on any error.
    if (auto r = read_string(item, s); !r) return r;
    out.push_back(std::move(s));
  }
  return {};
}

// A map of strings; a key given twice keeps its last value, as a map would.
Result read_string_map(const Node& n, std::map<std::string, std::string>& out) {
  if (n.kind != Kind::Object) return invalid_type(n, "a map");
  out.clear();
  for (const auto& [key, value] : n.members) {
    std::string s;
    // A value that a later duplicate would replace must still be a string, or the whole map is
    // refused.
    if (auto r = read_string(value, s); !r) return r;
    out[key] = std::move(s);
  }
  return {};
}

Result read_bool(const Node& n, bool& out) {
  if (n.kind != Kind::Bool) return invalid_type(n, "a boolean");
  out = n.boolean;
  return {};
}

Result read_timestamp(const Node& n, Timestamp& out) {
  constexpr std::string_view kExpected = "an RFC 3339 formatted date and time string";
  if (n.kind != Kind::String) return invalid_type(n, kExpected);
  auto t = parse_timestamp(n.text);
  if (!t) return invalid_value(n, kExpected);
  out = *t;
  return {};
}

// One row of a record's table. `read` holds references into the record being filled, so a table
// must not outlive that record; each one is built and used within a single call.
struct Field {
  std::string_view name;
  // An absent optional field is not touched and keeps the default from its struct, for instance
  // 33554432 for log_cap_bytes.
  bool required;
  std::function<Result(const Node&)> read;
};

// Reads a record from an object (fields by name) or an array (fields in order).
Result read_record(const Node& n, std::string_view expected, const std::vector<Field>& fields) {
  if (n.kind == Kind::Array) {
    // Items the parser did not keep still count towards the length. A receipt array of ten values
    // has eight kept and two dropped, so it is refused with "invalid length 10".
    const size_t length = n.items.size() + n.dropped_items;
    if (length > fields.size())
      return std::unexpected(fmt::format("invalid length {}, expected {} with at most {} elements {}", length,
                                         expected, fields.size(), where(n.end)));
    // A short array is accepted if only optional fields are missing at its end. For a receipt four
    // values are enough (v, id, spec, created_at); with three, created_at is missing and the
    // length is reported as 3.
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i < n.items.size()) {
        if (auto r = fields[i].read(n.items[i]); !r) return r;
      } else if (fields[i].required) {
        return std::unexpected(fmt::format("invalid length {}, expected {} with {} elements {}", n.items.size(),
                                           expected, fields.size(), where(n.end)));
      }
    }
    return {};
  }
  if (n.kind != Kind::Object) return invalid_type(n, expected);
  std::vector<bool> seen(fields.size(), false);
  for (size_t m = 0; m < n.members.size(); ++m) {
    const auto& [key, value] = n.members[m];
    for (size_t i = 0; i < fields.size(); ++i) {
      // A key that matches no field falls through the whole loop, which is how unknown keys are
      // ignored.
      if (fields[i].name != key) continue;
      // Checked before the value is read, so a second copy is reported as a duplicate even if its
      // value is wrong too.
      if (seen[i]) return std::unexpected(fmt::format("duplicate field `{}`", key));
      seen[i] = true;
      if (auto r = fields[i].read(value); !r) return r;
    }
  }
  // Runs after all members have been read, so a bad value is reported before a missing field.
  // Among missing fields the first in table order is named.
  for (size_t i = 0; i < fields.size(); ++i)
    if (fields[i].required && !seen[i]) return std::unexpected(fmt::format("missing field `{}`", fields[i].name));
  return {};
}

Result read_spec(const Node& n, JobSpec& s) {
  auto opt_string = [](std::optional<std::string>& out) {
    // Captures the member that `out` refers to, not the parameter itself, so the reader stays
    // usable after opt_string has returned.
    return [&out](const Node& v) { return read_optional(v, out, read_string); };
  };
  // The order is that of the array form and must match kSpecKeys. Fields read through
  // read_optional accept null, while env and notify may be absent but not null.
  const std::vector<Field> fields = {
      {"command", false, opt_string(s.command)},
      {"argv", false, [&](const Node& v) { return read_optional(v, s.argv, read_strings); }},
      {"shell", false, opt_string(s.shell)},
      {"cwd", false, opt_string(s.cwd)},
      {"env", false, [&](const Node& v) { return read_string_map(v, s.env); }},
      {"stdin_base64", false, opt_string(s.stdin_base64)},
      {"max_runtime_ms", false,
       [&](const Node& v) {
         return read_optional(v, s.max_runtime_ms,
                              [](const Node& x, uint64_t& o) { return read_unsigned<uint64_t>(x, o, "u64"); });
       }},
      {"label", false, opt_string(s.label)},
      {"notify", false, [&](const Node& v) { return read_bool(v, s.notify); }},
  };
  return read_record(n, "struct JobSpec", fields);
}

Result read_receipt(const Node& n, JobSpecReceipt& r) {
  // The order must match kReceiptKeys. Here max_runtime_ms is a plain number with a default, so
  // null is an error, whereas the field of the same name inside the spec accepts null.
  const std::vector<Field> fields = {
      {"v", true, [&](const Node& v) { return read_unsigned<uint32_t>(v, r.v, "u32"); }},
      {"id", true, [&](const Node& v) { return read_string(v, r.id); }},
      {"spec", true, [&](const Node& v) { return read_spec(v, r.spec); }},
      {"created_at", true, [&](const Node& v) { return read_timestamp(v, r.created_at); }},
      {"exec", false, [&](const Node& v) { return read_strings(v, r.exec); }},
      {"cwd", false, [&](const Node& v) { return read_optional(v, r.cwd, read_string); }},
      {"max_runtime_ms", false, [&](const Node& v) { return read_unsigned<uint64_t>(v, r.max_runtime_ms, "u64"); }},
      {"log_cap_bytes", false, [&](const Node& v) { return read_unsigned<uint64_t>(v, r.log_cap_bytes, "u64"); }},
  };
  return read_record(n, "struct JobSpecReceipt", fields);
}

// The keys each record reads, in the order of its array form.
constexpr std::string_view kReceiptKeys[] = {"v", "id", "spec", "created_at", "exec", "cwd", "max_runtime_ms",
                                             "log_cap_bytes"};
// A field added to read_spec but not listed here would be dropped during parsing and never reach
// its reader.
constexpr std::string_view kSpecKeys[] = {"command", "argv",  "shell", "cwd",   "env",
                                          "stdin_base64", "max_runtime_ms", "label", "notify"};

// Whether the value about to start inside `record` is one of its fields.
bool is_field(const Node& record, std::span<const std::string_view> keys) {
  // The number of items seen so far is the index of the one about to start, so with eight keys the
  // indexes 0 to 7 are kept.
  if (record.kind == Kind::Array) return record.items.size() + record.dropped_items < keys.size();
  // Relies on the parser having added the new key to `members` before it asks about the value.
  return std::find(keys.begin(), keys.end(), record.members.back().first) != keys.end();
}

// Only the values the records read are kept while parsing: an ignored key may hold any amount
// of JSON without costing memory beyond the text itself.
bool wanted(std::span<const Node> open) {
  // `open` holds the containers around the value, outermost first. With one open the value belongs
  // to the receipt itself; with two it may belong to the spec.
  if (open.size() == 1) return is_field(open[0], kReceiptKeys);
  if (open.size() == 2) {
    const Node& root = open[0];
    // The spec is the third value of the array form, so two items come before it. This 2 has to
    // follow any change to the order of kReceiptKeys.
    const bool in_spec = root.kind == Kind::Array ? root.items.size() + root.dropped_items == 2
                                                  : root.members.back().first == "spec";
    if (in_spec) return is_field(open[1], kSpecKeys);
  }
  // The root itself, and whatever lies within a kept field, such as the strings of exec or the
  // entries of env, is kept whole.
  return true;
}

std::string pretty(const nlohmann::ordered_json& j) {
  // Invalid UTF-8 in a string is replaced instead of making dump throw, so a receipt can still be
  // written; other non-ASCII text stays unescaped.
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string_view to_text(JobState state) {
  // There is no default branch, so a compiler can warn when a new state lacks its text. The return
  // after the switch serves values outside the enum.
  switch (state) {
    case JobState::Starting:
      return "starting";
    case JobState::Running:
      return "running";
    case JobState::Exited:
      return "exited";
    case JobState::Stopped:
      return "stopped";
    case JobState::TimedOut:
      return "timed_out";
    case JobState::Lost:
      return "lost";
    case JobState::Unknown:
      return "unknown";
  }
  return "unknown";
}

std::expected<JobSpecReceipt, std::string> read_job_spec(std::string_view bytes) {
  auto tree = json_tree::parse(bytes, wanted);
  if (!tree) return std::unexpected(tree.error());
  // Starts from the struct's defaults, which optional fields keep when absent. On an error this
  // half-filled record is discarded and only the message is returned.
  JobSpecReceipt receipt;
  if (auto r = read_receipt(*tree, receipt); !r) return std::unexpected(r.error());
  return receipt;
}

std::string write_pretty(const JobRunnerReceipt& r) {
  nlohmann::ordered_json j;
  j["v"] = r.v;
  j["id"] = r.id;
  j["runner_pid"] = r.runner_pid;
  // Without a child the key is left out altogether, not written as null.
  if (r.child_pid) j["child_pid"] = *r.child_pid;
  j["boot_id"] = r.boot_id;
  j["started_at"] = format_timestamp(r.started_at);
  return pretty(j);
}

std::string write_pretty(const JobExitReceipt& r) {
  nlohmann::ordered_json j;
  j["v"] = r.v;
  j["id"] = r.id;
  j["state"] = to_text(r.state);
  // Tests for presence, not for the value, so an exit code of 0 is still written. The counter
  // dropped_bytes below works the other way: 0 leaves its key out.
  if (r.exit_code) j["exit_code"] = *r.exit_code;
  if (r.signal) j["signal"] = *r.signal;
  j["ended_at"] = format_timestamp(r.ended_at);
  j["log_bytes"] = r.log_bytes;
  if (r.dropped_bytes != 0) j["dropped_bytes"] = r.dropped_bytes;
  if (r.log_write_failed) j["log_write_failed"] = true;
  if (r.output_incomplete) j["output_incomplete"] = true;
  return pretty(j);
}

}  // namespace mirel::protocol::job
