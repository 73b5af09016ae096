/*
 * Turns the entry of a globally installed npm package into the path of the same entry in a cached
 * copy, and runs the commands for this and for cache collection. The install is fingerprinted
 * first, and version and fingerprint together name the snapshot. A snapshot that is not there yet
 * is built in a temporary folder, checked against its source and renamed into place. The owner
 * process is registered under the shared lock before the path is returned. Only then is a
 * collector started in the background, if one is due.
 */
#include "mirel/cli_shim/cli_snapshot/pin.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "mirel/cli_shim/cli_snapshot/gc.hpp"
#include "mirel/cli_shim/cli_snapshot/live.hpp"
#include "mirel/cli_shim/cli_snapshot/lock.hpp"
#include "mirel/cli_shim/cli_snapshot/log.hpp"
#include "mirel/cli_shim/shim_path.hpp"
#include "mirel/cli_shim/text.hpp"
#include "mirel/support/debug_text.hpp"
#include "mirel/support/decimal.hpp"
#include "mirel/support/error.hpp"

extern char** environ;

namespace mirel::cli_shim::cli_snapshot::pin {
namespace fs = std::filesystem;

// Tells apart builds of one process that start at the same clock reading.
std::atomic<uint64_t> BUILDS{0};

namespace {

// How long an install must have been left alone before it is copied, and how old a snapshot
// folder without `.complete` must be before it counts as an abandoned build.
constexpr uint64_t QUIET_SECONDS = 10;
constexpr gc::Duration ABANDONED{3600, 0};

using Message = std::string;

std::unexpected<Message> fail(Message m) { return std::unexpected(std::move(m)); }

// For an entry below /usr/lib/node_modules/@scope/tool, root is that folder, prefix is /usr/lib
// and name is "@scope/tool".
struct PackageRoot {
  fs::path root;
  fs::path prefix;
  std::string name;
};

// The nearest folder above the entry whose manifest names it as it sits in node_modules.
std::optional<PackageRoot> find_package_root(const fs::path& entry) {
  fs::path folder = entry.parent_path();
  while (true) {
    if (!text::is_utf8(folder.filename().native())) return std::nullopt;
    const fs::path parent = folder.parent_path();
    const auto manifest = sources::read_manifest(folder);
    if (manifest && manifest->is_object()) {
      const auto name = manifest->find("name");
      if (name != manifest->end() && name->is_string()) {
        // Stays empty unless the folder sits directly in node_modules or in an "@" folder there. A
        // manifest deeper inside the package, say in dist/, therefore does not match and the walk
        // goes on upward.
        std::optional<std::string> expected;
        fs::path node_modules;
        if (parent.filename() == "node_modules") {
          expected = folder.filename().native();
          node_modules = parent;
        } else if (parent.filename().native().starts_with('@') && parent.parent_path().filename() == "node_modules") {
          expected = parent.filename().native() + "/" + folder.filename().native();
          node_modules = parent.parent_path();
        }
        if (expected && name->get_ref<const std::string&>() == *expected)
          return PackageRoot{folder, node_modules.parent_path(), *expected};
      }
    }
    if (!folder.has_relative_path() || parent == folder) return std::nullopt;
    folder = parent;
  }
}

// The version becomes the start of a folder name, so a slash or any other character outside the
// accepted set makes it unusable.
bool usable_version(std::string_view v) {
  if (v.empty()) return false;
  // A leading dot would hide the snapshot from the collector, or make it look like a build or
  // removal folder that is deleted while in use.
  if (!std::isalnum(static_cast<unsigned char>(v.front()))) return false;
  for (const unsigned char c : v)
    if (!std::isalnum(c) && c != '.' && c != '_' && c != '+' && c != '-') return false;
  return true;
}

// The package's folder name in the cache: no leading "@", every "/" as "-".
std::string package_folder_name(std::string_view name) {
  // "@scope/tool" becomes "scope-tool", a single path component.
  if (name.starts_with('@')) name.remove_prefix(1);
  std::string out(name);
  for (auto& c : out)
    if (c == '/') c = '-';
  return out;
}

// Times before 1970 become 0, as the unsigned conversion would otherwise wrap to a huge number.
uint64_t nanos_since_epoch(const timespec& t) {
  return t.tv_sec < 0 ? 0 : static_cast<uint64_t>(t.tv_sec) * 1000000000ULL + static_cast<uint64_t>(t.tv_nsec);
}

// The order matters: the age check comes before any copying, the install is collected and compared
// again after it, and the completion marker is written last. Whoever finds that marker may rely on
// all earlier steps having succeeded. On failure the half-filled folder is left to build_snapshot
// to remove.
std::expected<void, Message> build_into(const cache_fs::Dir& build, const fs::path& root, const fs::path& prefix,
                                        const sources::Sources& first) {
  auto views = copy::source_views(first.roots(), prefix);
  if (!views) return fail(views.error());
  const timespec now = gc::now();
  for (const auto& v : *views) {
    if (!v.view.newest) continue;
    const timespec& newest = *v.view.newest;
    if (newest.tv_sec > now.tv_sec || (newest.tv_sec == now.tv_sec && newest.tv_nsec > now.tv_nsec))
      return fail(fmt::format("{} has files dated in the future", v.root.native()));
    // Whole seconds elapsed, less one when the nanoseconds have to borrow: newest 100.9 and now
    // 110.2 give 110 - 100 - 1 = 9, still too recent, while now 110.9 gives 10 and passes.
    if (now.tv_sec - newest.tv_sec - (newest.tv_nsec > now.tv_nsec ? 1 : 0) < static_cast<int64_t>(QUIET_SECONDS))
      return fail(fmt::format("the global install was modified less than {}s ago", QUIET_SECONDS));
  }
  for (const auto& v : *views) {
    // Source views hold plain relative paths only, so every destination lies inside the build.
    if (!sources::relative(build.path / v.relative, build.path))
      return fail(fmt::format("{} escapes the snapshot", (build.path / v.relative).native()));
    auto copied = copy::copy_package(v.root, build, v.relative, copy::hard_link);
    if (!copied) return fail(fmt::format("copy {}: {}", v.root.native(), copied.error().message));
  }
  // Catches an update that ran during the copy: a replaced manifest or native binary has another
  // inode or modification time, and so another fingerprint.
  const auto again = sources::collect(root, prefix);
  if (!again || again->fingerprint != first.fingerprint || again->instances.front().version != first.instances.front().version)
    return fail("the global install changed while it was being snapshotted");
  // The fingerprint covers manifests and the native binary; this comparison covers the copied
  // trees themselves.
  if (auto checked = check_copy(build, *views); !checked) return checked;
  if (auto checked = check_native(build, prefix, first); !checked) return checked;
  // The name must still be free in a fresh build, so EEXIST is an error here, unlike in
  // live::register_owner.
  if (::mkdirat(build.get(), std::string(live::LIVE_DIR).c_str(), 0700) != 0) return fail(support::errno_text(errno));
  auto complete = cache_fs::open_own_file(build, COMPLETE, O_WRONLY);
  if (!complete) return fail(complete.error().message);
  // The content records the build time in milliseconds. Later uses change the file's modification
  // time and leave this text alone.
  const std::string millis = std::to_string(nanos_since_epoch(gc::now()) / 1000000);
  if (::write(complete->get(), millis.data(), millis.size()) != static_cast<ssize_t>(millis.size()))
    return fail(support::errno_text(errno));
  return {};
}

// Builds a fresh folder and renames it into place. Success also when another process completed
// the same snapshot first.
std::expected<void, Message> build_snapshot(const cache_fs::Dir& package, const std::string& snapshot,
                                            const fs::path& root, const fs::path& prefix, const sources::Sources& first) {
  // The leading dot keeps build folders apart from snapshots, whose names start with a letter or
  // digit because usable_version demands it.
  const std::string name =
      fmt::format(".tmp-{}-{}-{}", ::getpid(), nanos_since_epoch(gc::now()), BUILDS.fetch_add(1) + 1);
  auto build = cache_fs::make_dir(package, name);
  if (!build) return fail(fmt::format("snapshot build failed: {}", build.error().message));
  if (auto built = build_into(*build, root, prefix, first); !built) {
    cache_fs::remove_tree(package.get(), name);
    return fail(fmt::format("snapshot build failed: {}", built.error()));
  }
  // A rename cannot replace a folder that has content, so the loser of a race between two builders
  // ends up here. It drops its own build and succeeds if the winner's snapshot is complete. errno
  // is saved first because the removal may overwrite it.
  if (::renameat(package.get(), name.c_str(), package.get(), snapshot.c_str()) != 0) {
    const int err = errno;
    cache_fs::remove_tree(package.get(), name);
    if (is_complete(package, snapshot)) return {};
    return fail(fmt::format("snapshot rename failed: {}", support::errno_text(err)));
  }
  return {};
}

// Records the owner under the shared lock and refreshes `.complete`. The outer error ends the
// operation; the inner one (nothing) asks for another attempt.
std::expected<bool, Message> register_owner(const cache_fs::Dir& package, const std::string& snapshot,
                                            const live::Owner& owner) {
  // Held until this function returns, so no process can take the exclusive lock between the
  // registration and the final completeness check.
  auto held = lock::shared(package, snapshot);
  if (!held) return fail(fmt::format("snapshot lock: {}", held.error().message));
  auto folder = cache_fs::enter(package, snapshot);
  // The snapshot may have been removed before the lock was obtained; false sends the caller round
  // its loop again.
  if (!folder || !live::register_owner(*folder, owner)) return false;
  // O_NOFOLLOW refuses a link under this name, and O_NONBLOCK makes a FIFO without a reader fail
  // instead of hanging the open.
  support::UniqueFd complete(::openat(folder->get(), std::string(COMPLETE).c_str(),
                                      O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!complete) return false;
  // The access time is left alone and the modification time becomes the present.
  const timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  if (::futimens(complete.get(), times) != 0) return false;
  return is_complete(package, snapshot);
}

}  // namespace

// A folder that cannot be entered counts as incomplete, as does one where the marker is something
// other than a regular file.
bool is_complete(const cache_fs::Dir& package, std::string_view name) {
  auto folder = cache_fs::enter(package, name);
  if (!folder) return false;
  const auto st = cache_fs::stat_at(folder->get(), COMPLETE);
  return st && S_ISREG(st->st_mode);
}

// Compares three states: the view taken before the copy, the source as it is now, and the copy. If
// the source differs from the first view it changed meanwhile; if the copy differs, it caught some
// other state. Either way the build is refused.
std::expected<void, std::string> check_copy(const cache_fs::Dir& build, const std::vector<copy::SourceView>& views) {
  for (const auto& v : views) {
    const auto fresh = copy::tree_view(v.root);
    if (!fresh) return fail(fmt::format("compare {}: {}", v.root.native(), fresh.error().message));
    const auto copied = copy::tree_view_at(build, v.relative);
    if (!copied) return fail(fmt::format("compare {}: {}", v.root.native(), copied.error().message));
    if (*fresh != v.view || *copied != v.view)
      return fail("the global install changed while it was being snapshotted (files differ)");
  }
  return {};
}

// The copy keeps paths relative to the prefix, so a binary at <prefix>/node_modules/a/vendor/x is
// looked up as node_modules/a/vendor/x in the build. Links are followed, and the target must be a
// non-empty regular file with at least one execute bit.
std::expected<void, std::string> check_native(const cache_fs::Dir& build, const fs::path& prefix,
                                              const sources::Sources& found) {
  const Message missing = "the platform package's native codex binary is missing";
  if (!found.native_binary) return fail(missing);
  const auto rel = sources::relative(*found.native_binary, prefix);
  if (!rel || rel->empty()) return fail(missing);
  struct stat st {};
  if (::fstatat(build.get(), rel->c_str(), &st, 0) != 0) return fail(missing);
  if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0 || st.st_size <= 0) return fail(missing);
  return {};
}

// Has three outcomes: the entry unchanged when it does not belong to a plain npm install of
// PACKAGE, the matching path inside a snapshot, or an error text. An unchanged entry is a success,
// so run prints it like any other path.
std::expected<std::string, std::string> snapshot_path(const fs::path& cache, const std::string& entry, uint32_t owner_pid) {
  const auto canonical_entry = sources::canonical_path(entry);
  if (!canonical_entry) return fail(support::errno_text(canonical_entry.error()));
  const auto found = find_package_root(*canonical_entry);
  if (!found || found->name != PACKAGE || !sources::plain_npm(found->root)) return entry;
  const auto entry_in_package = sources::relative(*canonical_entry, found->root);
  if (!entry_in_package) return fail("snapshot lacks the package entry");

  // Checked before the cache is touched, so a dead owner leaves no folders behind. The start time
  // is read here too, and tells this process from a later one that reuses its pid.
  const auto owner = live::Owner::of(owner_pid);
  if (!owner) return fail("owner process is not running");
  if (!sources::valid_name(found->name)) return fail(fmt::format("invalid package name {}", support::debug_quoted(found->name)));
  // The root and the prefix are ancestors of the canonical entry, so they are canonical already.
  const std::optional<fs::path> root = found->root;
  const std::optional<fs::path> prefix = found->prefix;
  const auto package_in_prefix = sources::relative(*root, *prefix);
  if (!package_in_prefix) return fail("package outside its prefix");
  const auto first = sources::collect(*root, *prefix);
  if (!first) return fail(first.error());
  const std::string& version = first->instances.front().version;
  if (!usable_version(version)) return fail("package has no usable version");
  // Version 1.2.3 with fingerprint 0xab gives "1.2.3+00000000000000ab". A changed install gets a
  // new name, so snapshots of the old state stay usable for the processes running from them.
  const std::string snapshot = fmt::format("{}+{:016x}", version, first->fingerprint);

  auto cache_root = cache_fs::open_cache_root(cache, true);
  if (!cache_root) return fail(cache_root.error().message);
  auto package = cache_fs::ensure_dir(*cache_root, package_folder_name(found->name));
  if (!package) return fail(package.error().message);

  // A snapshot can vanish between the completeness check and the registration; the second round
  // then builds it again. After two failed registrations the call gives up.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!is_complete(*package, snapshot)) {
      // An incomplete folder with content under the final name would block the rename of a new
      // build. It is evicted once it is at least ABANDONED old; a younger one is left in place.
      if (cache_fs::stat_at(package->get(), snapshot) && gc::age(package->get(), snapshot, gc::now()) >= ABANDONED)
        gc::evict(*package, snapshot, [](const cache_fs::Dir& p, std::string_view n) { return is_complete(p, n); });
      if (auto built = build_snapshot(*package, snapshot, *root, *prefix, *first); !built) return fail(built.error());
    }
    const auto registered = register_owner(*package, snapshot, *owner);
    if (!registered) return fail(registered.error());
    if (!*registered) continue;
    // Snapshots mirror the prefix, so the entry lies under the package's own relative path, such
    // as node_modules/@scope/tool/bin/x.
    const fs::path inside = *package_in_prefix / *entry_in_package;
    auto folder = cache_fs::enter(*package, snapshot);
    if (!folder) return fail("snapshot lacks the package entry");
    struct stat st {};
    // The entry itself must be a regular file; a link in its place is refused, even if its target
    // exists.
    if (::fstatat(folder->get(), inside.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      return fail("snapshot lacks the package entry");
    return (package->path / snapshot / inside).native();
  }
  return fail("snapshot vanished while registering");
}

// Collection is optional work: each failure here ends the function quietly, and the caller still
// gets its path. The child is not waited for.
void spawn_gc(const fs::path& cache) {
  auto root = cache_fs::open_cache_root(cache, false);
  if (!root || !gc::due(*root, gc::GcPolicy{}, gc::now())) return;
  root->fd.reset();
  // The path the kernel ran, never /proc/self/exe: through that link the child would read its
  // own name as "exe" and launch a tool of that name instead of collecting.
  const auto self = own_program_path();
  if (!self) return;
  // argv points into these strings, so args must not grow or change once the pointers are taken.
  std::vector<std::string> args{*self, "gc-cache", "--cache", cache.native()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&actions) != 0) return;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return;
  }
  // An inherited standard output would keep a caller's pipe open, and a caller reading up to end
  // of file would wait for the whole collection.
  for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  sigset_t all, none;
  // Ignored signals and the signal mask survive an exec, so the child would otherwise keep
  // whatever the launching process had set.
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  // Group 0 gives the child a process group of its own, so an interrupt typed at the terminal does
  // not reach it.
  posix_spawnattr_setpgroup(&attr, 0);
  // The attributes set above take effect only when their flags are given here.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  (void)posix_spawn(&pid, self->c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
}

