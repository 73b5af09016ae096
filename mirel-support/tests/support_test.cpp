/*
 * Exercises the support helpers for time, encodings, UUIDs, errors and wiped buffers. The tests
 * share no state, and apart from the random UUIDs they compare against fixed values.
 */
#include <gtest/gtest.h>

#include <regex>

#include "mirel/support/encoding.hpp"
#include "mirel/support/error.hpp"
#include "mirel/support/random.hpp"
#include "mirel/support/time.hpp"
#include "mirel/support/wiping.hpp"

using namespace mirel::support;

TEST(Rfc3339, FractionUsesFewestExactDigits) {
  using namespace std::chrono;
  // A whole second, so the added fraction alone decides how many digits appear.
  SystemTime base{seconds(1765761487)};  // 2025-12-15T01:18:07Z
  struct Case {
    nanoseconds frac;
    const char* want;
  } cases[] = {
      {nanoseconds(0), "2025-12-15T01:18:07+00:00"},
      {milliseconds(123), "2025-12-15T01:18:07.123+00:00"},
      {microseconds(123400), "2025-12-15T01:18:07.123400+00:00"},
      {nanoseconds(1), "2025-12-15T01:18:07.000000001+00:00"},
      {milliseconds(500), "2025-12-15T01:18:07.500+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(rfc3339_utc(base + c.frac), c.want);
  // The extra 456 microseconds are cut off, not rounded.
  EXPECT_EQ(rfc3339_utc_millis_z(base + microseconds(123456)), "2025-12-15T01:18:07.123Z");
}

TEST(Base64, RoundTripsBothAlphabetsAndRejectsForeignCharacters) {
  struct Case {
    std::string plain, standard, url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg=="},
      {"fo", "Zm8=", "Zm8="},
      {"foo", "Zm9v", "Zm9v"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  // The bytes FB FF BF split into the indexes 62, 63, 62, 63, the only ones where the alphabets
  // differ, so that row shows a mixed-up table at once.
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(bytes_of(c.plain)), c.standard);
    EXPECT_EQ(base64_encode(bytes_of(c.plain), Base64Alphabet::UrlSafe), c.url);
    auto back = base64_decode(c.standard);
    ASSERT_TRUE(back);
    EXPECT_EQ(std::string(back->begin(), back->end()), c.plain);
  }
  EXPECT_EQ(base64_encode(bytes_of("f"), Base64Alphabet::Standard, false), "Zg");
  // These characters belong to the URL-safe alphabet, and the default decoder refuses them.
  EXPECT_FALSE(base64_decode("-_-_"));
  EXPECT_FALSE(base64_decode("Z"));
}

TEST(Hex, EncodesLowercaseAndDecodesEitherCase) {
  EXPECT_EQ(hex_encode(bytes_of("\x01\xab")), "01ab");
  auto b = hex_decode("01AB");
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, (std::vector<uint8_t>{0x01, 0xab}));
  EXPECT_FALSE(hex_decode("0"));
  EXPECT_FALSE(hex_decode("zz"));
}

TEST(Uuid, IsVersion4LowercaseAndFresh) {
  // The fixed 4 is the version digit, and [89ab] is what the two variant bits allow.
  std::regex shape("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::string a = uuid_v4(), b = uuid_v4();
  EXPECT_TRUE(std::regex_match(a, shape)) << a;
  // Relies on chance: 122 bits are random, so equal values would mean the bytes are not fresh.
  EXPECT_NE(a, b);
}

TEST(Error, ChainKeepsOutermostFirst) {
  // Each call wraps a temporary, so this runs the overload that moves; the last context added
  // comes out first.
  Error e = Error("root").context("middle").context("outer");
  EXPECT_EQ(e.message(), "outer");
  EXPECT_EQ(e.display_chain(), "outer: middle: root");
}

TEST(Wiping, EraseFrontWipesVacatedTail) {
  WipingBytes buf{'a', 'b', 'c', 'd'};
  // 'd' moves to index 0, and the three slots behind it must be cleared.
  wiping_erase_front(buf, 3);
  ASSERT_EQ(buf.size(), 1u);
  EXPECT_EQ(buf[0], 'd');
  // The shifted-out bytes in spare capacity are zeroed.
  EXPECT_EQ(buf.data()[1], 0);
  // This slot held 'd' before the shift, and without the wipe a copy would remain here.
  EXPECT_EQ(buf.data()[3], 0);
}
