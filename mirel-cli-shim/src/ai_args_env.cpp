#include "mirel/cli_shim/ai_args_env.hpp"

#include <fmt/format.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "mirel/cli_shim/text.hpp"
#include "mirel/support/diag.hpp"
#include "mirel/support/one_line.hpp"

namespace mirel::cli_shim::ai_args_env {

[[gnu::used]] const char AI_ARGS_CAPABILITY_MARKER[] = "mirel-cli-shim:ai-args-env:v1";

namespace {

// Reads every byte of the marker through a volatile view, so no optimisation can drop the text
// from the program.
void touch_marker() {
  const volatile char* p = AI_ARGS_CAPABILITY_MARKER;
  for (size_t i = 0; i + 1 < sizeof AI_ARGS_CAPABILITY_MARKER; ++i) (void)p[i];
}

std::string json_type_name(const nlohmann::json& value) {
  if (value.is_number()) return "a number";
  if (value.is_boolean()) return "a boolean";
  if (value.is_null()) return "null";
  if (value.is_object()) return "an object";
  if (value.is_array()) return "an array";
  return "a string";
}

// The JSON reader's description of a syntax error, without its library prefix.
std::string parse_error_text(const nlohmann::json::parse_error& error) {
  std::string_view what = error.what();
  const size_t close = what.find("] ");
  if (what.starts_with("[json.exception") && close != std::string_view::npos) what.remove_prefix(close + 2);
  return std::string(what);
}

size_t skip_space(std::string_view text, size_t i) {
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  return i;
}

// The end of the value that starts at `i`, in text already known to be valid JSON.
size_t skip_value(std::string_view text, size_t i) {
  size_t depth = 0;
  bool in_string = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
        if (depth == 0) return i + 1;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (depth == 0) return i;
      if (--depth == 0) return i + 1;
    } else if (depth == 0 && (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
      return i;
    }
  }
  return i;
}

// Where the top-level value starts (element 0) or where its `element`-th item starts (1 on),
// as the JSON reader's "line L, column C" of that byte.
std::string position_of(std::string_view text, size_t element) {
  // The JSON reader skips a leading byte-order mark; so does the walk, or it would read the
  // mark as the value and step past the end of the text.
  const size_t start = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  const auto past = [&](size_t at) { return std::min(at + 1, text.size()); };
  size_t i = skip_space(text, start);
  if (element > 0) {
    i = skip_space(text, past(i));  // past '['
    for (size_t k = 1; k < element; ++k) i = skip_space(text, past(skip_space(text, skip_value(text, i))));
  }
  const size_t newline = text.rfind('\n', i == 0 ? 0 : i - 1);
  const size_t line_start = newline == std::string_view::npos || newline >= i ? 0 : newline + 1;
  const auto line = std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(i), '\n') + 1;
  return fmt::format("line {}, column {}", line, i - line_start + 1);
}

std::expected<std::vector<std::string>, std::string> parse_injected(std::string_view value) {
  const auto fail = [](std::string_view detail) {
    return std::unexpected(fmt::format("{} is not a JSON array of strings: {}", VARIABLE, detail));
  };
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(value);
  } catch (const nlohmann::json::parse_error& error) {
    return fail(parse_error_text(error));
  } catch (const std::exception& error) {
    return fail(error.what());
  }
  if (!parsed.is_array()) {
    return fail(fmt::format("type error at {}: expected an array, found {}", position_of(value, 0),
                            json_type_name(parsed)));
  }
  std::vector<std::string> out;
  out.reserve(parsed.size());
  for (size_t i = 0; i < parsed.size(); ++i) {
    if (!parsed[i].is_string()) {
      return fail(fmt::format("type error at {}: element {} is {}, expected a string", position_of(value, i + 1),
                              i + 1, json_type_name(parsed[i])));
    }
    auto element = parsed[i].get<std::string>();
    // An argument cannot carry a NUL byte; cutting it short would pass on something else.
    if (element.find('\0') != std::string::npos) {
      return fail(fmt::format("element {} at {} holds a NUL byte, which an argument cannot carry", i + 1,
                              position_of(value, i + 1)));
    }
    out.push_back(std::move(element));
  }
  return out;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> expand(std::span<const std::string> args,
                                                            std::optional<std::string_view> injected) {
  touch_marker();
  std::vector<std::string> out(args.begin(), args.end());
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] == "--") return out;
    if (out[i] != PLACEHOLDER) continue;
    if (!injected) return std::unexpected(fmt::format("{} needs {}, which is not set", PLACEHOLDER, VARIABLE));
    if (!text::is_utf8(*injected)) return std::unexpected(fmt::format("{} is not valid Unicode", VARIABLE));
    auto elements = parse_injected(*injected);
    if (!elements) return std::unexpected(std::move(elements.error()));
    out.erase(out.begin() + static_cast<std::ptrdiff_t>(i));
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(i), std::make_move_iterator(elements->begin()),
               std::make_move_iterator(elements->end()));
    return out;
  }
  return out;
}

std::expected<std::vector<std::string>, int> user_args(std::span<const std::string> args,
                                                       std::optional<std::string_view> injected) {
  auto expanded = expand(args, injected);
  if (!expanded) {
    support::diag("mirel: {}", support::one_line(expanded.error()));
    return std::unexpected(2);
  }
  return std::move(*expanded);
}

}  // namespace mirel::cli_shim::ai_args_env
