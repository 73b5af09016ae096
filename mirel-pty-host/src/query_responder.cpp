/*
 * Watches the shell's output for terminal queries and builds the replies a terminal would send.
 * scan feeds the bytes through a state machine that collects CSI, OSC and DCS sequences in
 * separate buffers and, at the end of one, passes it to dispatch_csi, classify_osc or
 * dispatch_dcs. State and buffers outlast a call, so a query split between two chunks is answered
 * once its last byte arrives; chunks must therefore come in output order. Colour answers come from
 * the shared theme, and without one those queries get no reply.
 */
#include "query_responder.hpp"

#include <cstring>

#include "mirel/secret_scrub/encode.hpp"
#include "protocol.hpp"

namespace mirel::pty_host {

namespace {

constexpr uint8_t kEsc = 0x1b;
constexpr uint8_t kBel = 0x07;

void append(std::vector<uint8_t>& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One channel widened to 16 bits (0xab becomes abab), in the "rgb:" form.
void append_rgb(std::vector<uint8_t>& out, Color c) {
  static constexpr char kDigits[] = "0123456789abcdef";
  append(out, "rgb:");
  const uint8_t channels[] = {c.r, c.g, c.b};
  for (size_t i = 0; i < 3; ++i) {
    if (i > 0) out.push_back('/');
    // Writing the byte twice multiplies it by 257, so 0 stays 0 and 255 becomes exactly 65535.
    const auto hi = static_cast<uint8_t>(kDigits[channels[i] >> 4]);
    const auto lo = static_cast<uint8_t>(kDigits[channels[i] & 0xf]);
    out.insert(out.end(), {hi, lo, hi, lo});
  }
}

// The reply ends the way the query did, with BEL or with ESC and a backslash.
void append_terminator(std::vector<uint8_t>& out, QueryResponder::OscTerminator t) {
  if (t == QueryResponder::OscTerminator::Bel) {
    out.push_back(kBel);
  } else {
    out.insert(out.end(), {kEsc, '\\'});
  }
}

// The xterm 256-colour palette beyond the 16 theme colours: a 6x6x6 cube, then 24 greys.
std::optional<Color> palette_color(uint16_t index, const TerminalTheme& theme) {
  if (index < 16) {
    if (index >= theme.ansi.size()) return std::nullopt;
    return parse_hex_color(theme.ansi[index]);
  }
  if (index < 232) {
    // The offset is read as three base-6 digits for red, green and blue, with levels 0, 95, 135,
    // 175, 215 and 255. Index 208 gives n = 192, digits 5, 2, 0 and the colour (255, 135, 0).
    const int n = index - 16;
    auto level = [](int l) { return static_cast<uint8_t>(l == 0 ? 0 : 40 * l + 55); };
    return Color{level(n / 36), level((n / 6) % 6), level(n % 6)};
  }
  if (index < 256) {
    // Runs from 8 at index 232 to 238 at index 255, so the ramp holds neither pure black nor pure
    // white.
    const auto grey = static_cast<uint8_t>(8 + 10 * (index - 232));
    return Color{grey, grey, grey};
  }
  return std::nullopt;
}

std::optional<uint16_t> parse_index(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    // Checked after each digit, so v cannot overflow however long the text is: 65535 passes, 65536
    // is refused.
    if (v > 0xffff) return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

// Calls `f` for each ";"-separated part of `s`.
template <typename F>
void for_each_part(std::string_view s, F&& f) {
  for (;;) {
    const size_t semi = s.find(';');
    // Without a semicolon substr takes the whole rest. Empty parts are passed on too: "a;;b" gives
    // "a", "" and "b", and an empty text gives one empty part.
    f(s.substr(0, semi));
    if (semi == std::string_view::npos) return;
    s.remove_prefix(semi + 1);
  }
}

}  // namespace

std::optional<Color> parse_hex_color(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(kSpace) - first + 1);
  if (text.empty() || text.front() != '#') return std::nullopt;
  text.remove_prefix(1);
  int d[6];
  if (text.size() != 3 && text.size() != 6) return std::nullopt;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((d[i] = hex_digit(text[i])) < 0) return std::nullopt;
  }
  if (text.size() == 3) {
    // A short digit stands for itself doubled, and 17 * d does that: "#0f8" gives (0, 255, 136),
    // the same as "#00ff88".
    return Color{static_cast<uint8_t>(17 * d[0]), static_cast<uint8_t>(17 * d[1]), static_cast<uint8_t>(17 * d[2])};
  }
  return Color{static_cast<uint8_t>(d[0] * 16 + d[1]), static_cast<uint8_t>(d[2] * 16 + d[3]),
               static_cast<uint8_t>(d[4] * 16 + d[5])};
}

std::vector<uint8_t> QueryResponder::scan(std::span<const uint8_t> chunk) {
  std::vector<uint8_t> replies;
  const uint8_t* p = chunk.data();
  const uint8_t* const end = p + chunk.size();
  while (p < end) {
    if (state_ == State::Ground) {
      // Ordinary output: skip straight to the next ESC.
      const void* esc = std::memchr(p, kEsc, static_cast<size_t>(end - p));
      if (esc == nullptr) break;
      p = static_cast<const uint8_t*>(esc) + 1;
      state_ = State::Escape;
      continue;
    }
    if (state_ == State::Csi) {
      // Coloured output is mostly CSI sequences: their bytes are taken in one run.
      p = csi_run(p, end, replies);
      continue;
    }
    step(*p++, replies);
  }
  return replies;
}

void QueryResponder::step(uint8_t b, std::vector<uint8_t>& replies) {
  switch (state_) {
    case State::Ground:
      if (b == kEsc) state_ = State::Escape;
      return;
    case State::Escape:
      switch (b) {
        case kEsc:
          return;
        case '[':
          csi_.len = 0;
          state_ = State::Csi;
          return;
        case ']':
          osc_.len = 0;
          state_ = State::Osc;
          return;
        case 'P':
          dcs_.len = 0;
          state_ = State::Dcs;
          return;
        // The content of these strings is skipped up to its terminator, so text in them that looks
        // like a query gets no answer.
        case 'X':
        case '^':
        case '_':
          state_ = State::IgnoreString;
          return;
        // Other escapes are treated as finished here; in ESC ( B the "B" then passes as ordinary
        // output.
        default:
          state_ = State::Ground;
          return;
      }
    case State::Csi:
      csi_run(&b, &b + 1, replies);
      return;
    case State::Dcs:
      if (b == kBel || b == kEsc) {
        // Answered at the ESC already, before the "\" that completes the terminator.
        dispatch_dcs(replies);
        // After an ESC the backslash is still to come, and StringEnd swallows it.
        state_ = b == kBel ? State::Ground : State::StringEnd;
      } else if (dcs_.full()) {
        // A request too long for the buffer is dropped unanswered, and the rest of it is skipped.
        state_ = State::IgnoreString;
      } else {
        dcs_.push(b);
      }
      return;
    case State::Osc:
      if (b == kBel) {
        classify_osc(OscTerminator::Bel, replies);
        state_ = State::Ground;
      } else if (b == kEsc) {
        state_ = State::OscEscape;
      } else if (osc_.full()) {
        // Unlike a long CSI sequence, which is judged on its first bytes, an overlong OSC string
        // is given up whole.
        state_ = State::IgnoreString;
      } else {
        osc_.push(b);
      }
      return;
    case State::OscEscape:
      if (b == kBel || b == '\\') {
        classify_osc(b == kBel ? OscTerminator::Bel : OscTerminator::St, replies);
        state_ = State::Ground;
      } else if (b != kEsc) {
        // The ESC did not start a terminator: it and the byte after it are left out, and
        // collecting goes on. A further ESC keeps waiting for the backslash.
        state_ = State::Osc;
      }
      return;
    case State::IgnoreString:
      if (b == kBel) {
        state_ = State::Ground;
      } else if (b == kEsc) {
        state_ = State::StringEnd;
      }
      return;
    case State::StringEnd:
      if (b == kBel || b == '\\') {
        state_ = State::Ground;
      } else if (b != kEsc) {
        state_ = State::IgnoreString;
      }
      return;
  }
}

const uint8_t* QueryResponder::csi_run(const uint8_t* p, const uint8_t* end, std::vector<uint8_t>& replies) {
  for (; p < end; ++p) {
    // Bytes from 0x40 to 0x7e end a CSI sequence; what came before is its parameters. The return
    // value points past the final byte, where scan resumes.
    if (*p >= 0x40 && *p <= 0x7e) {
      dispatch_csi(*p, replies);
      state_ = State::Ground;
      return p + 1;
    }
    if (!csi_.full()) csi_.push(*p);  // a longer sequence is judged on its first bytes
  }
  return p;
}

void QueryResponder::dispatch_csi(uint8_t final_byte, std::vector<uint8_t>& replies) {
  // The view leaves out the final byte: ESC [ ? 2031 h arrives as "?2031" with final byte 'h'.
  const std::string_view p = csi_.view();
  switch (final_byte) {
    case 'c':
      if (p.empty() || p == "0") append(replies, "\x1b[?62;22c");
      if (p == ">" || p == ">0") append(replies, "\x1b[>1;10;0c");
      return;
    case 'n':
      if (p == "5") append(replies, "\x1b[0n");
      if (p == "?996" && theme_) {
        const uint8_t scheme = theme_->scheme();
        if (scheme != kSchemeNone) {
          auto report = color_scheme_report(scheme);
          replies.insert(replies.end(), report.begin(), report.end());
        }
      }
      return;
    case 'q':
      if (p == ">" || p == ">0") {
        append(replies, "\x1bP>|Mirel ");
        append(replies, kHostVersion);
        append(replies, "\x1b\\");
      }
      return;
    case 'h':
    case 'l':
      // One sequence may switch several modes, so "?25;2031" counts as well. Parts are compared
      // whole, and "12031" does not match.
      if (p.size() > 1 && p.front() == '?' && theme_) {
        bool names_2031 = false;
        for_each_part(p.substr(1), [&](std::string_view part) { names_2031 = names_2031 || part == "2031"; });
        if (names_2031) theme_->set_mode_2031(final_byte == 'h');
      }
      return;
    default:
      return;
  }
}

void QueryResponder::dispatch_dcs(std::vector<uint8_t>& replies) {
  // A capability request: answered as "not known", whatever was asked for.
  if (dcs_.view().starts_with("+q")) append(replies, "\x1bP0+r\x1b\\");
}

void QueryResponder::classify_osc(OscTerminator terminator, std::vector<uint8_t>& replies) {
  const std::string_view s = osc_.view();
  osc_.len = 0;  // the bytes stay readable until the next one is collected
  if (!secret_scrub::encode::valid_utf8({reinterpret_cast<const uint8_t*>(s.data()), s.size()})) return;
  const size_t semi = s.find(';');
  if (semi == std::string_view::npos) return;
  const std::string_view command = s.substr(0, semi);
  const std::string_view rest = s.substr(semi + 1);
  const bool dynamic = command == "10" || command == "11" || command == "12";
  // Other commands, such as window titles, leave here before the theme is consulted. For 10 to 12
  // a value other than "?" sets a colour and needs no reply.
  if (!(dynamic && rest == "?") && command != "4") return;
  if (!theme_) return;

  theme_->with_theme([&](const std::optional<TerminalTheme>& theme) {
    if (!theme) return;
    if (dynamic) {
      const std::string& text = command == "10" ? theme->foreground : command == "11" ? theme->background : theme->cursor;
      auto c = parse_hex_color(text);
      // A theme colour that does not parse leaves the query unanswered rather than sending a
      // made-up value.
      if (!c) return;
      append(replies, "\x1b]");
      append(replies, command);
      replies.push_back(';');
      append_rgb(replies, *c);
      append_terminator(replies, terminator);
      return;
    }
    // "4;index;?;index;?...": each index asked with "?" is answered; pairs that set a
    // colour, and a last index without its partner, are passed over.
    std::string_view index_text;
    bool have_index = false;
    for_each_part(rest, [&](std::string_view part) {
      // Flips with each part, so odd parts are indexes and even parts their requests. For
      // "1;?;300;?;2;#fff" index 1 is answered if the theme has a valid colour for it, 300 lies
      // outside the palette, and 2 is a colour being set.
      have_index = !have_index;
      if (have_index) {
        index_text = part;
        return;
      }
      const std::string_view request = part;
      const auto index = parse_index(index_text);
      if (request != "?" || !index) return;
      auto c = palette_color(*index, *theme);
      if (!c) return;
      append(replies, "\x1b]4;");
      // The parsed number is sent back, not the text of the query, so "007" is answered as 7.
      append(replies, std::to_string(*index));
      replies.push_back(';');
      append_rgb(replies, *c);
      append_terminator(replies, terminator);
    });
  });
}

}  // namespace mirel::pty_host
