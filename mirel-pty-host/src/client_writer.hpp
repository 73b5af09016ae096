// The per-client writer thread: the only thread that writes to a client's connection,
// so no other thread ever blocks on a slow client.
#pragma once

#include <condition_variable>
#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include "bounded_channel.hpp"
#include "done_flag.hpp"
#include "mirel/support/error.hpp"
#include "protocol.hpp"
#include "fd_io.hpp"

namespace mirel::pty_host {

inline constexpr size_t kClientQueueFrames = 256;

using FrameChannel = BoundedChannel<EncodedFrame>;

// Tells whether the writer thread has ended, and lets the host wait for it at exit.
using WriterState = DoneFlag;

struct ClientWriter {
  FrameChannel::Sender sender;
  std::shared_ptr<WriterState> writer;

  // Creates the frame queue and starts "pty-host-writer-<label>" writing to `connection`.
  // On failure the connection handle is closed.
  static std::expected<ClientWriter, support::Error> spawn(UniqueFd connection, const std::string& label);
};

// Writes queued frames until the queue is closed and empty or a write fails.
void writer_loop(UniqueFd connection, FrameChannel::Receiver frames, const std::shared_ptr<WriterState>& state);

}  // namespace mirel::pty_host
