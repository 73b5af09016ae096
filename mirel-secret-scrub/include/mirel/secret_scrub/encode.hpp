// The encoded forms under which a secret may reach a terminal: raw, CR LF and CR CR LF line ends,
// Base64 at each byte alignment (both alphabets), hexadecimal, percent-encoded and
// JSON-escaped. Every buffer here that holds secret-derived bytes wipes itself.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "mirel/support/encoding.hpp"
#include "mirel/support/wiping.hpp"

namespace mirel::secret_scrub::encode {

using support::Base64Alphabet;
using support::WipingBytes;

// Secrets shorter than this give no variants: too short to mask without masking noise.
inline constexpr size_t kMinSecretLength = 4;

inline constexpr std::string_view kHexLower = "0123456789abcdef";
inline constexpr std::string_view kHexUpper = "0123456789ABCDEF";

// Percent-encoding modes: which bytes stay, how space and '~' are written.
//   0: unreserved                       space %20, '~' kept
//   1: unreserved and '/'               space %20, '~' kept
//   2: unreserved and ! ' ( ) *         space %20, '~' kept
//   3: unreserved                       space '+', '~' kept
//   4: unreserved and '*'               space '+', '~' as %7E
inline constexpr int kPercentModes = 5;
// JSON string escaping modes (no surrounding quotes, '/' never escaped):
//   0: only what JSON requires
//   1: also every code point above 0x7E, one \u form per UTF-16 code unit
//   2: also & < > U+2028 U+2029
inline constexpr int kJsonModes = 3;

// All variants of `secret`, in a fixed order, without empty or repeated entries.
// Empty for secrets shorter than kMinSecretLength.
std::vector<WipingBytes> variants(std::span<const uint8_t> secret);

// The Base64 characters fully determined by `secret` when it starts `offset` (0 to 2)
// bytes into a Base64-encoded stream. May be empty.
WipingBytes base64_core(std::span<const uint8_t> secret, unsigned offset, Base64Alphabet alphabet);

// Two digits per byte, high nibble first, from a 16-character digit table.
WipingBytes hex(std::span<const uint8_t> secret, std::string_view digits);

// The secret percent-encoded in `mode` (0 to 4).
WipingBytes percent(std::span<const uint8_t> secret, int mode);

// True when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool valid_utf8(std::span<const uint8_t> bytes);

// The secret escaped as the inside of a JSON string in `mode` (0 to 2). The secret must be
// valid UTF-8; an empty buffer is returned otherwise.
WipingBytes json_escape(std::span<const uint8_t> secret, int mode);

}  // namespace mirel::secret_scrub::encode
