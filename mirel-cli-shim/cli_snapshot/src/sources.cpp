/*
 * Works out which installed packages make up an npm install and condenses them into one
 * fingerprint. The collection starts at the root package, reads each manifest, looks up its
 * dependencies the way npm does, then picks the native binary and hashes paths, file identities
 * and versions. A missing required dependency, a linked package or one outside the prefix ends it
 * with an error text. A separate check recognises the layouts of other package managers by their
 * marker files. Path containment is decided on components alone, without asking the disk, so links
 * must be resolved beforehand.
 */
#include "mirel/cli_shim/cli_snapshot/sources.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "mirel/cli_shim/cli_snapshot/platform.hpp"
#include "mirel/cli_shim/file_read.hpp"
#include "mirel/cli_shim/text.hpp"
#include "mirel/support/debug_text.hpp"
#include "mirel/support/error.hpp"
#include "mirel/support/unique_fd.hpp"

namespace mirel::cli_shim::cli_snapshot::sources {
namespace fs = std::filesystem;
namespace {

// Manifests are small; a larger file is not a manifest worth reading whole.
constexpr size_t MANIFEST_LIMIT = 16 * 1024 * 1024;

// The length is spelled out because the set ends in a NUL character, which a plain C string would
// drop.
bool has_bad_char(std::string_view part) {
  return part.find_first_of(std::string_view(":\\\0", 3)) != std::string_view::npos;
}

bool is_dot_name(std::string_view s) { return s == "." || s == ".."; }

std::string errno_message(int err) { return support::errno_text(err); }

// FNV-1a over 64 bits, with 0xFF after every item.
class Fingerprint {
 public:
  // Adds no end mark; an item must be closed with end_item.
  void bytes(std::string_view data) {
    for (const unsigned char c : data) byte(c);
  }
  // Low byte first whatever the machine's byte order: 0x0102 feeds 02, 01 and then six zero bytes.
  void number(uint64_t v) {
    for (int i = 0; i < 8; ++i) byte(static_cast<unsigned char>(v >> (8 * i)));
  }
  // Keeps neighbouring items apart: without it "ab", "c" and "a", "bc" would hash alike. The byte
  // 0xFF occurs in no valid UTF-8 text.
  void end_item() { byte(0xFF); }
  void text_item(std::string_view data) {
    bytes(data);
    end_item();
  }
  void number_item(uint64_t v) {
    number(v);
    end_item();
  }
  // The identity of a file: device, inode, size and modification time.
  void status_items(const struct stat& st) {
    number_item(static_cast<uint64_t>(st.st_dev));
    number_item(static_cast<uint64_t>(st.st_ino));
    number_item(static_cast<uint64_t>(st.st_size));
    number_item(static_cast<uint64_t>(st.st_mtim.tv_sec));
    number_item(static_cast<uint64_t>(st.st_mtim.tv_nsec));
  }
  uint64_t value() const { return hash_; }

