// Test fixtures of the snapshot store: fake npm global installs of the codex package, file
// dating, and running a piece of a test as another numeric uid.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace mirel::cli_shim::cli_snapshot::testing {

// A private scratch folder, removed with its content on release. It lies in memory (/dev/shm)
// when the machine has that, which keeps trees of thousands of files cheap; `base` overrides.
class ScratchDir {
 public:
  explicit ScratchDir(const std::filesystem::path& base = default_base());
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  static std::filesystem::path default_base();

 private:
  std::filesystem::path path_;
};

struct FakeInstallOptions {
  std::string version = "0.1.0";
  // Architecture words whose platform package is installed ("x64", "arm64").
  std::vector<std::string> installed_archs{"x64"};
  // Architecture words listed as optional platform dependencies.
  std::vector<std::string> listed_archs{"x64", "arm64"};
  // Seconds to date every entry back by (the store refuses installs changed under 10 s ago).
  int age_seconds = 60;
};

struct FakeInstall {
  std::filesystem::path prefix;        // <root>/lib: the parent of node_modules
  std::filesystem::path package_root;  // <prefix>/node_modules/@openai/codex
  std::filesystem::path entry;         // <package_root>/bin/codex.js
  std::filesystem::path native_binary;  // empty when no platform package is installed
};

// Writes `<folder>/package.json` (making the folder and its parents).
void write_manifest(const std::filesystem::path& folder, const nlohmann::json& manifest);
// Writes a file (making parents) with the given content and mode.
void write_file(const std::filesystem::path& path, const std::string& content, mode_t mode = 0644);

// The platform package name of architecture `arch` on this platform, "@openai/codex-<os>-<arch>".
std::string platform_package(const std::string& arch);

// A global npm install of @openai/codex below `root` (as `npm i -g` lays it out with prefix
// `root`): the package, its bin script, and the aliased platform packages with their binaries.
FakeInstall write_codex_install(const std::filesystem::path& root, const FakeInstallOptions& options = {});

// The first line of a file, without its newline; empty when it cannot be read.
std::string read_first_line(const std::filesystem::path& path);

// Sets the access and modification time of every entry at and below `path` (links themselves,
// not their targets) to now minus `seconds`.
void backdate(const std::filesystem::path& path, int seconds);

// Runs `body` in a forked child under uid and gid `id` (setresuid after dropping groups); the
// child's exit status is `body`'s result, 127 when it could not switch, 128 + signal when killed.
int run_as(uid_t id, const std::function<int()>& body);

// A uid no account uses, for entries of "another user".
inline constexpr uid_t OTHER_UID = 54321;
inline constexpr uid_t VICTIM_UID = 54322;

}  // namespace mirel::cli_shim::cli_snapshot::testing
