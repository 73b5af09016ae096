/*
 * Converts bytes to and from Base64 and hex text. The Base64 encoder appends to a buffer the
 * caller owns, and base64_encode wraps it to return a string. Both decoders give nullopt for bad
 * input, so a caller does not see a partial result.
 */
#include "mirel/support/encoding.hpp"

namespace mirel::support {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps a character back to its table index, or -1. The alphabets differ only at 62 and 63, so a
// character from the other one is refused.
int decode_char(char c, Base64Alphabet alphabet) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (alphabet == Base64Alphabet::Standard) {
    if (c == '+') return 62;
    if (c == '/') return 63;
  } else {
    if (c == '-') return 62;
    if (c == '_') return 63;
  }
  return -1;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void base64_encode_into(std::span<const uint8_t> data, Base64Alphabet alphabet, bool pad,
                        std::vector<uint8_t>& out) {
  const char* table = alphabet == Base64Alphabet::Standard ? kStandard : kUrlSafe;
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes form one 24-bit number, which is then read as four 6-bit indexes from the top
    // down.
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out.push_back(static_cast<uint8_t>(table[(v >> 18) & 63]));
    out.push_back(static_cast<uint8_t>(table[(v >> 12) & 63]));
    out.push_back(static_cast<uint8_t>(table[(v >> 6) & 63]));
    out.push_back(static_cast<uint8_t>(table[v & 63]));
  }
  size_t rest = data.size() - i;
  if (rest == 0) return;
  // One or two bytes remain, placed as if zero bytes followed. "f" is 0x66, so v is 0x660000 and
  // the indexes are 25 and 32, giving "Zg" before padding.
  uint32_t v = uint32_t{data[i]} << 16;
  if (rest == 2) v |= uint32_t{data[i + 1]} << 8;
  out.push_back(static_cast<uint8_t>(table[(v >> 18) & 63]));
  out.push_back(static_cast<uint8_t>(table[(v >> 12) & 63]));
  if (rest == 2) out.push_back(static_cast<uint8_t>(table[(v >> 6) & 63]));
  if (pad) {
    out.push_back('=');
    if (rest == 1) out.push_back('=');
  }
}

std::string base64_encode(std::span<const uint8_t> data, Base64Alphabet alphabet, bool pad) {
  std::vector<uint8_t> out;
  // Rounds up to whole groups of four: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  base64_encode_into(data, alphabet, pad, out);
  return std::string(out.begin(), out.end());
}

std::optional<std::vector<uint8_t>> base64_decode(std::string_view text, Base64Alphabet alphabet) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // Four characters carry three bytes; a single one left over has 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = decode_char(c, alphabet);
    if (v < 0) return std::nullopt;
    // Bits already written out are not cleared: they drift off the top of the unsigned value, and
    // the 0xff mask hides the rest. For "Zg", acc is 25 * 64 + 32 = 1632, and 1632 >> 4 is 0x66.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>((acc >> bits) & 0xff));
    }
  }
  return out;
}

std::string hex_encode(std::span<const uint8_t> data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::optional<std::vector<uint8_t>> hex_decode(std::string_view text) {
  // Besides refusing half a byte, this keeps text[i + 1] in range below.
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_value(text[i]);
    int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  return out;
}

}  // namespace mirel::support
