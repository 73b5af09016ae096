// The task brief: when the initial command asks for it, the first prompt (the text of
// MIREL_FIRST_PROMPT) is written to a private file beside the metadata file, so that a
// long task reaches the AI tool through a file rather than on the command line. The
// shell learns the folder from MIREL_PROMPT_DIRECTORY and the sentence to pass on from
// MIREL_PROMPT_FILE_INSTRUCTION.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "mirel/support/error.hpp"

namespace mirel::pty_host {

inline constexpr const char* kBriefFileName = "mirel-brief.txt";

// The brief while the host lives; releasing it removes the brief file and its folder.
class PromptFile {
 public:
  PromptFile(std::filesystem::path metadata_path, std::filesystem::path brief_path);
  PromptFile(PromptFile&& other) noexcept;
  PromptFile& operator=(PromptFile&& other) noexcept;
  PromptFile(const PromptFile&) = delete;
  PromptFile& operator=(const PromptFile&) = delete;
  ~PromptFile();

  const std::filesystem::path& metadata_path() const { return metadata_path_; }
  const std::filesystem::path& brief_path() const { return brief_path_; }
  std::filesystem::path directory() const { return brief_path_.parent_path(); }

 private:
  void release();

  std::filesystem::path metadata_path_;
  std::filesystem::path brief_path_;
  bool owned_ = true;
};

namespace prompt_file {

// The brief folder for a metadata file: its extension replaced by "brief".
std::filesystem::path brief_directory(const std::filesystem::path& metadata_file);

// Whether the command asks for a brief: it holds "$env:MIREL_PROMPT_FILE_INSTRUCTION" or
// "%MIREL_PROMPT_FILE_INSTRUCTION%", the double quotes included.
bool uses_file_instruction(const std::optional<std::string>& command);

// Before anything starts: a brief that is asked for must be set and UTF-8.
std::expected<void, support::Error> validate(const std::optional<std::string>& command,
                                             const std::optional<std::string>& brief);

// Writes the brief when the command asks for one: a new folder (0700) and a new file
// (0600) in it. Nothing already there is touched; after a failure nothing is left.
std::expected<std::optional<PromptFile>, support::Error> prepare(const std::optional<std::string>& command,
                                                                 const std::optional<std::string>& brief,
                                                                 const std::filesystem::path& metadata_file);

// "Read and follow the UTF-8 task brief in this file: <path>".
std::string instruction(const std::filesystem::path& brief_path);

// Removes the brief file and then its folder; a missing one is fine. The first other
// error is returned (the folder is left when the file could not be removed).
std::expected<void, support::Error> cleanup(const std::filesystem::path& metadata_file);

}  // namespace prompt_file

}  // namespace mirel::pty_host
