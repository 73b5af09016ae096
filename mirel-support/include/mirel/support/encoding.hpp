// Base64 (standard and URL-safe alphabets, RFC 4648) and lowercase hex.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mirel::support {

enum class Base64Alphabet { Standard, UrlSafe };

// Encodes with '=' padding when `pad` is true.
std::string base64_encode(std::span<const uint8_t> data, Base64Alphabet alphabet = Base64Alphabet::Standard,
                          bool pad = true);
// Appends the encoding to `out` (for callers that keep the result in a wiping buffer).
void base64_encode_into(std::span<const uint8_t> data, Base64Alphabet alphabet, bool pad,
                        std::vector<uint8_t>& out);
// Decodes; padding is optional. Returns nothing on a character outside the alphabet or a bad length.
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text,
                                                  Base64Alphabet alphabet = Base64Alphabet::Standard);

std::string hex_encode(std::span<const uint8_t> data);
// Accepts upper and lower case; returns nothing on an odd length or a non-hex character.
std::optional<std::vector<uint8_t>> hex_decode(std::string_view text);

inline std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace mirel::support
