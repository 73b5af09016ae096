// Views of folder trees and hard-linked copies of package trees. Both walk by descriptors and
// never follow a link, so a folder swapped for a link mid-walk is seen as a link, never entered.
#pragma once

#include <time.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mirel/cli_shim/cli_snapshot/cache_fs.hpp"

namespace mirel::cli_shim::cli_snapshot::copy {

struct Entry {
  enum class Kind { Dir, File, Symlink };
  Kind kind = Kind::File;
  uint64_t size = 0;  // for File only: the entry's own size

  static Entry dir() { return {Kind::Dir, 0}; }
  static Entry file(uint64_t size) { return {Kind::File, size}; }
  static Entry symlink() { return {Kind::Symlink, 0}; }
  bool operator==(const Entry&) const = default;
};

struct View {
  std::map<std::filesystem::path, Entry> entries;  // relative paths, in component order
  std::optional<timespec> newest;                  // latest modification time of a File

  // Views are equal when their entries are; `newest` plays no part.
  bool operator==(const View& other) const { return entries == other.entries; }
};

// One entry of an opened folder: the folder's descriptor, the name, and its path for messages.
struct EntryRef {
  int dir;
  std::string_view name;
  const std::filesystem::path& path;
};

// Makes one non-folder, non-link entry at the destination.
using LinkFn = std::function<IoResult<>(const EntryRef& from, const EntryRef& to)>;

// The system's hard link, without following a link at the source.
IoResult<> hard_link(const EntryRef& from, const EntryRef& to);

// The view of the folder tree at `root` (links at `root` itself are followed; none below).
IoResult<View> tree_view(const std::filesystem::path& root);
// The view of the tree at `rel` inside the opened folder `base`, entered without following links.
IoResult<View> tree_view_at(const cache_fs::Dir& base, const std::filesystem::path& rel);

// Copies the tree at `source` into the folder `rel` of `base` (made as needed): new folders, links
// with the same target text, and `link` for everything else. A destination overlapping its
// source is refused with "snapshot destination overlaps its source" once the destination exists.
IoResult<> copy_package(const std::filesystem::path& source, const cache_fs::Dir& base, const std::filesystem::path& rel,
                        const LinkFn& link);
// The recursive copy behind copy_package, between two opened folders.
IoResult<> copy_tree(int source, const std::filesystem::path& source_path, int destination,
                     const std::filesystem::path& destination_path, const LinkFn& link);

struct SourceView {
  std::filesystem::path root;
  std::filesystem::path relative;  // the root's path relative to the install prefix
  View view;
};

// A view of every root, made before the copy so check_copy can compare it with fresh ones.
std::expected<std::vector<SourceView>, std::string> source_views(const std::vector<std::filesystem::path>& roots,
                                                                 const std::filesystem::path& prefix);

}  // namespace mirel::cli_shim::cli_snapshot::copy
