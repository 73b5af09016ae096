/*
 * Checks the strict Base64 decoder with a table of accepted and refused texts, then the exact
 * wording and offset of its refusals.
 */
#include <gtest/gtest.h>

#include "strict_base64.hpp"

using mirel::job_runner::decode_strict_base64;

namespace {

TEST(StrictBase64, AcceptsOnlyTheCanonicalPaddedForm) {
  struct Case {
    const char* text;
    std::optional<std::string> want;  // nothing: refused
  } cases[] = {
      {"", ""},
      {"aGVsbG8K", "hello\n"},
      {"QQ==", "A"},
      {"QUI=", "AB"},
      {"AP8A/w==", std::string("\0\xff\0\xff", 4)},
      {"QQ", std::nullopt},         // padding is required
      {"QUI", std::nullopt},
      {"QR==", std::nullopt},       // non-zero trailing bits
      {"QUJ=", std::nullopt},
      {"aGVs bG8K", std::nullopt},  // no white space
      {"aGVsbG8K\n", std::nullopt},
      {"aGVsbG8-", std::nullopt},   // the URL-safe alphabet is not this one
      {"====", std::nullopt},
      {"Q===", std::nullopt},
      {"QQ=A", std::nullopt},
      {"A", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = decode_strict_base64(c.text);
    if (!c.want) {
      EXPECT_FALSE(r.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
    // Compared with lengths, because a decoded value may hold zero bytes.
    EXPECT_EQ(std::string(r->begin(), r->end()), *c.want) << c.text;
  }
  EXPECT_EQ(decode_strict_base64("aGVs bG8K").error(), "invalid symbol ' ' at offset 4");
  // R is 17, or 010001 in bits. One output byte takes only the top two of them, so the low four
  // must be zero, as they are in Q, 010000.
  EXPECT_EQ(decode_strict_base64("QR==").error(), "invalid last symbol 'R' at offset 1");
  // Valid padding is not the fault; the byte after it is.
  EXPECT_EQ(decode_strict_base64("QQ== ").error(), "invalid symbol ' ' at offset 4");
  EXPECT_EQ(decode_strict_base64("QUI=\n").error(), "invalid symbol 0x0a at offset 4");
  // A lone padding sign in the third place needs another after it, so the sign is blamed, not the
  // A.
  EXPECT_EQ(decode_strict_base64("QQ=A").error(), "invalid symbol '=' at offset 2");
  EXPECT_EQ(decode_strict_base64("Q===").error(), "invalid symbol '=' at offset 1");
}

}  // namespace
