// The channel reader's frame reading: the stream's receive half as a frame source, and
// read_frame called until it fails, as the reader task does. The first three bytes choose
// the frame limit, whether oversized frames are allowed (the rpc channel), how the stream
// cuts its bytes into reads and how many zero bytes follow the input (so that oversized
// frames can be drained whole); the rest is the stream.
//
// The outcomes are held against a model that reads the same bytes in one piece by the rules:
// a frame up to the limit; an oversized frame refused, or kept for its first 4096 bytes and
// drained, then answered when the kept bytes start a compact request with a string id, or
// skipped; each failure with its text and the bytes that the failed part got. A reply built
// from an id that is a valid JSON string is a JSON-RPC error naming the id, size and limit.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "mirel/lattis_ffi/frame_reader.hpp"

using namespace mirel;
using namespace mirel::lattis_ffi;
using Bytes = std::vector<std::uint8_t>;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// A receive half over the stream's bytes, handed out in pieces of the chosen sizes; finished
// after the last byte.
class PieceRecv final : public p2p::RecvStream {
 public:
  PieceRecv(const Bytes& stream, std::uint8_t cut) : stream_(stream), state_(cut | 1u) {
    static constexpr std::size_t kLimits[] = {1, 3, 17, 4100, 70000, 1 << 20, 5, 64};
    limit_ = kLimits[cut & 7];
    // Long padded streams in tiny pieces would only slow the search down.
    if (stream.size() > 65536) limit_ = std::max<std::size_t>(limit_, 4100);
  }
  std::uint64_t id() const override { return 0; }

  asio::awaitable<std::expected<void, p2p::ReadError>> read_exact(std::span<std::uint8_t> buffer) override {
    std::size_t got = 0;
    while (got < buffer.size()) {
      const std::size_t n = take(buffer.subspan(got));
      if (n == 0) co_return std::unexpected(p2p::ReadError{p2p::ReadError::Kind::FinishedEarly, 0, got, {}});
      got += n;
    }
    co_return std::expected<void, p2p::ReadError>{};
  }
  asio::awaitable<std::expected<std::optional<std::size_t>, p2p::ReadError>> read_some(
      std::span<std::uint8_t> buffer) override {
    const std::size_t n = take(buffer);
    if (n == 0) co_return std::optional<std::size_t>{};
    co_return std::optional<std::size_t>(n);
  }
  void stop(std::uint64_t) override {}

 private:
  // At most the rest of the current piece; a new piece's size comes from a small generator.
  std::size_t take(std::span<std::uint8_t> to) {
    if (piece_left_ == 0) {
      state_ ^= state_ << 13;
      state_ ^= state_ >> 17;
      state_ ^= state_ << 5;
      piece_left_ = 1 + state_ % limit_;
    }
    const std::size_t n = std::min({to.size(), piece_left_, stream_.size() - pos_});
    std::copy_n(stream_.begin() + static_cast<std::ptrdiff_t>(pos_), n, to.begin());
    pos_ += n;
    piece_left_ -= n;
    return n;
  }

  const Bytes& stream_;
  std::size_t pos_ = 0;
  std::uint32_t state_;
  std::size_t limit_ = 1;
  std::size_t piece_left_ = 0;
};

struct Outcome {
  int kind = 0;  // 0 frame, 1 reply, 2 skipped, 3 failed
  Bytes bytes;
  std::uint64_t length = 0;
  std::string text;
  bool operator==(const Outcome&) const = default;
};

Outcome outcome_of(FrameRead read) {
  return std::visit(
      [](auto&& o) -> Outcome {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, FrameRead::Frame>) return {0, std::move(o.payload), 0, {}};
        if constexpr (std::is_same_v<T, FrameRead::Reply>) return {1, std::move(o.payload), 0, {}};
        if constexpr (std::is_same_v<T, FrameRead::Skipped>) return {2, {}, o.length, {}};
        if constexpr (std::is_same_v<T, FrameRead::Failed>) return {3, {}, 0, std::move(o.text)};
      },
      std::move(read.outcome));
}

std::string finished_early(std::size_t got) {
  return p2p::ReadError{p2p::ReadError::Kind::FinishedEarly, 0, got, {}}.display();
}

constexpr std::string_view kPrefix = R"({"jsonrpc":"2.0","id":")";

