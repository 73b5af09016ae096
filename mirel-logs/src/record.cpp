/*
 * Turns one log line into a checked record, and a record back into JSON. The checks are templates
 * over two wrappers with the same member functions, SimdValue and TreeValue, so both readers are
 * held to one set of rules. decode_erased tries simdjson first; if the parse or a check fails, it
 * goes over the line again with the positional reader, which knows the columns for the message. A
 * passed check leaves a CheckedEvent of handles into the parsed document, and build copies them
 * into a LogEvent that stands alone. Handles, and the RecordRef given to the sink, must therefore
 * not outlive the sink call.
 */
#include "record.hpp"

#include <fmt/format.h>
#include <simdjson.h>

#include <limits>

#include "positional_json.hpp"

namespace mirel::logs {
namespace {

using Kind = positional::Node::Kind;

// The fast reader's value.
struct SimdValue {
  // A handle into the parser's document, not a copy: the parser's next parse makes it invalid.
  simdjson::dom::element e;

  // Maps simdjson's types to the positional reader's kinds, so the checks can switch on one enum
  // for both readers.
  Kind kind() const {
    switch (e.type()) {
      case simdjson::dom::element_type::ARRAY:
        return Kind::Array;
      case simdjson::dom::element_type::OBJECT:
        return Kind::Object;
      case simdjson::dom::element_type::INT64:
        return Kind::Int64;
      case simdjson::dom::element_type::UINT64:
        return Kind::Uint64;
      case simdjson::dom::element_type::DOUBLE:
        return Kind::Double;
      case simdjson::dom::element_type::STRING:
        return Kind::String;
      case simdjson::dom::element_type::BOOL:
        return Kind::Bool;
      case simdjson::dom::element_type::NULL_VALUE:
        return Kind::Null;
    }
    return Kind::Null;
  }
  // Called only once kind() has named the type, so the conversion cannot fail.
  template <typename T>
  T get() const {
    T v{};
    [[maybe_unused]] const auto err = e.get(v);
    return v;
  }
  std::string_view str() const { return get<std::string_view>(); }
  int64_t int64() const { return get<int64_t>(); }
  uint64_t uint64() const { return get<uint64_t>(); }
  double dbl() const { return get<double>(); }
  bool boolean() const { return get<bool>(); }
  size_t column() const { return 0; }  // the fast reader's verdicts carry no message
  // Visits members in source order, repeated keys included, which the duplicate checks rely on. A
  // false from f stops the walk and is passed on, so the first error is the one kept.
  template <typename F>
  bool each_member(F&& f) const {
    for (auto field : get<simdjson::dom::object>()) {
      if (!f(field.key, size_t{0}, SimdValue{field.value})) return false;
    }
    return true;
  }
  template <typename F>
  bool each_item(F&& f) const {
    for (simdjson::dom::element item : get<simdjson::dom::array>()) {
      if (!f(SimdValue{item})) return false;
    }
    return true;
  }
  // simdjson caps this count at 0xFFFFFF for huge arrays. The length checks compare with 4 and
  // with 6 to 9, so a capped count still fails them.
  size_t item_count() const { return get<simdjson::dom::array>().size(); }
};

// The positional reader's value.
struct TreeValue {
  // Borrowed from the tree that positional::parse returned, which must outlive this wrapper. It is
  // null until a check fills the slot, so a slot may be read only after its check has passed.
  const positional::Node* n = nullptr;

