// Base64 for the job's standard input, read strictly: standard alphabet, "=" padding
// required, no white space, and the unused low bits of the last symbol zero, so every input
// has exactly one accepted text.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace mirel::job_runner {

std::expected<std::vector<uint8_t>, std::string> decode_strict_base64(std::string_view text);

}  // namespace mirel::job_runner
