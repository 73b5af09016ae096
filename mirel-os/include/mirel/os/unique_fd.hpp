// An owned file descriptor, closed when the owner goes.
#pragma once

#include "mirel/support/unique_fd.hpp"

namespace mirel::os {

using support::UniqueFd;

}  // namespace mirel::os
