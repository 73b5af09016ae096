// What the agent client needs of the platform, as small interfaces: WebSocket tasks with a
// one-shot receive, HTTP POSTs, a scheduler on the client's own thread, and a log. The Linux
// layer implements them on libsoup and the GLib main loop; tests use fakes and a manual clock.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirel::tray {

// A failed network operation, described in the platform's words.
struct TransportError {
  std::string description;
};

struct WebSocketMessage {
  enum class Kind { text, binary, other } kind = Kind::text;
  std::string data;
};

// One WebSocket connection, started when it is made. Completions run on the client's thread.
class WebSocketTask {
 public:
  virtual ~WebSocketTask() = default;
  // Sends a text message; `done` gets nothing on success or the error.
  virtual void sendText(std::string text, std::function<void(std::optional<TransportError>)> done) = 0;
  // Receives the next message; messages that arrive before a receive is asked for wait.
  virtual void receive(std::function<void(std::expected<WebSocketMessage, TransportError>)> done) = 0;
  // Closes with `code` and no reason. Nothing is reported for this task afterwards.
  virtual void cancel(int code) = 0;
};

struct HttpRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds timeout{60000};
};

struct HttpOutcome {
  std::optional<TransportError> error;  // a transport failure; then no status
  int status = 0;
  std::string body;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Opens a WebSocket to `url` whose incoming messages may be at most `maxMessageBytes`.
  virtual std::shared_ptr<WebSocketTask> openWebSocket(const std::string& url, size_t maxMessageBytes) = 0;
  virtual void post(HttpRequest request, std::function<void(HttpOutcome)> done) = 0;
};

// Runs work on the client's thread, in order of posting (and of due time, for delayed work).
class Scheduler {
 public:
  virtual ~Scheduler() = default;
  virtual void post(std::function<void()> work) = 0;
  virtual void postLater(std::chrono::milliseconds delay, std::function<void()> work) = 0;
};

// Where the client's diagnostics go: each message becomes "[mirel-tray] <message>".
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void log(std::string_view message) = 0;
};

// The process's standard error, one write per line.
std::shared_ptr<LogSink> stderrLog();

}  // namespace mirel::tray
