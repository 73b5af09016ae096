#include "client_writer.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <new>
#include <optional>

#include "mirel/support/thread.hpp"

namespace mirel::pty_host {

namespace {

using Clock = std::chrono::steady_clock;

// Writes one frame without ever blocking in send(): waiting happens in poll, which also
// watches for the queue's closing so the drain deadline can start. False on a write error
// or when the deadline has passed.
bool write_frame(int fd, const QueuedFrame& frame, const ClientQueue::Receiver& frames,
                 std::optional<Clock::time_point>& deadline, std::chrono::milliseconds drain) {
  const uint8_t* p = frame.data();
  size_t left = frame.size();
  while (left > 0) {
    ssize_t n = ::send(fd, p, left, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      p += n;
      left -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (!deadline && frames.closed()) deadline = Clock::now() + drain;
    int timeout = -1;
    if (deadline) {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (ms <= 0) return false;
      timeout = static_cast<int>(ms);
    }
    pollfd fds[2] = {{fd, POLLOUT, 0}, {frames.closed_fd(), POLLIN, 0}};
    // Once the deadline runs, the closing has been seen: only the socket is watched.
    if (::poll(fds, deadline ? 1 : 2, timeout) < 0 && errno != EINTR) return false;
  }
  return true;
}

}  // namespace

void writer_loop(UniqueFd connection, ClientQueue::Receiver frames, const std::shared_ptr<WriterState>& state,
                 std::chrono::milliseconds drain) {
  std::optional<Clock::time_point> deadline;
  bool timed_out = false;
  try {
    while (auto frame = frames.recv()) {
      if (!write_frame(connection.get(), *frame, frames, deadline, drain)) {
        timed_out = deadline && Clock::now() >= *deadline;
        break;
      }
      if (frame->snapshot()) frames.snapshot_written();
    }
  } catch (const std::bad_alloc&) {
    // Nothing here allocates per frame; should it fail anyway, the writer ends as on a
    // write error and the client is evicted at its next frame.
  }
  frames.reset();
  if (timed_out) ::shutdown(connection.get(), SHUT_RDWR);
  connection.reset();
  state->set();
}

std::expected<ClientWriter, support::Error> ClientWriter::spawn(UniqueFd connection, const std::string& label) {
  auto [sender, receiver] = ClientQueue::make();
  auto state = std::make_shared<WriterState>();
  // The thread takes the descriptor and the receiver only once it runs; if it cannot be
  // started, both are released here (closing the handle).
  auto conn = std::make_shared<UniqueFd>(std::move(connection));
  auto rx = std::make_shared<ClientQueue::Receiver>(std::move(receiver));
  auto thread = support::spawn_thread("pty-host-writer-" + label, [conn, rx, state] {
    writer_loop(std::move(*conn), std::move(*rx), state);
  });
  if (!thread) return std::unexpected(thread.error());
  thread->detach();
  return ClientWriter{std::move(sender), std::move(state)};
}

}  // namespace mirel::pty_host
