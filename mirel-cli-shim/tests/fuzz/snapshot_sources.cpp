// The snapshot sources' dependency walk, `sources::collect`, over small npm install trees that
// the input describes and the harness writes to a scratch folder (one per process, in memory
// where it can be, emptied between inputs).
//
// The install's prefix is <scratch>/p and the package itself sits in its node_modules, scoped
// or not, mostly at the end of a deep spine of folders (see build). The input is a list of
// packages, each placed in the node_modules of the prefix or of an earlier package, under a
// name from a small list (plain, scoped, named "node_modules", platform packages of either
// architecture), maybe below a chain of nested packages of its name that each need the next.
// A package holds a manifest built from the input (a version, required and optional
// dependencies with names valid or not and versions that may be platform aliases, or fields of
// the wrong type), raw bytes, a folder in place of its manifest, or none; it may instead be a
// symbolic link to another package's folder (maybe missing, maybe itself) or to a package
// outside the prefix; and it may hold native binaries under its vendor folder. Packages named
// like every dependency also sit in a node_modules above the prefix, where the walk must never
// look.
//
// The walk from the package, and from a few other packages of the tree, is held against a
// model that walks a map of the same tree: the same packages in the same order (the first
// one, then the rest by path compared component by component) with their versions, the same
// native binary, the same fingerprint over the manifests' status, or the same first error.
// Every package it returns lies inside the prefix.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "mirel/cli_shim/cli_snapshot/platform.hpp"
#include "mirel/cli_shim/cli_snapshot/sources.hpp"
#include "mirel/support/debug_text.hpp"

using namespace mirel::cli_shim::cli_snapshot;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The scratch folder, once made; a failed check removes it before the fuzzer's report, since
// the abort skips the removal at exit.
std::string g_scratch;

void remove_scratch() {
  std::error_code ignored;
  if (!g_scratch.empty()) fs::remove_all(g_scratch, ignored);
}

void check(bool ok) {
  if (ok) return;
  remove_scratch();
  std::abort();
}

// Where packages may sit. The first names are also dependency keys; the keys go on with names
// that are missing everywhere and names npm refuses.
const std::vector<std::string> kNames = {
    "a", "b", "c", "@s/a", "@s/b", "@t/c", "node_modules", "@s/node_modules", "a-linux-x64",
    "codex-linux-arm64", "@openai/codex-linux-x64", "@openai/codex-linux-arm64", "codex",
};
const std::vector<std::string> kKeys = [] {
  std::vector<std::string> keys = kNames;
  for (const char* k : {"missing", "@s/missing", "a-darwin-x64", "..", ".", "a:b", "@s", "@s/..", "", "a/b/c",
                        "@/a", "@./a", "x-linux-arm64"})
    keys.emplace_back(k);
  return keys;
}();
const std::vector<json> kSpecs = {"1", "npm:@openai/codex@0.1.0-linux-x64", "npm:x@1-linux-arm64", 1,
                                  "1.0.0-darwin-x64", nullptr};
const std::vector<json> kVersions = {"0.1.0", "", 7, "1.2.3-linux-x64"};

