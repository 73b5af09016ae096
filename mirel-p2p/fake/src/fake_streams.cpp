// Streams of the fake facility.
#include "fake_streams.hpp"

#include <algorithm>

namespace mirel::p2p::fake {

namespace {

WriteError write_error(WriteError::Kind kind, std::uint64_t code = 0, ConnectionError conn = {}) {
  return WriteError{kind, code, std::move(conn)};
}

ReadError read_error(ReadError::Kind kind, std::uint64_t code = 0, std::uint64_t read = 0, ConnectionError conn = {}) {
  return ReadError{kind, code, read, std::move(conn)};
}

}  // namespace

// Puts the stream in front of the side that did not open it: opener 0 queues on side 1. The
// callers are the first write, finish() and the sender's release, so a stream that was merely
// opened stays unknown to the peer. The caller must hold the network's lock.
void announce_locked(LinkState& link, const std::shared_ptr<StreamState>& stream) {
  if (stream->announced || stream->rejected) return;
  stream->announced = true;
  link.sides[1 - stream->opener].accept_queue.push_back(stream);
}

// Release without finish() or reset() counts as a finish: the peer still reads what is buffered
// and then sees the end. Announcing here lets the peer accept even a stream that never carried a
// byte.
FakeSendStream::~FakeSendStream() {
  std::lock_guard lock(net_->mutex);
  auto& pipe = stream_->pipes[side_];
  if (!pipe.finished && !pipe.reset) {
    pipe.finished = true;
    announce_locked(*link_, stream_);
  }
  stream_->send_released[side_] = true;
  // The slot is freed by whichever of the opener's two halves goes last, so both destructors test
  // the other's flag. The peer's halves play no part.
  if (side_ == stream_->opener && stream_->recv_released[side_]) link_->release_slot_locked(*stream_);
  net_->wake_locked();
}

// Completes once all bytes are in the pipe, not once they are read. A cancelled or failed write
// leaves the bytes it already appended, and the error does not say how many there were.
asio::awaitable<std::expected<void, WriteError>> FakeSendStream::write_all(Bytes data) {
  std::size_t done = 0;
  std::optional<WriteError> failure;
  auto& pipe = stream_->pipes[side_];
  auto& me = link_->sides[side_];
  const auto& peer = link_->sides[1 - side_];
  // Appends what fits; true once everything is in or the write has failed.
  auto progress = [&] {
    // These checks run again on every wake, so a write already waiting for room also ends when the
    // connection is lost or the peer stops the stream. The first match wins, with a lost
    // connection ahead of the rest.
    if (me.error) {
      failure = write_error(WriteError::Kind::ConnectionLost, 0, *me.error);
      return true;
    }
    if (stream_->rejected) {
      failure = write_error(WriteError::Kind::ZeroRttRejected);
      return true;
    }
    if (me.script.write_error) {
      failure = *me.script.write_error;
      return true;
    }
    if (pipe.stopped) {
      failure = write_error(WriteError::Kind::Stopped, *pipe.stopped);
      return true;
    }
    if (pipe.finished || pipe.reset) {
      failure = write_error(WriteError::Kind::ClosedStream);
      return true;
    }
    // Tested after the failures, so a hanging write can still end with one of them.
    if (me.script.write_hangs) return false;
    // Only an empty write gets here, as others return at the end of the pass that completes them.
    // Without this case n would be 0 and the write would keep waiting.
    if (done == data.size()) {
      announce_locked(*link_, stream_);
      return true;
    }
    // The peer's window plus this side's send buffer may be written ahead of the reader.
    const std::uint64_t ahead = peer.receive_window + me.send_buffer;
    // The comparison keeps the unsigned subtraction from wrapping. With a window of 4 and no send
    // buffer, ten bytes go in as 4, 4 and 2 if the reader empties the pipe each time.
    std::size_t room = pipe.data.size() < ahead ? ahead - pipe.data.size() : 0;
    std::size_t n = std::min(room, data.size() - done);
    if (n == 0) return false;
    pipe.data.insert(pipe.data.end(), data.begin() + static_cast<std::ptrdiff_t>(done),
                     data.begin() + static_cast<std::ptrdiff_t>(done + n));
    done += n;
    announce_locked(*link_, stream_);
    // A reader may be waiting for these bytes. This wait is not woken by its own call, since
    // wait_until registers its channel only after progress returns false.
    net_->wake_locked();
    return done == data.size();
  };
  // wait_until takes progress by value, but the lambda captures by reference, so done and failure
  // are still the ones in this coroutine's frame.
  co_await wait_until(net_, progress);
  if (failure) co_return std::unexpected(*failure);
  co_return std::expected<void, WriteError>{};
}

// Does not wait for the reader: buffered bytes stay readable and the end shows after them.
std::expected<void, WriteError> FakeSendStream::finish() {
  std::lock_guard lock(net_->mutex);
  auto& pipe = stream_->pipes[side_];
  if (link_->sides[side_].error) {
    return std::unexpected(write_error(WriteError::Kind::ConnectionLost, 0, *link_->sides[side_].error));
  }
  if (pipe.finished || pipe.reset) return std::unexpected(write_error(WriteError::Kind::ClosedStream));
  pipe.finished = true;
  announce_locked(*link_, stream_);
  net_->wake_locked();
  return {};
}

void FakeSendStream::reset(std::uint64_t code) {
  std::lock_guard lock(net_->mutex);
  auto& pipe = stream_->pipes[side_];
  if (pipe.finished || pipe.reset) return;
  pipe.reset = code;
  pipe.data.clear();
  if (side_ == stream_->opener) {
    // Ended before the peer accepted it: nobody will read it, it is dropped, and its slot
    // is free again.
    auto& queue = link_->sides[1 - side_].accept_queue;
    // An unannounced stream has no queue entry, and an announced one is erased if still queued.
    // Once the peer has accepted it, erase returns 0 and the slot stays taken until both of the
    // opener's halves are released.
    if (!stream_->announced || std::erase(queue, stream_) > 0) {
      stream_->announced = true;
      link_->release_slot_locked(*stream_);
    }
  }
  net_->wake_locked();
}

// Release before the end was read acts like stop(0), even if the writer has finished but bytes
// remain, and those bytes are dropped.
FakeRecvStream::~FakeRecvStream() {
  std::lock_guard lock(net_->mutex);
  auto& pipe = stream_->pipes[1 - side_];
  bool read_to_end = pipe.finished && pipe.data.empty();
  if (!read_to_end && !pipe.reset && !pipe.stopped) {
    pipe.stopped = 0;
    pipe.data.clear();
  }
  stream_->recv_released[side_] = true;
  if (side_ == stream_->opener && stream_->send_released[side_]) link_->release_slot_locked(*stream_);
  net_->wake_locked();
}

// Takes bytes as they arrive, which lets a buffer larger than the writer's allowance fill up. The
// caller's buffer must outlive the operation.
asio::awaitable<std::expected<void, ReadError>> FakeRecvStream::read_exact(std::span<std::uint8_t> buffer) {
  std::size_t done = 0;
  std::optional<ReadError> failure;
  auto progress = [&] {
    auto& pipe = stream_->pipes[1 - side_];
    failure = read_failure_locked();
    if (failure) return true;
    std::size_t n = std::min(pipe.data.size(), buffer.size() - done);
    std::copy_n(pipe.data.begin(), n, buffer.begin() + static_cast<std::ptrdiff_t>(done));
    pipe.data.erase(pipe.data.begin(), pipe.data.begin() + static_cast<std::ptrdiff_t>(n));
    done += n;
    if (n > 0) net_->wake_locked();  // the writer may have room again
    if (done == buffer.size()) return true;
    // Checked after draining, so a finished pipe with enough bytes is still a success. With "ab"
    // left and a buffer of 3, the error reports 2 bytes read.
    if (pipe.finished) {
      failure = read_error(ReadError::Kind::FinishedEarly, 0, done);
      return true;
    }
    return false;
  };
  co_await wait_until(net_, progress);
  if (failure) co_return std::unexpected(*failure);
  co_return std::expected<void, ReadError>{};
}

// Waits for at least one byte, not for a full buffer. The end of the stream is an empty optional,
// while a count of 0 comes back only for an empty buffer.
asio::awaitable<std::expected<std::optional<std::size_t>, ReadError>> FakeRecvStream::read_some(
    std::span<std::uint8_t> buffer) {
  std::optional<ReadError> failure;
  std::optional<std::size_t> got;
  bool at_end = false;
  auto progress = [&] {
    auto& pipe = stream_->pipes[1 - side_];
    failure = read_failure_locked();
    if (failure) return true;
    if (buffer.empty()) {
      got = 0;
      return true;
    }
    if (!pipe.data.empty()) {
      std::size_t n = std::min(pipe.data.size(), buffer.size());
      std::copy_n(pipe.data.begin(), n, buffer.begin());
      pipe.data.erase(pipe.data.begin(), pipe.data.begin() + static_cast<std::ptrdiff_t>(n));
      got = n;
      net_->wake_locked();
      return true;
    }
    if (pipe.finished) {
      at_end = true;
      return true;
    }
    return false;
  };
  co_await wait_until(net_, progress);
  if (failure) co_return std::unexpected(*failure);
  if (at_end) co_return std::optional<std::size_t>();
  co_return got;
}

// Both reads call this before taking bytes, so a failure hides data still in the pipe. A finished
// pipe is no failure here, because its remaining bytes must be delivered first.
std::optional<ReadError> FakeRecvStream::read_failure_locked() const {
  const auto& pipe = stream_->pipes[1 - side_];
  const auto& me = link_->sides[side_];
  if (me.error) return read_error(ReadError::Kind::ConnectionLost, 0, 0, *me.error);
  if (stream_->rejected) return read_error(ReadError::Kind::ZeroRttRejected);
  if (pipe.stopped) return read_error(ReadError::Kind::ClosedStream);
  if (pipe.reset) return read_error(ReadError::Kind::Reset, *pipe.reset);
  return std::nullopt;
}

// The first code stays. A waiting writer wakes with Stopped and that code, while further reads on
// this side report ClosedStream.
void FakeRecvStream::stop(std::uint64_t code) {
  std::lock_guard lock(net_->mutex);
  auto& pipe = stream_->pipes[1 - side_];
  if (pipe.stopped) return;
  pipe.stopped = code;
  pipe.data.clear();
  net_->wake_locked();
}

// The last field is true only for the accepting side of a stream opened before the 0-RTT verdict;
// the opener gets false.
BiStream make_bi_stream(const std::shared_ptr<NetState>& net, const std::shared_ptr<LinkState>& link,
                        const std::shared_ptr<StreamState>& stream, int side) {
  return BiStream{std::make_unique<FakeSendStream>(net, link, stream, side),
                  std::make_unique<FakeRecvStream>(net, link, stream, side), stream->early && side != stream->opener};
}

}  // namespace mirel::p2p::fake
