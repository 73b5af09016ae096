/*
 * Parses a JSON record of a sequence number and a list of masks in two passes over the same bytes.
 * Validator proves the text well formed and reports Syntax or Eof. Reader then decodes it and
 * reports Data or ValueTooLong for a wrong shape, type or size. The order matters: Reader indexes
 * the text mostly without bounds checks and skips separators unseen, which holds only for text
 * that Validator has accepted. Decoded strings go into WipingBytes buffers.
 */
#include "masker_payload.hpp"

#include <cstring>
#include <optional>

#include "mirel/secret_scrub/encode.hpp"

namespace mirel::pty_host {
namespace {

// Arrays and objects are checked by recursion, so this bounds the stack use: 128 nested levels
// pass, and the 129th is a Syntax error.
constexpr int kMaxDepth = 128;

bool is_space(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(uint8_t c) { return c >= '0' && c <= '9'; }

int hex_value(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// First pass: is the text one well-formed JSON value followed only by white space? Copies
// nothing. Ends with Eof when the text stops inside a value.
class Validator {
 public:
  explicit Validator(std::span<const uint8_t> t) : t_(t) {}

  // An empty result means success. Anything but white space after the value is refused, so "[] x"
  // is a Syntax error.
  std::optional<PayloadError> run() {
    skip_space();
    if (auto e = value(0)) return e;
    skip_space();
    if (i_ != t_.size()) return PayloadError::Syntax;
    return std::nullopt;
  }

 private:
  bool at_end() const { return i_ >= t_.size(); }
  void skip_space() {
    while (!at_end() && is_space(t_[i_])) ++i_;
  }

  std::optional<PayloadError> value(int depth) {
    if (at_end()) return PayloadError::Eof;
    switch (t_[i_]) {
      case '{': return object(depth + 1);
      case '[': return array(depth + 1);
      case '"': return string();
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      // Any other byte lands here too; number() refuses it unless it is a digit or "-".
      default: return number();
    }
  }

  // "tru" at the end of the text is Eof, "trx" is Syntax. In "truex" the word matches and the
  // caller refuses the x.
  std::optional<PayloadError> literal(std::string_view word) {
    for (char c : word) {
      if (at_end()) return PayloadError::Eof;
      if (t_[i_] != static_cast<uint8_t>(c)) return PayloadError::Syntax;
      ++i_;
    }
    return std::nullopt;
  }

  std::optional<PayloadError> number() {
    if (!at_end() && t_[i_] == '-') ++i_;
    if (at_end()) return PayloadError::Eof;
    // A leading zero stands alone: in "01" the number ends after the 0, and the caller then meets
    // the 1 where a separator or the end belongs.
    if (t_[i_] == '0') {
      ++i_;
    } else if (is_digit(t_[i_])) {
      while (!at_end() && is_digit(t_[i_])) ++i_;
    } else {
      return PayloadError::Syntax;
    }
    if (!at_end() && t_[i_] == '.') {
      ++i_;
      // "1." at the end of the text is Eof, as more digits could follow, while "1.x" is Syntax.
      if (at_end()) return PayloadError::Eof;
      if (!is_digit(t_[i_])) return PayloadError::Syntax;
      while (!at_end() && is_digit(t_[i_])) ++i_;
    }
    if (!at_end() && (t_[i_] == 'e' || t_[i_] == 'E')) {
      ++i_;
      if (!at_end() && (t_[i_] == '+' || t_[i_] == '-')) ++i_;
      if (at_end()) return PayloadError::Eof;
      if (!is_digit(t_[i_])) return PayloadError::Syntax;
      while (!at_end() && is_digit(t_[i_])) ++i_;
    }
    return std::nullopt;
  }

  std::optional<PayloadError> escape_unit(uint32_t& unit) {
    unit = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) return PayloadError::Eof;
      int h = hex_value(t_[i_++]);
      if (h < 0) return PayloadError::Syntax;
      unit = unit << 4 | static_cast<uint32_t>(h);
    }
    return std::nullopt;
  }

  // Callers have seen the opening quote at the cursor. On success the cursor stands just after the
  // closing one.
  std::optional<PayloadError> string() {
    ++i_;  // opening quote
    for (;;) {
      if (at_end()) return PayloadError::Eof;
      uint8_t c = t_[i_];
      if (c == '"') {
        ++i_;
        return std::nullopt;
      }
      if (c < 0x20) return PayloadError::Syntax;
      if (c == '\\') {
        ++i_;
        if (at_end()) return PayloadError::Eof;
        uint8_t e = t_[i_++];
        if (e == 'u') {
          uint32_t unit;
          if (auto err = escape_unit(unit)) return err;
          if (unit >= 0xDC00 && unit <= 0xDFFF) return PayloadError::Syntax;  // lone trailing surrogate
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            // A leading surrogate must be followed by an escaped trailing one.
            if (at_end()) return PayloadError::Eof;
            if (t_[i_] != '\\') return PayloadError::Syntax;
            ++i_;
            if (at_end()) return PayloadError::Eof;
            if (t_[i_++] != 'u') return PayloadError::Syntax;
            uint32_t low;
            if (auto err = escape_unit(low)) return err;
            if (low < 0xDC00 || low > 0xDFFF) return PayloadError::Syntax;
          }
        } else if (std::strchr("\"\\/bfnrt", e) == nullptr || e == 0) {
          // strchr also matches the zero that ends its list, so a zero byte needs the separate
          // test above.
          return PayloadError::Syntax;
        }
        continue;
      }
      if (c < 0x80) {
        ++i_;
        continue;
      }
      if (auto err = utf8_sequence()) return err;
    }
  }

