// The client protocol's frame splitting. The input's first two bytes choose where the
// stream is cut into reads and after which frame the handler stops; the rest is the stream.
// Splitting read by read, as the client handler does, must hand over the same frames as
// splitting the whole stream at once, and stop at the same byte for the same reason; and
// splitting the whole stream must agree with a plain model of the rules: a header is judged
// as soon as its five bytes are there, a length above 4 MiB first, then a type above the
// last one. The seeds announce exactly 4 MiB and one byte more.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "protocol.hpp"

using namespace mirel::pty_host;

namespace {

struct Frame {
  FrameType type;
  std::vector<uint8_t> payload;
  bool operator==(const Frame&) const = default;
};

struct Outcome {
  std::vector<Frame> frames;
  size_t stop_at = 0;  // where in the stream splitting stopped
  SplitStop stop = SplitStop::NeedMore;
  uint32_t length = 0;
};

// Hands frames to a recorder that asks to stop after `stop_after` frames (0: never).
auto recorder(std::vector<Frame>& frames, size_t stop_after) {
  return [&frames, stop_after](FrameType type, std::span<const uint8_t> payload) {
    frames.push_back(Frame{type, std::vector<uint8_t>(payload.begin(), payload.end())});
    return stop_after == 0 || frames.size() < stop_after;
  };
}

Outcome one_shot(std::span<const uint8_t> stream, size_t stop_after) {
  Outcome o;
  FrameSplit s = split_frames(stream, recorder(o.frames, stop_after));
  o.stop_at = s.taken;
  o.stop = s.stop;
  o.length = s.length;
  return o;
}

// Reads of `step` bytes (growing by `grow` each time), the buffer kept as the handler keeps it.
Outcome piecewise(std::span<const uint8_t> stream, size_t step, size_t grow, size_t stop_after) {
  Outcome o;
  std::vector<uint8_t> inbound;
  size_t fed = 0;
  size_t consumed = 0;
  while (fed < stream.size()) {
    size_t n = std::min(step, stream.size() - fed);
    inbound.insert(inbound.end(), stream.begin() + fed, stream.begin() + fed + n);
    fed += n;
    step += grow;
    FrameSplit s = split_frames(inbound, recorder(o.frames, stop_after));
    consumed += s.taken;
    if (s.stop != SplitStop::NeedMore) {
      o.stop_at = consumed;
      o.stop = s.stop;
      o.length = s.length;
      return o;
    }
    inbound.erase(inbound.begin(), inbound.begin() + static_cast<ptrdiff_t>(s.taken));
  }
  o.stop_at = consumed;
  return o;
}

// The same splitting, written from the rules with its own header reading.
Outcome model(std::span<const uint8_t> stream, size_t stop_after) {
  constexpr uint32_t kLimit = 4u << 20;
  static_assert(kMaxInboundPayload == kLimit);
  Outcome o;
  size_t at = 0;
  while (stream.size() - at >= 5) {
    const uint8_t* head = stream.data() + at;
    const uint32_t len = uint32_t{head[1]} | uint32_t{head[2]} << 8 | uint32_t{head[3]} << 16 | uint32_t{head[4]} << 24;
    if (len > kLimit) {
      o.stop = SplitStop::Oversized;
      o.length = len;
      break;
    }
    if (head[0] > kMaxFrameType) {
      o.stop = SplitStop::BadType;
      break;
    }
    if (stream.size() - at - 5 < len) break;
    o.frames.push_back(Frame{static_cast<FrameType>(head[0]), std::vector<uint8_t>(head + 5, head + 5 + len)});
    at += 5 + len;
    if (stop_after != 0 && o.frames.size() == stop_after) {
      o.stop = SplitStop::Ended;
      break;
    }
  }
  o.stop_at = at;
  return o;
}

bool same(const Outcome& a, const Outcome& b) {
  return a.frames == b.frames && a.stop_at == b.stop_at && a.stop == b.stop && a.length == b.length;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t step = 1 + (data[0] & 0x1f);
  size_t grow = data[0] >> 5;
  size_t stop_after = data[1] & 0x07;
  std::span<const uint8_t> stream(data + 2, size - 2);

  Outcome whole = one_shot(stream, stop_after);
  Outcome pieces = piecewise(stream, step, grow, stop_after);
  if (!same(whole, pieces) || !same(whole, model(stream, stop_after))) std::abort();
  // Every frame handed over lies within the stream, and splitting never stops short of a
  // whole header it could judge.
  size_t total = 0;
  for (const auto& f : whole.frames) total += kFrameHeaderLen + f.payload.size();
  if (total != whole.stop_at || whole.stop_at > stream.size()) std::abort();
  if (whole.stop == SplitStop::NeedMore) {
    size_t rest = stream.size() - whole.stop_at;
    if (rest >= kFrameHeaderLen && kFrameHeaderLen + read_le32(stream.data() + whole.stop_at + 1) <= rest) std::abort();
  }
  if (whole.stop == SplitStop::Oversized && whole.length <= kMaxInboundPayload) std::abort();
  if (whole.stop == SplitStop::BadType && stream[whole.stop_at] <= kMaxFrameType) std::abort();
  return 0;
}
