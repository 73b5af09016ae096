// Source discovery: npm resolution, platform packages, the native binary and the fingerprint.
#include "mirel/cli_shim/cli_snapshot/sources.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <functional>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fake_install.hpp"
#include "mirel/cli_shim/cli_snapshot/platform.hpp"

namespace mirel::cli_shim::cli_snapshot {
namespace {
namespace fs = std::filesystem;
using sources::collect;
using testing::FakeInstall;
using testing::FakeInstallOptions;
using testing::platform_package;
using testing::write_codex_install;
using testing::write_manifest;

// The folder must hold a readable manifest, since the result is used unchecked.
nlohmann::json manifest_of(const fs::path& folder) {
  return *sources::read_manifest(folder);
}

// Replaces the whole field and keeps the others. To add to a list that is already there, change
// the manifest itself, as the "optional dependency missing" case does.
void add_field(const fs::path& folder, const std::string& field, const nlohmann::json& deps) {
  auto m = manifest_of(folder);
  m[field] = deps;
  write_manifest(folder, m);
}

// One changed install and what `collect` must make of it. `change` runs after the install is
// written and before it is collected. With an `error` set, the last two fields are not looked at.
// "%P" in an error stands for the install's prefix, which is known only at run time.
struct CollectCase {
  std::string name;
  FakeInstallOptions options;
  std::function<void(const FakeInstall&)> change;
  std::string error;  // empty: success
  size_t instances = 0;
  std::string binary_tail;  // the native binary's path below the prefix; empty: none
};

TEST(Collect, Table) {
  const std::string os(platform::CURRENT.os_word);
  // The platform package sits in the package's own node_modules folder. The system word and the
  // triple come from `platform`, so the expected paths fit whichever system the tests are built
  // for.
  const std::string x64_binary = "node_modules/@openai/codex/node_modules/@openai/codex-" + os + "-x64/vendor/" +
                                 std::string(*platform::triple_of("x64")) + "/codex/codex";
  const std::string arm_binary = "node_modules/@openai/codex/node_modules/@openai/codex-" + os + "-arm64/vendor/" +
                                 std::string(*platform::triple_of("arm64")) + "/codex/codex";
  auto deps = [](const FakeInstall& f, const nlohmann::json& d) { add_field(f.package_root, "dependencies", d); };
  // The default manifest is an empty object, so such a package brings no further dependencies.
  auto pkg = [](const FakeInstall& f, const std::string& rel, const nlohmann::json& m = nlohmann::json::object()) {
    write_manifest(f.prefix / rel, m);
  };
  // Makes `count` packages in the outer node_modules folder and lists them all as direct
  // dependencies of the root package, d0000 upwards.
  auto many = [&](const FakeInstall& f, int count) {
    nlohmann::json d = nlohmann::json::object();
    for (int i = 0; i < count; ++i) {
      const std::string name = fmt::format("d{:04}", i);
      d[name] = "1";
      pkg(f, "node_modules/" + name);
    }
    deps(f, d);
  };
  // The count of instances takes in the root package itself, so a plain install gives 2: the
  // package and its one installed platform package.
  std::vector<CollectCase> cases = {
      {"plain install", {}, nullptr, "", 2, x64_binary},
      {"only arm64 installed", {.installed_archs = {"arm64"}}, nullptr, "", 2, arm_binary},
      {"neither installed", {.installed_archs = {}}, nullptr,
       fmt::format("platform package {} / {} is not installed", platform_package("arm64"), platform_package("x64")), 0, ""},
      {"a list for another platform only",
       {.installed_archs = {}, .listed_archs = {}},
       [](const FakeInstall& f) {
         // This replaces the install's own list. The listed packages are for another system, so
         // their absence is no error, unlike in the case above; only the root package is left and
         // there is no binary.
         add_field(f.package_root, "optionalDependencies",
                   {{"@openai/codex-other-arm64", "npm:@openai/codex@0.1.0-other-arm64"},
                    {"@openai/codex-other-x64", "1.0.0"}});
       },
       "", 1, ""},
      {"optional dependency missing", {},
       [](const FakeInstall& f) {
         // The entry joins the existing list, so the platform package stays listed. The missing
         // optional package is passed over and the count stays 2.
         auto m = manifest_of(f.package_root);
         m["optionalDependencies"]["left-pad"] = "1.0.0";
         write_manifest(f.package_root, m);
       },
       "", 2, x64_binary},
      {"required dependency missing", {}, [&](const FakeInstall& f) { deps(f, {{"left-pad", "1.0.0"}}); },
       "dependency left-pad not found", 0, ""},
      {"resolved through a node_modules level", {},
       [&](const FakeInstall& f) {
         // "a" lies in the package's own node_modules folder but "b" only in the outer one, so the
         // search for "b" has to climb from "a". The two packages of a plain install plus "a" and
         // "b" make 4.
         deps(f, {{"a", "1"}});
         pkg(f, "node_modules/@openai/codex/node_modules/a", {{"dependencies", {{"b", "1"}}}});
         pkg(f, "node_modules/b");
       },
       "", 4, x64_binary},
      {"a shared dependency visited once", {},
       [&](const FakeInstall& f) {
         // Both "a" and "b" need "c", which must count once: 2 + a + b + c is 5, not 6.
         deps(f, {{"a", "1"}, {"b", "1"}});
         pkg(f, "node_modules/@openai/codex/node_modules/a", {{"dependencies", {{"c", "1"}}}});
         pkg(f, "node_modules/@openai/codex/node_modules/b", {{"dependencies", {{"c", "1"}}}});
         pkg(f, "node_modules/@openai/codex/node_modules/c");
       },
       "", 5, x64_binary},
      {"a symlinked dependency", {},
       [&](const FakeInstall& f) {
         deps(f, {{"a", "1"}});
         // The link's target is a complete package, so the refusal comes from the link and not
         // from a missing folder.
         pkg(f, "elsewhere/a");
         fs::create_symlink(f.prefix / "elsewhere/a", f.package_root / "node_modules/a");
       },
       "dependency a is a symlink", 0, ""},
      {"an invalid key", {}, [&](const FakeInstall& f) { deps(f, {{"a:b", "1"}}); },
       "invalid dependency name \"a:b\"", 0, ""},
      {"an invalid manifest", {},
       [&](const FakeInstall& f) {
         // The dependency is there but its JSON is cut short; this must be told apart from a
         // dependency that is not found.
         deps(f, {{"a", "1"}});
         testing::write_file(f.package_root / "node_modules/a/package.json", "{");
       },
       "unreadable manifest in %P/node_modules/@openai/codex/node_modules/a", 0, ""},
      {"a manifest that is not UTF-8", {},
       [&](const FakeInstall& f) {
         // Apart from the byte 0xff inside the string, this is well-formed JSON.
         deps(f, {{"a", "1"}});
         testing::write_file(f.package_root / "node_modules/a/package.json", "{\"name\": \"\xff\"}");
       },
       "unreadable manifest in %P/node_modules/@openai/codex/node_modules/a", 0, ""},
      // With the package and its platform package, 4998 more make 5000; one more is too many.
      {"5000 packages", {}, [&](const FakeInstall& f) { many(f, 4998); }, "", 5000, x64_binary},
      {"5001 packages", {}, [&](const FakeInstall& f) { many(f, 4999); }, "package tree too large to snapshot", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScratchDir dir;
    const auto install = write_codex_install(dir.path(), c.options);
    if (c.change) c.change(install);
    const auto result = collect(install.package_root, install.prefix);
    if (!c.error.empty()) {
      std::string expected = c.error;
      // Fills in the prefix of this case's scratch folder; only the first "%P" is replaced.
      if (const auto at = expected.find("%P"); at != std::string::npos) expected.replace(at, 2, install.prefix.native());
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), expected);
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->instances.size(), c.instances);
    // The root package comes first whatever its path; only the instances after it are sorted,
    // which is why the order check starts at the second.
    EXPECT_EQ(result->instances.front().path, install.package_root);
    EXPECT_EQ(result->instances.front().version, "0.1.0");
    EXPECT_TRUE(std::is_sorted(result->instances.begin() + 1, result->instances.end(),
                               [](const auto& a, const auto& b) { return a.path < b.path; }));
    if (c.binary_tail.empty()) {
      EXPECT_FALSE(result->native_binary.has_value());
    } else {
      ASSERT_TRUE(result->native_binary.has_value());
      EXPECT_EQ(*result->native_binary, install.prefix / c.binary_tail);
    }
  }
}

// Sets both file times to a whole second in the past. The files were written moments ago, so a few
// seconds are enough to give a different modification time.
void touch(const fs::path& p, long seconds_ago) {
  timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  const timespec t[2] = {{now.tv_sec - seconds_ago, 0}, {now.tv_sec - seconds_ago, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), t, 0), 0) << p;
}