// The model: the whole stream read in one piece.
std::vector<Outcome> model(const Bytes& s, std::uint32_t max, bool oversize) {
  std::vector<Outcome> out;
  std::size_t pos = 0;
  const auto left = [&] { return s.size() - pos; };
  for (;;) {
    if (left() < 4) {
      out.push_back({3, {}, 0, "read_exact(len) failed: " + finished_early(left())});
      return out;
    }
    const std::uint32_t length = s[pos] | s[pos + 1] << 8 | s[pos + 2] << 16 | static_cast<std::uint32_t>(s[pos + 3]) << 24;
    pos += 4;
    if (length <= max) {
      if (left() < length) {
        out.push_back({3, {}, 0, fmt::format("read_exact(payload, {}) failed: {}", length, finished_early(left()))});
        return out;
      }
      out.push_back({0, Bytes(s.begin() + static_cast<std::ptrdiff_t>(pos), s.begin() + static_cast<std::ptrdiff_t>(pos + length)), 0, {}});
      pos += length;
      continue;
    }
    if (!oversize || length > 64u * 1024 * 1024) {
      out.push_back({3, {}, 0, fmt::format("oversized frame {} bytes (max {})", length, max)});
      return out;
    }
    const std::size_t keep = std::min<std::size_t>(length, 4096);
    if (left() < keep) {
      out.push_back({3, {}, 0, fmt::format("read oversize frame ({}) failed: {}", length, finished_early(left()))});
      return out;
    }
    const std::string_view kept(reinterpret_cast<const char*>(s.data() + pos), keep);
    pos += keep;
    // The drain reads chunks of min(rest, 64 KiB); the one that meets the end got what was left.
    const std::uint64_t rest = length - keep;
    if (left() < rest) {
      const std::size_t chunk = std::min<std::uint64_t>(rest, 65536);
      out.push_back({3, {}, 0, fmt::format("drain oversize frame ({}) failed: {}", length, finished_early(left() % chunk))});
      return out;
    }
    pos += rest;
    std::optional<std::string_view> id;
    if (kept.size() > kPrefix.size() && kept.starts_with(kPrefix)) {
      for (std::size_t i = kPrefix.size(); i < kept.size(); i += kept[i] == '\\' ? 2 : 1) {
        if (kept[i] == '"') {
          id = kept.substr(kPrefix.size(), i - kPrefix.size());
          break;
        }
      }
    }
    if (!id) {
      out.push_back({2, {}, length, {}});
      continue;
    }
    const auto reply = too_large_reply(std::span(reinterpret_cast<const std::uint8_t*>(id->data()), id->size()), length, max);
    out.push_back({1, reply, 0, {}});
    // The reply names the id as received, the size and the limit.
    const std::string text(reply.begin(), reply.end());
    check(text.starts_with(std::string(kPrefix) + std::string(*id) + "\",\"error\":"));
    const auto id_json = nlohmann::json::parse("\"" + std::string(*id) + "\"", nullptr, false);
    if (!id_json.is_discarded()) {
      const auto parsed = nlohmann::json::parse(text, nullptr, false);
      check(!parsed.is_discarded() && parsed["jsonrpc"] == "2.0" && parsed["id"] == id_json);
      check(parsed["error"]["code"] == -32059 && parsed["error"]["message"] == "agent.error.message_too_large");
      check(parsed["error"]["data"]["size"] == length && parsed["error"]["data"]["limit"] == max &&
            parsed["error"]["data"]["transport"] == "lattis-ffi");
    }
  }
}

// Reads frames as the reader task does, until one fails.
asio::awaitable<void> read_all(p2p::RecvStream& recv, std::uint32_t max, bool oversize, std::vector<Outcome>& got) {
  RecvStreamSource source(recv);
  for (;;) {
    got.push_back(outcome_of(co_await read_frame(source, max, oversize)));
    if (got.back().kind == 3) co_return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const std::uint8_t mode = data[0];
  const std::uint8_t a = data[1];
  const std::uint8_t b = data[2];
  const std::uint32_t limits[] = {4194304, a, static_cast<std::uint32_t>(a | b << 8), 4096u + (a % 9) - 4};
  const std::uint32_t max = limits[mode & 3];
  const bool oversize = mode & 4;
  Bytes stream(data + 3, data + size);
  // Zero bytes after the input: none, up to 255 KiB, or exactly to the end of a frame whose
  // header is the input's first four bytes (at most 1 MiB).
  if ((mode >> 6) == 1) stream.resize(stream.size() + std::size_t{b} * 1024);
  if ((mode >> 6) == 2 && stream.size() >= 4) {
    const std::uint32_t length = stream[0] | stream[1] << 8 | stream[2] << 16 | static_cast<std::uint32_t>(stream[3]) << 24;
    if (length <= (1u << 20) && 4 + length > stream.size()) stream.resize(4 + length);
  }

  PieceRecv recv(stream, static_cast<std::uint8_t>(mode >> 3));
  std::vector<Outcome> got;
  asio::io_context io;
  asio::co_spawn(io, read_all(recv, max, oversize, got), asio::detached);
  io.run();
  check(got == model(stream, max, oversize));
  return 0;
}
