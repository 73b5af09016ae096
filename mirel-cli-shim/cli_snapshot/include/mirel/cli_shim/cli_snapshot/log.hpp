// The snapshot log: one line per failed `snapshot-path`, cut to its second half past 64 KiB.
#pragma once

#include <filesystem>
#include <string_view>

namespace mirel::cli_shim::cli_snapshot::log {

inline constexpr std::string_view LOG_NAME = "snapshot.log";
inline constexpr size_t TRIM_ABOVE = 65536;

// Appends "<secs> <entry>: <message>; launched the global package" to the cache's log. When the
// cache is unusable the line goes to standard error instead. Other errors are ignored.
void failure(const std::filesystem::path& cache, std::string_view entry, std::string_view message);

}  // namespace mirel::cli_shim::cli_snapshot::log
