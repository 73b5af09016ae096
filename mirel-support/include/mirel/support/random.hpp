// Randomness from the kernel (getrandom) and version-4 UUIDs.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace mirel::support {

// Fills `out` from getrandom(2); retries on EINTR and short reads. Aborts only if the
// kernel cannot supply randomness at all, which leaves nothing safe to do.
void fill_random(std::span<uint8_t> out);

// A random UUID version 4, lowercase and hyphenated.
std::string uuid_v4();

}  // namespace mirel::support
