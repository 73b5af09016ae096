// The job's strict Base64 for its standard input. Text it accepts is exactly the padded
// standard encoding of what it decodes to; the encoding of any bytes is accepted and
// decodes back to them; a refusal's message is one line.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mirel/support/encoding.hpp"
#include "strict_base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using mirel::job_runner::decode_strict_base64;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto decoded = decode_strict_base64(text);
  if (decoded) {
    if (mirel::support::base64_encode(*decoded) != text) std::abort();
  } else {
    for (unsigned char c : decoded.error()) {
      if (c < 0x20 || c == 0x7f) std::abort();
    }
  }
  std::string encoded = mirel::support::base64_encode(std::span<const uint8_t>(data, size));
  auto back = decode_strict_base64(encoded);
  if (!back || !std::equal(back->begin(), back->end(), data, data + size) || back->size() != size) std::abort();
  return 0;
}
