#include "client_writer.hpp"

#include "mirel/support/thread.hpp"

namespace mirel::pty_host {

void writer_loop(UniqueFd connection, FrameChannel::Receiver frames, const std::shared_ptr<WriterState>& state) {
  while (auto frame = frames.recv()) {
    if (!send_all(connection.get(), (*frame)->data(), (*frame)->size())) break;
  }
  frames.reset();
  connection.reset();
  state->set();
}

std::expected<ClientWriter, support::Error> ClientWriter::spawn(UniqueFd connection, const std::string& label) {
  auto [sender, receiver] = FrameChannel::make(kClientQueueFrames);
  auto state = std::make_shared<WriterState>();
  // The thread takes the descriptor and the receiver only once it runs; if it cannot be
  // started, both are released here (closing the handle).
  auto conn = std::make_shared<UniqueFd>(std::move(connection));
  auto rx = std::make_shared<FrameChannel::Receiver>(std::move(receiver));
  auto thread = support::spawn_thread("pty-host-writer-" + label, [conn, rx, state] {
    writer_loop(std::move(*conn), std::move(*rx), state);
  });
  if (!thread) return std::unexpected(thread.error());
  thread->detach();
  return ClientWriter{std::move(sender), std::move(state)};
}

}  // namespace mirel::pty_host