  Kind kind() const { return n->kind; }
  std::string_view str() const { return n->text; }
  int64_t int64() const { return n->int64; }
  uint64_t uint64() const { return n->uint64; }
  double dbl() const { return n->dbl; }
  bool boolean() const { return n->boolean; }
  size_t column() const { return n->column; }
  template <typename F>
  bool each_member(F&& f) const {
    for (const auto& m : n->members) {
      if (!f(std::string_view(m.key), m.key_column, TreeValue{&m.value})) return false;
    }
    return true;
  }
  template <typename F>
  bool each_item(F&& f) const {
    for (const auto& item : n->items) {
      if (!f(TreeValue{&item})) return false;
    }
    return true;
  }
  size_t item_count() const { return n->items.size(); }
};

// The first problem found. The text has no position in it; callers add one from the column, which
// is 0 when the value came from simdjson.
struct SchemaError {
  std::string text;
  size_t column = 0;
};

// How a value that does not fit is named in a message: its type, and a number's value. String
// contents are left out, so no bytes of the log reach the message.
template <typename V>
std::string found(const V& v) {
  switch (v.kind()) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return fmt::format("boolean `{}`", v.boolean());
    case Kind::Int64:
      return fmt::format("integer `{}`", v.int64());
    case Kind::Uint64:
      return fmt::format("integer `{}`", v.uint64());
    case Kind::Double:
      return fmt::format("floating point `{}`", v.dbl());
    case Kind::String:
      return "a string";
    case Kind::Array:
      return "a sequence";
    case Kind::Object:
      return "a map";
  }
  return "a value";
}

// Returns false so that a check can record its error and stop in one return statement.
template <typename V>
bool fail(SchemaError& err, std::string text, size_t column) {
  err = SchemaError{std::move(text), column};
  return false;
}

template <typename V>
bool invalid_type(const V& v, std::string_view expected, SchemaError& err) {
  return fail<V>(err, fmt::format("invalid type: {}, expected {}", found(v), expected), v.column());
}

template <typename V>
bool expect_string(const V& v, SchemaError& err) {
  return v.kind() == Kind::String || invalid_type(v, "a string", err);
}

// Null passes here, but any other value that is not a string is reported as "expected a string".
template <typename V>
bool expect_optional_string(const V& v, SchemaError& err) {
  return v.kind() == Kind::Null || expect_string(v, err);
}

// `line`: null, or an integer token from 0 to 4294967295.
template <typename V>
bool expect_line(const V& v, SchemaError& err) {
  // The sign is tested before the cast to unsigned, or -1 would become a huge number and be
  // reported by the wrong test. 4294967295 passes and 4294967296 gives "invalid value"; a floating
  // point token such as 3.0 gives "invalid type" even though its value is whole.
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  switch (v.kind()) {
    case Kind::Null:
      return true;
    case Kind::Int64:
      if (v.int64() >= 0 && static_cast<uint64_t>(v.int64()) <= kMax) return true;
      return fail<V>(err, fmt::format("invalid value: integer `{}`, expected u32", v.int64()), v.column());
    case Kind::Uint64:
      if (v.uint64() <= kMax) return true;
      return fail<V>(err, fmt::format("invalid value: integer `{}`, expected u32", v.uint64()), v.column());
    default:
      return invalid_type(v, "u32", err);
  }
}

// Null is refused here, unlike for file, line and panic: fields may be left out, but if present it
// must be an object.
template <typename V>
bool expect_fields(const V& v, SchemaError& err) {
  return v.kind() == Kind::Object || invalid_type(v, "a map", err);
}

// Stops at the first item that is not a string, and the error carries that item's column. An empty
// array passes.
template <typename V>
bool expect_breadcrumbs(const V& v, SchemaError& err) {
  if (v.kind() != Kind::Array) return invalid_type(v, "a sequence", err);
  return v.each_item([&](const V& item) { return expect_string(item, err); });
}

template <typename V>
struct CheckedPanic {
  V payload, location, backtrace, thread;
};

// The order matters: the index of a key here is also its index in slots and seen, and its position
// in the array form.
constexpr std::string_view kPanicKeys[] = {"payload", "location", "backtrace", "thread"};

// Accepts a panic as an object with named members or as an array of exactly four strings in the
// order of kPanicKeys.
template <typename V>
bool check_panic(const V& v, CheckedPanic<V>& out, SchemaError& err) {
  V* slots[] = {&out.payload, &out.location, &out.backtrace, &out.thread};
  if (v.kind() == Kind::Array) {
    if (v.item_count() != 4) {
      return fail<V>(err, fmt::format("invalid length {}, expected struct PanicInfo with 4 elements", v.item_count()),
                     v.column());
    }
    // The length test above keeps this index inside slots.
    size_t i = 0;
    return v.each_item([&](const V& item) {
      *slots[i++] = item;
      return expect_string(item, err);
    });
  }
  if (v.kind() != Kind::Object) return invalid_type(v, "struct PanicInfo", err);
  // Tracks the four known keys only, so a repeated unknown key is no error.
  bool seen[4] = {};
  const bool ok = v.each_member([&](std::string_view key, size_t key_column, const V& value) {
    for (size_t i = 0; i < 4; ++i) {
      if (key != kPanicKeys[i]) continue;
      // Tested before the value's type, so a second payload is reported as a duplicate at its key,
      // whatever its value is.
      if (seen[i]) return fail<V>(err, fmt::format("duplicate field `{}`", key), key_column);
      seen[i] = true;
      *slots[i] = value;
      return expect_string(value, err);
    }
    return true;  // an unknown key is skipped with its value
  });
  if (!ok) return false;
  // Reports the first absent key in kPanicKeys order, at the column of the object's last
  // character, since no member can be pointed to.
  for (size_t i = 0; i < 4; ++i) {
    if (!seen[i]) return fail<V>(err, fmt::format("missing field `{}`", kPanicKeys[i]), v.column());
  }
  return true;
}

// A record whose every part has the right type; optional parts that are null or absent are
// empty.
template <typename V>
struct CheckedEvent {
  // The four required parts. They are default handles until filled, so read them only after
  // check_event has returned true.
  V ts, level, target, msg;
  std::optional<V> file, line, fields, breadcrumbs;
  std::optional<CheckedPanic<V>> panic;
};

// The order is also the array form's layout and must match kEventKeys. The required parts all lie
// within the first six places, so an array may end after msg.
enum Key : size_t { kTs, kLevel, kTarget, kFile, kLine, kMsg, kFields, kBreadcrumbs, kPanic, kKeyCount };
constexpr std::string_view kEventKeys[kKeyCount] = {"ts",  "level",  "target",      "file", "line",
                                                    "msg", "fields", "breadcrumbs", "panic"};

// Stores the handle before checking it, so out may hold a value of the wrong type when this
// returns false and must then be dropped.
template <typename V>
bool check_part(size_t key, const V& v, CheckedEvent<V>& out, SchemaError& err) {
  switch (key) {
    case kTs:
      out.ts = v;
      return expect_string(v, err);
    case kLevel:
      out.level = v;
      return expect_string(v, err);
    case kTarget:
      out.target = v;
      return expect_string(v, err);
    case kMsg:
      out.msg = v;
      return expect_string(v, err);
    case kFile:
      if (v.kind() != Kind::Null) out.file = v;
      return expect_optional_string(v, err);
    case kLine:
      if (v.kind() != Kind::Null) out.line = v;
      return expect_line(v, err);
    case kFields:
      out.fields = v;
      return expect_fields(v, err);
    case kBreadcrumbs:
      out.breadcrumbs = v;
      return expect_breadcrumbs(v, err);
    case kPanic:
      // Null leaves panic empty, the same as an absent key.
      if (v.kind() == Kind::Null) return true;
      out.panic.emplace();
      return check_panic(v, *out.panic, err);
    default:
      return true;
  }
}

// Accepts an object or an array of 6 to 9 items. With 7 items, for example, positions 0 to 6 are
// ts to fields, and breadcrumbs and panic stay empty. Parts are checked in source order and the
// first failure ends the walk, so a wrong type is reported before a missing field.
template <typename V>
bool check_event(const V& root, CheckedEvent<V>& out, SchemaError& err) {
  if (root.kind() == Kind::Array) {
    const size_t n = root.item_count();
    if (n < 6 || n > 9) {
      return fail<V>(err, fmt::format("invalid length {}, expected struct LogEvent with 6 to 9 elements", n),
                     root.column());
    }
    size_t i = 0;
    return root.each_item([&](const V& item) { return check_part(i++, item, out, err); });
  }
  if (root.kind() != Kind::Object) return invalid_type(root, "struct LogEvent", err);
  bool seen[kKeyCount] = {};
  const bool ok = root.each_member([&](std::string_view key, size_t key_column, const V& value) {
    for (size_t i = 0; i < kKeyCount; ++i) {
      if (key != kEventKeys[i]) continue;
      if (seen[i]) return fail<V>(err, fmt::format("duplicate field `{}`", key), key_column);
      seen[i] = true;
      return check_part(i, value, out, err);
    }
    return true;
  });
  if (!ok) return false;
  // Reached only when every member present was accepted. file and line may be absent from an
  // object, though the array form needs a place for them, which null can fill.
  for (size_t i : {kTs, kLevel, kTarget, kMsg}) {
    if (!seen[i]) return fail<V>(err, fmt::format("missing field `{}`", kEventKeys[i]), root.column());
  }
  return true;
}

// Copies a value with all it holds. It recurses once per nesting level, so the stack it needs is
// bounded by the reader's depth limit. Signed, unsigned and floating point numbers keep their
// kind.
template <typename V>
nlohmann::json to_value(const V& v) {
  switch (v.kind()) {
    case Kind::Null:
      return nullptr;
    case Kind::Bool:
      return v.boolean();
    case Kind::Int64:
      return v.int64();
    case Kind::Uint64:
      return v.uint64();
    case Kind::Double:
      return v.dbl();
    case Kind::String:
      return std::string(v.str());
    case Kind::Array: {
      nlohmann::json a = nlohmann::json::array();
      v.each_item([&](const V& item) {
        a.push_back(to_value(item));
        return true;
      });
      return a;
    }
    case Kind::Object: {
      nlohmann::json o = nlohmann::json::object();
      v.each_member([&](std::string_view key, size_t, const V& value) {
        o[std::string(key)] = to_value(value);  // a repeated key keeps its last value
        return true;
      });
      return o;
    }
  }
  return nullptr;
}

// Needs a CheckedEvent that passed check_event, as it reads handles without testing their kinds
// again, apart from choosing the accessor for line. All text is copied, so the result outlives the
// parser and the tree.
template <typename V>
LogEvent build(const CheckedEvent<V>& c) {
  LogEvent e;
  e.ts = std::string(c.ts.str());
  e.level = std::string(c.level.str());
  e.target = std::string(c.target.str());
  if (c.file) e.file = std::string(c.file->str());
  if (c.line) {
    // The accessor must match the kind the reader gave the number. expect_line has limited the
    // value to 32 bits, so the cast loses nothing.
    e.line = static_cast<uint32_t>(c.line->kind() == Kind::Int64 ? static_cast<uint64_t>(c.line->int64())
                                                                  : c.line->uint64());
  }
  e.msg = std::string(c.msg.str());
  if (c.fields) {
    c.fields->each_member([&](std::string_view key, size_t, const V& value) {
      e.fields[std::string(key)] = to_value(value);
      return true;
    });
  }
  if (c.breadcrumbs) {
    c.breadcrumbs->each_item([&](const V& item) {
      e.breadcrumbs.emplace_back(item.str());
      return true;
    });
  }
  if (c.panic) {
    e.panic = PanicInfo{std::string(c.panic->payload.str()), std::string(c.panic->location.str()),
                        std::string(c.panic->backtrace.str()), std::string(c.panic->thread.str())};
  }
  return e;
}

// Lets a sink look at a few parts before paying for a copy: read_since compares ts() and calls
// event() only for the entries it keeps.
template <typename V>
class CheckedRef final : public RecordRef {
 public:
  explicit CheckedRef(const CheckedEvent<V>& c) : c_(c) {}
  std::string_view ts() const override { return c_.ts.str(); }
  std::string_view level() const override { return c_.level.str(); }
  std::string_view target() const override { return c_.target.str(); }
  bool has_panic() const override { return c_.panic.has_value(); }
  LogEvent event() const override { return build(c_); }

