#include "mirel/support/one_line.hpp"

#include <gtest/gtest.h>

#include <string>

namespace mirel::support {
namespace {

// Outside text stays on one line and cannot drive the terminal showing it; readable text,
// non-ASCII included, stays readable.
TEST(OneLine, EscapesControlsAndBytesOutsideUtf8) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain text, caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "plain text, caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("\x1b[31m\x00\x7f", 7), "\\x1b[31m\\x00\\x7f"},
      {"\xc2\x9b" "2J \xc2\xa0", "\\u{9b}2J \xc2\xa0"},  // C1 CSI as a code point; NBSP kept
      {"\xc2\x80\xc2\x9f", "\\u{80}\\u{9f}"},
      {"\x9b" "2J", "\\x9b2J"},                          // 8-bit CSI, a lone continuation byte
      {"\xff\xfe", "\\xff\\xfe"},
      {"\xc0\xaf", "\\xc0\\xaf"},                        // overlong solidus
      {"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},               // overlong, three bytes
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},               // a surrogate
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},      // above U+10FFFF
      {"\xe2\x82", "\\xe2\\x82"},                        // cut short at the end
      {"\xe2\x82x", "\\xe2\\x82x"},                      // cut short before ASCII
      {"\xc3\xc3\xa9", "\\xc3\xc3\xa9"},                 // a bad lead, then a good sequence
  };
  for (const auto& c : cases) EXPECT_EQ(one_line(c.in), c.out) << c.out;
}

}  // namespace
}  // namespace mirel::support