// The input, read a byte at a time; zeros once it is used up.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  bool empty() const { return at_ >= size_; }
  std::string bytes(size_t n) {
    n = std::min(n, size_ - at_);
    std::string out(reinterpret_cast<const char*>(data_ + at_), n);
    at_ += n;
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// ---- the model's file system: every entry below the scratch folder ----

struct Entry {
  enum Kind { Dir, File, Link } kind = Dir;
  std::string content;  // a file's bytes, or a link's target (absolute)
};

struct Tree {
  std::string scratch;                   // canonical, holds no link
  std::map<std::string, Entry> entries;  // absolute path -> entry

  const Entry* find(const std::string& path) const {
    const auto it = entries.find(path);
    return it == entries.end() ? nullptr : &it->second;
  }

  // The path with the links among its components followed (the last one only when
  // `follow_last`), as the system resolves it; nothing when a component is missing, not a
  // folder, or too many links are followed.
  std::optional<std::string> resolve(const std::string& path, bool follow_last, int& hops) const {
    if (path == scratch) return path;
    if (!path.starts_with(scratch + "/")) return std::nullopt;
    std::vector<std::string> parts;
    for (size_t at = scratch.size() + 1; at <= path.size();) {
      const size_t slash = std::min(path.find('/', at), path.size());
      parts.push_back(path.substr(at, slash - at));
      at = slash + 1;
    }
    std::string current = scratch;
    for (size_t i = 0; i < parts.size(); ++i) {
      const bool last = i + 1 == parts.size();
      std::string next = current + "/" + parts[i];
      const Entry* e = find(next);
      if (!e) return std::nullopt;
      if (e->kind == Entry::Link && (!last || follow_last)) {
        if (++hops > 40) return std::nullopt;
        const auto target = resolve(e->content, true, hops);
        if (!target) return std::nullopt;
        next = *target;
        e = find(next);
        if (!e && next != scratch) return std::nullopt;
      }
      if (!last && e && e->kind != Entry::Dir) return std::nullopt;
      current = next;
    }
    return current;
  }
  bool has_links = false;

  const Entry* stat(const std::string& path) const {
    // Without links every entry's folders are folders: the path is its own resolution.
    if (!has_links) return find(path);
    int hops = 0;
    const auto p = resolve(path, true, hops);
    return p ? find(*p) : nullptr;
  }
  const Entry* lstat(const std::string& path) const {
    if (!has_links) return find(path);
    int hops = 0;
    const auto p = resolve(path, false, hops);
    return p ? find(*p) : nullptr;
  }
};

std::string parent_of(const std::string& path) { return path.substr(0, path.rfind('/')); }
std::string name_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// ---- building the tree from the input ----

struct Package {
  std::string folder;
};

// Adds `path` (and missing folders above it) to the model and to the disk; false, with nothing
// done, when a folder on the way is taken by a link or a file, or `path` itself exists.
bool place(Tree& tree, const std::string& path, const Entry& entry) {
  // Well within the system's path length, however deep the input nests.
  if (path.size() > 2048) return false;
  std::vector<std::string> missing;
  for (std::string up = parent_of(path); up != tree.scratch; up = parent_of(up)) {
    const Entry* e = tree.find(up);
    if (e && e->kind != Entry::Dir) return false;
    if (!e) missing.push_back(up);
  }
  if (tree.find(path)) return false;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    check(::mkdir(it->c_str(), 0755) == 0);
    tree.entries[*it] = Entry{};
  }
  switch (entry.kind) {
    case Entry::Dir:
      check(::mkdir(path.c_str(), 0755) == 0);
      break;
    case Entry::Link:
      check(::symlink(entry.content.c_str(), path.c_str()) == 0);
      break;
    case Entry::File: {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
      check(fd >= 0);
      check(::write(fd, entry.content.data(), entry.content.size()) == static_cast<ssize_t>(entry.content.size()));
      ::close(fd);
      break;
    }
  }
  tree.entries[path] = entry;
  tree.has_links |= entry.kind == Entry::Link;
  return true;
}

json dependencies(Reader& in) {
  const uint8_t shape = in.byte();
  if (shape % 8 == 7) return json::array({"a"});  // not an object: no dependencies
  json deps = json::object();
  for (int i = shape % 4; i > 0; --i) {
    const uint8_t key = in.byte();
    deps[kKeys[key % kKeys.size()]] = kSpecs[(key >> 5) % kSpecs.size()];
  }
  return deps;
}

std::string manifest(Reader& in, uint8_t kind) {
  if (kind % 8 == 5) return in.bytes(in.byte() % 32);  // raw bytes, JSON or not
  if (kind % 8 == 6) return "[1, 2]";                   // not an object
  json m = json::object();
  const uint8_t fields = in.byte();
  if (fields & 1) m["version"] = kVersions[(fields >> 4) % kVersions.size()];
  if (fields & 2) m["dependencies"] = dependencies(in);
  if (fields & 4) m["optionalDependencies"] = dependencies(in);
  return m.dump();
}

// Native binaries under `folder`/vendor, for either architecture's triple or another one.
void vendor(Tree& tree, const std::string& folder, uint8_t bits) {
  const std::string triples[] = {std::string(*platform::triple_of("x64")), std::string(*platform::triple_of("arm64")),
                                 "x86_64-apple-darwin"};
  for (int t = 0; t < 3; ++t) {
    if (!(bits & (1 << t))) continue;
    const std::string path = folder + "/vendor/" + triples[t] + ((bits & 8) ? "/bin/codex" : "/codex/codex");
    place(tree, path, (bits & 16) ? Entry{} : Entry{Entry::File, "\x7f" "ELF"});
  }
}