 private:
  // A reference, so the CheckedEvent and the document behind it must stay alive while this is
  // used.
  const CheckedEvent<V>& c_;
};

// Rebuilds a value as ordered_json, which writes members in insertion order, so nested objects
// come out sorted by key.
nlohmann::ordered_json ordered(const nlohmann::json& v) {
  if (v.is_object()) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    for (const auto& [k, item] : v.items()) o[k] = ordered(item);  // std::map order: ascending bytes
    return o;
  }
  if (v.is_array()) {
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    for (const auto& item : v) a.push_back(ordered(item));
    return a;
  }
  // Must come before the integer test, which is true for unsigned numbers too:
  // 18446744073709551615 would otherwise be read as int64_t and come out as -1.
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) return v.get<double>();
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>();
  return nullptr;
}

}  // namespace

// Kept from line to line so that simdjson can reuse its buffers. One decoder therefore holds one
// document at a time.
struct RecordDecoder::Fast {
  simdjson::dom::parser parser;
};

// How many readable bytes must follow a line that is passed as padded; LineReader reserves and
// zeroes them after its data.
const size_t RecordDecoder::kPadding = simdjson::SIMDJSON_PADDING;

RecordDecoder::RecordDecoder() : fast_(std::make_unique<Fast>()) {}
// Defined here, where Fast is complete, because deleting it through a unique_ptr needs the full
// type.
RecordDecoder::~RecordDecoder() = default;

