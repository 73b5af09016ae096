#include "session_cleanup.hpp"

namespace mirel::pty_host {

void SessionCleanup::cleanup(Child& child) { child.kill(); }

}  // namespace mirel::pty_host
