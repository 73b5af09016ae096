// Numbers given as text by a user (command-line options): unsigned decimal only. Library
// conversions also take octal ("010" as eight), hexadecimal, leading blanks or exponents; a
// user id written "01000" must never become 512.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <string_view>

namespace mirel::support {

enum class DecimalError {
  NotDecimal,  // "not an unsigned decimal number"
  TooLarge,    // "number too large"
};

std::string_view display(DecimalError e);

// An optional '+', then one or more ASCII digits, and nothing else. Leading zeros are decimal
// ("010" is ten). A value above `max` is TooLarge.
std::expected<uint64_t, DecimalError> parse_decimal(std::string_view text,
                                                    uint64_t max = std::numeric_limits<uint64_t>::max());

// parse_decimal bounded by the range of T.
template <std::unsigned_integral T>
std::expected<T, DecimalError> parse_decimal_as(std::string_view text) {
  auto v = parse_decimal(text, std::numeric_limits<T>::max());
  if (!v) return std::unexpected(v.error());
  return static_cast<T>(*v);
}

}  // namespace mirel::support