// Writes the input's tree; returns the package itself, then the other packages' folders.
std::vector<std::string> build(Tree& tree, Reader& in) {
  const std::string prefix = tree.scratch + "/p";
  place(tree, prefix, Entry{});
  std::vector<Package> packages;
  const uint8_t root_kind = in.byte();
  std::string root = prefix + ((root_kind & 0x80) ? "/node_modules/codex" : "/node_modules/@openai/codex");
  // Mostly the package sits at the end of a spine of 12 to 17 nested folders, so that what it
  // needs from the prefix lies about as many folders up as a resolution may examine: the walk
  // from it is the walk from any deep dependency, and one bit of the input moves it by one.
  // The spine's folders need no manifests: a dependency named like them finds the package itself.
  if (const int spine = (root_kind >> 3) & 7; spine >= 2) {
    for (int i = 0; i < 10 + spine; ++i) root += "/node_modules/codex";
  }
  place(tree, root, Entry{});
  place(tree, root + "/package.json", Entry{Entry::File, manifest(in, root_kind & 0x7)});
  vendor(tree, root, in.byte());
  packages.push_back({root});

  while (!in.empty() && packages.size() < 40) {
    const uint8_t host = in.byte();
    const uint8_t name = in.byte();
    const uint8_t kind = in.byte();
    // 0: the prefix; else the package that many places back, so equal bytes make a chain.
    const size_t back = host % (packages.size() + 1);
    std::string base = back == 0 ? prefix : packages[packages.size() - back].folder;
    const std::string& package_name = kNames[name % kNames.size()];
    if (kind & 0x40) {
      // A chain of nested packages of this name, each needing the next, above this one: one
      // byte sets how far a dependency of the deepest walks up to the prefix.
      const int links = in.byte() % 20;
      json needs_next = {{"dependencies", {{package_name, "1"}}}};
      for (int i = 0; i < links; ++i) {
        base += "/node_modules/" + package_name;
        if (place(tree, base, Entry{})) place(tree, base + "/package.json", Entry{Entry::File, needs_next.dump()});
      }
    }
    const std::string folder = base + "/node_modules/" + package_name;
    packages.push_back({folder});
    if (kind % 8 == 4) {
      // A link to a package's folder (the outside one, an earlier one, this one or a later one).
      const uint8_t to = in.byte();
      const std::string target = to % 5 == 0 ? tree.scratch + "/out/x" : packages[(to / 5) % packages.size()].folder;
      place(tree, folder, Entry{Entry::Link, target});
      continue;
    }
    // Read whole before it is placed, so that a package that cannot be placed (its folder taken)
    // leaves the next one's bytes where they were.
    std::optional<Entry> package_json;
    if (kind % 8 == 3) {
      package_json = Entry{};  // a folder where the manifest should be
    } else if (kind % 8 != 2) {
      package_json = Entry{Entry::File, manifest(in, kind)};
    }
    const uint8_t binaries = (kind & 0x80) ? in.byte() : 0;
    if (!place(tree, folder, Entry{})) continue;
    if (package_json) place(tree, folder + "/package.json", *package_json);
    vendor(tree, folder, binaries);
  }
  std::vector<std::string> folders;
  for (const auto& p : packages) folders.push_back(p.folder);
  return folders;
}

// ---- the model of the walk ----