TEST(Collect, FingerprintFollowsManifestsAndTheBinaryOnly) {
  testing::ScratchDir dir;
  const auto install = write_codex_install(dir.path());
  const auto first = collect(install.package_root, install.prefix);
  ASSERT_TRUE(first.has_value()) << first.error();
  // Nothing changed in between, so the fingerprint must depend on the tree alone and not on the
  // run.
  const auto again = collect(install.package_root, install.prefix);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(first->fingerprint, again->fingerprint);

  uint64_t last = first->fingerprint;
  // Another file of the tree: no change.
  touch(install.entry, 5);
  auto result = collect(install.package_root, install.prefix);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->fingerprint, last);

  // The binary lies at vendor/<triple>/codex/codex below its platform package. Four steps up pass
  // the inner codex folder, the triple and vendor, and end at the package folder, where its
  // manifest is.
  std::vector<fs::path> identity = {install.package_root / "package.json",
                                    install.native_binary.parent_path().parent_path().parent_path().parent_path() /
                                        "package.json",
                                    install.native_binary};
  // Each file gets its own age: 30, 31, then 32 seconds.
  long seconds = 30;
  for (const auto& p : identity) {
    SCOPED_TRACE(p.native());
    touch(p, seconds++);
    result = collect(install.package_root, install.prefix);
    ASSERT_TRUE(result.has_value());
    // Only one file changes per round and the comparison is with the round before, so each of the
    // three must affect the fingerprint by itself.
    EXPECT_NE(result->fingerprint, last);
    last = result->fingerprint;
  }
}