  // One multi-byte UTF-8 character: no overlong forms, surrogates or values past U+10FFFF.
  std::optional<PayloadError> utf8_sequence() {
    uint8_t b0 = t_[i_];
    // The lead byte gives the length: 0xC3 means 2, 0xE2 means 3. A stray continuation byte such
    // as 0x80 gives 0 and is refused.
    size_t len = (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : (b0 & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0) return PayloadError::Syntax;
    // The character runs past the end. E2 82 could still be completed and is Eof; E2 41 could not,
    // and is Syntax.
    if (i_ + len > t_.size()) {
      for (size_t k = i_ + 1; k < t_.size(); ++k) {
        if ((t_[k] & 0xC0) != 0x80) return PayloadError::Syntax;
      }
      return PayloadError::Eof;
    }
    if (!secret_scrub::encode::valid_utf8(t_.subspan(i_, len))) return PayloadError::Syntax;
    i_ += len;
    return std::nullopt;
  }

  // `depth` already counts this array, so the test comes before anything inside it is visited.
  std::optional<PayloadError> array(int depth) {
    if (depth > kMaxDepth) return PayloadError::Syntax;
    ++i_;
    skip_space();
    if (at_end()) return PayloadError::Eof;
    // The empty array is handled before the loop, so that a value is required after every comma:
    // "[1,]" reaches number() at the "]" and fails.
    if (t_[i_] == ']') {
      ++i_;
      return std::nullopt;
    }
    for (;;) {
      skip_space();
      if (auto e = value(depth)) return e;
      skip_space();
      if (at_end()) return PayloadError::Eof;
      uint8_t c = t_[i_++];
      if (c == ']') return std::nullopt;
      if (c != ',') return PayloadError::Syntax;
    }
  }

  std::optional<PayloadError> object(int depth) {
    if (depth > kMaxDepth) return PayloadError::Syntax;
    ++i_;
    skip_space();
    if (at_end()) return PayloadError::Eof;
    if (t_[i_] == '}') {
      ++i_;
      return std::nullopt;
    }
    for (;;) {
      skip_space();
      if (at_end()) return PayloadError::Eof;
      // Also refuses a trailing comma, since "}" is not the start of a key.
      if (t_[i_] != '"') return PayloadError::Syntax;
      if (auto e = string()) return e;
      skip_space();
      if (at_end()) return PayloadError::Eof;
      if (t_[i_++] != ':') return PayloadError::Syntax;
      skip_space();
      if (auto e = value(depth)) return e;
      skip_space();
      if (at_end()) return PayloadError::Eof;
      uint8_t c = t_[i_++];
      if (c == '}') return std::nullopt;
      if (c != ',') return PayloadError::Syntax;
    }
  }

  std::span<const uint8_t> t_;
  size_t i_ = 0;
};

// Second pass over text already known to be well formed: reads the record, failing with
// Data where the shape or a type is wrong.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> t) : t_(t) {}

