#include "query_responder.hpp"

namespace mirel::pty_host {

std::vector<uint8_t> QueryResponder::scan(std::span<const uint8_t>) { return {}; }

}  // namespace mirel::pty_host