// npm's name rules, written apart from the product's.
bool model_valid_name(const std::string& name) {
  if (name.find_first_of(std::string(":\\\0", 3)) != std::string::npos) return false;
  std::vector<std::string> parts;
  for (size_t at = 0;;) {
    const size_t slash = name.find('/', at);
    parts.push_back(name.substr(at, slash == std::string::npos ? std::string::npos : slash - at));
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  const auto plain = [](const std::string& s) { return !s.empty() && s != "." && s != ".."; };
  if (parts.size() == 1) return plain(parts[0]) && parts[0][0] != '@';
  if (parts.size() != 2 || parts[0].empty() || parts[0][0] != '@') return false;
  return plain(parts[0].substr(1)) && plain(parts[1]);
}

std::optional<std::string> model_arch(const std::string& text) {
  for (const auto& arch : platform::CURRENT.archs) {
    if (text.ends_with(fmt::format("-{}-{}", platform::CURRENT.os_word, arch.word))) return std::string(arch.word);
  }
  return std::nullopt;
}

std::optional<json> model_manifest(const Tree& tree, const std::string& folder) {
  const Entry* e = tree.stat(folder + "/package.json");
  if (!e || e->kind != Entry::File) return std::nullopt;
  json value = json::parse(e->content, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::nullopt;
  // The reader takes UTF-8 text only; the JSON reader lets invalid bytes in strings through,
  // which its writer refuses.
  try {
    (void)json(e->content).dump();
  } catch (const json::type_error&) {
    return std::nullopt;
  }
  return value;
}

std::vector<std::string> components(const std::string& path) {
  std::vector<std::string> out;
  for (size_t at = 1; at <= path.size();) {
    const size_t slash = std::min(path.find('/', at), path.size());
    out.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  return out;
}
bool path_less(const std::string& a, const std::string& b) { return components(a) < components(b); }
bool below(const std::string& path, const std::string& base) { return path.starts_with(base + "/"); }

struct ModelResult {
  std::vector<std::pair<std::string, std::string>> instances;  // folder, version
  std::optional<std::string> native_binary;
};

std::expected<ModelResult, std::string> model_collect(const Tree& tree, const std::string& root,
                                                      const std::string& prefix) {
  std::vector<std::string> work{root};
  std::set<std::string> visited{root};
  std::vector<std::pair<std::string, std::string>> platforms;  // folder, architecture
  ModelResult out;
  while (!work.empty()) {
    const std::string folder = work.back();
    work.pop_back();
    const auto m = model_manifest(tree, folder);
    if (!m) return std::unexpected("unreadable manifest in " + folder);
    std::vector<std::string> candidates;
    bool found_platform = false;
    for (const char* field : {"dependencies", "optionalDependencies"}) {
      const bool optional = std::string_view(field) == "optionalDependencies";
      if (!m->is_object() || !m->contains(field) || !(*m)[field].is_object()) continue;
      std::vector<std::string> keys;
      for (const auto& [key, spec] : (*m)[field].items()) keys.push_back(key);
      std::sort(keys.begin(), keys.end());
      for (const auto& key : keys) {
        const json& spec = (*m)[field][key];
        if (!model_valid_name(key)) return std::unexpected("invalid dependency name " + mirel::support::debug_quoted(key));
        auto arch = model_arch(key);
        if (!arch && spec.is_string()) arch = model_arch(spec.get<std::string>());
        if (arch) candidates.push_back(key);
        // npm's search: node_modules/<key> of the folder and its ancestors, those named
        // node_modules passed over, at most 33 folders, the prefix the last.
        std::optional<std::string> base;
        std::string current = folder;
        for (int examined = 1; examined <= 33; ++examined) {
          if (name_of(current) != "node_modules") {
            const Entry* e = tree.stat(current + "/node_modules/" + key + "/package.json");
            if (e && e->kind == Entry::File) {
              base = current;
              break;
            }
          }
          if (current == prefix) break;
          current = parent_of(current);
        }
        if (!base) {
          if (optional) continue;
          return std::unexpected(fmt::format("dependency {} not found", key));
        }
        const std::string candidate = *base + "/node_modules/" + key;
        for (std::string p = candidate; p != *base; p = parent_of(p)) {
          const Entry* e = tree.find(p);
          if (e && e->kind == Entry::Link) return std::unexpected(fmt::format("dependency {} is a symlink", key));
        }
        if (!below(candidate, prefix)) return std::unexpected(fmt::format("dependency {} resolves outside the prefix", key));
        if (arch) {
          if (std::none_of(platforms.begin(), platforms.end(), [&](const auto& p) { return p.first == candidate; }))
            platforms.emplace_back(candidate, *arch);
          found_platform = true;
        }
        if (visited.insert(candidate).second) work.push_back(candidate);
      }
    }
    if (!candidates.empty() && !found_platform) {
      std::string names;
      for (const auto& c : candidates) names += (names.empty() ? "" : " / ") + c;
      return std::unexpected(fmt::format("platform package {} is not installed", names));
    }
    const bool has_version = m->is_object() && m->contains("version") && (*m)["version"].is_string();
    out.instances.emplace_back(folder, has_version ? (*m)["version"].get<std::string>() : "");
  }
  std::sort(out.instances.begin() + 1, out.instances.end(),
            [](const auto& a, const auto& b) { return path_less(a.first, b.first); });

  std::vector<std::pair<std::string, std::string>> bases;
  if (platforms.empty()) {
    bases = {{root + "/vendor", "x64"}, {root + "/vendor", "arm64"}};
  } else {
    for (const auto& [folder, arch] : platforms) bases.emplace_back(folder + "/vendor", arch);
  }
  std::sort(bases.begin(), bases.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return path_less(a.first, b.first);
    return a.second < b.second;
  });
  for (const auto& [base, arch] : bases) {
    const std::string triple(*platform::triple_of(arch));
    for (const char* tail : {"/bin/codex", "/codex/codex"}) {
      if (!out.native_binary && tree.lstat(base + "/" + triple + tail)) out.native_binary = base + "/" + triple + tail;
    }
  }
  return out;
}

// FNV-1a of 64 bits over the instances' paths, their manifests' status and versions, then the
// native binary's path and status, with 0xFF after every item.
uint64_t model_fingerprint(const ModelResult& r) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  const auto add = [&](std::string_view bytes) {
    for (const unsigned char c : bytes) hash = (hash ^ c) * 0x100000001b3ULL;
  };
  const auto item = [&](std::string_view bytes) {
    add(bytes);
    add("\xff");
  };
  const auto number = [&](uint64_t v) {
    std::string le(8, '\0');
    for (int i = 0; i < 8; ++i) le[i] = static_cast<char>(v >> (8 * i));
    item(le);
  };
  const auto status = [&](const std::string& path) {
    struct stat st {};
    check(::stat(path.c_str(), &st) == 0);
    for (const uint64_t v : {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                             static_cast<uint64_t>(st.st_size), static_cast<uint64_t>(st.st_mtim.tv_sec),
                             static_cast<uint64_t>(st.st_mtim.tv_nsec)})
      number(v);
  };
  for (const auto& [folder, version] : r.instances) {
    item(folder);
    status(folder + "/package.json");
    item(version);
  }
  if (r.native_binary) {
    item(*r.native_binary);
    status(*r.native_binary);
  } else {
    item("no native binary");
  }
  return hash;
}

// ---- the scratch folder ----

// One per process: <scratch>/node_modules holds the packages above the prefix and
// <scratch>/out/x the package outside it; <scratch>/p is the install, emptied between inputs.
Tree& scratch_tree() {
  static Tree* tree = [] {
    // In memory where the machine has it: a tree written and removed per input costs a disk's
    // metadata updates, which made the harness wait on the disk most of its time.
    const char* tmp = std::getenv("TMPDIR");
    struct stat shm {};
    const bool in_memory = ::stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode) && ::access("/dev/shm", W_OK) == 0;
    const std::string base = in_memory ? "/dev/shm" : (tmp && *tmp ? tmp : "/tmp");
    std::string templ = base + "/mirel-fuzz-sources.XXXXXX";
    check(::mkdtemp(templ.data()) != nullptr);
    auto* t = new Tree;
    char* canonical = ::realpath(templ.c_str(), nullptr);
    check(canonical != nullptr);
    t->scratch = canonical;
    ::free(canonical);
    g_scratch = t->scratch;
    for (const auto& name : kNames) {
      place(*t, t->scratch + "/node_modules/" + name, Entry{});
      place(*t, t->scratch + "/node_modules/" + name + "/package.json", Entry{Entry::File, "{}"});
    }
    place(*t, t->scratch + "/out/x", Entry{});
    place(*t, t->scratch + "/out/x/package.json", Entry{Entry::File, "{}"});
    std::atexit(remove_scratch);
    return t;
  }();
  return *tree;
}

