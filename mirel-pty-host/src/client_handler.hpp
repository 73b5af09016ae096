// A client connection: the attach handshake (run on the main loop) and the handler thread
// that reads and dispatches the client's frames.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <variant>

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
  HostCommandChannel::Sender commands;
  std::shared_ptr<ThemeSlot> theme;
};

// Runs until the connection ends; closes its handle and releases its clones on every way out.
void handle_client(ClientHandlerArgs args);

}  // namespace mirel::pty_host
