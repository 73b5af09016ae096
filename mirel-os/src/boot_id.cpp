/*
 * Reads the boot identifier, cleans it and keeps it for the life of the process. boot_id asks one
 * static BootIdCache, whose first get calls read; read takes the raw bytes, repairs the UTF-8 and
 * then trims. A failed first read is kept as empty text and not tried again.
 */
#include "mirel/os/boot_id.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "mirel/os/unique_fd.hpp"

namespace mirel::os::boot_id {
namespace {

// Copies `in`, replacing each ill-formed UTF-8 sequence by U+FFFD.
std::string sanitize_utf8(std::string_view in) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  size_t i = 0;
  while (i < in.size()) {
    auto c = static_cast<unsigned char>(in[i]);
    // The lead byte gives the length: 0xC3 means 2, 0xE2 means 3, and a stray continuation byte
    // such as 0x80 gives 0, which is ill-formed.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = len != 0 && i + len <= in.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(in[i + k]) & 0xC0) == 0x80;
    if (ok && len > 1) {
      uint32_t cp = c & (0xFF >> (len + 1));
      for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(in[i + k]) & 0x3F);
      static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      // Rejects overlong forms, surrogates and values above U+10FFFF. The bytes C0 80 decode to 0,
      // below the two-byte minimum of 0x80.
      ok = cp >= kMin[len] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
    }
    if (!ok) {
      out += kReplacement;
      // Only one byte is skipped, so E2 82 followed by A gives two replacements and then A.
      ++i;
      continue;
    }
    out.append(in.substr(i, len));
    i += len;
  }
  return out;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

}  // namespace

std::optional<std::string> read(const std::filesystem::path& source) {
  UniqueFd fd(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string raw;
  char buf[256];
  // The identifier is a few dozen bytes; the bound keeps a strange source from growing us.
  while (raw.size() < 4096) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A read error discards what was already collected, while an empty source gives empty text.
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  return std::string(trim(sanitize_utf8(raw)));
}

std::string BootIdCache::get() {
  // If the reader throws, the flag stays unset and the next call tries again.
  std::call_once(once_, [this] { value_ = reader_().value_or(std::string()); });
  return value_;
}

std::string boot_id() {
  static BootIdCache cache([] { return read(); });
  return cache.get();
}

}  // namespace mirel::os::boot_id
