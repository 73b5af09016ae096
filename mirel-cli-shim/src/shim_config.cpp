#include "mirel/cli_shim/shim_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "mirel/cli_shim/file_read.hpp"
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
bool read_field(size_t index, json& value, ShimConfig& config) {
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
        // Moved, never copied: copying a value walks it recursively.
        config.context_observer = std::move(value);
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

// Far beyond any real configuration; a larger file counts as absent.
constexpr size_t MAX_CONFIG_BYTES = size_t{1} << 20;

// Reads a regular file of at most `limit` bytes. Opened without blocking, so a FIFO or a device
// planted under the name can neither stall the launch nor be read without end.
std::optional<std::string> read_small_regular_file(const std::string& path, size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> content;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= limit) {
    // One byte past the size shows a file that grew while being read.
    content = pread_up_to(fd, 0, static_cast<size_t>(st.st_size) + 1);
  }
  ::close(fd);
  if (content && content->size() > limit) return std::nullopt;  // it grew while being read
  return content;
}

}  // namespace

std::optional<ShimConfig> parse_shim_config(std::string_view content) {
  // A raw NUL byte is never JSON, though the reader would take it for the end of the text; a
  // byte-order mark, which the reader would skip, is refused the same way.
  if (!text::is_utf8(content) || content.find('\0') != std::string_view::npos ||
      content.starts_with("\xEF\xBB\xBF")) {
    return std::nullopt;
  }
  // The parser would let a repeated key overwrite the earlier one; at the top level that makes
  // the file unusable, inside the values the last one simply counts.
  bool repeated_top_level_key = false;
  bool too_deep = false;
  std::vector<std::string> top_level_keys;
  json root;
  try {
    root = json::parse(
        content,
        [&](int depth, json::parse_event_t event, json& parsed) {
          if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
              depth >= static_cast<int>(MAX_NESTING)) {
            too_deep = true;
            return false;  // not kept: nothing deeper is built
          }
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
  if (root.is_discarded() || repeated_top_level_key || too_deep) return std::nullopt;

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

  const auto content = read_small_regular_file(path, MAX_CONFIG_BYTES);
  if (!content) return {};
  return parse_shim_config(*content).value_or(ShimConfig{});
}

}  // namespace mirel::cli_shim