// Calls the sink once on success and not at all on failure. A simdjson error or failed check is
// not final: its message is dropped and the positional reader decides, so a line it accepts still
// reaches the sink. For {"ts":5} the fast check fails without a position; the second pass reports
// the integer at column 7.
std::expected<void, std::string> RecordDecoder::decode_erased(std::string_view line, bool padded, SinkBase* sink) {
  // The last argument lets simdjson copy the line to get its padding. It is off for padded lines,
  // which are parsed where they lie.
  auto doc = fast_->parser.parse(line.data(), line.size(), !padded);
  if (doc.error() == simdjson::SUCCESS) {
    CheckedEvent<SimdValue> checked;
    SchemaError err;
    if (check_event(SimdValue{doc.value_unsafe()}, checked, err)) {
      sink->call(CheckedRef<SimdValue>(checked));
      return {};
    }
  }
  auto tree = positional::parse(line);
  if (!tree) return std::unexpected(std::move(tree.error()));
  CheckedEvent<TreeValue> checked;
  SchemaError err;
  // Only schema errors need the position added; the text of a parse error already ends with one.
  if (!check_event(TreeValue{&*tree}, checked, err)) return std::unexpected(err.text + positional::at_column(err.column));
  sink->call(CheckedRef<TreeValue>(checked));
  return {};
}

