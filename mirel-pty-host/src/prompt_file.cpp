#include "prompt_file.hpp"

namespace mirel::pty_host {

std::expected<void, support::Error> validate_prompt(const std::optional<std::string>&,
                                                   const std::optional<std::string>&) {
  return {};
}

std::expected<std::optional<PromptFile>, support::Error> prepare_prompt(const std::optional<std::string>&,
                                                                       const std::optional<std::string>&,
                                                                       const std::filesystem::path&) {
  return std::optional<PromptFile>{};
}

void cleanup_prompt(const std::filesystem::path&) {}

}  // namespace mirel::pty_host
