/*
 * Pins the exact output of debug_quoted for plain text, quotes and controls.
 */
#include <gtest/gtest.h>

#include "mirel/support/debug_text.hpp"

using mirel::support::debug_quoted;

namespace {

TEST(DebugQuoted, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(debug_quoted("/usr/bin/tool"), "\"/usr/bin/tool\"");
  EXPECT_EQ(debug_quoted("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(debug_quoted("x\ny\tz\r"), "\"x\\ny\\tz\\r\"");
  // The length is explicit because the leading NUL would otherwise end the string.
  EXPECT_EQ(debug_quoted(std::string("\0\x1b\x7f", 3)), "\"\\0\\u{1b}\\u{7f}\"");
  EXPECT_EQ(debug_quoted("\xc2\x85 caf\xc3\xa9"), "\"\\u{85} caf\xc3\xa9\"");
}

}  // namespace
