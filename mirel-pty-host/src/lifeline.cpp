#include "lifeline.hpp"

namespace mirel::pty_host {

void arm_from_env() {}

}  // namespace mirel::pty_host
