#include "mirel/cli_shim/shim_config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "mirel/cli_shim/text.hpp"

namespace mirel::cli_shim {
namespace {

using nlohmann::json;

bool read_string_list(const json& value, std::vector<std::string>& out) {
  if (!value.is_array()) return false;
  out.clear();
  out.reserve(value.size());
  for (const auto& element : value) {
    if (!element.is_string()) return false;
    out.push_back(element.get<std::string>());
  }
  return true;
}

bool read_env_map(const json& value, std::map<std::string, std::string>& out) {
  if (!value.is_object()) return false;
  out.clear();
  for (const auto& [key, element] : value.items()) {
    if (!element.is_string()) return false;
    out.emplace(key, element.get<std::string>());
  }
  return true;
}

bool read_cli(const json& value, std::optional<std::string>& out) {
  if (value.is_null()) {
    out.reset();
    return true;
  }
  if (!value.is_string()) return false;
  out = value.get<std::string>();
  return true;
}

// The fields in the order the array form lists them. Returns false for a value of the wrong
// type, which makes the whole file count as absent; `session_isolation` never does.
bool read_field(size_t index, const json& value, ShimConfig& config) {
  switch (index) {
    case 0:
      return read_cli(value, config.cli);
    case 1:
      return read_string_list(value, config.inject_args);
    case 2:
      return read_string_list(value, config.extra_args);
    case 3:
      return read_env_map(value, config.env);
    case 4:
      return read_string_list(value, config.interactive_literals);
    case 5:
      config.session_isolation = lenient_session_isolation(value);
      return true;
    case 6:
      if (value.is_null()) {
        config.context_observer.reset();
      } else {
        config.context_observer = value;
      }
      return true;
    default:
      return true;
  }
}

constexpr std::string_view FIELD_NAMES[] = {
    "cli", "inject_args", "extra_args", "env", "interactive_literals", "session_isolation", "context_observer",
};
constexpr size_t FIELD_COUNT = std::size(FIELD_NAMES);

}  // namespace

std::optional<ShimConfig> parse_shim_config(std::string_view content) {
  if (!text::is_utf8(content)) return std::nullopt;
  // The parser would let a repeated key overwrite the earlier one; at the top level that makes
  // the file unusable, inside the values the last one simply counts.
  bool repeated_top_level_key = false;
  std::vector<std::string> top_level_keys;
  json root;
  try {
    root = json::parse(
        content,
        [&](int depth, json::parse_event_t event, json& parsed) {
          if (event == json::parse_event_t::key && depth == 1) {
            auto key = parsed.get<std::string>();
            if (std::find(top_level_keys.begin(), top_level_keys.end(), key) != top_level_keys.end()) {
              repeated_top_level_key = true;
            }
            top_level_keys.push_back(std::move(key));
          }
          return true;
        },
        /*allow_exceptions=*/false);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (root.is_discarded() || repeated_top_level_key) return std::nullopt;

  ShimConfig config;
  if (root.is_object()) {
    for (size_t i = 0; i < FIELD_COUNT; ++i) {
      const auto it = root.find(FIELD_NAMES[i]);
      if (it != root.end() && !read_field(i, *it, config)) return std::nullopt;
    }
    return config;
  }
  if (root.is_array()) {
    if (root.size() > FIELD_COUNT) return std::nullopt;
    for (size_t i = 0; i < root.size(); ++i) {
      if (!read_field(i, root[i], config)) return std::nullopt;
    }
    return config;
  }
  return std::nullopt;
}

std::string config_file_name(std::string_view stem) {
  std::string name(stem);
  name += ".shim.json";
  return name;
}

ShimConfig read_shim_config(const std::string& folder, std::string_view stem) {
  std::string path = folder;
  if (!path.empty() && path.back() != '/') path += '/';
  path += config_file_name(stem);
  if (path.find('\0') != std::string::npos) return {};

  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return {};
  std::string content;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return {};
    }
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return parse_shim_config(content).value_or(ShimConfig{});
}

}  // namespace mirel::cli_shim
