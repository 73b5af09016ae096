/*
 * Turns the command line into picker settings, and a chosen path into one line of JSON with an
 * exit status, without touching the display. Once the dialog has closed, the path gets a bookmark
 * built from stat data, both go into a result record, and that record is encoded and written to a
 * descriptor. System and JSON failures travel as empty optionals with a message, not as
 * exceptions. Nothing is remembered between calls, so each step can be run alone.
 */
#include "picker_core.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <utility>

#include "mirel/support/encoding.hpp"
#include "mirel/support/error.hpp"

namespace mirel::picker {
namespace {

using OrderedJson = nlohmann::ordered_json;

// Only the exact spelling counts: "--mode=file" is no option and is skipped by the parser.
bool isOption(std::string_view arg) {
  static constexpr std::array<std::string_view, 7> kOptions = {
      "--mode", "--default", "--default-name", "--title", "--message", "--prompt", "--types"};
  for (auto option : kOptions) {
    if (arg == option) return true;
  }
  return false;
}

// stat follows symbolic links, so a link to a directory counts; a path that cannot be examined
// gives false.
bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Known type identifiers and what the file chooser matches for them.
struct KnownType {
  // Compared byte for byte, so letter case matters here, unlike in extension globs.
  std::string_view identifier;
  FileType::Kind kind;
  std::string_view value;
};
constexpr std::array<KnownType, 13> kKnownTypes{{
    {"public.data", FileType::Kind::pattern, "*"},
    {"public.item", FileType::Kind::pattern, "*"},
    {"public.content", FileType::Kind::pattern, "*"},
    {"public.text", FileType::Kind::mime, "text/*"},
    {"public.plain-text", FileType::Kind::mime, "text/plain"},
    {"public.utf8-plain-text", FileType::Kind::mime, "text/plain"},
    {"public.json", FileType::Kind::mime, "application/json"},
    {"public.xml", FileType::Kind::mime, "application/xml"},
    {"public.html", FileType::Kind::mime, "text/html"},
    {"public.image", FileType::Kind::mime, "image/*"},
    {"public.png", FileType::Kind::mime, "image/png"},
    {"public.jpeg", FileType::Kind::mime, "image/jpeg"},
    {"public.zip-archive", FileType::Kind::mime, "application/zip"},
}};

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A plain file-name extension: letters, digits, "-", "_", "+" and dots that are neither first
// nor last. Anything else (globs, slashes, spaces, line ends) is not taken as a type.
bool isPlainExtension(std::string_view text) {
  if (text.empty() || text.front() == '.' || text.back() == '.') return false;
  for (char c : text) {
    bool ok = isAsciiLetter(c) || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '+' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// "*.json" matching any letter case: "*.[jJ][sS][oO][nN]".
std::string caseInsensitiveGlob(std::string_view extension) {
  std::string glob = "*.";
  for (char c : extension) {
    if (!isAsciiLetter(c)) {
      glob += c;
      continue;
    }
    // ASCII letter cases differ only in bit 0x20: "J" is 0x4A and "j" is 0x6A. Setting or clearing
    // the bit is right for letters alone, which is why other characters were copied as they are
    // above.
    char lower = static_cast<char>(c | 0x20);
    glob += '[';
    glob += lower;
    glob += static_cast<char>(lower & ~0x20);
    glob += ']';
  }
  return glob;
}

std::string bookmarkFailure(int err) { return "bookmarkData failed: " + support::errno_text(err); }

// The strict handler makes dump throw on a string that is not valid UTF-8; the catch turns this
// into an empty optional. An indent of -1 keeps the text on one line.
std::optional<std::string> dumpStrict(const OrderedJson& value) {
  try {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // One write may take only part of the bytes, so the loop goes on with the rest and retries
    // when a signal interrupts it. A closed pipe arrives here as an error only because main
    // ignores SIGPIPE.
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::string_view modeText(PickerMode mode) {
  switch (mode) {
    case PickerMode::directory:
      return "directory";
    case PickerMode::file:
      return "file";
    case PickerMode::save:
      return "save";
  }
  // Reached only by a value outside the enumeration.
  return "directory";
}

std::vector<std::string> splitTypes(std::string_view value) {
  std::vector<std::string> pieces;
  size_t start = 0;
  // A last piece without a comma sets the start to size + 1, which ends the loop. For "png, ,jpg"
  // the pieces are "png", a blank that is dropped, and "jpg".
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    if (comma == std::string_view::npos) comma = value.size();
    std::string_view piece = value.substr(start, comma - start);
    size_t first = piece.find_first_not_of(" \t");
    if (first != std::string_view::npos) {
      size_t last = piece.find_last_not_of(" \t");
      pieces.emplace_back(piece.substr(first, last - first + 1));
    }
    start = comma + 1;
  }
  return pieces;
}

PickerSettings parseArguments(const std::vector<std::string>& args, const std::string& workingDir) {
  PickerSettings settings;
  std::optional<std::string> defaultArg;
  size_t i = 1;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (!isOption(arg) || i + 1 >= args.size()) {
      // Moves on by one, not two, so the argument after an unknown one is still looked at as a
      // possible option.
      i += 1;
      continue;
    }
    // The next argument is taken whatever it looks like: "--title --mode file" sets the title to
    // "--mode" and then skips "file".
    const std::string& value = args[i + 1];
    if (arg == "--mode") {
      // An unrecognised mode means directory, even when an earlier option chose another.
      settings.mode = value == "file" ? PickerMode::file : value == "save" ? PickerMode::save : PickerMode::directory;
    } else if (arg == "--default") {
      defaultArg = value;
    } else if (arg == "--default-name") {
      settings.defaultName = value;
    } else if (arg == "--title") {
      settings.titleText = value;
    } else if (arg == "--message") {
      settings.messageText = value;
    } else if (arg == "--prompt") {
      settings.promptText = value;
    } else if (arg == "--types") {
      settings.allowedTypes = splitTypes(value);
    }
    i += 2;
  }
  // Judged after the loop, so only the last default counts: if it is no directory, an earlier good
  // one is not used instead. With the working directory "/home/u", "docs" becomes "/home/u/docs".
  if (defaultArg && !defaultArg->empty()) {
    std::string absolute = defaultArg->front() == '/' ? *defaultArg : workingDir + "/" + *defaultArg;
    if (isDirectory(absolute)) settings.defaultDir = std::move(absolute);
  }
  // The name field exists only in the save panel, and types restrict only file choices.
  if (settings.mode != PickerMode::save) settings.defaultName.reset();
  if (settings.mode == PickerMode::directory) settings.allowedTypes.clear();
  return settings;
}

std::vector<FileType> resolveTypes(const std::vector<std::string>& entries) {
  std::vector<FileType> types;
  for (const auto& entry : entries) {
    bool known = false;
    for (const auto& type : kKnownTypes) {
      if (entry == type.identifier) {
        types.push_back({type.kind, std::string(type.value)});
        known = true;
        break;
      }
    }
    // The table has to come first, since an identifier such as "public.png" would also pass as a
    // plain extension and become a glob.
    if (!known && isPlainExtension(entry)) types.push_back({FileType::Kind::pattern, caseInsensitiveGlob(entry)});
  }
  return types;
}

BookmarkOutcome bookmarkData(const std::string& path, PickerMode mode) {
  OrderedJson record;
  record["v"] = 1;
  record["path"] = path;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Copied at once, before a later call can overwrite errno.
    int err = errno;
    size_t slash = path.find_last_of('/');
    // A missing item is accepted only when saving, and only if a name follows the last slash;
    // "/docs/" has none and fails with the first error.
    bool newName = mode == PickerMode::save && err == ENOENT && slash != std::string::npos && slash + 1 < path.size();
    if (!newName) return {std::nullopt, bookmarkFailure(err)};
    // For "/new.txt" the slash is at 0 and the parent is "/", as cutting there would leave an
    // empty path. "/docs/new.txt" gives the parent "/docs" and the name "new.txt".
    std::string parent = slash == 0 ? "/" : path.substr(0, slash);
    if (::stat(parent.c_str(), &st) != 0) return {std::nullopt, bookmarkFailure(errno)};
    record["dev"] = static_cast<uint64_t>(st.st_dev);
    record["ino"] = static_cast<uint64_t>(st.st_ino);
    record["name"] = path.substr(slash + 1);
  } else {
    record["dev"] = static_cast<uint64_t>(st.st_dev);
    record["ino"] = static_cast<uint64_t>(st.st_ino);
  }
  auto text = dumpStrict(record);
  if (!text) return {std::nullopt, "bookmarkData failed: the path is not valid UTF-8"};
  return {support::base64_encode(support::bytes_of(*text)), {}};
}

PickResult resultFor(const std::optional<std::string>& resolvedURL, PickerMode mode) {
  PickResult result;
  if (!resolvedURL) {
    result.cancelled = true;
    return result;
  }
  // Set before the bookmark is tried, so a failed bookmark still reports the path beside its
  // error.
  result.path = *resolvedURL;
  auto bookmark = bookmarkData(*resolvedURL, mode);
  if (!bookmark.bookmark) {
    result.error = std::move(bookmark.error);
    return result;
  }
  result.ok = true;
  result.bookmark = std::move(bookmark.bookmark);
  return result;
}

std::optional<std::string> encodeResult(const PickResult& result) {
  OrderedJson object;
  object["ok"] = result.ok;
  if (result.path) object["path"] = *result.path;
  if (result.bookmark) object["bookmark"] = *result.bookmark;
  object["cancelled"] = result.cancelled;
  if (result.error) object["error"] = *result.error;
  // Encoding comes before the slash escaping, which works on finished JSON text.
  auto text = dumpStrict(object);
  if (!text) return std::nullopt;
  // A "/" can only stand inside a string here, so escaping every one keeps the JSON valid.
  std::string escaped;
  escaped.reserve(text->size());
  for (char c : *text) {
    if (c == '/') escaped += '\\';
    escaped += c;
  }
  return escaped;
}

std::optional<PickResult> decodeResult(std::string_view json) {
  // With exceptions turned off, malformed text gives a discarded value, which is not an object and
  // so fails the next test.
  auto value = nlohmann::json::parse(json, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  auto ok = value.find("ok");
  auto cancelled = value.find("cancelled");
  if (ok == value.end() || !ok->is_boolean() || cancelled == value.end() || !cancelled->is_boolean()) {
    return std::nullopt;
  }
  PickResult result;
  result.ok = ok->get<bool>();
  result.cancelled = cancelled->get<bool>();
  for (auto [key, field] : {std::pair{"path", &result.path}, std::pair{"bookmark", &result.bookmark},
                            std::pair{"error", &result.error}}) {
    auto it = value.find(key);
    if (it == value.end()) continue;
    // An absent key leaves its field empty, but one present with another type, null included,
    // refuses the whole result.
    if (!it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  return result;
}

int emitTo(int fd, const PickResult& result) {
  auto line = encodeResult(result);
  bool written = writeAll(fd, line ? std::string_view(*line) : kEncodeFailed);
  // The line feed is written first and combined second, so it goes out even after a failed line.
  written = writeAll(fd, "\n") && written;
  if (!line || !written) return 1;
  // A cancel is an ordinary outcome and exits with 0.
  return !result.ok && !result.cancelled ? 1 : 0;
}

}  // namespace mirel::picker
