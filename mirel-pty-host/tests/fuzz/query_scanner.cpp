// The terminal query scanner. The first byte chooses whether a theme is held and how the
// output is cut into chunks; the rest is PTY output. The replies must be the same whether
// the output arrives whole or in pieces, since a query may be split across reads. They must
// also be the replies to the queries a plain model of the escape sequences finds, its buffers
// unbounded and the scanner's capacities applied as rules: a CSI is judged on its first 32
// parameter bytes, a DCS of more than 64 bytes or an OSC of more than 512 is ignored. Each
// query the model finds is answered by a second scanner fed that query alone, in its shortest
// form, so that scanner never comes near its capacities. The seeds fill each buffer exactly
// and overrun it by one byte.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "query_responder.hpp"

using namespace mirel::pty_host;

namespace {

std::shared_ptr<ThemeSlot> slot_with_theme(bool with_theme) {
  auto slot = std::make_shared<ThemeSlot>();
  if (with_theme) {
    TerminalTheme t;
    t.background = "#1e1e2e";
    t.foreground = "#CDD6F4";
    t.cursor = " #f5e0dc ";
    t.ansi = {"#45475a", "#f38ba8", "#a6e3a1", "not-a-colour", "#fff"};
    (void)slot->apply(t);
  }
  return slot;
}

constexpr uint8_t kEsc = 0x1b;
constexpr uint8_t kBel = 0x07;

// Walks the output as the escape sequence rules read it and hands each whole query, rewritten
// in its shortest form, to `answer`.
template <typename Answer>
void model_queries(std::span<const uint8_t> output, Answer&& answer) {
  enum class State { Ground, Escape, Csi, Dcs, Osc, OscEscape, Ignore, StringEnd } state = State::Ground;
  std::string body;
  bool over = false;  // the string ran past its buffer: it is not answered
  auto start = [&](State s) {
    state = s;
    body.clear();
    over = false;
  };
  auto append = [&](uint8_t b, size_t capacity) {
    if (over || body.size() == capacity) {
      over = true;
      return;
    }
    body.push_back(static_cast<char>(b));
  };
  for (uint8_t b : output) {
    switch (state) {
      case State::Ground:
        if (b == kEsc) state = State::Escape;
        break;
      case State::Escape:
        if (b == '[') start(State::Csi);
        else if (b == ']') start(State::Osc);
        else if (b == 'P') start(State::Dcs);
        else if (b == 'X' || b == '^' || b == '_') state = State::Ignore;
        else if (b != kEsc) state = State::Ground;
        break;
      case State::Csi:
        if (b >= 0x40 && b <= 0x7e) {
          answer("\x1b[" + body.substr(0, 32) + static_cast<char>(b));
          state = State::Ground;
        } else {
          body.push_back(static_cast<char>(b));
        }
        break;
      case State::Dcs:
        if (b == kBel || b == kEsc) {
          if (!over) answer("\x1bP" + body + "\x07");
          state = b == kBel ? State::Ground : State::StringEnd;
        } else {
          append(b, 64);
        }
        break;
      case State::Osc:
        if (b == kBel) {
          if (!over) answer("\x1b]" + body + "\x07");
          state = State::Ground;
        } else if (b == kEsc) {
          state = State::OscEscape;
        } else {
          append(b, 512);
        }
        break;
      case State::OscEscape:
        if (b == kBel || b == '\\') {
          if (!over) answer("\x1b]" + body + (b == kBel ? "\x07" : "\x1b\\"));
          state = State::Ground;
        } else if (b != kEsc) {
          state = State::Osc;
        }
        break;
      case State::Ignore:
        if (b == kBel) state = State::Ground;
        else if (b == kEsc) state = State::StringEnd;
        break;
      case State::StringEnd:
        if (b == kBel || b == '\\') state = State::Ground;
        else if (b != kEsc) state = State::Ignore;
        break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  bool with_theme = data[0] & 1;
  size_t step = 1 + (data[0] >> 1);
  std::span<const uint8_t> output(data + 1, size - 1);

  QueryResponder whole(slot_with_theme(with_theme));
  std::vector<uint8_t> at_once = whole.scan(output);

  QueryResponder pieces(slot_with_theme(with_theme));
  std::vector<uint8_t> piecewise;
  for (size_t off = 0; off < output.size(); off += step) {
    auto r = pieces.scan(output.subspan(off, std::min(step, output.size() - off)));
    piecewise.insert(piecewise.end(), r.begin(), r.end());
  }
  if (at_once != piecewise) std::abort();

  QueryResponder oracle(slot_with_theme(with_theme));
  std::vector<uint8_t> modelled;
  model_queries(output, [&](const std::string& query) {
    auto r = oracle.scan({reinterpret_cast<const uint8_t*>(query.data()), query.size()});
    modelled.insert(modelled.end(), r.begin(), r.end());
  });
  if (at_once != modelled) std::abort();
  return 0;
}
