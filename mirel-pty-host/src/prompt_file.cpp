/*
 * Passes a task brief to a command through a private file. When the command contains a quoted
 * reference to the instruction variable, prepare checks the brief, creates a folder whose path
 * derives from the metadata file's path, and writes the brief into it. The PromptFile it returns
 * removes both through cleanup when destroyed or assigned over. Since cleanup derives the folder
 * again from the metadata path, that path must be the one given to prepare.
 */
#include "prompt_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <span>
#include <utility>

#include "host.hpp"
#include "mirel/secret_scrub/encode.hpp"
#include "fd_io.hpp"

namespace mirel::pty_host {

namespace fs = std::filesystem;
using support::Error;

PromptFile::PromptFile(fs::path metadata_path, fs::path brief_path)
    : metadata_path_(std::move(metadata_path)), brief_path_(std::move(brief_path)) {}

// Clearing the source's flag keeps its destructor from deleting files that now belong to the new
// object.
PromptFile::PromptFile(PromptFile&& other) noexcept
    : metadata_path_(std::move(other.metadata_path_)),
      brief_path_(std::move(other.brief_path_)),
      owned_(std::exchange(other.owned_, false)) {}

PromptFile& PromptFile::operator=(PromptFile&& other) noexcept {
  if (this != &other) {
    // Must run before the paths are overwritten, because cleanup finds the old folder through the
    // old metadata path.
    release();
    metadata_path_ = std::move(other.metadata_path_);
    brief_path_ = std::move(other.brief_path_);
    owned_ = std::exchange(other.owned_, false);
  }
  return *this;
}

PromptFile::~PromptFile() { release(); }

void PromptFile::release() {
  // The flag is cleared before the removal, so a second call does nothing and a failed cleanup is
  // not retried here.
  if (!std::exchange(owned_, false)) return;
  (void)prompt_file::cleanup(metadata_path_);
}

namespace prompt_file {

fs::path brief_directory(const fs::path& metadata_file) { return with_extension(metadata_file, "brief"); }

bool uses_file_instruction(const std::optional<std::string>& command) {
  if (!command) return false;
  // The double quotes are part of the match: a command naming the variable without them does not
  // count.
  return command->find("\"$env:MIREL_PROMPT_FILE_INSTRUCTION\"") != std::string::npos ||
         command->find("\"%MIREL_PROMPT_FILE_INSTRUCTION%\"") != std::string::npos;
}

std::expected<void, Error> validate(const std::optional<std::string>& command, const std::optional<std::string>& brief) {
  // A command that does not ask for the file passes whatever the brief holds, even if it is
  // missing or not UTF-8.
  if (!uses_file_instruction(command)) return {};
  if (!brief) return std::unexpected(Error("initial command requests a task brief but MIREL_FIRST_PROMPT is missing"));
  if (!secret_scrub::encode::valid_utf8(std::span(reinterpret_cast<const uint8_t*>(brief->data()), brief->size()))) {
    return std::unexpected(Error("task brief is not Unicode"));
  }
  return {};
}

std::string instruction(const fs::path& brief_path) {
  return "Read and follow the UTF-8 task brief in this file: " + brief_path.string();
}

namespace {

// Creates the file inside the new folder, through the folder's handle, so nothing that
// appears at the path meanwhile can redirect the write.
std::expected<void, Error> write_brief(const fs::path& dir, const std::string& text) {
  UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dfd) return std::unexpected(Error::from_errno("failed to open task brief folder " + dir.string(), errno));
  // The umask can take bits away from the mode given to mkdir; fchmod is not subject to it.
  if (::fchmod(dfd.get(), 0700) != 0) {
    return std::unexpected(Error::from_errno("failed to set the mode of task brief folder " + dir.string(), errno));
  }
  const fs::path file = dir / kBriefFileName;
  UniqueFd fd(::openat(dfd.get(), kBriefFileName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(Error::from_errno("failed to create task brief " + file.string(), errno));
  if (::fchmod(fd.get(), 0600) != 0) {
    return std::unexpected(Error::from_errno("failed to set the mode of task brief " + file.string(), errno));
  }
  if (!write_all(fd.get(), text.data(), text.size())) {
    return std::unexpected(Error::from_errno("failed to write task brief " + file.string(), errno));
  }
  return {};
}

}  // namespace

std::expected<std::optional<PromptFile>, Error> prepare(const std::optional<std::string>& command,
                                                        const std::optional<std::string>& brief,
                                                        const fs::path& metadata_file) {
  if (!uses_file_instruction(command)) return std::optional<PromptFile>{};
  if (auto ok = validate(command, brief); !ok) return std::unexpected(ok.error());

  const fs::path dir = brief_directory(metadata_file);
  // A folder that is already there is not ours: refuse it and leave it as it is.
  if (::mkdir(dir.c_str(), 0700) != 0) {
    return std::unexpected(Error::from_errno("failed to create task brief folder " + dir.string(), errno));
  }
  // The folder exists by now but no PromptFile owns it yet, so a failed write must remove it here.
  // The caller gets the write's error, whatever cleanup returns.
  if (auto w = write_brief(dir, *brief); !w) {
    (void)cleanup(metadata_file);
    return std::unexpected(w.error());
  }
  return std::optional<PromptFile>(PromptFile(metadata_file, dir / kBriefFileName));
}

std::expected<void, Error> cleanup(const fs::path& metadata_file) {
  const fs::path dir = brief_directory(metadata_file);
  const fs::path file = dir / kBriefFileName;
  // The file goes first because rmdir only removes an empty folder. ENOENT counts as done, so this
  // also works after a partly finished prepare or a repeated call. Any other file in the folder
  // makes rmdir fail and is left alone.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(Error::from_errno("failed to remove task brief " + file.string(), errno));
  }
  if (::rmdir(dir.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(Error::from_errno("failed to remove task brief folder " + dir.string(), errno));
  }
  return {};
}

}  // namespace prompt_file

}  // namespace mirel::pty_host