  // Takes two forms of the same record: [7, [...]] by position, or {"seq": 7, "masks": [...]} with
  // the keys in any order.
  std::expected<SecretMasksPayload, PayloadError> payload() {
    SecretMasksPayload out;
    skip_space();
    if (peek() == '[') {
      bool ok = positional(2, [&](size_t k) { return k == 0 ? read_u64(out.seq) : read_masks(out.masks); });
      if (!ok) return std::unexpected(failure_);
      return out;
    }
    if (peek() != '{') return std::unexpected(PayloadError::Data);
    bool have_seq = false, have_masks = false;
    bool ok = keyed([&](std::string_view key) {
      // The comma operator notes the key as seen and then returns the result of the read. A second
      // "seq" fails the test and falls through to the refusal below.
      if (key == "seq" && !have_seq) return have_seq = true, read_u64(out.seq);
      if (key == "masks" && !have_masks) return have_masks = true, read_masks(out.masks);
      return false;  // unknown or repeated key
    });
    // keyed() accepts an object that lacks members, even an empty one, so the flags are what catch
    // a missing key.
    if (!ok || !have_seq || !have_masks) return std::unexpected(failure_);
    return out;
  }

 private:
  uint8_t peek() const { return t_[i_]; }
  void skip_space() {
    while (i_ < t_.size() && is_space(t_[i_])) ++i_;
  }

  // Reads "[a, b, ...]" with exactly `count` elements, each by element(k).
  template <typename F>
  bool positional(size_t count, F&& element) {
    ++i_;
    skip_space();
    size_t k = 0;
    if (peek() == ']') {
      ++i_;
      return count == 0;
    }
    for (;;) {
      skip_space();
      // The count is tested first, so element() is not called with an index past the last one. A
      // short list such as [7] fails at the "]" instead.
      if (k >= count || !element(k)) return false;
      ++k;
      skip_space();
      // Validation leaves just "," or "]" possible here, so one step consumes either.
      if (t_[i_++] == ']') return k == count;
    }
  }

  // Reads "{...}", handing each key to member(key), which reads the value.
  template <typename F>
  bool keyed(F&& member) {
    ++i_;
    skip_space();
    if (peek() == '}') {
      ++i_;
      return true;
    }
    for (;;) {
      skip_space();
      // The key lives for one round, so member() must not keep the view it is given.
      support::WipingBytes key;
      read_string_into(key);
      skip_space();
      ++i_;  // ':'
      skip_space();
      if (!member(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()))) return false;
      skip_space();
      if (t_[i_++] == '}') return true;
    }
  }

  bool read_u64(uint64_t& v) {
    if (!is_digit(peek())) return false;  // negative, or not a number
    v = 0;
    while (i_ < t_.size() && is_digit(t_[i_])) {
      uint64_t d = t_[i_++] - '0';
      // Tests for overflow before multiplying. With v = 1844674407370955161, a next digit of 5
      // gives exactly UINT64_MAX and passes; for 6 the limit drops to 1844674407370955160 and the
      // number is refused.
      if (v > (UINT64_MAX - d) / 10) return false;
      v = v * 10 + d;
    }
    // A fraction or exponent is refused even when the value is whole: neither 1.0 nor 1e3 is
    // taken.
    return i_ >= t_.size() || (t_[i_] != '.' && t_[i_] != 'e' && t_[i_] != 'E');
  }

  bool read_string(support::WipingBytes& out) {
    if (peek() != '"') return false;
    read_string_into(out);
    return true;
  }

  // The limit applies to decoded bytes, not to the escaped source, and a value of exactly
  // kMaxMaskValue passes. The reason is stored in failure_ because the callers on the way up pass
  // on just false.
  bool read_value(support::WipingBytes& out) {
    if (!read_string(out)) return false;
    if (out.size() <= kMaxMaskValue) return true;
    failure_ = PayloadError::ValueTooLong;
    return false;
  }

