// UTF-8 well-formedness, for text that arrives from outside as bytes.
#pragma once

#include <string_view>

namespace mirel::support {

// True when `bytes` is well-formed UTF-8: no overlong forms, no surrogates, nothing above
// U+10FFFF, no sequence cut short.
bool is_utf8(std::string_view bytes);

}  // namespace mirel::support
