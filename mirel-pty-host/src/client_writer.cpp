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

constexpr int kClientSocketBuffer = 4 * 1024 * 1024;

// The drain of a closed queue: when it started and when the client last took bytes.
struct Drain {
  DrainBound bound;
  std::optional<Clock::time_point> closed_at;
  Clock::time_point last_progress;

  // Milliseconds left to wait, or nothing while the queue is open; <= 0 once over.
  std::optional<long> left(const ClientQueue::Receiver& frames) {
    auto now = Clock::now();
    if (!closed_at && frames.closed()) closed_at = last_progress = now;
    if (!closed_at) return std::nullopt;
    auto until = std::min(*closed_at + bound.total, last_progress + bound.idle);
    return std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
  }
};

// Writes one frame without ever blocking in send(): waiting happens in poll, which also
// watches for the queue's closing so the drain bound can start. False on a write error
// or when the drain is over.
bool write_frame(int fd, const QueuedFrame& frame, const ClientQueue::Receiver& frames, Drain& drain) {
  const uint8_t* p = frame.data();
  size_t left = frame.size();
  while (left > 0) {
    ssize_t n = ::send(fd, p, left, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      p += n;
      left -= static_cast<size_t>(n);
      drain.last_progress = Clock::now();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    auto ms = drain.left(frames);
    if (ms && *ms <= 0) return false;
    pollfd fds[2] = {{fd, POLLOUT, 0}, {frames.closed_fd(), POLLIN, 0}};
    // Once the drain runs, the closing has been seen: only the socket is watched.
    if (::poll(fds, ms ? 1 : 2, ms ? static_cast<int>(*ms) : -1) < 0 && errno != EINTR) return false;
  }
  return true;
}

}  // namespace

void writer_loop(UniqueFd connection, ClientQueue::Receiver frames, const std::shared_ptr<WriterState>& state,
                 DrainBound bound) {
  Drain drain{bound, std::nullopt, Clock::now()};
  bool timed_out = false;
  try {
    while (auto frame = frames.recv()) {
      if (!write_frame(connection.get(), *frame, frames, drain)) {
        auto ms = drain.left(frames);
        timed_out = ms && *ms <= 0;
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
  // A larger socket buffer lets a reading client take more output per wake-up: with the
  // default (about 200 KiB) a client that is scheduled late, on a loaded machine, can take
  // less than the shell writes and fall behind. Best effort; the system caps the size.
  int sndbuf = kClientSocketBuffer;
  (void)::setsockopt(connection.get(), SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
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
