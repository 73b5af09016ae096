/*
 * Handles text as UTF-8 that may be malformed, and offers small helpers for command line words.
 * One decoder drives both the lossy conversion and the word splitting, so they agree on where a
 * bad sequence ends. The splitting functions return views into the caller's buffer, which must
 * outlive them.
 */
#include "mirel/cli_shim/text.hpp"

#include <cstdint>

namespace mirel::cli_shim::text {
namespace {

// Decodes one well-formed UTF-8 sequence at `i`. Returns its length, or 0 when the bytes at
// `i` do not start a well-formed sequence; in that case `invalid_len` is the length of the
// maximal prefix of a sequence that must be replaced by one U+FFFD.
size_t decode(std::string_view s, size_t i, char32_t& cp, size_t& invalid_len) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t b0 = byte(i);
  invalid_len = 1;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t need = 0;
  uint8_t lo = 0x80;
  uint8_t hi = 0xBF;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    // The narrowed bounds for the second byte refuse overlong forms (E0, F0), surrogates (ED) and
    // values above U+10FFFF (F4).
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    const uint8_t b = byte(i + k);
    if (b < lo || b > hi) return 0;
    // Only the second byte has special bounds; later ones take the full continuation range.
    lo = 0x80;
    hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
    // For E2 82 followed by "A", the 82 passes and sets this to 2, then "A" fails, so the two
    // bytes become one replacement character.
    invalid_len = k + 1;
  }
  return need + 1;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  if (is_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  char32_t cp = 0;
  size_t bad = 0;
  for (size_t i = 0; i < bytes.size();) {
    const size_t n = decode(bytes, i, cp, bad);
    if (n != 0) {
      out.append(bytes.substr(i, n));
      i += n;
      continue;
    }
    out.append("\xEF\xBF\xBD");
    // A failed decode sets bad to at least 1, so the loop moves forward on every input.
    i += bad;
  }
  return out;
}

std::vector<std::string_view> words(std::string_view utf8) {
  std::vector<std::string_view> out;
  size_t start = std::string_view::npos;
  char32_t cp = 0;
  size_t bad = 0;
  for (size_t i = 0; i < utf8.size();) {
    size_t n = decode(utf8, i, cp, bad);
    const bool space = n != 0 && is_white_space(cp);
    // Malformed bytes count as part of a word, never as a separator.
    if (n == 0) n = bad;
    if (space && start != std::string_view::npos) {
      out.push_back(utf8.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  if (start != std::string_view::npos) out.push_back(utf8.substr(start));
  return out;
}

std::string_view first_word(std::string_view utf8) {
  char32_t cp = 0;
  size_t bad = 0;
  size_t i = 0;
  // Skip leading white space, then take everything up to the next white space.
  while (i < utf8.size()) {
    const size_t n = decode(utf8, i, cp, bad);
    if (n == 0 || !is_white_space(cp)) break;
    i += n;
  }
  const size_t start = i;
  while (i < utf8.size()) {
    size_t n = decode(utf8, i, cp, bad);
    if (n != 0 && is_white_space(cp)) break;
    i += n == 0 ? bad : n;
  }
  return utf8.substr(start, i - start);
}

// Relies on the words being views into one buffer: the span from the first to the last keeps the
// inner spacing as it was.
std::string_view trim(std::string_view utf8) {
  const auto all = words(utf8);
  if (all.empty()) return {};
  const char* begin = all.front().data();
  const char* end = all.back().data() + all.back().size();
  return std::string_view(begin, static_cast<size_t>(end - begin));
}

std::string_view token_of(std::string_view arg) {
  const size_t eq = arg.find('=');
  return eq == std::string_view::npos ? arg : arg.substr(0, eq);
}

bool starts_with_dash(std::string_view arg) { return !arg.empty() && arg.front() == '-'; }

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Folds ASCII letters only and ignores the locale, so bytes of multibyte characters must match
    // exactly.
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool is_tool(std::string_view tool, std::string_view name) { return equals_ascii_nocase(tool, name); }

}  // namespace mirel::cli_shim::text
