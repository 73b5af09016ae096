#include "strict_base64.hpp"

#include <fmt/format.h>

#include "mirel/support/encoding.hpp"

namespace mirel::job_runner {
namespace {

int symbol_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string shown(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7f) return fmt::format("'{}'", c);
  return fmt::format("0x{:02x}", u);
}

}  // namespace

std::expected<std::vector<uint8_t>, std::string> decode_strict_base64(std::string_view text) {
  const auto invalid_symbol = [&](size_t i) {
    return std::unexpected(fmt::format("invalid symbol {} at offset {}", shown(text[i]), i));
  };
  // The first byte that is neither a symbol nor padding that only padding or other bytes
  // follow: "QQ== " names the space, not the padding before it.
  size_t last_symbol = 0;
  for (size_t i = 0; i < text.size(); ++i)
    if (symbol_value(text[i]) >= 0) last_symbol = i;
  for (size_t i = 0; i < text.size(); ++i) {
    if (symbol_value(text[i]) >= 0 || (text[i] == '=' && i > last_symbol)) continue;
    return invalid_symbol(i);
  }
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  const size_t body = text.size() - pad;
  for (size_t i = 0; i < body; ++i)
    if (symbol_value(text[i]) < 0) return invalid_symbol(i);  // padding beyond two
  if (text.size() % 4 != 0) return std::unexpected(fmt::format("invalid length {}: padding is required", text.size()));
  if (body % 4 == 1) return std::unexpected(fmt::format("invalid length {}", text.size()));
  if (pad > 0) {
    // Only 2 or 3 symbols may share a group with padding; their unused bits must be zero.
    int last = symbol_value(text[body - 1]);
    int unused_mask = pad == 2 ? 0x0f : 0x03;
    if ((last & unused_mask) != 0)
      return std::unexpected(fmt::format("invalid last symbol {} at offset {}", shown(text[body - 1]), body - 1));
  }
  auto decoded = mirel::support::base64_decode(text);
  if (!decoded) return std::unexpected(std::string("invalid base64"));
  return std::move(*decoded);
}

}  // namespace mirel::job_runner
