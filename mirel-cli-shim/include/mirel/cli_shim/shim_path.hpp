// The shim's own path as it was started (links not resolved: a `claude` link to the shim must
// read as `claude`), and the folder and stem taken from it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace mirel::cli_shim {

struct ProgramPath {
  std::string folder;                // the parent, or "." when there is none
  std::optional<std::string> stem;   // the file name without its final extension, read as UTF-8
};

ProgramPath split_program_path(std::string_view path);

// The path the kernel was asked to run, or the errno when it cannot be determined.
std::expected<std::string, int> own_program_path();

}  // namespace mirel::cli_shim
