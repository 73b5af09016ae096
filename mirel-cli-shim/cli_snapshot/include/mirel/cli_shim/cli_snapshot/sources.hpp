// What a snapshot of the codex tool's npm install must hold: the package's dependency tree resolved
// the way npm resolves it, the platform package and its native binary, and the fingerprint that
// names the snapshot. Also tells plain npm installs from other package managers' and checks names.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace mirel::cli_shim::cli_snapshot::sources {

struct Instance {
  std::filesystem::path path;  // the package folder, absolute
  std::string version;         // the manifest's "version" when it is a text, else empty
};

struct Sources {
  std::vector<Instance> instances;  // the package itself first, then the rest by path
  std::optional<std::filesystem::path> native_binary;
  uint64_t fingerprint = 0;

  // The smallest set of folders holding every package, in ascending order.
  std::vector<std::filesystem::path> roots() const;
};

// Most packages a tree may hold (collected plus waiting), and most folders one resolution examines.
inline constexpr size_t MAX_PACKAGES = 5000;
inline constexpr size_t MAX_RESOLVE_STEPS = 33;

// `<folder>/package.json` as UTF-8 JSON; nothing on any failure.
std::optional<nlohmann::json> read_manifest(const std::filesystem::path& folder);

// The npm name rules: a plain name, or "@scope/name".
bool valid_name(std::string_view name);

// False when the package root or an ancestor carries another package manager's marks.
bool plain_npm(const std::filesystem::path& package_root);

// `path` relative to `base` when `base` is a prefix of it and the rest has plain components only.
std::optional<std::filesystem::path> relative(const std::filesystem::path& path, const std::filesystem::path& base);

// `path` with links and relative parts resolved, or the system's error number.
std::expected<std::filesystem::path, int> canonical_path(const std::filesystem::path& path);

// Walks the tree from `root` (canonical) inside `prefix` (canonical). Errors are the messages
// the snapshot log shows.
std::expected<Sources, std::string> collect(const std::filesystem::path& root, const std::filesystem::path& prefix);

}  // namespace mirel::cli_shim::cli_snapshot::sources