 private:
  void byte(unsigned char c) {
    hash_ ^= c;
    hash_ *= 0x100000001b3ULL;
  }
  uint64_t hash_ = 0xcbf29ce484222325ULL;
};

// The architecture word of a platform candidate's name or alias text, "x64" tried first.
std::optional<std::string_view> platform_arch(std::string_view text) {
  // With the words "linux" and "x64", "tool-linux-x64" matches and "tool-linux-x64-extra" does
  // not, as the pair must end the text.
  for (const auto& arch : platform::CURRENT.archs) {
    if (text.ends_with(fmt::format("-{}-{}", platform::CURRENT.os_word, arch.word))) return arch.word;
  }
  return std::nullopt;
}

bool regular_file_at(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool exists_followed(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Looks at the entry itself, so a dangling link counts as present, unlike in exists_followed.
bool exists_entry(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// The canonical form of `path`, which lies below the canonical folder `base`: only the
// components added below `base` can be links, so when none is, the path is its own canonical
// form. That costs a status call per added component instead of one per component of the path.
std::expected<fs::path, int> canonical_below(const fs::path& base, const fs::path& path, std::unordered_set<std::string>& seen) {
  fs::path walked = base;
  const auto rest = path.lexically_relative(base);
  bool plain = !rest.empty();
  for (const auto& part : rest) {
    if (part.empty() || part == "." || part == "..") {
      plain = false;
      break;
    }
    walked /= part;
    // Shared parents such as one node_modules folder are checked for the first dependency and
    // skipped for the rest.
    if (seen.contains(walked.native())) continue;
    struct stat st {};
    // A failed status call also leaves the short way: canonical_path then resolves the path in
    // full and reports the error.
    if (::lstat(walked.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) {
      plain = false;
      break;
    }
    seen.insert(walked.native());
  }
  if (plain) return path;
  return canonical_path(path);
}

struct Resolved {
  fs::path base;       // the folder whose node_modules holds the dependency
  fs::path candidate;  // <base>/node_modules/<key>
};

// npm's search for `key` from `folder`: node_modules/<key> of the folder and its ancestors, at
// most MAX_RESOLVE_STEPS folders, ending with the prefix.
std::optional<Resolved> resolve(const fs::path& folder, const std::string& key, const fs::path& prefix) {
  fs::path current = folder;
  // From /p/node_modules/a this tries /p/node_modules/a/node_modules/<key>, passes over
  // /p/node_modules itself, then tries /p/node_modules/<key>. A folder passed over still uses up a
  // step.
  for (size_t step = 0; step < MAX_RESOLVE_STEPS; ++step) {
    if (current.filename() != "node_modules") {
      fs::path candidate = current / "node_modules" / key;
      // A folder without a manifest file does not end the search; a copy further up can still
      // match.
      if (regular_file_at(candidate / "package.json")) return Resolved{current, std::move(candidate)};
    }
    // Tested after the lookup, so the prefix's own node_modules is searched too.
    if (current == prefix || !current.has_relative_path()) break;
    current = current.parent_path();
  }
  return std::nullopt;
}

// The manifest and the status of the file it was read from (links followed), which is the
// manifest's identity in the fingerprint.
std::optional<nlohmann::json> read_manifest_and_status(const fs::path& folder, struct stat& st) {
  const fs::path file = folder / "package.json";
  // O_NONBLOCK keeps the open from hanging on a FIFO, which the file type check below then
  // rejects.
  support::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  // Taken from the open descriptor, so status and content belong to the same file even if the path
  // is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<uint64_t>(st.st_size) > MANIFEST_LIMIT) return std::nullopt;
  auto content = pread_up_to(fd.get(), 0, static_cast<size_t>(st.st_size));
  if (!content || !text::is_utf8(*content)) return std::nullopt;
  // With exceptions switched off, malformed JSON comes back as a discarded value.
  auto value = nlohmann::json::parse(*content, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// While collect looks for the native binary, it also uses this type for vendor folders; path is
// then <package>/vendor.
struct PlatformPackage {
  fs::path path;
  std::string_view arch;
};

}  // namespace

std::optional<nlohmann::json> read_manifest(const fs::path& folder) {
  struct stat st {};
  return read_manifest_and_status(folder, st);
}

// A name is appended to node_modules as a path, so it may have one component, or two when the
// first is a scope. "a" and "@s/a" pass; "a/b", "@s", "../a" and "@s/.." do not.
bool valid_name(std::string_view name) {
  if (name.empty() || has_bad_char(name)) return false;
  const size_t slash = name.find('/');
  if (slash == std::string_view::npos) return !name.starts_with('@') && !is_dot_name(name);
  if (name.find('/', slash + 1) != std::string_view::npos) return false;
  const std::string_view scope = name.substr(0, slash);
  const std::string_view rest = name.substr(slash + 1);
  if (!scope.starts_with('@') || scope.size() < 2 || is_dot_name(scope.substr(1))) return false;
  return !rest.empty() && !is_dot_name(rest);
}

// Checks the package folder and each ancestor up to the filesystem root; a single marker on the
// way is enough to say no.
bool plain_npm(const fs::path& package_root) {
  fs::path current = package_root;
  while (true) {
    if (exists_followed(current / ".modules.yaml")) return false;
    if (exists_entry(current / ".pnpm")) return false;
    // Only the last three components count here, so the folder itself must end in
    // .bun/install/global; the walk upward takes care of folders below it.
    std::vector<std::string> tail;
    for (const auto& part : current) tail.push_back(part.native());
    const size_t n = tail.size();
    if (n >= 3 && tail[n - 3] == ".bun" && tail[n - 2] == "install" && tail[n - 1] == "global") return false;
    if (exists_entry(current / "packages" / "@openai" / "codex.json")) return false;
    if (!current.has_relative_path()) return true;
    const fs::path parent = current.parent_path();
    if (parent == current) return true;
    current = parent;
  }
}

// "/a/b/c" against "/a" gives "b/c", and equal paths give an empty path, which is still a success.
// "/ab" is not below "/a", because whole components are compared.
std::optional<fs::path> relative(const fs::path& path, const fs::path& base) {
  auto plain = [](const fs::path& p) {
    std::vector<fs::path> parts;
    for (const auto& part : p)
      if (!part.empty()) parts.push_back(part);
    return parts;
  };
  const auto path_parts = plain(path);
  const auto base_parts = plain(base);
  if (base_parts.size() > path_parts.size()) return std::nullopt;
  if (!std::equal(base_parts.begin(), base_parts.end(), path_parts.begin())) return std::nullopt;
  fs::path rest;
  for (size_t i = base_parts.size(); i < path_parts.size(); ++i) {
    const auto& part = path_parts[i];
    // A ".." in the remainder could lead back out of the base, so such a path is refused and not
    // normalised.
    if (part == "." || part == ".." || part == "/") return std::nullopt;
    rest /= part;
  }
  return rest;
}

// The path must exist, since realpath resolves it on disk; on failure the error value is errno.
std::expected<fs::path, int> canonical_path(const fs::path& p) {
  char* resolved = ::realpath(p.c_str(), nullptr);
  if (resolved == nullptr) return std::unexpected(errno);
  fs::path out(resolved);
  ::free(resolved);
  return out;
}

// Drops each instance that lies inside another: with /p/node_modules/a listed,
// /p/node_modules/a/node_modules/b is left out.
std::vector<fs::path> Sources::roots() const {
  std::vector<fs::path> paths;
  paths.reserve(instances.size());
  for (const auto& instance : instances) paths.push_back(instance.path);
  // Paths compare by component, so a folder is followed directly by everything below it. Comparing
  // with the last kept root is therefore enough. Sorted as text, "a-b" would fall between "a" and
  // "a/x".
  std::sort(paths.begin(), paths.end());
  std::vector<fs::path> out;
  for (const auto& p : paths) {
    if (!out.empty() && sources::relative(p, out.back())) continue;
    out.push_back(p);
  }
  return out;
}

// Walks with an explicit stack. A package enters visited when it is queued, so cycles end and a
// package shared by several others is read once. Root and prefix must be canonical, because the
// link check compares paths below them with their canonical forms.
std::expected<Sources, std::string> collect(const fs::path& root, const fs::path& prefix) {
  std::vector<fs::path> work{root};
  // Canonical paths, so their texts compare as the paths do.
  std::unordered_set<std::string> visited{root.native()};
  std::vector<PlatformPackage> platforms;
  std::unordered_set<std::string> plain_folders;  // folders below the tree's folders known not to be links
  std::unordered_map<std::string, struct stat> statuses;  // each manifest's status, taken as it was read
  Sources out;

  while (!work.empty()) {
    const fs::path folder = std::move(work.back());
    work.pop_back();
    struct stat manifest_status {};
    const auto manifest = read_manifest_and_status(folder, manifest_status);
    if (!manifest) return std::unexpected(fmt::format("unreadable manifest in {}", folder.native()));

    std::vector<std::string> candidates;
    bool found_platform = false;
    for (const bool optional : {false, true}) {
      const char* field = optional ? "optionalDependencies" : "dependencies";
      if (!manifest->is_object()) break;
      const auto it = manifest->find(field);
      if (it == manifest->end() || !it->is_object()) continue;
      std::vector<std::pair<std::string, const nlohmann::json*>> deps;
      for (auto dep = it->begin(); dep != it->end(); ++dep) deps.emplace_back(dep.key(), &dep.value());
      std::sort(deps.begin(), deps.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (const auto& [key, spec] : deps) {
        if (!valid_name(key)) return std::unexpected(fmt::format("invalid dependency name {}", support::debug_quoted(key)));
        std::optional<std::string_view> arch = platform_arch(key);
        if (!arch && spec->is_string()) arch = platform_arch(spec->get_ref<const std::string&>());
        // Noted before the lookup, so the error after the loop can list candidates that are not
        // installed.
        if (arch) candidates.push_back(key);
        const auto found = resolve(folder, key, prefix);
        if (!found) {
          if (optional) continue;
          return std::unexpected(fmt::format("dependency {} not found", key));
        }
        const auto canon = canonical_below(found->base, found->candidate, plain_folders);
        if (!canon) return std::unexpected(fmt::format("{}: {}", found->candidate.native(), errno_message(canon.error())));
        // A link at any step below the base shows up here, be it node_modules, the scope folder or
        // the package itself.
        if (*canon != found->candidate) return std::unexpected(fmt::format("dependency {} is a symlink", key));
        if (!sources::relative(*canon, prefix)) return std::unexpected(fmt::format("dependency {} resolves outside the prefix", key));
        if (arch) {
          // Several packages may depend on the same platform package; it is listed once.
          const bool known = std::any_of(platforms.begin(), platforms.end(), [&](const auto& p) { return p.path == *canon; });
          if (!known) platforms.push_back(PlatformPackage{*canon, *arch});
          found_platform = true;
        }
        if (visited.insert(canon->native()).second) work.push_back(*canon);
      }
    }
    // Missing optional packages were skipped above. This refuses the case where a manifest names
    // platform packages for this system and not one of them is installed.
    if (!candidates.empty() && !found_platform)
      return std::unexpected(fmt::format("platform package {} is not installed", fmt::join(candidates, " / ")));

    // A manifest that is not an object, or a version that is not a string, gives an empty version
    // and no error here.
    const auto version = manifest->is_object() ? manifest->find("version") : manifest->end();
    statuses.emplace(folder.native(), manifest_status);
    out.instances.push_back(Instance{folder, version != manifest->end() && version->is_string()
                                                 ? version->get<std::string>()
                                                 : std::string()});
    // Counts queued packages as well as finished ones, so the limit stops a growing tree before
    // all of it has been read.
    if (out.instances.size() + work.size() > MAX_PACKAGES) return std::unexpected(std::string("package tree too large to snapshot"));
  }

  // The root stays in front, where callers read the install's version. The others are sorted so
  // that the fingerprint does not depend on the order of the walk.
  std::sort(out.instances.begin() + 1, out.instances.end(), [](const Instance& a, const Instance& b) { return a.path < b.path; });

  std::vector<PlatformPackage> bases;
  // Without platform packages the binary is looked for in the root package's own vendor folder,
  // once for each architecture.
  if (platforms.empty()) {
    for (const auto& arch : platform::CURRENT.archs) bases.push_back({root / "vendor", arch.word});
  } else {
    for (const auto& p : platforms) bases.push_back({p.path / "vendor", p.arch});
  }
  std::sort(bases.begin(), bases.end(), [](const auto& a, const auto& b) {
    if (a.path != b.path) return a.path < b.path;
    return a.arch < b.arch;
  });
  for (const auto& base : bases) {
    const auto triple = platform::triple_of(base.arch);
    if (!triple) continue;
    // bin/codex wins over codex/codex within one vendor folder, and the first folder in sorted
    // order with either of them ends the search.
    for (const fs::path& tail : {fs::path("bin") / "codex", fs::path("codex") / "codex"}) {
      const fs::path candidate = base.path / *triple / tail;
      // A dangling link is accepted as the binary here; the status call for the fingerprint then
      // fails and reports it.
      if (exists_entry(candidate)) {
        out.native_binary = candidate;
        break;
      }
    }
    if (out.native_binary) break;
  }

  Fingerprint fp;
  auto status_of = [](const fs::path& p) -> std::expected<struct stat, std::string> {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::unexpected(fmt::format("stat {}: {}", p.native(), errno_message(errno)));
    return st;
  };
  for (const auto& instance : out.instances) {
    fp.text_item(text::lossy_utf8(instance.path.native()));
    // Uses the status from the moment the manifest was read. A manifest replaced since then is
    // hashed with its old identity, so a later collection gives a different fingerprint.
    fp.status_items(statuses.at(instance.path.native()));
    fp.text_item(instance.version);
  }
  if (out.native_binary) {
    fp.text_item(text::lossy_utf8(out.native_binary->native()));
    const auto st = status_of(*out.native_binary);
    if (!st) return std::unexpected(st.error());
    fp.status_items(*st);
  } else {
    // A missing binary is no error at this point; it is hashed as a fixed text, and native_binary
    // stays empty for the caller to judge.
    fp.text_item("no native binary");
  }
  out.fingerprint = fp.value();
  return out;
}

}  // namespace mirel::cli_shim::cli_snapshot::sources
