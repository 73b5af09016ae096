// The client handler over a real connection: the input is what a client sends, written
// into one end of a socket pair that is then closed for writing; handle_client runs on the
// other end with a real shared state and a PTY handle that writes inline to /dev/null. It
// must return once the input is used up (or a frame ended it), having closed its handle.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "client_handler.hpp"
#include "shared.hpp"

using namespace mirel::pty_host;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
  UniqueFd client(sv[0]);
  UniqueFd host_end(sv[1]);
  // The input is far below the socket's buffer, so it is all written before the handler runs.
  size_t off = 0;
  while (off < size) {
    ssize_t n = ::send(client.get(), data + off, size - off, MSG_NOSIGNAL);
    if (n <= 0) std::abort();
    off += static_cast<size_t>(n);
  }
  ::shutdown(client.get(), SHUT_WR);

  auto scrollback = ScrollbackBuffer::create(4096);
  if (!scrollback) std::abort();
  auto shared = std::make_shared<Shared>(OutputMasker::create(), std::move(*scrollback));
  auto writer = std::make_shared<SharedPtyWriter>();
  writer->writer = UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  auto [command_tx, command_rx] = HostCommandChannel::make(kHostCommandCapacity);
  auto commands = std::make_shared<HostCommands>(std::move(command_tx));

  handle_client(ClientHandlerArgs{1, std::move(host_end), shared, PtyWriteHandle(writer), commands,
                                  std::make_shared<ThemeSlot>()});

  // The handler's handle is closed: the client reads end of file, never a byte.
  uint8_t byte;
  if (::recv(client.get(), &byte, 1, MSG_DONTWAIT) != 0) std::abort();
  (void)commands->take(command_rx);
  return 0;
}
