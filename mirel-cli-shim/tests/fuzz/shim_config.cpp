// The launcher shim's readers of outside text: the configuration file (with the context
// observer and the session isolation record it may carry) and the "--mirel-ai-args" expansion
// of the variable's JSON array. The first byte chooses the argument list and the forms the
// checks write; the rest is both the file and the variable.
//
// Each reader is held against a model built on the plain JSON reader: a file is taken exactly
// when it is one JSON object or array, without byte-order mark or NUL, nested at most
// MAX_NESTING deep, without a repeated top-level key, with every known field of its type and at
// most seven values in the array form, and then it holds those values. A taken file written
// back in the object form and in the array form reads the same; the observer and the isolation
// record read alike in their object and array forms, and one value more or less (or a key
// missing) makes them unreadable; a nesting just below, at and above the limit is built around
// the input. An expansion replaces the first placeholder before "--" by the array's strings,
// or fails: on text that is not UTF-8 with that message, else on the first element that is no
// string or holds a NUL, and the "line L, column C" its message names is where that element
// (or the whole value) starts.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "mirel/cli_shim/ai_args_env.hpp"
#include "mirel/cli_shim/claude_context.hpp"
#include "mirel/cli_shim/session_isolation.hpp"
#include "mirel/cli_shim/shim_config.hpp"

using namespace mirel::cli_shim;
using nlohmann::json;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr const char* kFields[] = {"cli", "inject_args", "extra_args", "env", "interactive_literals",
                                   "session_isolation", "context_observer"};
constexpr size_t kFieldCount = std::size(kFields);
constexpr const char* kIsolationKeys[] = {"flag", "context_env", "passthrough_commands", "value_options",
                                          "passthrough_options"};

// What a JSON text's shape is, read by the plain reader's event interface: the deepest nesting
// of containers, and whether the top-level object repeats a key.
struct Shape final : nlohmann::json_sax<json> {
  size_t depth = 0;
  size_t max_depth = 0;
  bool root_object = false;
  bool repeated_top_level_key = false;
  std::vector<std::string> top_level_keys;