// Accepts exactly two forms, with options in fixed positions: "snapshot-path --cache <dir>
// --owner-pid <pid> <entry>" and "gc-cache --cache <dir>". Extra, missing or reordered arguments
// give nothing, as does a pid that is not a 32-bit decimal.
std::optional<Command> parse_command(std::span<const std::string> args) {
  for (const auto& a : args)
    if (!text::is_utf8(a)) return std::nullopt;
  if (args.size() == 6 && args[0] == "snapshot-path" && args[1] == "--cache" && args[3] == "--owner-pid") {
    const auto pid = support::parse_decimal_as<uint32_t>(args[4]);
    if (!pid) return std::nullopt;
    return SnapshotPathCommand{args[2], *pid, args[5]};
  }
  if (args.size() == 3 && args[0] == "gc-cache" && args[1] == "--cache") return GcCacheCommand{args[2]};
  return std::nullopt;
}

// Exit status 2 means the arguments were not understood, 1 that no path could be delivered, with
// the reason logged, and 0 success. Collection returns 0 whatever it did.
int run(std::span<const std::string> args) {
  const auto command = parse_command(args);
  if (!command) return 2;
  if (const auto* gc_cache = std::get_if<GcCacheCommand>(&*command)) {
    gc::run(gc_cache->cache, gc::GcPolicy{}, gc::now());
    return 0;
  }
  const auto& [cache, owner_pid, entry] = std::get<SnapshotPathCommand>(*command);
  const auto path = snapshot_path(cache, entry, owner_pid);
  if (!path) {
    log::failure(cache, entry, path.error());
    return 1;
  }
  // The owner's marker is already in place at this point, so the collector can see that the
  // snapshot is in use.
  spawn_gc(cache);
  if (!cache_fs::write_all(STDOUT_FILENO, *path + "\n")) {
    log::failure(cache, entry, fmt::format("cannot write the path: {}", support::errno_text(errno)));
    return 1;
  }
  return 0;
}

}  // namespace mirel::cli_shim::cli_snapshot::pin
