// Reading a channel's frames: one frame at a time with the 4 MiB limit, the rpc channel's
// exception for oversized frames (read and thrown away, a too-large request answered
// locally), and the reader task of each live channel.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "mirel/lattis_ffi/channel.hpp"
#include "mirel/p2p/connection.hpp"

namespace mirel::lattis_ffi {

class ConnShared;
struct ChannelStream;
class Notify;

// The rpc channel reads and drops frames up to this size.
inline constexpr std::uint64_t kMaxOversize = 67108864;
// What of an oversized rpc frame is kept to look for a request id.
inline constexpr std::size_t kOversizePrefix = 4096;
inline constexpr std::size_t kDrainChunk = 65536;

// Where frames come from: fills the whole buffer, or fails with an error text.
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  virtual asio::awaitable<std::expected<void, std::string>> fill(std::span<std::uint8_t> buffer) = 0;
};

// A stream's receive half as a frame source; errors read as the transport describes them.
class RecvStreamSource final : public FrameSource {
 public:
  explicit RecvStreamSource(p2p::RecvStream& stream) : stream_(stream) {}
  asio::awaitable<std::expected<void, std::string>> fill(std::span<std::uint8_t> buffer) override;

 private:
  p2p::RecvStream& stream_;
};

struct FrameRead {
  struct Frame {
    std::vector<std::uint8_t> payload;
  };
  struct Reply {
    std::vector<std::uint8_t> payload;
  };
  struct Skipped {
    std::uint64_t length;
  };
  struct Failed {
    std::string text;
  };
  std::variant<Frame, Reply, Skipped, Failed> outcome;
};

asio::awaitable<FrameRead> read_frame(FrameSource& source, std::uint32_t max, bool oversize_allowed);

// The JSON-RPC error reply to a request too large to read, with the id copied as received.
std::vector<std::uint8_t> too_large_reply(std::span<const std::uint8_t> id, std::uint64_t size, std::uint64_t limit);

// The reader task of a live channel: reads frames, waits for receive credit, hands each to
// the listener; on its own end prunes the channel.
asio::awaitable<void> read_stream_loop(std::shared_ptr<ConnShared> shared, LattisChannel channel,
                                       std::unique_ptr<p2p::RecvStream> recv, std::shared_ptr<ChannelStream> stream,
                                       std::shared_ptr<Notify> retire);

}  // namespace mirel::lattis_ffi
