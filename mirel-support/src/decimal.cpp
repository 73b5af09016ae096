/*
 * Parses unsigned decimal text up to a maximum the caller picks, and gives the wording for each
 * way it can fail.
 */
#include "mirel/support/decimal.hpp"

namespace mirel::support {

std::string_view display(DecimalError e) {
  switch (e) {
    case DecimalError::NotDecimal:
      return "not an unsigned decimal number";
    case DecimalError::TooLarge:
      return "number too large";
  }
  return "not an unsigned decimal number";
}

std::expected<uint64_t, DecimalError> parse_decimal(std::string_view text, uint64_t max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::unexpected(DecimalError::NotDecimal);
  uint64_t value = 0;
  bool too_large = false;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return std::unexpected(DecimalError::NotDecimal);
    // The test below is value * 10 + digit <= max, rearranged so nothing wraps. With max 255 and
    // value 25, digit 5 passes (250 / 10 = 25) and digit 6 fails (249 / 10 = 24).
    const auto digit = static_cast<uint64_t>(ch - '0');
    // Keep scanning after an overflow so that "99999999999999999999x" is still NotDecimal.
    if (too_large || digit > max || value > (max - digit) / 10) {
      too_large = true;
      continue;
    }
    value = value * 10 + digit;
  }
  if (too_large) return std::unexpected(DecimalError::TooLarge);
  return value;
}

}  // namespace mirel::support
