/*
 * Converts between the message structs and newline-ended JSON lines on the agent's socket.
 * Outgoing messages pass from write_json_line through host_to_agent_json to the matching to_json;
 * incoming bytes pass from LineReader through read_json_line to parse_agent_line. Exceptions from
 * the JSON library are caught at the dump and at the parse and returned as error values.
 * LineReader holds bytes received beyond the current line, so one reader has to serve a connection
 * for its whole life.
 */
#include "registration_wire.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace mirel::pty_host {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// ordered_json keeps the keys in the order of these assignments, where plain json would sort them
// by name.
ordered_json to_json(const RegisterMessage& m) {
  ordered_json j;
  j["type"] = "register";
  j["terminal_id"] = m.terminal_id;
  j["host_instance_id"] = m.host_instance_id;
  j["workspace_id"] = m.workspace_id;
  j["pid"] = m.pid;
  j["shell"] = m.shell;
  j["cwd"] = m.cwd;
  j["cols"] = m.cols;
  j["rows"] = m.rows;
  j["scrollback_kb"] = m.scrollback_kb;
  j["version"] = m.version;
  j["pipe_name"] = m.pipe_name;
  j["wire_protocol_version"] = m.wire_protocol_version;
  return j;
}

ordered_json to_json(const HeartbeatMessage&) { return ordered_json{{"type", "heartbeat"}}; }

// A key that is present but null counts as the wrong type, not as missing.
std::expected<std::string, std::string> string_key(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return std::unexpected(fmt::format("missing field `{}`", key));
  if (!it->is_string()) return std::unexpected(fmt::format("invalid type for `{}`: expected a string", key));
  return it->get<std::string>();
}

}  // namespace

std::expected<std::string, support::Error> host_to_agent_json(const HostToAgent& message) {
  try {
    auto j = std::visit([](const auto& m) { return to_json(m); }, message);
    // An indent of -1 puts everything on one line, and line breaks inside strings are escaped, so
    // the newline added by write_json_line is the only one. The replace handler keeps a shell or
    // cwd with invalid UTF-8 from making dump throw.
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (const json::exception& e) {
    return std::unexpected(support::Error(std::string("failed to serialise registration line: ") + e.what()));
  }
}

std::expected<void, support::Error> write_json_line(int fd, const HostToAgent& message) {
  auto line = host_to_agent_json(message);
  if (!line) return std::unexpected(line.error());
  line->push_back('\n');
  if (!send_all(fd, line->data(), line->size())) {
    return std::unexpected(support::Error::from_errno("write to agent", errno));
  }
  return {};
}

std::expected<AgentToHost, std::string> parse_agent_line(std::string_view line) {
  json j;
  try {
    j = json::parse(line);
  } catch (const json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  // On a non-object such as [1], find would just return end(), and the error would misleadingly
  // speak of a missing `type`.
  if (!j.is_object()) return std::unexpected(std::string("invalid type: expected an object"));
  auto type = string_key(j, "type");
  if (!type) return std::unexpected(type.error());
  // Only the keys named for each type are looked up, so additional keys in an agent line are
  // ignored.
  if (*type == "registered") {
    auto id = string_key(j, "terminal_id");
    if (!id) return std::unexpected(id.error());
    return Registered{std::move(*id)};
  }
  if (*type == "ack") return Ack{};
  if (*type == "rejected") {
    auto reason = string_key(j, "reason");
    if (!reason) return std::unexpected(reason.error());
    auto msg = string_key(j, "message");
    if (!msg) return std::unexpected(msg.error());
    return Rejected{std::move(*reason), std::move(*msg)};
  }
  return std::unexpected(fmt::format("unknown variant `{}`, expected one of `registered`, `ack`, `rejected`", *type));
}

std::string debug_form(const AgentToHost& message) {
  // Dumping as a JSON string adds the quotes and escapes control characters, so a line break in
  // the text shows as \n.
  auto quoted = [](const std::string& s) { return json(s).dump(-1, ' ', false, json::error_handler_t::replace); };
  if (auto* r = std::get_if<Registered>(&message)) return "Registered { terminal_id: " + quoted(r->terminal_id) + " }";
  if (auto* r = std::get_if<Rejected>(&message)) {
    return "Rejected { reason: " + quoted(r->reason) + ", message: " + quoted(r->message) + " }";
  }
  return "Ack";
}

// If one recv delivers {"type":"ack"} with its newline and then {"ty, the first call returns 15
// bytes and leaves start_ at 15 and end_ at 19. The next call takes those 4 bytes first and then
// receives more.
std::expected<std::optional<std::string>, support::Error> LineReader::read_line() {
  std::string line;
  for (;;) {
    const char* first = buf_.data() + start_;
    const char* last = buf_.data() + end_;
    const char* nl = std::find(first, last, '\n');
    const size_t take = static_cast<size_t>(nl - first) + (nl != last ? 1 : 0);
    // Checked before appending, so line never grows past 65537 bytes: 65536 of text and the
    // newline.
    if (line.size() + take > kMaxAgentLine + 1) {
      return std::unexpected(support::Error(fmt::format("agent line longer than {} bytes", kMaxAgentLine)));
    }
    line.append(first, take);
    start_ += take;
    if (nl != last) return line;
    // The buffer is used up at this point, so the next recv can fill it from the front.
    start_ = end_ = 0;
    ssize_t n = ::recv(fd_.get(), buf_.data(), buf_.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return std::unexpected(support::Error("timed out waiting for the agent"));
    }
    if (n < 0) return std::unexpected(support::Error::from_errno("read from agent", errno));
    // An unfinished last line is handed out first; a further call then finds nothing and reports
    // the end.
    if (n == 0) return line.empty() ? std::nullopt : std::optional<std::string>(std::move(line));
    end_ = static_cast<size_t>(n);
  }
}

std::expected<std::optional<AgentToHost>, support::Error> read_json_line(LineReader& reader) {
  auto line = reader.read_line();
  if (!line) return std::unexpected(line.error());
  if (!*line) return std::nullopt;
  std::string_view text = **line;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  // A line holding only its line end looks the same to callers as a closed connection.
  if (text.empty()) return std::nullopt;
  auto message = parse_agent_line(text);
  if (!message) return std::unexpected(support::Error(message.error()));
  return std::optional<AgentToHost>(std::move(*message));
}

}  // namespace mirel::pty_host
