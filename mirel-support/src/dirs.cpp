/*
 * Locates the user's home directory and an application's data directory. An environment variable
 * counts only when it holds an absolute path; otherwise the password database supplies the home,
 * and the data directory falls back to .local/share below it.
 */
#include "mirel/support/dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace mirel::support {

std::optional<std::filesystem::path> home_dir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && h[0] == '/') return std::filesystem::path(h);
  struct passwd pw{};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  // A missing entry is reported as 0 with `found` null, so both are tested.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::nullopt;
  if (pw.pw_dir == nullptr || pw.pw_dir[0] != '/') return std::nullopt;
  return std::filesystem::path(pw.pw_dir);
}

std::optional<std::filesystem::path> app_data_dir(std::string_view app_id) {
  if (const char* x = std::getenv("XDG_DATA_HOME"); x != nullptr && x[0] == '/') {
    return std::filesystem::path(x) / std::string(app_id);
  }
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".local" / "share" / std::string(app_id);
}

std::string_view agent_data_id() { return MIREL_AGENT_DATA_ID; }

}  // namespace mirel::support
