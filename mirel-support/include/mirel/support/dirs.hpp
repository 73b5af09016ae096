// Per-user platform directories.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace mirel::support {

// The user's home directory: $HOME when set and absolute, else the user database.
std::optional<std::filesystem::path> home_dir();

// The per-user data folder of application `app_id`: $XDG_DATA_HOME/<id> when that is set and
// absolute, else ~/.local/share/<id>.
std::optional<std::filesystem::path> app_data_dir(std::string_view app_id);

// The reverse-domain id of the Mirel agent's data folder (the build setting MIREL_AGENT_DATA_ID).
std::string_view agent_data_id();

}  // namespace mirel::support