// collect from `root` against the model.
void check_walk(const Tree& tree, const std::string& root, const std::string& prefix) {
  const auto got = sources::collect(root, prefix);
  const auto want = model_collect(tree, root, prefix);
  if (!want) {
    check(!got && got.error() == want.error());
    return;
  }
  check(got.has_value());
  check(got->instances.size() == want->instances.size());
  for (size_t i = 0; i < want->instances.size(); ++i) {
    check(got->instances[i].path.native() == want->instances[i].first);
    check(got->instances[i].version == want->instances[i].second);
    check(i == 0 || below(want->instances[i].first, prefix));
  }
  check(got->native_binary.has_value() == want->native_binary.has_value());
  if (want->native_binary) check(got->native_binary->native() == *want->native_binary);
  check(got->fingerprint == model_fingerprint(*want));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Tree& fixed = scratch_tree();
  Tree tree = fixed;
  const std::string prefix = tree.scratch + "/p";
  Reader in(data, size);
  const auto packages = build(tree, in);

  // The package itself, as the snapshot command walks it; then, the tree being written already,
  // the walk from a few of the other packages: each starts at another depth, so more inputs
  // reach the limit of a resolution's folders.
  check_walk(tree, packages.front(), prefix);
  size_t more = 0;
  for (size_t i = 1; i < packages.size() && more < 8; ++i) {
    const Entry* e = tree.find(packages[i]);
    if (!e || e->kind != Entry::Dir || !tree.find(packages[i] + "/package.json")) continue;
    check_walk(tree, packages[i], prefix);
    ++more;
  }

  // Emptied by the model's list of what was made, deepest first (a path sorts after its folder):
  // one call per entry, where a recursive removal reads every folder first.
  for (auto it = tree.entries.rbegin(); it != tree.entries.rend(); ++it) {
    if (it->first != prefix && !below(it->first, prefix)) continue;
    const int rc = it->second.kind == Entry::Dir ? ::rmdir(it->first.c_str()) : ::unlink(it->first.c_str());
    check(rc == 0);
  }
  return 0;
}