  bool open(bool object) {
    if (depth == 0) root_object = object;
    max_depth = std::max(max_depth, ++depth);
    return true;
  }
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(size_t) override { return open(true); }
  bool start_array(size_t) override { return open(false); }
  bool end_object() override {
    --depth;
    return true;
  }
  bool end_array() override {
    --depth;
    return true;
  }
  bool key(string_t& key) override {
    if (depth == 1 && root_object) {
      repeated_top_level_key |= std::find(top_level_keys.begin(), top_level_keys.end(), key) != top_level_keys.end();
      top_level_keys.push_back(key);
    }
    return true;
  }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

std::optional<Shape> shape_of(std::string_view text) {
  Shape shape;
  if (!json::sax_parse(text, &shape)) return std::nullopt;
  return shape;
}

bool string_list(const json& v) {
  if (!v.is_array()) return false;
  for (const auto& e : v) {
    if (!e.is_string()) return false;
  }
  return true;
}

std::vector<std::string> strings_of(const json& v) {
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(e.get<std::string>());
  return out;
}

bool field_has_its_type(size_t index, const json& v) {
  switch (index) {
    case 0:
      return v.is_null() || v.is_string();
    case 1:
    case 2:
    case 4:
      return string_list(v);
    case 3:
      if (!v.is_object()) return false;
      for (const auto& [key, value] : v.items()) {
        if (!value.is_string()) return false;
      }
      return true;
    default:
      return true;
  }
}

void set_field(size_t index, const json& v, ShimConfig& config) {
  switch (index) {
    case 0:
      if (v.is_string()) config.cli = v.get<std::string>();
      break;
    case 1:
      config.inject_args = strings_of(v);
      break;
    case 2:
      config.extra_args = strings_of(v);
      break;
    case 3:
      for (const auto& [key, value] : v.items()) config.env[key] = value.get<std::string>();
      break;
    case 4:
      config.interactive_literals = strings_of(v);
      break;
    case 5:
      config.session_isolation = lenient_session_isolation(v);
      break;
    default:
      if (!v.is_null()) config.context_observer = v;
      break;
  }
}

// The configuration the file must give, or nothing when it must count as absent.
std::optional<ShimConfig> model_config(std::string_view text) {
  if (text.starts_with(kBom) || text.find('\0') != std::string_view::npos) return std::nullopt;
  const auto shape = shape_of(text);
  if (!shape || shape->max_depth > MAX_NESTING || shape->repeated_top_level_key) return std::nullopt;
  const json root = json::parse(text);
  ShimConfig config;
  if (root.is_object()) {
    for (size_t i = 0; i < kFieldCount; ++i) {
      const auto it = root.find(kFields[i]);
      if (it == root.end()) continue;
      if (!field_has_its_type(i, *it)) return std::nullopt;
      set_field(i, *it, config);
    }
    return config;
  }
  if (!root.is_array() || root.size() > kFieldCount) return std::nullopt;
  for (size_t i = 0; i < root.size(); ++i) {
    if (!field_has_its_type(i, root[i])) return std::nullopt;
    set_field(i, root[i], config);
  }
  return config;
}

bool same(const ShimConfig& a, const ShimConfig& b) {
  return a.cli == b.cli && a.inject_args == b.inject_args && a.extra_args == b.extra_args && a.env == b.env &&
         a.interactive_literals == b.interactive_literals && a.session_isolation == b.session_isolation &&
         a.context_observer == b.context_observer;
}

void check_same(const std::optional<ShimConfig>& a, const std::optional<ShimConfig>& b) {
  check(a.has_value() == b.has_value());
  if (a) check(same(*a, *b));
}

json isolation_json(const SessionIsolation& s, bool array_form) {
  if (array_form) return json::array({s.flag, s.context_env, s.passthrough_commands, s.value_options, s.passthrough_options});
  return json{{"flag", s.flag},
              {"context_env", s.context_env},
              {"passthrough_commands", s.passthrough_commands},
              {"value_options", s.value_options},
              {"passthrough_options", s.passthrough_options}};
}

// A taken configuration written back in the object or the array form.
std::string config_text(const ShimConfig& c, uint8_t forms) {
  const json values[kFieldCount] = {
      c.cli ? json(*c.cli) : json(nullptr),
      c.inject_args,
      c.extra_args,
      c.env,
      c.interactive_literals,
      c.session_isolation ? isolation_json(*c.session_isolation, forms & 2) : json(nullptr),
      c.context_observer.value_or(json(nullptr)),
  };
  json out = (forms & 1) ? json::array() : json::object();
  for (size_t i = 0; i < kFieldCount; ++i) {
    if (forms & 1) {
      out.push_back(values[i]);
    } else {
      out[kFields[i]] = values[i];
    }
  }
  return out.dump(-1, ' ', /*ensure_ascii=*/forms & 4);
}

// The observer's object and array forms read alike; an array of any other length is nothing.
void check_observer(const json& v) {
  const auto got = claude_context::decode_observer(v);
  const auto equal = [&](const std::optional<claude_context::Observer>& other) {
    check(got.has_value() == other.has_value());
    if (got) check(got->plugin_dir == other->plugin_dir && got->reporter == other->reporter);
  };
  if (v.is_object() && v.contains("plugin_dir") && v.contains("reporter")) {
    equal(claude_context::decode_observer(json::array({v["plugin_dir"], v["reporter"]})));
  } else if (v.is_array() && v.size() == 2) {
    equal(claude_context::decode_observer(json{{"plugin_dir", v[0]}, {"reporter", v[1]}}));
  } else {
    check(!got);
  }
  if (got && v.is_array()) {
    // Exactly two: one more or one less is no observer.
    json longer = v;
    longer.push_back(v[0]);
    check(!claude_context::decode_observer(longer));
    check(!claude_context::decode_observer(json::array({v[0]})));
  }
}

// The isolation record's object form (all five keys) and array form (five values) read alike.
void check_isolation(const json& v) {
  const auto got = lenient_session_isolation(v);
  bool complete_object = v.is_object();
  for (const char* key : kIsolationKeys) complete_object = complete_object && v.contains(key);
  if (complete_object) {
    json array = json::array();
    for (const char* key : kIsolationKeys) array.push_back(v[key]);
    check(lenient_session_isolation(array) == got);
  } else if (v.is_array() && v.size() == 5) {
    json object = json::object();
    for (size_t i = 0; i < 5; ++i) object[kIsolationKeys[i]] = v[i];
    check(lenient_session_isolation(object) == got);
  } else {
    check(!got);
  }
  if (!got) return;
  // Exactly five values, or all five keys: one more value, one less, or any key missing is no record.
  if (v.is_array()) {
    json longer = v;
    longer.push_back(v[4]);
    check(!lenient_session_isolation(longer));
    json shorter = v;
    shorter.erase(4);
    check(!lenient_session_isolation(shorter));
  } else {
    for (const char* key : kIsolationKeys) {
      json missing = v;
      missing.erase(key);
      check(!lenient_session_isolation(missing));
    }
  }
}

// A document whose nesting ends one below, at, one or two above the limit, holding the input
// (when it is JSON) as its context observer, in the object or the array form.
void check_nesting_limit(std::string_view text, const std::optional<Shape>& shape, uint8_t selector) {
  std::string inner = "0";
  size_t inner_depth = 0;
  // The plain reader stops at a NUL byte, the shim refuses it: such a text is no value here.
  if (shape && !text.starts_with(kBom) && text.find('\0') == std::string_view::npos) {
    inner = std::string(text);
    inner_depth = shape->max_depth;
  }
  const size_t room = MAX_NESTING - 1;  // the document's own root takes one level
  const size_t wanted = room + (selector & 3);
  if (inner_depth + 1 > wanted) return;
  const size_t wrap = wanted - 1 - inner_depth;
  std::string doc = (selector & 4) ? R"([null, [], [], {}, [], null, )" : R"({"context_observer": )";
  doc.append(wrap, '[');
  doc += inner;
  doc.append(wrap, ']');
  doc += (selector & 4) ? "]" : "}";
  const size_t total = 1 + wrap + inner_depth;
  check(parse_shim_config(doc).has_value() == (total <= MAX_NESTING));
}

// UTF-8 as the JSON library judges it when it writes a text out.
bool valid_utf8(std::string_view text) {
  try {
    (void)json(std::string(text)).dump();
    return true;
  } catch (const json::type_error&) {
    return false;
  }
}

// The byte offset of "line L, column C" in the message, checked to lie inside the text.
size_t offset_named(std::string_view message, std::string_view text) {
  const size_t at = message.find("at line ");
  check(at != std::string_view::npos);
  unsigned long line = 0;
  unsigned long column = 0;
  check(std::sscanf(std::string(message.substr(at)).c_str(), "at line %lu, column %lu", &line, &column) == 2);
  check(line >= 1 && column >= 1);
  size_t start = 0;
  for (unsigned long l = 1; l < line; ++l) {
    start = text.find('\n', start);
    check(start != std::string_view::npos);
    ++start;
  }
  const size_t offset = start + column - 1;
  check(offset < text.size());
  const size_t line_end = text.find('\n', start);
  check(line_end == std::string_view::npos || offset < line_end);
  return offset;
}

// The value that starts at `offset` (and nothing but white space may not start there) is `expected`.
void check_value_at(std::string_view text, size_t offset, const json& expected) {
  const char c = text[offset];
  check(c != ' ' && c != '\t' && c != '\n' && c != '\r');
  json found;
  nlohmann::detail::json_sax_dom_parser<json> dom(found, /*allow_exceptions=*/false);
  check(json::sax_parse(text.substr(offset), &dom, json::input_format_t::json, /*strict=*/false));
  check(found == expected);
}

void check_expansion(std::string_view text, uint8_t selector) {
  // A variable's value ends at its first NUL byte.
  text = text.substr(0, text.find('\0'));
  // The argument list: the placeholder at one of three places, maybe a second one, maybe "--"
  // before or after the first.
  std::vector<std::string> args = {"-p", "hello"};
  args.insert(args.begin() + (selector % 3), std::string(ai_args_env::PLACEHOLDER));
  if (selector & 0x80) args.push_back(std::string(ai_args_env::PLACEHOLDER));
  if (selector & 0x40) args.insert(args.begin() + ((selector >> 3) & 3) % (args.size() + 1), "--");
  const bool unset = (selector & 0x60) == 0x60;
  const std::optional<std::string_view> injected = unset ? std::nullopt : std::optional(text);

  const auto got = ai_args_env::expand(args, injected);
  if (!got) {
    for (unsigned char c : got.error()) check(c != '\n' && c != '\r');
  }

  size_t placeholder = args.size();
  for (size_t i = 0; i < args.size() && args[i] != "--"; ++i) {
    if (args[i] == ai_args_env::PLACEHOLDER) {
      placeholder = i;
      break;
    }
  }
  if (placeholder == args.size()) {
    check(got && *got == args);
    return;
  }
  if (!injected) {
    check(!got);
    return;
  }
  if (!valid_utf8(text)) {
    check(!got && got.error() == std::string(ai_args_env::VARIABLE) + " is not valid Unicode");
    return;
  }
  const json parsed = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded()) {
    check(!got);
    return;
  }
  if (!parsed.is_array()) {
    check(!got && got.error().find("expected an array") != std::string::npos);
    check_value_at(text, offset_named(got.error(), text), parsed);
    return;
  }
  for (size_t k = 0; k < parsed.size(); ++k) {
    const json& e = parsed[k];
    if (e.is_string() && e.get_ref<const std::string&>().find('\0') == std::string::npos) continue;
    check(!got && got.error().find("element " + std::to_string(k + 1) + " ") != std::string::npos);
    check_value_at(text, offset_named(got.error(), text), e);
    return;
  }
  std::vector<std::string> want(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(placeholder));
  for (const auto& e : parsed) want.push_back(e.get<std::string>());
  want.insert(want.end(), args.begin() + static_cast<std::ptrdiff_t>(placeholder) + 1, args.end());
  check(got && *got == want);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t selector = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  const auto config = parse_shim_config(text);
  check_same(config, model_config(text));
  if (config) {
    check_same(parse_shim_config(config_text(*config, selector)), config);
    if (config->context_observer) check_observer(*config->context_observer);
  }

  const auto shape = shape_of(text);
  if (shape) {
    const json value = json::parse(text);
    // The records as the whole text, and as the values the file's two forms give them.
    check_observer(value);
    check_isolation(value);
    if (value.is_object()) {
      if (value.contains("session_isolation")) check_isolation(value["session_isolation"]);
      if (value.contains("context_observer")) check_observer(value["context_observer"]);
    } else if (value.is_array()) {
      if (value.size() > 5) check_isolation(value[5]);
      if (value.size() > 6) check_observer(value[6]);
    }
  }
  check_nesting_limit(text, shape, selector >> 3);

  check_expansion(text, selector);
  return 0;
}
