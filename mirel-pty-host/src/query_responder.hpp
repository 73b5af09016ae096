// Answers the terminal queries that programs in the shell write to their terminal (device
// attributes, status, version, capabilities, colours, colour scheme), by scanning the raw
// PTY output. The replies go back into the PTY as the program's input.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "color_scheme.hpp"

namespace mirel::pty_host {

struct Color {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Color&) const = default;
};

// "#rgb" or "#rrggbb" (either case, surrounding whitespace ignored); nothing otherwise.
std::optional<Color> parse_hex_color(std::string_view text);

// The scanner's state and buffers persist from chunk to chunk, so a query split across
// reads is still answered. Used by the PTY reader thread only.
class QueryResponder {
 public:
  enum class OscTerminator : uint8_t { Bel, St };

  explicit QueryResponder(std::shared_ptr<ThemeSlot> theme) : theme_(std::move(theme)) {}

  // Advances over a chunk of raw output; returns the replies for the queries completed in
  // it, in order (empty when there are none).
  std::vector<uint8_t> scan(std::span<const uint8_t> chunk);

  // Answers the collected OSC string and empties it; the reply, if any, is appended to
  // `replies` and ends with the query's own terminator.
  void classify_osc(OscTerminator terminator, std::vector<uint8_t>& replies);

 private:
  enum class State : uint8_t { Ground, Escape, Csi, Dcs, Osc, OscEscape, IgnoreString, StringEnd };

  template <size_t N>
  struct Buffer {
    std::array<uint8_t, N> bytes{};
    size_t len = 0;
    bool full() const { return len == N; }
    void push(uint8_t b) { bytes[len++] = b; }
    std::string_view view() const { return {reinterpret_cast<const char*>(bytes.data()), len}; }
  };

  void step(uint8_t byte, std::vector<uint8_t>& replies);
  // Takes CSI bytes up to and including the final byte; returns where it stopped.
  const uint8_t* csi_run(const uint8_t* p, const uint8_t* end, std::vector<uint8_t>& replies);
  void dispatch_csi(uint8_t final_byte, std::vector<uint8_t>& replies);
  void dispatch_dcs(std::vector<uint8_t>& replies);

  Buffer<32> csi_;
  Buffer<64> dcs_;
  Buffer<512> osc_;
  std::shared_ptr<ThemeSlot> theme_;
  State state_ = State::Ground;
};

}  // namespace mirel::pty_host
