/*
 * Draws bytes from the kernel and shapes sixteen of them into a UUID string.
 */
#include "mirel/support/random.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include "mirel/support/diag.hpp"
#include "mirel/support/encoding.hpp"

namespace mirel::support {

void fill_random(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      diag_line("getrandom failed; no randomness available");
      std::abort();
    }
    // A short read moves the start forward, so the next call asks only for the remainder.
    done += static_cast<size_t>(n);
  }
}

std::string uuid_v4() {
  std::array<uint8_t, 16> b{};
  fill_random(b);
  // The high nibble becomes the version, so 0xab turns into 0x4b. Byte 8 gets the top bits 10,
  // which makes its first digit 8, 9, a or b.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  std::string hex = hex_encode(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) +
         "-" + hex.substr(20, 12);
}

}  // namespace mirel::support