TEST(Collect, NativeBinaryOrder) {
  const std::string x64(*platform::triple_of("x64"));
  const std::string arm(*platform::triple_of("arm64"));
  struct Case {
    std::vector<std::string> present;  // paths below the root's vendor folder
    std::string chosen;
  };
  // No platform package: the root's vendor folder serves both words, arm64 sorting first; within
  // one base bin/codex comes before codex/codex.
  const std::vector<Case> cases = {
      {{x64 + "/codex/codex"}, x64 + "/codex/codex"},
      {{x64 + "/codex/codex", arm + "/codex/codex"}, arm + "/codex/codex"},
      {{arm + "/codex/codex", arm + "/bin/codex"}, arm + "/bin/codex"},
      {{"other-triple/codex/codex"}, ""},
  };
  // An empty `chosen` means that no binary may be found: a folder with an unknown triple is
  // ignored, and `collect` still succeeds.
  for (const auto& c : cases) {
    testing::ScratchDir dir;
    // With no platform package listed, none is missed, and the search is left with the root's
    // vendor folder.
    const auto install = write_codex_install(dir.path(), {.installed_archs = {}, .listed_archs = {}});
    for (const auto& p : c.present) testing::write_file(install.package_root / "vendor" / p, "x", 0755);
    const auto result = collect(install.package_root, install.prefix);
    ASSERT_TRUE(result.has_value()) << result.error();
    if (c.chosen.empty()) {
      EXPECT_FALSE(result->native_binary.has_value());
    } else {
      EXPECT_EQ(result->native_binary, install.package_root / "vendor" / c.chosen);
    }
  }
}

