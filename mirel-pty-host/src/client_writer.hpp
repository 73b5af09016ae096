// The per-client writer thread: the only thread that writes to a client's connection,
// so no other thread ever blocks on a slow client.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "client_queue.hpp"
#include "done_flag.hpp"
#include "fd_io.hpp"
#include "mirel/support/error.hpp"

namespace mirel::pty_host {

// How long a removed client's writer may go on writing out what was queued for it. A
// removed client that neither reads nor closes would otherwise hold its writer thread and
// connection for ever. The writer gives up once the client has taken nothing for `idle`,
// and in any case after `total`; then the connection is shut down.
struct DrainBound {
  std::chrono::milliseconds idle{3000};
  std::chrono::milliseconds total{30000};
};
inline constexpr DrainBound kRemovedClientDrain{};

// Tells whether the writer thread has ended, and lets the host wait for it at exit.
using WriterState = DoneFlag;

struct ClientWriter {
  ClientQueue::Sender sender;
  std::shared_ptr<WriterState> writer;

  // Creates the frame queue and starts "pty-host-writer-<label>" writing to `connection`.
  // On failure the connection handle is closed.
  static std::expected<ClientWriter, support::Error> spawn(UniqueFd connection, const std::string& label);
};

// Writes queued frames until the queue is closed and empty or a write fails. Once the
// queue is closed (the client was removed, or the host is ending), writing out the rest is
// bounded by `drain`; then the connection is shut down.
void writer_loop(UniqueFd connection, ClientQueue::Receiver frames, const std::shared_ptr<WriterState>& state,
                 DrainBound drain = kRemovedClientDrain);

}  // namespace mirel::pty_host
