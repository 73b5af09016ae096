#include "mirel/support/utf8.hpp"

#include <gtest/gtest.h>

namespace mirel::support {
namespace {

TEST(Utf8, WellFormedTable) {
  struct Case {
    std::string_view bytes;
    bool ok;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true},
      {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xc0\x80", false},          // overlong NUL
      {"\xe0\x80\xaf", false},      // overlong "/"
      {"\xed\xa0\x80", false},      // a surrogate
      {"\xc3", false},              // cut short
      {"\x80", false},              // a lone continuation byte
      {"\xff", false},
      {std::string_view("a\0b", 3), true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_utf8(c.bytes), c.ok) << testing::PrintToString(std::string(c.bytes));
}

}  // namespace
}  // namespace mirel::support
