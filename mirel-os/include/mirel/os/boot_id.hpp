// The identifier of the current boot session, so a reader of a job's receipts can tell
// whether the runner that wrote them lived in this boot.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace mirel::os::boot_id {

// The kernel's per-boot identifier.
inline constexpr const char* kBootIdPath = "/proc/sys/kernel/random/boot_id";

// One read of the identifier from `source`: its content with white space trimmed at both
// ends (invalid UTF-8 replaced by U+FFFD), or nothing when it cannot be read.
std::optional<std::string> read(const std::filesystem::path& source = kBootIdPath);

// Computes a value once and keeps it; concurrent first calls compute it once. An unreadable
// identifier becomes the empty text, and stays empty.
class BootIdCache {
 public:
  explicit BootIdCache(std::function<std::optional<std::string>()> reader) : reader_(std::move(reader)) {}
  std::string get();

 private:
  std::function<std::optional<std::string>()> reader_;
  std::once_flag once_;
  std::string value_;
};

// The process-wide boot id, read on first use; empty when it could not be read.
std::string boot_id();

}  // namespace mirel::os::boot_id
