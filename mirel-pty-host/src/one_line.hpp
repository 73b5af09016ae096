// Text from outside the host (an agent's reason, a key a client sent) shown in a
// diagnostic: control characters are escaped so the diagnostic stays one line and cannot
// drive the terminal that shows it.
#pragma once

#include <string>
#include <string_view>

namespace mirel::pty_host {

// `text` with C0 controls, DEL and the UTF-8 forms of C1 controls written as escapes
// (\n, \r, \t, \x1b, \u{9b}); everything else unchanged.
std::string one_line(std::string_view text);

}  // namespace mirel::pty_host
