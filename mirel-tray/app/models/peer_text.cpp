/*
 * Walks the input one character at a time, checks each UTF-8 sequence by hand, and either copies
 * it or puts U+FFFD in its place; a separate pass escapes markup.
 */
#include "peer_text.hpp"

#include <cstdint>

namespace mirel::tray {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the valid UTF-8 sequence at `text[i]`, or 0 when it is not one.
size_t sequenceLength(std::string_view text, size_t i) {
  // char may be signed, so bytes go through uint8_t before they are shifted or compared.
  auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  uint8_t lead = byte(i);
  size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || i + length > text.size()) return 0;
  // The length marker is masked off the lead byte; each continuation byte then adds six bits.
  uint32_t code = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  // The least code point for each length rejects overlong forms: C0 AF decodes to 0x2F, under the
  // 0x80 that a two-byte sequence must reach.
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < kMin[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

std::string peerText(std::string_view text, size_t maxChars) {
  std::string out;
  out.reserve(std::min(text.size(), maxChars * 4) + 3);
  size_t chars = 0;
  for (size_t i = 0; i < text.size();) {
    // Tested while input remains, so a text of exactly the limit is not marked as cut: with a
    // limit of 3, "abc" stays whole and "abcd" becomes "abc…".
    if (chars == maxChars) {
      out += "\u2026";
      break;
    }
    size_t length = sequenceLength(text, i);
    if (length == 0) {
      out += kReplacement;
      // One byte forward, whatever length the lead byte claimed, so a valid character right after
      // a bad byte is still found.
      i += 1;
    } else if (length == 1 && static_cast<uint8_t>(text[i]) < 0x20 && text[i] != '\t' && text[i] != '\n') {
      out += kReplacement;
      i += 1;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
    ++chars;
  }
  return out;
}

std::string markupEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // A single pass does not revisit the ampersands it writes, so nothing is escaped twice.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace mirel::tray
