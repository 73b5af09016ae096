// The terminal query scanner. The first byte chooses whether a theme is held and how the
// output is cut into chunks; the rest is PTY output. The replies must be the same whether
// the output arrives whole or in pieces, since a query may be split across reads.
#include <cstdint>
#include <cstdlib>
#include <memory>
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
  return 0;
}
