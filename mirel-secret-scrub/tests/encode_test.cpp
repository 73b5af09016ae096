/*
 * Tests the encoders that turn a secret into the forms searched for. Whole variant lists are
 * compared with a fixture in order, so a missing, extra or moved form fails; the other tests use
 * short inputs whose right answer can be worked out by hand. Small helpers turn byte buffers into
 * strings for comparing and printing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "mirel/secret_scrub/encode.hpp"
#include "mirel/support/encoding.hpp"

using namespace mirel::secret_scrub;
using mirel::support::Base64Alphabet;
using mirel::support::WipingBytes;
using mirel::support::bytes_of;
using mirel::support::hex_decode;

namespace {

std::string text(const WipingBytes& b) { return std::string(b.begin(), b.end()); }

std::vector<std::string> texts(const std::vector<WipingBytes>& list) {
  std::vector<std::string> out;
  for (const auto& v : list) out.push_back(text(v));
  return out;
}

// Unsigned char keeps bytes from 0x80 up positive, so 0xC3 prints as two hex digits without sign
// extension.
std::string printable(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

}  // namespace

// The fixture holds the variant lists made by Python and Node for secrets chosen to take
// every path (see fixtures/gen_variants.py): all 4-byte secrets over a mixed alphabet, a
// character above U+FFFF, DEL, invalid UTF-8, the five percent modes, LF to CR LF and CR CR LF.
TEST(EncodeVariants, MatchTheIndependentlyMadeFixture) {
  std::ifstream in(MIREL_SCRUB_FIXTURES "/variants.tsv");
  ASSERT_TRUE(in) << "missing fixture";
  std::string line;
  size_t lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    std::vector<std::string> fields;
    std::stringstream ss(line);
    std::string field;
    while (std::getline(ss, field, '\t')) fields.push_back(field);
    // Splitting an empty line yields no field at all; this one keeps fields[0] in range.
    if (line.empty()) fields.push_back("");
    auto secret = hex_decode(fields[0]);
    ASSERT_TRUE(secret) << line;
    std::vector<std::string> want;
    for (size_t i = 1; i < fields.size(); ++i) {
      auto v = hex_decode(fields[i]);
      ASSERT_TRUE(v);
      want.emplace_back(v->begin(), v->end());
    }
    std::string s(secret->begin(), secret->end());
    EXPECT_EQ(texts(encode::variants(*secret)), want) << "secret " << printable(s);
    if (secret->size() < 4) {
      EXPECT_TRUE(want.empty());
    }
  }
  // A cut-off fixture would otherwise pass with few or no secrets tried.
  EXPECT_GT(lines, 1300u);
}

TEST(EncodeVariants, ShapeOfTheList) {
  // Unreserved only: percent and JSON forms repeat the raw form and are dropped.
  auto list = texts(encode::variants(bytes_of("Abc-123_x.y")));
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list[0], "Abc-123_x.y");
  for (const auto& v : list) {
    EXPECT_EQ(std::count(list.begin(), list.end(), v), 1) << v;
    EXPECT_EQ(v.find('%'), std::string::npos) << "percent forms of unreserved text repeat the raw form";
  }
  // Digits only: the upper-case hex repeats the lower-case one.
  auto digits = texts(encode::variants(bytes_of("1234567890")));
  // ASCII digits are 0x30 to 0x39, so their hex has no letters. The Base64 forms of ten bytes have
  // 12 or 13 characters, so only hex can be 20 long.
  EXPECT_EQ(std::count(digits.begin(), digits.end(), "31323334353637383930"), 1);
  EXPECT_EQ(std::find_if(digits.begin(), digits.end(), [](const std::string& s) { return s.size() == 20 && s != "31323334353637383930"; }),
            digits.end());
}

TEST(EncodeBase64Core, FourByteSecretGivesFiveFourFiveCharacters) {
  // With all bits set each six-bit group is 63, so a character that mixed in leading zeros would
  // show. At offset 1 the core runs from 13 / 6 = 2 to 40 / 6 = 6, four characters.
  auto s = bytes_of("\xff\xff\xff\xff");
  EXPECT_EQ(text(encode::base64_core(s, 0, Base64Alphabet::Standard)), "/////");
  EXPECT_EQ(text(encode::base64_core(s, 1, Base64Alphabet::Standard)), "////");
  EXPECT_EQ(text(encode::base64_core(s, 2, Base64Alphabet::UrlSafe)), "_____");
  // Both bounds come to 2 here, because no character takes all six bits from the single byte.
  EXPECT_TRUE(encode::base64_core(bytes_of("a"), 1, Base64Alphabet::Standard).empty());
}

TEST(EncodePercent, ModesSeparateSpaceTildeAndSubDelimiters) {
  // Modes 0 and 3 differ just in the space; mode 4 also keeps the asterisk and escapes the tilde.
  auto s = bytes_of("a~b*c'd/e f(g)!h\xc3\xa9");
  const char* want[] = {
      "a~b%2Ac%27d%2Fe%20f%28g%29%21h%C3%A9",
      "a~b%2Ac%27d/e%20f%28g%29%21h%C3%A9",
      "a~b*c'd%2Fe%20f(g)!h%C3%A9",
      "a~b%2Ac%27d%2Fe+f%28g%29%21h%C3%A9",
      "a%7Eb*c%27d%2Fe+f%28g%29%21h%C3%A9",
  };
  for (int mode = 0; mode < encode::kPercentModes; ++mode) EXPECT_EQ(text(encode::percent(s, mode)), want[mode]) << mode;
}

TEST(EncodeJson, EscapesPerMode) {
  auto s = bytes_of("a\"\\/\b\f\n\r\t\x01\x7f&<>\xe2\x80\xa8\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(text(encode::json_escape(s, 0)),
            "a\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\x7f&<>\xe2\x80\xa8\xc3\xa9\xf0\x9f\x98\x80");
  // DEL is above 0x7E, so this mode escapes it. U+1F600 becomes a pair: 0xF600 >> 10 is 0x3D,
  // giving d83d, and the low ten bits, 0x200, give de00.
  EXPECT_EQ(text(encode::json_escape(s, 1)),
            "a\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u007f&<>\\u2028\\u00e9\\ud83d\\ude00");
  EXPECT_EQ(text(encode::json_escape(s, 2)),
            "a\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\x7f\\u0026\\u003c\\u003e\\u2028\xc3\xa9\xf0\x9f\x98\x80");
}

TEST(EncodeJson, Utf8Validation) {
  // The longest valid case is U+10FFFF, the last code point allowed. The overlong one would decode
  // to 0x2F, below the two-byte minimum of 0x80.
  struct Case {
    const char* bytes;
    bool valid;
  } cases[] = {
      {"plain", true},         {"\xc3\xa9", true},          {"\xf4\x8f\xbf\xbf", true},
      {"\xc3", false},         {"\xc3(", false},            {"\xc0\xaf", false},  // overlong
      {"\xed\xa0\x80", false},  // surrogate
      {"\xf4\x90\x80\x80", false},  // past U+10FFFF
      {"\xff", false},         {"\x80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(encode::valid_utf8(bytes_of(c.bytes)), c.valid) << printable(c.bytes);
  // No JSON forms for invalid UTF-8: the list ends with the last new percent form (mode 2).
  auto list = texts(encode::variants(bytes_of("ab\xc3(cd")));
  // The other modes all write the bracket as %28, so modes 3 and 4 repeat mode 0 and are dropped.
  EXPECT_EQ(list.back(), "ab%C3(cd");
}
