// Reading one frame from a source: the frame limit, the rpc channel's oversized frames and
// the reply to a request too large to read, and a stream's receive half as a source. Kept
// apart from the reader task so that it builds without the rest of the core.
#include "mirel/lattis_ffi/frame_reader.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

namespace mirel::lattis_ffi {

namespace {

// The compact start of a JSON-RPC 2.0 request whose id is a string: {"jsonrpc":"2.0","id":"
constexpr std::string_view kRequestPrefix = R"({"jsonrpc":"2.0","id":")";
static_assert(kRequestPrefix.size() == 23);

// The id of an oversized request from its kept prefix: the raw bytes after the prefix up
// to the first quote that no backslash passes over; none without the prefix or a quote.
std::optional<std::span<const std::uint8_t>> request_id(std::span<const std::uint8_t> kept) {
  if (kept.size() <= kRequestPrefix.size()) return std::nullopt;
  if (std::memcmp(kept.data(), kRequestPrefix.data(), kRequestPrefix.size()) != 0) return std::nullopt;
  for (std::size_t i = kRequestPrefix.size(); i < kept.size(); ++i) {
    if (kept[i] == '\\') {
      ++i;
      continue;
    }
    if (kept[i] == '"') return kept.subspan(kRequestPrefix.size(), i - kRequestPrefix.size());
  }
  return std::nullopt;
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> RecvStreamSource::fill(std::span<std::uint8_t> buffer) {
  auto read = co_await stream_.read_exact(buffer);
  if (!read) co_return std::unexpected(read.error().display());
  co_return std::expected<void, std::string>{};
}

asio::awaitable<FrameRead> read_frame(FrameSource& source, std::uint32_t max, bool oversize_allowed) {
  std::uint8_t header[4];
  auto got = co_await source.fill(header);
  if (!got) co_return FrameRead{FrameRead::Failed{fmt::format("read_exact(len) failed: {}", got.error())}};
  std::uint32_t length = static_cast<std::uint32_t>(header[0]) | (static_cast<std::uint32_t>(header[1]) << 8) |
                         (static_cast<std::uint32_t>(header[2]) << 16) | (static_cast<std::uint32_t>(header[3]) << 24);
  if (length <= max) {
    std::vector<std::uint8_t> payload(length);
    if (length > 0) {
      auto body = co_await source.fill(payload);
      if (!body) {
        co_return FrameRead{FrameRead::Failed{fmt::format("read_exact(payload, {}) failed: {}", length, body.error())}};
      }
    }
    co_return FrameRead{FrameRead::Frame{std::move(payload)}};
  }
  if (!oversize_allowed || length > kMaxOversize) {
    co_return FrameRead{FrameRead::Failed{fmt::format("oversized frame {} bytes (max {})", length, max)}};
  }
  std::vector<std::uint8_t> kept(std::min<std::size_t>(length, kOversizePrefix));
  auto prefix = co_await source.fill(kept);
  if (!prefix) {
    co_return FrameRead{FrameRead::Failed{fmt::format("read oversize frame ({}) failed: {}", length, prefix.error())}};
  }
  std::uint64_t rest = length - kept.size();
  std::vector<std::uint8_t> drain(std::min<std::uint64_t>(rest, kDrainChunk));
  while (rest > 0) {
    auto n = std::min<std::uint64_t>(rest, drain.size());
    auto chunk = co_await source.fill(std::span(drain.data(), n));
    if (!chunk) {
      co_return FrameRead{FrameRead::Failed{fmt::format("drain oversize frame ({}) failed: {}", length, chunk.error())}};
    }
    rest -= n;
  }
  auto id = request_id(kept);
  if (!id) co_return FrameRead{FrameRead::Skipped{length}};
  co_return FrameRead{FrameRead::Reply{too_large_reply(*id, length, max)}};
}

std::vector<std::uint8_t> too_large_reply(std::span<const std::uint8_t> id, std::uint64_t size, std::uint64_t limit) {
  auto tail = fmt::format(
      R"(","error":{{"code":-32059,"message":"agent.error.message_too_large","data":{{"size":{},"limit":{},"transport":"lattis-ffi"}}}}}})",
      size, limit);
  std::string text(kRequestPrefix);
  text.append(reinterpret_cast<const char*>(id.data()), id.size());
  text += tail;
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

}  // namespace mirel::lattis_ffi
