/*
 * Pins which texts count as unsigned decimal numbers, which error each bad one gets, and where the
 * limits fall. One table runs at the full 64-bit range; the second test covers narrower types,
 * explicit maximums and the error wording.
 */
#include "mirel/support/decimal.hpp"

#include <gtest/gtest.h>

#include <string>

namespace mirel::support {
namespace {

TEST(Decimal, OnlyUnsignedDecimalWithAnOptionalPlus) {
  using E = DecimalError;
  struct Case {
    // An owning string lets the "5\0" case keep its NUL; a bare literal would stop at "5" and
    // parse.
    std::string text;
    std::expected<uint64_t, E> want;
  };
  // The two values around 2^64 mark the exact edge of the range. A long run of digits is TooLarge,
  // but the same run followed by x is NotDecimal, because bad characters win over overflow
  // wherever they stand.
  const Case cases[] = {
      {"0", 0},
      {"5", 5},
      {"+5", 5},
      {"010", 10},  // leading zeros are decimal, never octal
      {"01000", 1000},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::unexpected(E::TooLarge)},
      {"99999999999999999999999", std::unexpected(E::TooLarge)},
      {"99999999999999999999999x", std::unexpected(E::NotDecimal)},
      {"", std::unexpected(E::NotDecimal)},
      {"+", std::unexpected(E::NotDecimal)},
      {"++5", std::unexpected(E::NotDecimal)},
      {"-0", std::unexpected(E::NotDecimal)},
      {"-5", std::unexpected(E::NotDecimal)},
      {"0x10", std::unexpected(E::NotDecimal)},
      {"0b1", std::unexpected(E::NotDecimal)},
      {"1e3", std::unexpected(E::NotDecimal)},
      {" 5", std::unexpected(E::NotDecimal)},
      {"5 ", std::unexpected(E::NotDecimal)},
      {"\t5", std::unexpected(E::NotDecimal)},
      {"5\n", std::unexpected(E::NotDecimal)},
      {"1.0", std::unexpected(E::NotDecimal)},
      {"1_000", std::unexpected(E::NotDecimal)},
      {"\xd9\xa5", std::unexpected(E::NotDecimal)},  // ARABIC-INDIC DIGIT FIVE
      {std::string("5\0", 2), std::unexpected(E::NotDecimal)},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_decimal(c.text), c.want) << '"' << c.text << '"';
}

TEST(Decimal, BoundedByTheTargetType) {
  EXPECT_EQ(parse_decimal_as<uint16_t>("65535"), 65535);
  EXPECT_EQ(parse_decimal_as<uint16_t>("65536"), std::unexpected(DecimalError::TooLarge));
  // The limit is on the value, not on the number of digits, so leading zeros do not count against
  // it.
  EXPECT_EQ(parse_decimal_as<uint16_t>("+00065535"), 65535);
  EXPECT_EQ(parse_decimal_as<uint32_t>("4294967295"), 4294967295u);
  EXPECT_EQ(parse_decimal_as<uint32_t>("4294967296"), std::unexpected(DecimalError::TooLarge));
  EXPECT_EQ(parse_decimal_as<uint8_t>("255"), 255);
  EXPECT_EQ(parse_decimal_as<uint8_t>("256"), std::unexpected(DecimalError::TooLarge));
  // A digit above the maximum has to be refused before max - digit is computed, which would wrap
  // for 5 - 7.
  EXPECT_EQ(parse_decimal("7", 5), std::unexpected(DecimalError::TooLarge));
  // The maximum itself is accepted.
  EXPECT_EQ(parse_decimal("5", 5), 5u);
  EXPECT_EQ(display(DecimalError::NotDecimal), "not an unsigned decimal number");
  EXPECT_EQ(display(DecimalError::TooLarge), "number too large");
}

}  // namespace
}  // namespace mirel::support
