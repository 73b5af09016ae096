/*
 * Escapes control characters and broken UTF-8 while keeping readable text. ASCII bytes are handled
 * directly; the rest go through a decoder that reports a sequence's length and code point, or 0
 * when the bytes are malformed.
 */
#include "mirel/support/one_line.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace mirel::support {
namespace {

// Length of the well-formed UTF-8 sequence starting at text[i] (no overlong forms, no
// surrogates, nothing above U+10FFFF), or 0 when the byte there does not begin one.
size_t utf8_sequence_length(std::string_view text, size_t i, uint32_t& code_point) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  size_t len = 0;
  uint32_t cp = 0;
  // These bounds apply to the first continuation byte only; later ones may be anything from 0x80
  // to 0xbf. Narrowing them rejects bad forms early: E0 80 AF fails because 0x80 is below 0xa0.
  unsigned char lo = 0x80;
  unsigned char hi = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    len = 2;
    cp = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    len = 3;
    cp = lead & 0x0f;
    if (lead == 0xe0) lo = 0xa0;  // overlong
    if (lead == 0xed) hi = 0x9f;  // surrogates
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    len = 4;
    cp = lead & 0x07;
    if (lead == 0xf0) lo = 0x90;  // overlong
    if (lead == 0xf4) hi = 0x8f;  // above U+10FFFF
  } else {
    return 0;
  }
  if (i + len > text.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const unsigned char c = byte(i + k);
    const unsigned char min = k == 1 ? lo : 0x80;
    const unsigned char max = k == 1 ? hi : 0xbf;
    if (c < min || c > max) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20ac.
    cp = (cp << 6) | (c & 0x3f);
  }
  code_point = cp;
  return len;
}

}  // namespace

std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c < 0x20 || c == 0x7f) {
        out += fmt::format("\\x{:02x}", c);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    uint32_t cp = 0;
    const size_t len = utf8_sequence_length(text, i, cp);
    if (len == 0) {
      out += fmt::format("\\x{:02x}", c);
      // Step over one byte only, since the next may start a good sequence: in C3 C3 A9 the first
      // byte is escaped and the other two are kept.
      ++i;
      continue;
    }
    // A decoded code point is at least 0x80 here, so this one test picks out the C1 controls.
    if (cp <= 0x9f) {
      out += fmt::format("\\u{{{:x}}}", cp);
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

}  // namespace mirel::support
