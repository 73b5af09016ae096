#include "pty_io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <string>

#include "initial_command.hpp"
#include "input_report_guard.hpp"
#include "mirel/support/diag.hpp"
#include "mirel/support/error.hpp"
#include "mirel/support/thread.hpp"
#include "mirel/support/wiping.hpp"
#include "query_responder.hpp"
#include "shared.hpp"

namespace mirel::pty_host {

namespace {

bool write_locked(SharedPtyWriter& w, std::span<const uint8_t> bytes) {
  std::lock_guard lk(w.mu);
  return w.writer && write_input_echo_safe(w.writer.get(), w.master_fd, bytes).has_value();
}

void pty_writer_loop(std::shared_ptr<SharedPtyWriter> writer, PtyQueue::Receiver queue) {
  try {
    while (auto buf = queue.recv_exclusive()) {
      if (!write_locked(*writer, *buf)) break;
      queue.done();
    }
  } catch (const std::bad_alloc&) {
    // The writer ends as on a write error.
  }
  // Releasing the receiver makes later sends fail: input is dropped, replies are refused.
  queue.reset();
}

void write_inline(SharedPtyWriter& w, const PtyBuffer& bytes) {
  std::lock_guard lk(w.mu);
  (void)write_input_echo_safe(w.writer.get(), w.master_fd, bytes);
}

std::string byte_list(std::span<const uint8_t> bytes) {
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(bytes[i]);
  }
  out += "]";
  return out;
}

}  // namespace

void PtyWriteHandle::send_blocking(PtyBuffer bytes) {
  if (auto* q = std::get_if<QueueTarget>(&target_)) {
    q->queue.send(std::move(bytes));
    return;
  }
  write_inline(*std::get<std::shared_ptr<SharedPtyWriter>>(target_), bytes);
}

bool PtyWriteHandle::try_send(PtyBuffer bytes) {
  if (auto* q = std::get_if<QueueTarget>(&target_)) {
    return q->queue.try_send(std::move(bytes)) == PtyQueue::SendResult::Sent;
  }
  write_inline(*std::get<std::shared_ptr<SharedPtyWriter>>(target_), bytes);
  return true;
}

void PtyWriteHandle::send_input(std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    auto piece = bytes.first(std::min(bytes.size(), kPtyInputPiece));
    bytes = bytes.subspan(piece.size());
    auto* q = std::get_if<QueueTarget>(&target_);
    if (q && q->direct && q->queue.try_claim_idle()) {
      q->queue.release_claim(!write_locked(*q->direct, piece));
      continue;
    }
    send_blocking(PtyBuffer(piece.begin(), piece.end()));
  }
}

PtyWriteHandle spawn_pty_writer(UniqueFd writer, int master_fd) {
  auto shared = std::make_shared<SharedPtyWriter>();
  shared->writer = std::move(writer);
  shared->master_fd = master_fd;
  auto [sender, receiver] = PtyQueue::make(kPtyQueueBuffers);
  auto rx = std::make_shared<PtyQueue::Receiver>(std::move(receiver));
  auto thread = support::spawn_thread("pty-writer", [shared, rx] { pty_writer_loop(shared, std::move(*rx)); });
  if (!thread) {
    support::diag(
        "mirel-pty-host: failed to spawn pty-writer thread ({}) — falling back to inline PTY writes (may stall "
        "output under a wedged shell stdin)",
        thread.error().message());
    return PtyWriteHandle(shared);
  }
  thread->detach();
  return PtyWriteHandle(std::move(sender), std::move(shared));
}

ReaderControl::ReaderControl() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void ReaderControl::wake() {
  woken_.store(true);
  uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
}

namespace {

// Waits until the master is readable or shutdown wakes the reader; false on wake-up.
bool wait_readable(int master, int wake) {
  pollfd fds[2] = {{master, POLLIN, 0}, {wake, POLLIN, 0}};
  for (;;) {
    int r = ::poll(fds, wake >= 0 ? 2 : 1, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return true;  // let read() report the problem
    if (wake >= 0 && (fds[1].revents & POLLIN)) return false;
    return true;
  }
}

void read_loop(PtyReaderArgs& a) {
  support::diag_line("mirel-pty-host: PTY reader thread started");
  QueryResponder responder(a.theme);
  // Raw shell output can hold secrets: the read buffer is wiped when the reader ends.
  support::WipingBytes buf(kPtyReadChunk);
  uint64_t total = 0;
  bool first = true;
  const OutputSink emit = [shared = a.shared](std::span<const uint8_t> b) { shared->emit_output(b); };
  const int wake = a.control ? a.control->wake_fd() : -1;
  // The reader reads first and waits only when a read would block: a poll before every
  // read costs as much as the read itself. The master is non-blocking for that (its
  // writers wait for room in poll), and the wake-up descriptor still stops the reader at
  // shutdown, which closing the master alone does not.
  const int fl = ::fcntl(a.master_reader.get(), F_GETFL);
  const bool nonblocking = fl >= 0 && ::fcntl(a.master_reader.get(), F_SETFL, fl | O_NONBLOCK) == 0;
  for (;;) {
    if (a.control && a.control->woken()) return;
    if (!nonblocking && !wait_readable(a.master_reader.get(), wake)) return;
    ssize_t n = ::read(a.master_reader.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!wait_readable(a.master_reader.get(), wake)) return;
        continue;
      }
      if (errno != EIO) support::diag("pty read error: {}", support::errno_text(errno));
      return;
    }
    if (n == 0) {
      support::diag("mirel-pty-host: PTY reader EOF (total bytes read: {})", total);
      return;
    }
    total += static_cast<uint64_t>(n);
    std::span<const uint8_t> chunk(buf.data(), static_cast<size_t>(n));

    if (first) {
      // The first-read line shows what the masker released, never raw shell output.
      first = false;
      support::WipingBytes shown;
      a.shared->masker->feed(chunk, [&](std::span<const uint8_t> b) {
        size_t room = 64 - std::min<size_t>(64, shown.size());
        shown.insert(shown.end(), b.begin(), b.begin() + static_cast<std::ptrdiff_t>(std::min(room, b.size())));
        emit(b);
      });
      support::diag("mirel-pty-host: PTY first read: {} bytes: {}", n, byte_list(shown));
    } else {
      a.shared->masker->feed(chunk, emit);
    }

    auto replies = responder.scan(chunk);
    if (!replies.empty() && !a.pty.try_send(PtyBuffer(replies.begin(), replies.end()))) {
      support::diag_line("mirel-pty-host: dropped terminal-query reply (pty-writer queue full)");
    }
    if (a.initial_command && !a.initial_command->delivered()) a.initial_command->on_output(chunk, a.pty);
  }
}

}  // namespace

void pty_reader_loop(PtyReaderArgs args) {
  auto control = args.control;
  {
    // Everything the reader holds is released before it reports that it has ended.
    PtyReaderArgs held = std::move(args);
    try {
      read_loop(held);
    } catch (const std::bad_alloc&) {
      // Out of memory: the reader ends as at end of file; the host goes on to its normal end.
      support::diag_line("mirel-pty-host: PTY reader out of memory — stopping output");
    }
  }
  if (control) control->set();
}

}  // namespace mirel::pty_host
