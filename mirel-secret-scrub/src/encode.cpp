#include "mirel/secret_scrub/encode.hpp"

#include <algorithm>
#include <cstring>

namespace mirel::secret_scrub::encode {
namespace {

// Unpadded Base64 of `data`, appended to `out`. The shared encoder writes into a plain
// vector; it is given its full size up front so it never reallocates, and is wiped before
// it is released.
void base64_into(std::span<const uint8_t> data, Base64Alphabet alphabet, WipingBytes& out) {
  std::vector<uint8_t> text;
  text.reserve((data.size() + 2) / 3 * 4);
  struct Wipe {
    std::vector<uint8_t>& v;
    ~Wipe() { support::wipe(v.data(), v.capacity()); }
  } wipe_text{text};
  support::base64_encode_into(data, alphabet, /*pad=*/false, text);
  out.insert(out.end(), text.begin(), text.end());
}

bool is_unreserved(uint8_t b) {
  return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
         b == '.' || b == '_';
}

bool percent_keeps(uint8_t b, int mode) {
  if (is_unreserved(b)) return true;
  switch (mode) {
    case 0:
    case 3:
      return b == '~';
    case 1:
      return b == '~' || b == '/';
    case 2:
      return b == '~' || b == '!' || b == '\'' || b == '(' || b == ')' || b == '*';
    case 4:
      return b == '*';
    default:
      return false;
  }
}

void push_str(WipingBytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

void push_u_escape(WipingBytes& out, uint32_t unit) {
  out.push_back('\\');
  out.push_back('u');
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(static_cast<uint8_t>(kHexLower[(unit >> shift) & 0xF]));
}

// Decodes one code point of valid UTF-8 at `i`; returns its length in bytes, 0 when invalid.
size_t decode_utf8(std::span<const uint8_t> s, size_t i, uint32_t& cp) {
  uint8_t b0 = s[i];
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t len;
  uint32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((s[i + k] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (s[i + k] & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Adds `candidate` to `list` unless it is empty or already there; a dropped candidate is
// wiped when it goes out of scope.
void offer(std::vector<WipingBytes>& list, WipingBytes candidate) {
  if (candidate.empty()) return;
  for (const auto& have : list) {
    if (have.size() == candidate.size() && std::memcmp(have.data(), candidate.data(), have.size()) == 0) return;
  }
  list.push_back(std::move(candidate));
}

// The secret with every LF replaced by `line_end`.
WipingBytes with_line_ends(std::span<const uint8_t> secret, std::string_view line_end) {
  WipingBytes out;
  out.reserve(secret.size() * line_end.size());
  for (uint8_t b : secret) {
    if (b == '\n') {
      push_str(out, line_end);
    } else {
      out.push_back(b);
    }
  }
  return out;
}

}  // namespace

WipingBytes base64_core(std::span<const uint8_t> secret, unsigned offset, Base64Alphabet alphabet) {
  WipingBytes padded;
  padded.reserve(offset + secret.size());
  padded.insert(padded.end(), offset, uint8_t{0});
  padded.insert(padded.end(), secret.begin(), secret.end());
  WipingBytes full;
  base64_into(padded, alphabet, full);
  // Characters whose six bits all come from the secret: skip those touching the leading
  // zero bytes and the last, partly filled character.
  size_t from = (8 * offset + 5) / 6;
  size_t to = 8 * (offset + secret.size()) / 6;
  WipingBytes core;
  if (to > from) core.assign(full.begin() + static_cast<std::ptrdiff_t>(from), full.begin() + static_cast<std::ptrdiff_t>(to));
  return core;
}

WipingBytes hex(std::span<const uint8_t> secret, std::string_view digits) {
  WipingBytes out;
  out.reserve(secret.size() * 2);
  for (uint8_t b : secret) {
    out.push_back(static_cast<uint8_t>(digits[b >> 4]));
    out.push_back(static_cast<uint8_t>(digits[b & 0xF]));
  }
  return out;
}

WipingBytes percent(std::span<const uint8_t> secret, int mode) {
  WipingBytes out;
  out.reserve(secret.size() * 3);
  for (uint8_t b : secret) {
    if (percent_keeps(b, mode)) {
      out.push_back(b);
    } else if (b == ' ' && mode >= 3) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(static_cast<uint8_t>(kHexUpper[b >> 4]));
      out.push_back(static_cast<uint8_t>(kHexUpper[b & 0xF]));
    }
  }
  return out;
}

bool valid_utf8(std::span<const uint8_t> bytes) {
  uint32_t cp = 0;
  for (size_t i = 0; i < bytes.size();) {
    size_t n = decode_utf8(bytes, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

WipingBytes json_escape(std::span<const uint8_t> secret, int mode) {
  WipingBytes out;
  out.reserve(secret.size() + secret.size() / 2 + 8);
  uint32_t cp = 0;
  for (size_t i = 0; i < secret.size();) {
    size_t n = decode_utf8(secret, i, cp);
    if (n == 0) {
      support::wipe(out.data(), out.size());
      out.clear();
      return out;
    }
    switch (cp) {
      case 0x08: push_str(out, "\\b"); break;
      case 0x09: push_str(out, "\\t"); break;
      case 0x0A: push_str(out, "\\n"); break;
      case 0x0C: push_str(out, "\\f"); break;
      case 0x0D: push_str(out, "\\r"); break;
      case 0x22: push_str(out, "\\\""); break;
      case 0x5C: push_str(out, "\\\\"); break;
      default: {
        bool as_u = cp < 0x20 || (mode == 1 && cp > 0x7E) ||
                    (mode == 2 && (cp == 0x26 || cp == 0x3C || cp == 0x3E || cp == 0x2028 || cp == 0x2029));
        if (!as_u) {
          out.insert(out.end(), secret.begin() + static_cast<std::ptrdiff_t>(i),
                     secret.begin() + static_cast<std::ptrdiff_t>(i + n));
        } else if (cp >= 0x10000) {
          uint32_t v = cp - 0x10000;
          push_u_escape(out, 0xD800 + (v >> 10));
          push_u_escape(out, 0xDC00 + (v & 0x3FF));
          v = 0;
        } else {
          push_u_escape(out, cp);
        }
      }
    }
    i += n;
  }
  support::wipe(&cp, sizeof cp);
  return out;
}

std::vector<WipingBytes> variants(std::span<const uint8_t> secret) {
  std::vector<WipingBytes> list;
  if (secret.size() < kMinSecretLength) return list;
  list.reserve(20);

  offer(list, WipingBytes(secret.begin(), secret.end()));

  if (std::find(secret.begin(), secret.end(), uint8_t{'\n'}) != secret.end()) {
    // LF as CR LF: a cooked terminal's output processing turns each LF into CR LF. And LF
    // as CR CR LF: text that already has CR LF line ends (a Windows-edited PEM file) goes
    // through the same processing, while the mask's value has plain LFs.
    offer(list, with_line_ends(secret, "\r\n"));
    offer(list, with_line_ends(secret, "\r\r\n"));
  }

  for (unsigned offset = 0; offset < 3; ++offset) {
    offer(list, base64_core(secret, offset, Base64Alphabet::Standard));
    offer(list, base64_core(secret, offset, Base64Alphabet::UrlSafe));
  }

  offer(list, hex(secret, kHexLower));
  offer(list, hex(secret, kHexUpper));

  for (int mode = 0; mode < kPercentModes; ++mode) offer(list, percent(secret, mode));

  if (valid_utf8(secret)) {
    for (int mode = 0; mode < kJsonModes; ++mode) offer(list, json_escape(secret, mode));
  }
  return list;
}

}  // namespace mirel::secret_scrub::encode
