// mirel-attach: attaches this terminal to a running mirel-pty-host, for trying a host by
// hand. Raw mode while attached, the window size follows SIGWINCH, and Ctrl-] detaches
// (the host and its shell keep running; attaching again replays the scrollback).
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr unsigned char kDetachKey = 0x1d;  // Ctrl-]

volatile sig_atomic_t g_winch = 1;  // send the size once at start
// The handler only sets a flag; the main loop reads the size and sends it.
void on_winch(int) { g_winch = 1; }

bool send_all(int fd, const void* p, size_t n) {
  auto* c = static_cast<const char*>(p);
  while (n > 0) {
    ssize_t w = ::send(fd, c, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    c += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The header is the type and the payload length, low byte first: 300 bytes gives 2c 01 00 00 in
// hex. With len 0 the payload pointer is not used and may be null.
bool send_frame(int fd, uint8_t type, const void* payload, uint32_t len) {
  unsigned char h[5] = {type, static_cast<unsigned char>(len), static_cast<unsigned char>(len >> 8),
                        static_cast<unsigned char>(len >> 16), static_cast<unsigned char>(len >> 24)};
  return send_all(fd, h, sizeof h) && (len == 0 || send_all(fd, payload, len));
}

void send_size(int sock) {
  winsize ws{};
  // When standard input is not a terminal there is no size to read, and nothing is sent.
  if (::ioctl(STDIN_FILENO, TIOCGWINSZ, &ws) != 0) return;
  unsigned char p[4] = {static_cast<unsigned char>(ws.ws_col), static_cast<unsigned char>(ws.ws_col >> 8),
                        static_cast<unsigned char>(ws.ws_row), static_cast<unsigned char>(ws.ws_row >> 8)};
  send_frame(sock, 4, p, 4);
}

// Holds the terminal in raw mode for its lifetime. Raw mode passes keys such as Ctrl-C on as plain
// bytes instead of signals, so they reach the shell. active is set only if the mode was changed,
// so the destructor restores nothing otherwise.
struct RawMode {
  termios saved{};
  bool active = false;
  RawMode() {
    if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &saved) != 0) return;
    termios raw = saved;
    ::cfmakeraw(&raw);
    active = ::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
  }
  ~RawMode() {
    if (active) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] == '-') {
    std::fprintf(stderr, "usage: mirel-attach SOCKET\n  attaches to a mirel-pty-host; Ctrl-] detaches\n");
    return 2;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (std::strlen(argv[1]) >= sizeof addr.sun_path) {
    std::fprintf(stderr, "mirel-attach: socket path too long\n");
    return 2;
  }
  std::strcpy(addr.sun_path, argv[1]);
  int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0 || ::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::fprintf(stderr, "mirel-attach: cannot connect to %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }

  struct sigaction sa{};
  sa.sa_handler = on_winch;
  ::sigaction(SIGWINCH, &sa, nullptr);

  // Stays -1 until the host reports a status.
  int exit_code = -1;
  bool detached = false;
  {
    // The block ends this object's life before the closing messages are printed, so they appear on
    // a restored terminal.
    RawMode raw;
    std::string inbound;
    char buf[65536];
    for (;;) {
      if (g_winch) {
        // Cleared before the size is read: a resize that arrives in between sets it again and is
        // sent on the next round.
        g_winch = 0;
        send_size(sock);
      }
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {sock, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        // SIGWINCH interrupts poll, and going back to the top sends the new size.
        if (errno == EINTR) continue;
        break;
      }
      if (fds[0].revents & (POLLIN | POLLHUP)) {
        ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) break;
        auto* key = static_cast<char*>(std::memchr(buf, kDetachKey, static_cast<size_t>(n)));
        // Only bytes before the detach key are forwarded: "ls", Ctrl-], "x" read together sends
        // "ls" and drops the rest.
        size_t len = key ? static_cast<size_t>(key - buf) : static_cast<size_t>(n);
        if (len > 0 && !send_frame(sock, 3, buf, static_cast<uint32_t>(len))) break;
        if (key) {
          send_frame(sock, 11, nullptr, 0);
          detached = true;
          break;
        }
      }
      if (fds[1].revents & (POLLIN | POLLHUP)) {
        ssize_t n = ::recv(sock, buf, sizeof buf, 0);
        if (n <= 0) break;
        inbound.append(buf, static_cast<size_t>(n));
        // One recv can bring several frames or part of one; an incomplete frame waits in inbound
        // for more bytes.
        while (inbound.size() >= 5) {
          auto* h = reinterpret_cast<const unsigned char*>(inbound.data());
          uint32_t len = h[1] | (h[2] << 8) | (h[3] << 16) | (uint32_t{h[4]} << 24);
          if (inbound.size() < 5 + size_t{len}) break;
          // Output and the scrollback replay go to the screen; Exited ends the session.
          if (h[0] == 2 || h[0] == 3 || h[0] == 10) write_all(STDOUT_FILENO, inbound.data() + 5, len);
          // The status is the first four payload bytes, low byte first, so 07 00 00 00 is 7.
          if (h[0] == 5 && len >= 4) exit_code = h[5] | (h[6] << 8) | (h[7] << 16) | (h[8] << 24);
          inbound.erase(0, 5 + size_t{len});
        }
        // Checked after the inner loop, so output that came in the same read is still shown.
        if (exit_code >= 0) break;
      }
    }
  }
  ::close(sock);
  if (detached) std::fprintf(stderr, "\r\n[detached; the shell keeps running]\r\n");
  else if (exit_code >= 0) std::fprintf(stderr, "\r\n[shell exited with status %d]\r\n", exit_code);
  // The shell's status appears only in the message above; this program returns 0 after any
  // session.
  return 0;
}
