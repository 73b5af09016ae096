// A text shown in double quotes with backslash escapes for quotation marks, backslashes and
// control characters, so a program name in a diagnostic can never fake a line of its own.
#pragma once

#include <string>
#include <string_view>

namespace mirel::job_runner {

std::string debug_quoted(std::string_view text);

}  // namespace mirel::job_runner
