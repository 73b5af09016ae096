/*
 * Serves one client connection, from the greeting to the end of its handler thread. attach_client
 * writes the opening frames and splits the socket into three handles; handle_client then reads
 * bytes, cuts them into frames and dispatches them one by one. Resizes and shutdowns travel
 * through HostCommands to the loop that calls take(), while replies and removal of the client go
 * through Shared. A path that ends the connection removes the client with remove_if_current, whose
 * result is logged.
 */
#include "client_handler.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "mirel/support/diag.hpp"
#include "mirel/support/wiping.hpp"
#include "shared.hpp"

namespace mirel::pty_host {

namespace {

std::expected<void, support::Error> write_frame(int fd, const EncodedFrame& frame) {
  if (!send_all(fd, frame->data(), frame->size())) return std::unexpected(support::Error::from_errno("write", errno));
  return {};
}

constexpr size_t kReadBuffer = 16384;

}  // namespace

// Once a size waits in the cell, later sizes must go there too, even if the channel has room
// again. Otherwise a newer size could be queued and then be overtaken by the older one in the
// cell, which take() hands out last. With 100x30 in the cell, a following 120x40 replaces it.
void HostCommands::resize(ResizeCommand size) {
  std::lock_guard lk(mu_);
  if (latest_) {
    latest_ = size;
    return;
  }
  if (sender_.try_send(size) == HostCommandChannel::SendResult::Full) latest_ = size;
}

// Sends without holding mu_. take() needs that lock to drain the channel, so waiting for room
// while holding it would block both sides for good.
void HostCommands::shutdown() { sender_.send(ShutdownCommand{}); }

HostCommands::Taken HostCommands::take(HostCommandChannel::Receiver& receiver) {
  Taken t;
  // Draining the queue and emptying the cell are one step under the lock, so no resize can land
  // between them and break the order.
  std::lock_guard lk(mu_);
  while (auto cmd = receiver.try_recv()) t.queued.push_back(*cmd);
  t.latest = std::exchange(latest_, std::nullopt);
  return t;
}

std::expected<ConnectionHandles, support::Error> attach_client(UniqueFd connection, Shared& shared,
                                                               const ThemeSlot& theme,
                                                               const SessionInfoPayload& info) {
  // O_NONBLOCK belongs to the open file description, which duplicated descriptors share. Clearing
  // it here therefore sets blocking mode for the three handles as well.
  int flags = ::fcntl(connection.get(), F_GETFL);
  if (flags < 0 || ::fcntl(connection.get(), F_SETFL, flags & ~O_NONBLOCK) < 0) {
    return std::unexpected(support::Error::from_errno("set blocking", errno));
  }
  auto handler = dup_cloexec(connection.get());
  if (!handler) return std::unexpected(handler.error());

  static constexpr uint8_t kGreeting[] = {0x00, 0x01, 0x00, 0x00, 0x00, 0x01};
  if (!send_all(connection.get(), kGreeting, sizeof kGreeting)) {
    return std::unexpected(support::Error::from_errno("write", errno));
  }
  // The caller's info is copied so that has_theme can reflect the theme slot at the moment of this
  // attach.
  SessionInfoPayload current = info;
  current.has_theme = theme.has_theme();
  if (auto r = write_frame(connection.get(), session_info_message(current)); !r) return std::unexpected(r.error());
  if (auto r = write_frame(connection.get(), shared.scrollback_frame(FrameType::ScrollbackReplay)); !r) {
    return std::unexpected(r.error());
  }

  // `connection` is closed when this function returns; the socket stays open through the
  // duplicates. An early return closes those already made, as UniqueFd owns them.
  auto writer = dup_cloexec(connection.get());
  if (!writer) return std::unexpected(writer.error());
  auto slot = dup_cloexec(connection.get());
  if (!slot) return std::unexpected(slot.error());
  return ConnectionHandles{std::move(*handler), std::move(*writer), std::move(*slot)};
}

namespace {

enum class Next { Continue, End };

// Handles one frame and says whether reading goes on. `payload` is a view into the reader's
// buffer, so whatever must outlive the call has to be copied. The cases that return End have
// already removed and logged the client, so the caller does not do it again.
Next handle_frame(ClientHandlerArgs& a, FrameType type, std::span<const uint8_t> payload) {
  Shared& shared = *a.shared;
  switch (type) {
    case FrameType::Hello: {
      // A Hello without a payload is accepted; only a version byte that is present and different
      // ends the connection.
      if (payload.empty() || payload[0] == kDataPlaneVersion) return Next::Continue;
      bool was = shared.remove_if_current(a.id);
      support::diag(
          "mirel-pty-host: handle_client: data-plane protocol version mismatch from client {} (peer={}, host={}) — "
          "disconnecting; close and reopen this terminal to upgrade (was_current={})",
          a.id, payload[0], kDataPlaneVersion, was);
      return Next::End;
    }
    case FrameType::TerminalData:
      a.pty.send_input(payload);
      return Next::Continue;
    case FrameType::Resize:
      if (payload.size() >= 4) {
        // Both sizes are little-endian: bytes 50 00 18 00 (hex) give 80 columns and 24 rows. A
        // shorter payload is ignored, and bytes after the fourth are not read.
        auto cols = static_cast<uint16_t>(payload[0] | (payload[1] << 8));
        auto rows = static_cast<uint16_t>(payload[2] | (payload[3] << 8));
        a.commands->resize(ResizeCommand{cols, rows});
      }
      return Next::Continue;
    case FrameType::Ping:
      shared.send_if_current(std::nullopt, FrameType::Pong, {});
      return Next::Continue;
    case FrameType::Shutdown: {
      // The request is queued before the client is removed, and this can wait while the command
      // channel is full.
      a.commands->shutdown();
      bool was = shared.remove_if_current(a.id);
      support::diag("mirel-pty-host: handle_client: Shutdown from client {} (was_current={})", a.id, was);
      return Next::End;
    }
    case FrameType::SnapshotRequest: {
      shared.send_snapshot();
      return Next::Continue;
    }
    case FrameType::Detach: {
      bool was = shared.remove_if_current(a.id);
      support::diag("mirel-pty-host: handle_client: Detach from client {} (was_current={})", a.id, was);
      return Next::End;
    }
    case FrameType::SetTheme:
      if (auto report = apply_set_theme(*a.theme, payload, a.id)) (void)a.pty.try_send(PtyBuffer(report->begin(), report->end()));
      return Next::Continue;
    case FrameType::SetSecretMasks: {
      // The masks are copied into a buffer that wipes itself, because the masker takes ownership
      // and the view does not outlive this call.
      support::WipingBytes owned(payload.begin(), payload.end());
      if (auto reply = shared.masker->apply_frame(std::move(owned), a.id)) shared.send_if_current(a.id, *reply);
      return Next::Continue;
    }
    case FrameType::SessionInfo:
    case FrameType::ScrollbackReplay:
    case FrameType::Exited:
    case FrameType::Pong:
    case FrameType::ScrollbackSnapshot:
    case FrameType::SecretMasksStatus:
      return Next::Continue;
  }
  return Next::Continue;
}

// Waits for input in poll, asking for input only: a recv() blocked on the socket is woken
// each time the client drains output (the writer shares the socket's wait queue), poll
// is not. False on an error.
bool wait_input(int fd) {
  // poll also returns for a hang-up or socket error without being asked. That counts as success
  // here, and the next recv() reports the end of file or the error.
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    if (::poll(&p, 1, -1) >= 0) return true;
    if (errno != EINTR) return false;
  }
}

// Reads and dispatches frames; returns true when the connection ended by end of file or
// a read error (the caller then writes the exit line), false when a frame ended it.
bool read_frames(ClientHandlerArgs& a) {
  support::WipingBytes inbound;
  support::WipingBytes read_buf(kReadBuffer);
  for (;;) {
    // The socket is in blocking mode, so MSG_DONTWAIT is what keeps recv() from blocking; the
    // waiting is left to wait_input.
    ssize_t n = ::recv(a.connection.get(), read_buf.data(), read_buf.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && wait_input(a.connection.get())) continue;
      return true;
    }
    if (n == 0) {
      support::diag_line("mirel-pty-host: handle_client: client disconnected (EOF)");
      return true;
    }
    inbound.insert(inbound.end(), read_buf.begin(), read_buf.begin() + n);
    support::wipe(read_buf.data(), static_cast<size_t>(n));

    // One read may hold several frames or part of one. The callback returning false stops the
    // split, which is reported as Ended.
    FrameSplit split = split_frames(inbound, [&](FrameType type, std::span<const uint8_t> payload) {
      return handle_frame(a, type, payload) == Next::Continue;
    });
    switch (split.stop) {
      case SplitStop::NeedMore:
        break;
      case SplitStop::Oversized: {
        bool was = a.shared->remove_if_current(a.id);
        support::diag(
            "mirel-pty-host: handle_client: oversized inbound frame from client {} ({} bytes > {} cap) — "
            "disconnecting (was_current={})",
            a.id, split.length, kMaxInboundPayload, was);
        return false;
      }
      case SplitStop::BadType: {
        bool was = a.shared->remove_if_current(a.id);
        support::diag("mirel-pty-host: handle_client: protocol error from client {} (was_current={})", a.id, was);
        return false;
      }
      case SplitStop::Ended:
        return false;
    }
    // Reached only on NeedMore. The bytes of handled frames are removed, and an incomplete frame
    // stays at the front until the next read completes it.
    support::wiping_erase_front(inbound, split.taken);
  }
}

}  // namespace

void handle_client(ClientHandlerArgs args) {
  support::diag("mirel-pty-host: handle_client started for {}", args.id);
  try {
    if (read_frames(args)) {
      bool was = args.shared->remove_if_current(args.id);
      support::diag("mirel-pty-host: handle_client {} exited (was_current={})", args.id, was);
    }
  } catch (const std::bad_alloc&) {
    // Out of memory while serving this client (a frame's buffer, a snapshot): only this
    // connection ends; the host and its other clients go on.
    bool was = args.shared->remove_if_current(args.id);
    support::diag("mirel-pty-host: handle_client: out of memory serving client {} — disconnecting (was_current={})",
                  args.id, was);
  }
  // Every clone and the handler's handle are released when `args` goes out of scope.
}

}  // namespace mirel::pty_host
