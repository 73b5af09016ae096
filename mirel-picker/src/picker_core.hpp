// The picker's logic apart from the display: its settings and their command line, the
// allowed-type table, the result record with its JSON forms, the bookmark, and emitting the
// one output line.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirel::picker {

enum class PickerMode { directory, file, save };

std::string_view modeText(PickerMode mode);

struct PickResult {
  bool ok = false;
  std::optional<std::string> path;
  std::optional<std::string> bookmark;
  bool cancelled = false;
  std::optional<std::string> error;

  bool operator==(const PickResult&) const = default;
};

// What the command line sets, with the program's defaults.
struct PickerSettings {
  PickerMode mode = PickerMode::directory;
  std::optional<std::string> defaultDir;  // absolute, and an existing directory
  std::optional<std::string> defaultName;
  std::string titleText = "Choose a workspace folder";
  std::string messageText = "Mirel needs your permission to read files in this folder.";
  std::string promptText = "Choose";
  std::vector<std::string> allowedTypes;
};

// Reads `args` (args[0] is the program name). Every option takes the next argument; a later
// option wins; unknown arguments and an option without a value are skipped silently.
// `workingDir` makes a relative `--default` absolute.
PickerSettings parseArguments(const std::vector<std::string>& args, const std::string& workingDir);

// Splits a `--types` value at commas, trims spaces and tabs, drops empty pieces.
std::vector<std::string> splitTypes(std::string_view value);

// One allowed content type as the file chooser's filter takes it.
struct FileType {
  enum class Kind { mime, pattern } kind;
  std::string value;  // a MIME type ("text/*") or a glob ("*.[jJ][sS]")

  bool operator==(const FileType&) const = default;
};

// Resolves `--types` entries in order: a known type identifier, else a plain file-name
// extension; anything else is skipped. Empty means no restriction.
std::vector<FileType> resolveTypes(const std::vector<std::string>& entries);

// Keeps access to a chosen place: the Base64 of {"v":1,"path":…,"dev":…,"ino":…} from stat of
// the item. When saving to a name that does not exist yet, the parent folder's dev and ino are
// recorded with "name". Fails with "bookmarkData failed: <system text>".
struct BookmarkOutcome {
  std::optional<std::string> bookmark;
  std::string error;
};
BookmarkOutcome bookmarkData(const std::string& path, PickerMode mode);

// The result for a chosen path (or none: a cancel).
PickResult resultFor(const std::optional<std::string>& resolvedURL, PickerMode mode);

// The compact JSON line of a result, keys in field order, absent ones left out, every "/"
// written "\/". Nothing when the result cannot be encoded (a path that is not UTF-8).
std::optional<std::string> encodeResult(const PickResult& result);

// Reads a result back from its JSON ("ok" and "cancelled" required).
std::optional<PickResult> decodeResult(std::string_view json);

inline constexpr std::string_view kEncodeFailed = R"({"ok":false,"error":"encode failed"})";

// Writes the result's line to `fd` (the line feed in a second write) and gives the exit
// status: 1 when the result is neither a success nor a cancel, when it could not be encoded,
// or when the line could not be written whole.
int emitTo(int fd, const PickResult& result);

}  // namespace mirel::picker
