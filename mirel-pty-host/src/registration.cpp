#include "registration.hpp"

namespace mirel::pty_host {

void start_reg_delay(RegistrationBundle) {}

}  // namespace mirel::pty_host