  bool read_masks(std::vector<ReceivedMask>& masks) {
    // Reads one mask, as [name, value] or as an object with both keys, and adds it to the list
    // only when it is complete. Masks keep their order, and repeated names are not merged.
    auto one = [&]() {
      ReceivedMask m;
      if (peek() == '[') {
        if (!positional(2, [&](size_t k) { return k == 0 ? read_string(m.name) : read_value(m.value); })) return false;
      } else if (peek() == '{') {
        bool have_name = false, have_value = false;
        bool ok = keyed([&](std::string_view key) {
          if (key == "name" && !have_name) return have_name = true, read_string(m.name);
          if (key == "value" && !have_value) return have_value = true, read_value(m.value);
          return false;
        });
        if (!ok || !have_name || !have_value) return false;
      } else {
        return false;
      }
      masks.push_back(std::move(m));
      return true;
    };
    if (peek() != '[') return false;
    ++i_;
    skip_space();
    if (peek() == ']') {
      ++i_;
      return true;
    }
    for (;;) {
      skip_space();
      if (!one()) return false;
      skip_space();
      if (t_[i_++] == ']') return true;
    }
  }

  // Validator has checked these four digits, so hex_value cannot give -1 here.
  uint32_t unit() {
    uint32_t u = 0;
    for (int k = 0; k < 4; ++k) u = u << 4 | static_cast<uint32_t>(hex_value(t_[i_++]));
    return u;
  }

  // U+00E9 takes the two-byte form: 0xC0 | 3 = C3, then 0x80 | 0x29 = A9.
  static void put_utf8(support::WipingBytes& out, uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<uint8_t>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<uint8_t>(0xC0 | cp >> 6));
      out.push_back(static_cast<uint8_t>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<uint8_t>(0xE0 | cp >> 12));
      out.push_back(static_cast<uint8_t>(0x80 | (cp >> 6 & 0x3F)));
      out.push_back(static_cast<uint8_t>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<uint8_t>(0xF0 | cp >> 18));
      out.push_back(static_cast<uint8_t>(0x80 | (cp >> 12 & 0x3F)));
      out.push_back(static_cast<uint8_t>(0x80 | (cp >> 6 & 0x3F)));
      out.push_back(static_cast<uint8_t>(0x80 | (cp & 0x3F)));
    }
  }

  // Decodes the string at the cursor (known to be valid). The decoded text is never longer
  // than its source, so one reservation makes the buffer its final size.
  void read_string_into(support::WipingBytes& out) {
    size_t start = ++i_;
    size_t end = start;
    while (t_[end] != '"') end += t_[end] == '\\' ? 2 : 1;
    out.reserve(end - start);
    while (i_ < end) {
      uint8_t c = t_[i_++];
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      uint8_t e = t_[i_++];
      switch (e) {
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          uint32_t cp = unit();
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            i_ += 2;  // "\u"
            cp = 0x10000 + ((cp - 0xD800) << 10) + (unit() - 0xDC00);
          }
          put_utf8(out, cp);
          cp = 0;
          break;
        }
        default: out.push_back(e);  // '"', '\\', '/'
      }
    }
    ++i_;  // closing quote
  }

  std::span<const uint8_t> t_;
  size_t i_ = 0;
  PayloadError failure_ = PayloadError::Data;  // what a refused record is reported as
};

}  // namespace

std::string_view payload_error_class(PayloadError e) {
  switch (e) {
    case PayloadError::Io: return "Io";
    case PayloadError::Syntax: return "Syntax";
    case PayloadError::Data:
    // An overlong value shares the class name "Data", so a caller that needs the difference must
    // look at the enum value.
    case PayloadError::ValueTooLong: return "Data";
    case PayloadError::Eof: return "Eof";
  }
  return "Syntax";
}

std::expected<SecretMasksPayload, PayloadError> parse_secret_masks(std::span<const uint8_t> text) {
  // {"seq": 1, "masks": {}} passes this check, as it is valid JSON, and is then refused by Reader
  // as Data.
  if (auto e = Validator(text).run()) return std::unexpected(*e);
  return Reader(text).payload();
}

}  // namespace mirel::pty_host
