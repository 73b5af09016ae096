// The agent's side of registration: lines read from a real socket by the 64 KiB line reader,
// each read as an agent message. What the host would write about each line, through
// one_line, must stay one line free of control characters; every line the reader returns is
// the next part of the input and at most 64 KiB long. The first byte, when its top bit is
// set, puts spaces (JSON white space) before the first line so that it ends a few bytes either
// side of the limit.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "mirel/support/one_line.hpp"
#include "registration_wire.hpp"

using namespace mirel::pty_host;

namespace {

void check_one_line(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) std::abort();
  }
}

// The texts the host shows for a reply (registration.cpp).
void check_diagnostics(const std::expected<std::optional<AgentToHost>, mirel::support::Error>& reply) {
  using mirel::support::one_line;
  if (!reply) {
    check_one_line("mirel-pty-host: registration session error: " + one_line(reply.error().message()));
    return;
  }
  if (!*reply) return;
  if (auto* r = std::get_if<Registered>(&**reply)) check_one_line(one_line(r->terminal_id));
  if (auto* r = std::get_if<Rejected>(&**reply)) check_one_line(one_line(r->reason) + one_line(r->message));
  check_one_line(one_line("expected 'registered', got: " + debug_form(**reply)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string input;
  if (data[0] & 0x80) {
    // Spaces before the first line make it, with its newline, a few bytes either side of
    // the limit.
    size_t first = std::min(rest.find('\n'), rest.size()) + 1;
    size_t target = kMaxAgentLine - 3 + (data[0] & 7);
    input.assign(target > first ? target - first : 0, ' ');
  }
  input.append(rest);

  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
  UniqueFd agent(sv[0]);
  // Well below the socket's buffer: written whole before reading starts.
  size_t off = 0;
  while (off < input.size()) {
    ssize_t n = ::send(agent.get(), input.data() + off, input.size() - off, MSG_NOSIGNAL);
    if (n <= 0) std::abort();
    off += static_cast<size_t>(n);
  }
  ::shutdown(agent.get(), SHUT_WR);

  LineReader lines{UniqueFd(sv[1])};
  size_t at = 0;
  for (;;) {
    auto line = lines.read_line();
    if (!line) {
      check_diagnostics(std::unexpected(line.error()));
      return 0;  // a line over the limit ends the session
    }
    if (!*line) break;
    const std::string& l = **line;
    if (l.empty() || l.size() > kMaxAgentLine + 1 || input.compare(at, l.size(), l) != 0) std::abort();
    at += l.size();
    std::string_view text = l;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    if (text.empty()) continue;
    auto parsed = parse_agent_line(text);
    if (parsed) {
      check_diagnostics(std::optional<AgentToHost>(std::move(*parsed)));
    } else {
      check_diagnostics(std::unexpected(mirel::support::Error(parsed.error())));
    }
  }
  if (at != input.size()) std::abort();
  return 0;
}
