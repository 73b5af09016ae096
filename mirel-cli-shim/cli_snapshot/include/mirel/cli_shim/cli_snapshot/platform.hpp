// The platform words of the codex tool's npm packages: the operating-system word in a platform
// package's name and, per architecture, the target triple of the folder that holds its binary.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace mirel::cli_shim::cli_snapshot::platform {

struct Arch {
  std::string_view word;    // "x64" or "arm64"; "x64" is tested first
  std::string_view triple;  // the vendor folder's target triple
};

struct Table {
  std::string_view os_word;
  std::array<Arch, 2> archs;
};

inline constexpr Table MACOS{"darwin", {{{"x64", "x86_64-apple-darwin"}, {"arm64", "aarch64-apple-darwin"}}}};
inline constexpr Table LINUX{"linux",
                             {{{"x64", "x86_64-unknown-linux-musl"}, {"arm64", "aarch64-unknown-linux-musl"}}}};

#if defined(__APPLE__)
inline constexpr const Table& CURRENT = MACOS;
#else
inline constexpr const Table& CURRENT = LINUX;
#endif

// The triple of architecture word `word` on this platform.
constexpr std::optional<std::string_view> triple_of(std::string_view word) {
  for (const auto& arch : CURRENT.archs)
    if (arch.word == word) return arch.triple;
  return std::nullopt;
}

}  // namespace mirel::cli_shim::cli_snapshot::platform
