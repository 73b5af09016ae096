// Finding the real tool on PATH past the shim's own folder, other shims and the system's
// marked wrapper scripts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mirel::cli_shim::path_resolution {

// Texts that the system's wrapper scripts carry within their first bytes after "#!".
inline constexpr std::string_view WRAPPER_PATH_MARKER = "mirel-cli-shim:path:v1";
inline constexpr std::string_view WRAPPER_NOT_FOUND_MARKER = "mirel: real '";

// Two paths as sequences of components: repeated separators, a trailing separator and "."
// components make no difference.
bool same_components(std::string_view a, std::string_view b);

// The first acceptable candidate "<entry>/<name>", not made canonical; nothing when none is.
std::optional<std::string> resolve(std::string_view name, const std::string& shim_folder, std::string_view path_value);

}  // namespace mirel::cli_shim::path_resolution
