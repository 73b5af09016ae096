// Diagnostics: each line reaches standard error in a single write(2), so lines from
// concurrent threads never interleave.
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace mirel::support {

// Writes `line` followed by a newline in one write to standard error.
void diag_line(std::string_view line);

template <typename... Args>
void diag(fmt::format_string<Args...> f, Args&&... args) {
  diag_line(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace mirel::support
