// Small text helpers for reading arguments and tool output the way the shim compares them:
// bytes read as UTF-8 with invalid sequences replaced, Unicode white space, option tokens.
#pragma once

#include "mirel/support/utf8.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace mirel::cli_shim::text {

// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
using support::is_utf8;

// `bytes` as UTF-8, each maximal invalid subsequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The words of valid UTF-8 `utf8`, separated by Unicode white space (the White_Space property).
std::vector<std::string_view> words(std::string_view utf8);
// The first word, or an empty view when there is none.
std::string_view first_word(std::string_view utf8);

// `utf8` without Unicode white space at either end.
std::string_view trim(std::string_view utf8);

// The text before the first '=', or the whole argument.
std::string_view token_of(std::string_view arg);

bool starts_with_dash(std::string_view arg);
bool equals_ascii_nocase(std::string_view a, std::string_view b);

// Tool names as the per-tool rules test them (ASCII case ignored).
bool is_tool(std::string_view tool, std::string_view name);

}  // namespace mirel::cli_shim::text
