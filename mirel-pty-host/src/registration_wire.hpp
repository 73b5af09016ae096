// The registration protocol's JSON lines: what the host sends the agent (register,
// heartbeat) and what the agent answers (registered, ack, rejected).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "mirel/support/error.hpp"
#include "fd_io.hpp"

namespace mirel::pty_host {

struct RegisterMessage {
  std::string terminal_id;
  std::string host_instance_id;
  std::string workspace_id;
  uint32_t pid = 0;
  std::string shell;
  std::string cwd;
  uint16_t cols = 0;
  uint16_t rows = 0;
  uint64_t scrollback_kb = 0;
  std::string version;
  std::string pipe_name;
  uint32_t wire_protocol_version = 1;
};

struct HeartbeatMessage {};

using HostToAgent = std::variant<RegisterMessage, HeartbeatMessage>;

struct Registered {
  std::string terminal_id;
};
struct Ack {};
struct Rejected {
  std::string reason;
  std::string message;
};

using AgentToHost = std::variant<Registered, Ack, Rejected>;

// The longest line the host takes from the agent; a longer one is invalid data.
inline constexpr size_t kMaxAgentLine = 64 * 1024;

// The compact JSON of a host line, "type" first, without the newline. Text that is not
// valid UTF-8 is written with replacement characters.
std::expected<std::string, support::Error> host_to_agent_json(const HostToAgent& message);

// Serialises `message`, appends the newline and writes the whole line.
std::expected<void, support::Error> write_json_line(int fd, const HostToAgent& message);

// An agent line (without its line end) read as AgentToHost; the error is the parser's text.
std::expected<AgentToHost, std::string> parse_agent_line(std::string_view line);

// The debug form of an agent message, as diagnostics show it (for example Ack).
std::string debug_form(const AgentToHost& message);

// Lines from the agent's connection, through a buffer of 8192 bytes.
class LineReader {
 public:
  explicit LineReader(UniqueFd fd) : fd_(std::move(fd)) {}

  // One line with its newline, or the bytes before the end of the stream; nothing at the
  // end of the stream. A line longer than kMaxAgentLine is an error.
  std::expected<std::optional<std::string>, support::Error> read_line();

 private:
  UniqueFd fd_;
  std::array<char, 8192> buf_{};
  size_t start_ = 0;
  size_t end_ = 0;
};

// Reads one agent line: nothing at the end of the stream or for a blank line; an error for
// a failed read (a time-out among them) or a line that does not parse.
std::expected<std::optional<AgentToHost>, support::Error> read_json_line(LineReader& reader);

}  // namespace mirel::pty_host
