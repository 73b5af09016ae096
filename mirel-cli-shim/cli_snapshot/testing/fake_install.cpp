/*
 * Builds throwaway npm-style trees of the codex package on disk, and runs pieces of a test under
 * another uid. write_codex_install lays down the manifest, the launcher script and one stub binary
 * per installed architecture through write_manifest and write_file. It calls backdate last,
 * because a later write would give its file a fresh time again. ScratchDir owns a folder for such
 * trees and deletes it in its destructor.
 */
#include "fake_install.hpp"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "mirel/cli_shim/cli_snapshot/platform.hpp"

namespace mirel::cli_shim::cli_snapshot::testing {
namespace fs = std::filesystem;

fs::path ScratchDir::default_base() {
  std::error_code ec;
  return fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
}

ScratchDir::ScratchDir(const fs::path& base) {
  // mkdtemp replaces the six X characters in place, so it needs a writable string, and path_ can
  // be taken from it only after the call.
  std::string tmpl = (base / "mirel-snap.XXXXXX").native();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed in " + base.native());
  path_ = tmpl;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // Tests leave folders without write permission behind; open them up before removing.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // is_directory and chmod both follow links, so the link check keeps modes outside the tree
    // unchanged. The mode is opened before the iterator advances, which is when it descends into
    // the folder.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  ::chmod(path_.c_str(), 0700);
  fs::remove_all(path_, ec);
}

void write_file(const fs::path& path, const std::string& content, mode_t mode) {
  fs::create_directories(path.parent_path());
  {
    // The block closes and so flushes the stream before the mode is set. The chmod afterwards
    // gives the exact bits, which the umask may have trimmed at creation.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path.native());
    out << content;
  }
  ::chmod(path.c_str(), mode);
}

void write_manifest(const fs::path& folder, const nlohmann::json& manifest) {
  write_file(folder / "package.json", manifest.dump(2) + "\n");
}

std::string platform_package(const std::string& arch) {
  return "@openai/codex-" + std::string(platform::CURRENT.os_word) + "-" + arch;
}

FakeInstall write_codex_install(const fs::path& root, const FakeInstallOptions& options) {
  FakeInstall out;
  out.prefix = root / "lib";
  out.package_root = out.prefix / "node_modules" / "@openai" / "codex";
  out.entry = out.package_root / "bin" / "codex.js";

  // Starting from an object makes an empty listed_archs come out as {} and not as null.
  nlohmann::json optional = nlohmann::json::object();
  for (const auto& arch : options.listed_archs)
    optional[platform_package(arch)] = "npm:@openai/codex@" + options.version + "-" +
                                       std::string(platform::CURRENT.os_word) + "-" + arch;
  write_manifest(out.package_root, {{"name", "@openai/codex"},
                                    {"version", options.version},
                                    {"bin", {{"codex", "bin/codex.js"}}},
                                    {"optionalDependencies", optional}});
  // The launcher runs the native binary of its own tree, whichever copy of the tree it sits in.
  write_file(out.entry,
             "#!/usr/bin/env node\n"
             "const path = require('path');\n"
             "const { spawnSync } = require('child_process');\n"
             "const os = '" + std::string(platform::CURRENT.os_word) + "';\n"
             "const arch = process.arch === 'arm64' ? 'arm64' : 'x64';\n"
             "const triples = { x64: '" + std::string(*platform::triple_of("x64")) + "', arm64: '" +
                 std::string(*platform::triple_of("arm64")) + "' };\n"
             "const pkg = path.join(__dirname, '..', 'node_modules', '@openai', `codex-${os}-${arch}`);\n"
             "const bin = path.join(pkg, 'vendor', triples[arch], 'codex', 'codex');\n"
             "const r = spawnSync(bin, process.argv.slice(2), { stdio: 'inherit' });\n"
             "process.exit(r.status === null ? 1 : r.status);\n",
             0755);
  for (const auto& arch : options.installed_archs) {
    const fs::path pkg = out.package_root / "node_modules" / "@openai" / ("codex-" + std::string(platform::CURRENT.os_word) + "-" + arch);
    write_manifest(pkg, {{"name", "@openai/codex"}, {"version", options.version + "-" + std::string(platform::CURRENT.os_word) + "-" + arch}});
    const fs::path binary = pkg / "vendor" / std::string(*platform::triple_of(arch)) / "codex" / "codex";
    // The stub prints the path it was started by, which tells a test which copy of the tree ran.
    write_file(binary, "#!/bin/sh\necho \"$0\"\n", 0755);
    if (out.native_binary.empty()) out.native_binary = binary;
  }
  backdate(root, options.age_seconds);
  return out;
}

std::string read_first_line(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

void backdate(const fs::path& path, int seconds) {
  timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // The time is computed once, so the whole tree gets one identical timestamp.
  const timespec when{now.tv_sec - seconds, now.tv_nsec};
  const timespec times[2] = {when, when};
  auto date = [&](const fs::path& p) { ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW); };
  if (fs::is_directory(fs::symlink_status(path))) {
    for (const auto& e : fs::recursive_directory_iterator(path)) date(e.path());
  }
  date(path);
}

int run_as(uid_t id, const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid < 0) return 127;
  if (pid == 0) {
    // Groups and gid go first, since the process may no longer change them once it has given up
    // root's uid. Setting real, effective and saved ids together leaves no way back.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(id, id, id) != 0 || ::setresuid(id, id, id) != 0) ::_exit(127);
    ::_exit(body());
  }
  int status = 0;
  // Waits again when a signal interrupts the call.
  while (::waitpid(pid, &status, 0) < 0) {
  }
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  // An exit status keeps just the low 8 bits, so a body returning 256 would read as 0.
  return WEXITSTATUS(status);
}

}  // namespace mirel::cli_shim::cli_snapshot::testing
