/*
 * Receives one channel stream's frames in order and hands them to the listener, charging each
 * against the connection's receive budget first when there is one. No further frame is read while
 * a charge waits. When the loop ends, it removes its own stream from the connection's senders, so
 * that the next open of the channel can install a new one.
 */
#include "mirel/lattis_ffi/frame_reader.hpp"

#include "mirel/lattis_ffi/conn_shared.hpp"
#include "mirel/support/diag.hpp"

namespace mirel::lattis_ffi {

asio::awaitable<void> read_stream_loop(std::shared_ptr<ConnShared> shared, LattisChannel channel,
                                       std::unique_ptr<p2p::RecvStream> recv, std::shared_ptr<ChannelStream> stream,
                                       std::shared_ptr<Notify> retire) {
  auto name = channel_name(channel);
  RecvStreamSource source(*recv);
  // Only on the rpc channel can an oversized frame be read past and the loop go on; elsewhere it
  // comes back as Failed and ends the loop.
  bool oversize = channel == LattisChannel::Rpc;
  for (;;) {
    auto read = co_await read_frame(source, static_cast<std::uint32_t>(kMaxFrame), oversize);
    if (auto* skipped = std::get_if<FrameRead::Skipped>(&read.outcome)) {
      support::diag("[lattis-ffi] stream {}: oversized frame {} bytes (max {}) skipped", name, skipped->length,
                    kMaxFrame);
      continue;
    }
    if (auto* failed = std::get_if<FrameRead::Failed>(&read.outcome)) {
      support::diag("[lattis-ffi] stream {}: {}; channel closed", name, failed->text);
      break;
    }
    // A Reply holds the error answer built here for an oversized request. It takes the same way to
    // the listener as a peer's frame, budget charge included.
    std::vector<std::uint8_t> payload = std::holds_alternative<FrameRead::Frame>(read.outcome)
                                            ? std::move(std::get<FrameRead::Frame>(read.outcome).payload)
                                            : std::move(std::get<FrameRead::Reply>(read.outcome).payload);
    if (const auto& budget = shared->budget()) {
      auto charge = receive_charge(channel, payload.size());
      auto waited = co_await budget->acquire_unless_retired(charge.kind, charge.amount, *retire);
      if (std::holds_alternative<ReceiveBudget::Retired>(waited)) {
        support::diag("[lattis-ffi] stream {}: retired while parked; frame dropped", name);
        break;
      }
      if (std::holds_alternative<ReceiveBudget::Closed>(waited)) break;
      // Without the commit, the grant's permits would return to the pool at the end of this block,
      // before the consumer has released anything.
      std::get<ReceiveBudget::Granted>(waited).commit();
    }
    if (auto listener = shared->listener()) listener->on_message(channel, std::move(payload));
  }
  // No notice is needed, since the reader to be retired is this one.
  if (shared->prune(channel_tag(channel), stream, false)) {
    support::diag("[lattis-ffi] stream {}: pruned dead sender", name);
  }
}

}  // namespace mirel::lattis_ffi
