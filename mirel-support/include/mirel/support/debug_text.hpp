// A text shown in double quotes with backslash escapes for quotation marks, backslashes and
// control characters (the `{:?}` debug form), so a name in a diagnostic can never fake a line of
// its own.
#pragma once

#include <string>
#include <string_view>

namespace mirel::support {

std::string debug_quoted(std::string_view text);

}  // namespace mirel::support
