/*
 * Turns a SetTheme payload into a TerminalTheme and hands it to the shared slot. Both accepted
 * JSON shapes, object and positional array, are reduced to four value pointers in a fixed order,
 * so one routine checks them and words the errors. A failure comes back as text and is logged with
 * the client's number before the slot is touched.
 */
#include "control_frames.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <set>

#include "mirel/support/diag.hpp"
#include "mirel/support/one_line.hpp"

namespace mirel::pty_host {

namespace {

using nlohmann::json;

std::expected<std::string, std::string> string_field(const json& v, const char* name) {
  if (!v.is_string()) return std::unexpected(fmt::format("invalid type for `{}`: expected a string", name));
  return v.get<std::string>();
}

std::expected<std::vector<std::string>, std::string> ansi_field(const json& v) {
  if (!v.is_array()) return std::unexpected(std::string("invalid type for `ansi`: expected an array of strings"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    auto s = string_field(e, "ansi");
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

constexpr std::array<const char*, 3> kColourKeys = {"background", "foreground", "cursor"};

// The values come in the order background, foreground, cursor, ansi. A null pointer means the key
// was absent; a JSON null is a present value and fails the type check instead.
std::expected<TerminalTheme, std::string> theme_from_values(const std::array<const json*, 4>& values) {
  TerminalTheme t;
  std::string* fields[] = {&t.background, &t.foreground, &t.cursor};
  for (size_t i = 0; i < kColourKeys.size(); ++i) {
    if (values[i] == nullptr) return std::unexpected(fmt::format("missing field `{}`", kColourKeys[i]));
    auto s = string_field(*values[i], kColourKeys[i]);
    if (!s) return std::unexpected(s.error());
    *fields[i] = std::move(*s);
  }
  // Without "ansi" the palette stays empty. One wrong entry in the list refuses the whole theme.
  if (values[3] != nullptr) {
    auto a = ansi_field(*values[3]);
    if (!a) return std::unexpected(a.error());
    t.ansi = std::move(*a);
  }
  return t;
}

}  // namespace

std::expected<TerminalTheme, std::string> parse_terminal_theme(std::span<const uint8_t> payload) {
  // The parser keeps only the last of repeated keys, so they are caught on the way in.
  std::set<std::string> top_keys;
  std::string repeated;
  bool object_root = false;
  // The callback returns true for every event, so it only observes and drops nothing. Keys of the
  // root object arrive at depth 1; deeper repeats are ignored, and only the first repeated key is
  // kept for the error.
  const json::parser_callback_t watch = [&](int depth, json::parse_event_t event, json& parsed) {
    if (depth == 0 && event == json::parse_event_t::object_start) object_root = true;
    if (object_root && depth == 1 && event == json::parse_event_t::key && repeated.empty() &&
        !top_keys.insert(parsed.get<std::string>()).second) {
      repeated = parsed.get<std::string>();
    }
    return true;
  };
  json j;
  try {
    j = json::parse(payload.begin(), payload.end(), watch);
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!repeated.empty()) return std::unexpected(fmt::format("duplicate field `{}`", repeated));

  if (j.is_object()) {
    std::array<const json*, 4> values{};
    const char* keys[] = {"background", "foreground", "cursor", "ansi"};
    for (size_t i = 0; i < values.size(); ++i) {
      if (auto it = j.find(keys[i]); it != j.end()) values[i] = &*it;
    }
    return theme_from_values(values);
  }
  if (j.is_array()) {
    // The length must be exactly four, so "ansi" can be left out only in the object form.
    if (j.size() != 4) return std::unexpected(fmt::format("invalid length {}, expected an array of 4 elements", j.size()));
    return theme_from_values({&j[0], &j[1], &j[2], &j[3]});
  }
  return std::unexpected(std::string("invalid type: expected a theme object or array"));
}

std::optional<std::vector<uint8_t>> apply_set_theme(ThemeSlot& slot, std::span<const uint8_t> payload,
                                                    uint64_t client_id) {
  auto theme = parse_terminal_theme(payload);
  if (!theme) {
    support::diag("mirel-pty-host: handle_client: unparseable SetTheme payload from client {}: {}", client_id,
                  support::one_line(theme.error()));
    return std::nullopt;
  }
  return slot.apply(std::move(*theme));
}

}  // namespace mirel::pty_host
