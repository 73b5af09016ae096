// Reads a SetSecretMasks payload. The payload carries secrets, so this reader is our own:
// names and values are decoded straight into wiping buffers, and nothing of the text is
// copied anywhere else (a general JSON library keeps token bytes in buffers it never wipes).
//
// Accepted: {"seq": <u64>, "masks": [<mask>...]} with exactly those keys, or the
// positional form [<seq>, [<mask>...]]; a mask is {"name": <string>, "value": <string>}
// or [<name>, <value>]. Only white space may follow. A value may hold at most
// kMaxMaskValue bytes once decoded; a longer one refuses the whole payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "mirel/support/wiping.hpp"

namespace mirel::pty_host {

// The longest mask value accepted, in bytes. Every byte of a held secret costs a few hundred
// bytes of matcher tables (each of its many encoded forms is searched for) for the rest of
// the host's life; 64 KiB holds any key, token or certificate chain a terminal shows.
inline constexpr size_t kMaxMaskValue = 64 * 1024;

struct ReceivedMask {
  support::WipingBytes name;
  support::WipingBytes value;
};

struct SecretMasksPayload {
  uint64_t seq = 0;
  std::vector<ReceivedMask> masks;
};

// The class of a failed read, the only part of it that is ever reported.
enum class PayloadError {
  Io,      // never produced: the payload is already in memory
  Syntax,  // malformed JSON, invalid UTF-8 or escapes, text after the value
  Data,    // well-formed JSON that is not a valid payload
  ValueTooLong,  // of the Data class: a mask value longer than kMaxMaskValue
  Eof,     // the input ends inside a value (an empty payload too)
};

std::string_view payload_error_class(PayloadError e);

// Parses `text`. Allocation failure is reported as std::bad_alloc; every partial result
// is wiped on the way out.
std::expected<SecretMasksPayload, PayloadError> parse_secret_masks(std::span<const uint8_t> text);

}  // namespace mirel::pty_host
