// Opening a channel's stream at most once at a time, and installing it with its reader.
#include <fmt/format.h>

#include "mirel/lattis_ffi/conn_shared.hpp"
#include "mirel/lattis_ffi/frame_reader.hpp"
#include "mirel/lattis_ffi/timings.hpp"
#include "mirel/support/diag.hpp"

namespace mirel::lattis_ffi {

// Open means that the caller should open the stream. The answer can be outdated once the lock is
// dropped, so open_channel asks again under the channel's lock and install checks once more.
std::variant<ConnShared::Closed, std::shared_ptr<ChannelStream>, ConnShared::Open> ConnShared::lookup(
    std::uint8_t tag) const {
  std::lock_guard lock(mutex_);
  if (state_.terminal) return Closed{};
  auto it = state_.senders.find(tag);
  if (it != state_.senders.end()) return it->second.stream;
  return Open{};
}

// Unlike lookup, a channel without a stream gives a null pointer, so callers must test it before
// use.
std::variant<ConnShared::Closed, std::shared_ptr<ChannelStream>> ConnShared::lookup_sender(std::uint8_t tag) const {
  std::lock_guard lock(mutex_);
  if (state_.terminal) return Closed{};
  auto it = state_.senders.find(tag);
  if (it != state_.senders.end()) return it->second.stream;
  return std::shared_ptr<ChannelStream>();
}

asio::awaitable<std::optional<std::pair<std::unique_ptr<p2p::SendStream>, std::unique_ptr<p2p::RecvStream>>>>
ConnShared::open_tagged(LattisChannel channel) {
  auto name = channel_name(channel);
  // The limit applies to the open and to the tag write separately, so the whole call may take up
  // to twice as long.
  auto limit = timings().open_stream;
  auto open = connection_->open_bi();
  auto opened = co_await with_timeout(std::move(open), limit);
  if (!opened) {
    support::diag("[lattis-ffi] {}: open_bi timed out after {}; connection unhealthy", name, debug_duration(limit));
    co_return std::nullopt;
  }
  if (!*opened) {
    support::diag("[lattis-ffi] {}: open_bi error: {}", name, opened->error().display());
    co_return std::nullopt;
  }
  p2p::BiStream bi = std::move(**opened);
  p2p::Bytes tag{channel_tag(channel)};
  // The tag byte must go out ahead of any frame, so the stream is not handed to the caller until
  // it is written.
  auto write = bi.send->write_all(std::move(tag));
  auto written = co_await with_timeout(std::move(write), limit);
  // An empty outer result is a timeout, an empty inner one a write error. Either way both halves
  // are dropped on return.
  if (!written || !*written) {
    support::diag("[lattis-ffi] {}: failed to write tag byte", name);
    co_return std::nullopt;
  }
  co_return std::make_pair(std::move(bi.send), std::move(bi.recv));
}

asio::awaitable<std::expected<std::shared_ptr<ChannelStream>, LattisError>> ConnShared::open_channel(
    LattisChannel channel) {
  // Keeps the connection's state alive across the suspensions below, even if the caller lets go of
  // it.
  auto self = shared_from_this();
  std::uint8_t tag = channel_tag(channel);
  std::shared_ptr<ChannelStream> stream;
  auto found = lookup(tag);
  if (auto* existing = std::get_if<std::shared_ptr<ChannelStream>>(&found)) co_return *existing;
  if (std::holds_alternative<Open>(found)) {
    // One permit per channel lets a single caller open at a time. A second caller waits here, then
    // finds the first one's stream in the repeated lookup and returns it. The permit is held until
    // install is done, so no gap is left between the two.
    auto held = co_await tag_locks_[channel_index(channel)].acquire(1);
    if (held) {
      auto again = lookup(tag);
      if (auto* existing = std::get_if<std::shared_ptr<ChannelStream>>(&again)) co_return *existing;
      if (std::holds_alternative<Open>(again)) {
        auto halves = co_await open_tagged(channel);
        if (halves) stream = install(channel, std::move(halves->first), std::move(halves->second));
      }
    }
  }
  if (stream) co_return stream;
  // Reached when the connection is closed, the open failed or install refused the stream; a
  // recorded close reason takes precedence over the general failure.
  if (auto reason = closed_reason()) co_return std::unexpected(LattisError::connection_closed(std::move(*reason)));
  co_return std::unexpected(
      LattisError::stream_failed(fmt::format("could not open the {} channel", channel_name(channel))));
}

// The open suspended without holding mutex_, so the connection may have ended or the tag been
// filled meanwhile. The new halves are then dropped, and the caller gets null or the stream
// already there.
std::shared_ptr<ChannelStream> ConnShared::install(LattisChannel channel, std::unique_ptr<p2p::SendStream> send,
                                                   std::unique_ptr<p2p::RecvStream> recv) {
  std::uint8_t tag = channel_tag(channel);
  auto name = channel_name(channel);
  std::lock_guard lock(mutex_);
  if (state_.terminal) return nullptr;
  auto it = state_.senders.find(tag);
  if (it != state_.senders.end()) {
    support::diag("[lattis-ffi] {}: tag 0x{:02x} installed during the open", name, tag);
    return it->second.stream;
  }
  SenderEntry entry{std::make_shared<ChannelStream>(std::move(send)), std::make_shared<Notify>()};
  // The entry goes in before the reader starts and under the same lock, so a reader that fails at
  // once still finds its entry to prune.
  state_.senders.emplace(tag, entry);
  // Lock order: the connection's state, then the task set's lock.
  spawn_supervised("stream reader", read_stream_loop(shared_from_this(), channel, std::move(recv), entry.stream,
                                                     entry.retire));
  support::diag("[lattis-ffi] Channel '{}' opened (tag=0x{:02x})", name, tag);
  return entry.stream;
}

// Comparing the stream as well as the tag keeps a late call for a dead stream from removing its
// successor. Returns true only to the caller that removed the entry.
bool ConnShared::prune(std::uint8_t tag, const std::shared_ptr<ChannelStream>& stream, bool notify) {
  std::lock_guard lock(mutex_);
  auto it = state_.senders.find(tag);
  if (it == state_.senders.end() || it->second.stream != stream) return false;
  // Wakes a reader waiting for budget, or leaves it a stored notice. This must come before the
  // erase, which invalidates the iterator.
  if (notify) it->second.retire->notify_one();
  state_.senders.erase(it);
  return true;
}

}  // namespace mirel::lattis_ffi