TEST(ValidName, Table) {
  // A name is one part, or "@scope/" and exactly one more. No part may be empty, "." or "..",
  // since the name becomes a path below node_modules and ".." would lead out of it. The explicit
  // length 3 keeps the NUL byte, at which a plain literal would stop.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"lodash", true},       {"@scope/name", true}, {"caf\xc3\xa9", true}, {"a.b-c_d", true},
      {"@scope", false},      {"@scope/", false},    {"a/b/c", false},      {"@s/n/x", false},
      {".", false},           {"..", false},         {"@scope/..", false},  {"@../x", false},
      {"@./x", false},        {"", false},           {"a:b", false},        {"a\\b", false},
      {std::string("a\0b", 3), false},               {"@/name", false},     {"name/x", false},
  };
  for (const auto& [name, valid] : cases) EXPECT_EQ(sources::valid_name(name), valid) << name;
}

TEST(PlainNpm, EachMarkerAtTheRootAndAtAnAncestor) {
  struct Marker {
    std::string name;
    std::function<void(const fs::path&)> place;
  };
  const std::vector<Marker> markers = {
      {".modules.yaml", [](const fs::path& p) { testing::write_file(p / ".modules.yaml", ""); }},
      {".pnpm", [](const fs::path& p) { fs::create_directories(p / ".pnpm"); }},
      {"packages/@openai/codex.json", [](const fs::path& p) { testing::write_file(p / "packages/@openai/codex.json", "{}"); }},
  };
  for (const auto& m : markers) {
    for (const bool at_root : {true, false}) {
      SCOPED_TRACE(m.name + (at_root ? " at the root" : " at an ancestor"));
      testing::ScratchDir dir;
      const auto install = write_codex_install(dir.path());
      // Checked before the marker is placed, so that the change to false can only come from the
      // marker.
      EXPECT_TRUE(sources::plain_npm(install.package_root));
      // The scratch folder lies above the package, so in the second round the marker is found only
      // by looking upwards.
      m.place(at_root ? install.package_root : dir.path());
      EXPECT_FALSE(sources::plain_npm(install.package_root));
    }
  }
  testing::ScratchDir dir;
  // No marker file is placed here: the path's own parts decide. `.bun/install/global` counts both
  // as the folder itself and as an ancestor, while `.bun/install` alone does not.
  const auto bun = dir.path() / ".bun/install/global";
  fs::create_directories(bun / "node_modules/@openai/codex");
  EXPECT_FALSE(sources::plain_npm(bun / "node_modules/@openai/codex"));
  EXPECT_FALSE(sources::plain_npm(bun));
  EXPECT_TRUE(sources::plain_npm(dir.path() / ".bun/install"));
}

TEST(Relative, Table) {
  struct Case {
    fs::path path, base;
    std::optional<fs::path> rel;
  };
  // These paths need not exist. An equal path gives an empty path, which differs from no result.
  // Whole parts are compared, so "/p/library" is not below "/p/lib". A "." or ".." after the base
  // is refused: "/p/lib/../x" begins with the base yet lies outside it.
  const std::vector<Case> cases = {
      {"/p/lib/node_modules/a", "/p/lib", fs::path("node_modules/a")},
      {"/p/lib", "/p/lib", fs::path()},
      {"/p/lib/", "/p/lib", fs::path()},
      {"/p/lib//x", "/p/lib/", fs::path("x")},
      {"/p/library", "/p/lib", std::nullopt},
      {"/p", "/p/lib", std::nullopt},
      {"/p/lib/../x", "/p/lib", std::nullopt},
      {"/p/lib/./x", "/p/lib", std::nullopt},
      {"/q/lib/x", "/p/lib", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sources::relative(c.path, c.base), c.rel) << c.path << " " << c.base;
}

TEST(Roots, TheSmallestCoveringSet) {
  sources::Sources s;
  // "/p/a" covers the "b" nested in it and "/p/c" covers "/p/c/x/y", so both drop out. "/p/ab"
  // stays, as it only shares its first letters with "/p/a". The instances are out of order on
  // purpose; the roots come back sorted.
  s.instances = {{"/p/a", ""}, {"/p/c", ""}, {"/p/a/node_modules/b", ""}, {"/p/ab", ""}, {"/p/c/x/y", ""}};
  EXPECT_EQ(s.roots(), (std::vector<fs::path>{"/p/a", "/p/ab", "/p/c"}));
}

}  // namespace
}  // namespace mirel::cli_shim::cli_snapshot
