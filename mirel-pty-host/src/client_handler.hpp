// A client connection: the attach handshake (run on the main loop) and the handler thread
// that reads and dispatches the client's frames.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "bounded_channel.hpp"
#include "control_frames.hpp"
#include "mirel/support/error.hpp"
#include "protocol.hpp"
#include "pty_io.hpp"
#include "fd_io.hpp"

namespace mirel::pty_host {

class Shared;

// Requests from client handlers to the main loop.
struct ResizeCommand {
  uint16_t cols;
  uint16_t rows;
};
struct ShutdownCommand {};
using HostCommand = std::variant<ResizeCommand, ShutdownCommand>;
using HostCommandChannel = BoundedChannel<HostCommand>;
inline constexpr size_t kHostCommandCapacity = 1024;

// The command channel keeps its bound of 1024, but a size must never be lost to it: the
// last size a client sent always wins. While the channel is full, the newest size waits in
// a cell beside it, and every later size replaces it there until the main loop takes it.
class HostCommands {
 public:
  explicit HostCommands(HostCommandChannel::Sender sender) : sender_(std::move(sender)) {}

  // Handler side: never blocks.
  void resize(ResizeCommand size);
  // Handler side: waits for room.
  void shutdown();

  // Main loop side: the queued commands in arrival order, then the size that waited in the
  // cell (newer than every queued one), if any.
  struct Taken {
    std::vector<HostCommand> queued;
    std::optional<ResizeCommand> latest;
  };
  Taken take(HostCommandChannel::Receiver& receiver);

  // Releases the sending end (the main loop's own share).
  void close() { sender_.reset(); }
  HostCommandChannel::Sender sender() const { return sender_; }

 private:
  std::mutex mu_;  // taken alone: guards the cell, and keeps resizes and take() apart
  HostCommandChannel::Sender sender_;
  std::optional<ResizeCommand> latest_;
};

struct ConnectionHandles {
  UniqueFd handler;
  UniqueFd writer;
  UniqueFd slot;
};

// Greets the client (Hello, SessionInfo, ScrollbackReplay) in blocking mode and returns
// three handles on the connection. On failure every handle made so far is closed.
std::expected<ConnectionHandles, support::Error> attach_client(UniqueFd connection, Shared& shared,
                                                               const ThemeSlot& theme,
                                                               const SessionInfoPayload& info);

struct ClientHandlerArgs {
  uint64_t id;
  UniqueFd connection;
  std::shared_ptr<Shared> shared;
  PtyWriteHandle pty;
  std::shared_ptr<HostCommands> commands;
  std::shared_ptr<ThemeSlot> theme;
};

// Runs until the connection ends; closes its handle and releases its clones on every way out.
void handle_client(ClientHandlerArgs args);

}  // namespace mirel::pty_host
