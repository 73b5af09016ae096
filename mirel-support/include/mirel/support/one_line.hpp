// Text from outside a program (a peer's reason, a key a client sent, a file's bytes) shown in a
// diagnostic: it is escaped so the diagnostic stays one line and cannot drive the terminal that
// shows it.
#pragma once

#include <string>
#include <string_view>

namespace mirel::support {

// `text` with line feed, carriage return and tab written as \n, \r, \t; other C0 controls, DEL
// and every byte that is not part of a valid UTF-8 sequence written as \xNN (two lowercase hex
// digits); C1 control code points (U+0080..U+009F) written as \u{NN}. Valid UTF-8 otherwise is
// kept unchanged.
std::string one_line(std::string_view text);

}  // namespace mirel::support