// Passes padded as false, since nothing is known about the bytes after the caller's text. The sink
// runs before decode returns, so out is filled by the time a success is seen.
std::expected<LogEvent, std::string> RecordDecoder::decode_event(std::string_view line) {
  LogEvent out;
  auto r = decode(line, false, [&](const RecordRef& ref) { out = ref.event(); });
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

// Goes straight to the positional reader and leaves the simdjson parser untouched. The tree is
// local, which is fine because build copies everything out of it.
std::expected<LogEvent, std::string> RecordDecoder::decode_slow(std::string_view line) {
  auto tree = positional::parse(line);
  if (!tree) return std::unexpected(std::move(tree.error()));
  CheckedEvent<TreeValue> checked;
  SchemaError err;
  if (!check_event(TreeValue{&*tree}, checked, err)) return std::unexpected(err.text + positional::at_column(err.column));
  return build(checked);
}

// The order of the assignments is the order of the keys in the output. All nine keys are written
// each time: absent file, line and panic become null, and empty fields become an empty object.
nlohmann::ordered_json to_json(const LogEvent& e) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["ts"] = e.ts;
  j["level"] = e.level;
  j["target"] = e.target;
  j["file"] = e.file ? nlohmann::ordered_json(*e.file) : nlohmann::ordered_json(nullptr);
  j["line"] = e.line ? nlohmann::ordered_json(*e.line) : nlohmann::ordered_json(nullptr);
  j["msg"] = e.msg;
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();
  // Each value goes through ordered because the two JSON types store objects differently.
  for (const auto& [k, v] : e.fields) fields[k] = ordered(v);
  j["fields"] = std::move(fields);
  j["breadcrumbs"] = e.breadcrumbs;
  if (e.panic) {
    nlohmann::ordered_json p = nlohmann::ordered_json::object();
    p["payload"] = e.panic->payload;
    p["location"] = e.panic->location;
    p["backtrace"] = e.panic->backtrace;
    p["thread"] = e.panic->thread;
    j["panic"] = std::move(p);
  } else {
    j["panic"] = nullptr;
  }
  return j;
}

}  // namespace mirel::logs
