// Answers the terminal queries that programs in the shell write to their terminal.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "control_frames.hpp"

namespace mirel::pty_host {

class QueryResponder {
 public:
  explicit QueryResponder(std::shared_ptr<ThemeSlot> theme) : theme_(std::move(theme)) {}
  // Advances over a chunk of raw output; returns the replies for the queries it completed.
  std::vector<uint8_t> scan(std::span<const uint8_t> chunk);

 private:
  std::shared_ptr<ThemeSlot> theme_;
};

}  // namespace mirel::pty_host
