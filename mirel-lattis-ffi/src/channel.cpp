// Sending frames on a channel and the channel opener.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"  // g++ 12 on Asio's coroutine frames
#include <fmt/format.h>

#include "mirel/lattis_ffi/conn_shared.hpp"
#include "mirel/lattis_ffi/timings.hpp"
#include "mirel/support/diag.hpp"

namespace mirel::lattis_ffi {

// Sends one frame as a four-byte length followed by the data. The permit belongs to the channel's
// send lock and was taken by LattisConnection::send before this became a task, so frames of one
// channel go out in the order their senders got it.
asio::awaitable<std::expected<void, LattisError>> ConnShared::send_frame(LattisChannel channel,
                                                                         std::vector<std::uint8_t> data,
                                                                         Semaphore::Permit permit) {
  // Keeps the object alive across the waits below.
  auto self = shared_from_this();
  auto send_lock = std::move(permit);  // held until this task ends
  if (auto t = terminal()) co_return std::unexpected(LattisError::connection_closed(std::move(*t)));
  if (data.size() > kMaxFrame) co_return std::unexpected(LattisError::message_too_large(data.size(), kMaxFrame));
  auto opened = co_await open_channel(channel);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto stream = std::move(*opened);
  // The frame as one buffer, written at once: a second write would cost a second round trip
  // through the transport's strand for every frame.
  auto len = static_cast<std::uint32_t>(data.size());
  // The length goes out lowest byte first: 300 bytes (0x012C) give 2C 01 00 00. An empty frame is
  // still sent, as four zero bytes.
  const std::uint8_t header[4] = {static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(len >> 8),
                                  static_cast<std::uint8_t>(len >> 16), static_cast<std::uint8_t>(len >> 24)};
  p2p::Bytes frame = std::move(data);
  frame.insert(frame.begin(), std::begin(header), std::end(header));
  auto stream_lock = co_await stream->lock.acquire(1);
  auto limit = timings().frame_write;
  std::optional<LattisError> failure;
  if (!stream_lock) {
    failure = LattisError::stream_failed(fmt::format("{} write: stream lock closed", channel_name(channel)));
  } else {
    auto write = stream->stream->write_all(std::move(frame));
    // Two layers of result: an empty optional means the limit passed and the write was cancelled,
    // while an error inside it came from the write itself. The shared limit takes one wait at a
    // time, so this runs with the stream's lock held.
    auto written = co_await stream->write_limit.run(std::move(write), limit);
    if (!written) {
      failure = LattisError::timeout("send");
    } else if (!*written) {
      failure = LattisError::stream_failed(fmt::format("{} write: {}", channel_name(channel), written->error().display()));
    }
  }
  if (!failure) co_return std::expected<void, LattisError>{};
  // A write that failed or was cancelled may have sent part of the frame. Another frame on the
  // same stream would then be read from the middle of this one, so the stream is given up.
  stream->stream->reset(0);
  stream_lock = std::unexpected(Semaphore::Closed{});  // releases the stream's lock
  prune(channel_tag(channel), stream, true);
  support::diag("[lattis-ffi] send on {} failed: {}", channel_name(channel), failure->display());
  // When the connection itself has ended, its reason replaces the timeout or write error, which
  // would only be a symptom.
  if (auto reason = closed_reason()) co_return std::unexpected(LattisError::connection_closed(std::move(*reason)));
  co_return std::unexpected(std::move(*failure));
}

// Opens the channels one after another and stops at the first failure. Channels opened before it
// are left as they are, and the caller gets no result, only the diagnostics.
asio::awaitable<void> ConnShared::open_all_channels() {
  auto self = shared_from_this();
  for (auto channel : kAllChannels) {
    auto opened = co_await open_channel(channel);
    if (!opened) {
      support::diag("[lattis-ffi] Aborting channel setup at {}: {}", channel_name(channel), opened.error().display());
      co_return;
    }
  }
  support::diag_line("[lattis-ffi] All channels open");
}

}  // namespace mirel::lattis_ffi
