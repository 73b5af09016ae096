// The task brief: the first prompt, written to a private file that the initial command
// tells the AI tool to read.
//
// This form writes no brief.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "mirel/support/error.hpp"

namespace mirel::pty_host {

struct PromptFile {
  std::filesystem::path dir;
  std::filesystem::path file;
  std::string instruction;
};

// Checks the brief against the initial command before anything is started.
std::expected<void, support::Error> validate_prompt(const std::optional<std::string>& command,
                                                   const std::optional<std::string>& brief);
// Writes the brief when the command asks for one.
std::expected<std::optional<PromptFile>, support::Error> prepare_prompt(const std::optional<std::string>& command,
                                                                       const std::optional<std::string>& brief,
                                                                       const std::filesystem::path& metadata_file);
// Removes the brief file and folder derived from the metadata path.
void cleanup_prompt(const std::filesystem::path& metadata_file);

}  // namespace mirel::pty_host
