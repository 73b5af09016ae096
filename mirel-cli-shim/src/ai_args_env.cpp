#include "mirel/cli_shim/ai_args_env.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "mirel/cli_shim/text.hpp"
#include "mirel/support/diag.hpp"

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
  if (!parsed.is_array()) return fail(fmt::format("expected an array, found {}", json_type_name(parsed)));
  std::vector<std::string> out;
  out.reserve(parsed.size());
  for (size_t i = 0; i < parsed.size(); ++i) {
    if (!parsed[i].is_string()) {
      return fail(fmt::format("element {} is {}, expected a string", i + 1, json_type_name(parsed[i])));
    }
    auto element = parsed[i].get<std::string>();
    // An argument cannot carry a NUL byte; cutting it short would pass on something else.
    if (element.find('\0') != std::string::npos) {
      return fail(fmt::format("element {} holds a NUL byte, which an argument cannot carry", i + 1));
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
    support::diag("mirel: {}", expanded.error());
    return std::unexpected(2);
  }
  return std::move(*expanded);
}

}  // namespace mirel::cli_shim::ai_args_env
