// The tray's link to the agent: one authenticated WebSocket with three subscriptions, events
// decoded into records and handed to the app in order, reconnection with backoff without end,
// and the user's answers sent as JSON-RPC calls over HTTP. Everything runs on the scheduler's
// thread (the GLib main loop in the program); completions hold the client weakly.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent_endpoint.hpp"
#include "connection_state.hpp"
#include "transport.hpp"
#include "wire_models.hpp"

namespace mirel::tray {

struct AgentClientOptions {
  std::shared_ptr<Transport> transport;
  std::shared_ptr<Scheduler> scheduler;
  std::shared_ptr<LogSink> log = stderrLog();
  // Chooses the agent at construction and before each reconnect.
  std::function<AgentEndpoint()> resolveEndpoint = [] { return AgentEndpoint::resolve(); };
  // Waits between reconnects, by attempt (the last one repeats).
  std::vector<std::chrono::milliseconds> backoff = {std::chrono::seconds(1), std::chrono::seconds(2),
                                                    std::chrono::seconds(4), std::chrono::seconds(8),
                                                    std::chrono::seconds(16), std::chrono::seconds(30)};
  // How long the agent has to answer the authentication frame.
  std::chrono::milliseconds authReplyTimeout = std::chrono::seconds(15);
};

class AgentClient : public std::enable_shared_from_this<AgentClient> {
 public:
  static constexpr size_t kMaxMessageBytes = 16 * 1024 * 1024;

  static std::shared_ptr<AgentClient> create(AgentClientOptions options);
  ~AgentClient();
  AgentClient(const AgentClient&) = delete;
  AgentClient& operator=(const AgentClient&) = delete;

  // Set by the app before start(); each is read when it is called.
  std::function<void(ConnectionState)> onConnectionChange;
  std::function<void(const TrayNotification&)> onNotification;
  std::function<void(const TrayApproval&)> onApproval;
  std::function<void(const TrayVoiceState&)> onVoiceState;

  void start();
  // Closes the connection for good: no reconnect follows, and nothing more is logged for it.
  void stop();
  // Chooses the agent again and reconnects at once.
  void refreshEndpoint();
  // Sends one JSON-RPC call over HTTP; the outcome is only logged.
  void callRPC(const std::string& method, const Json& params = Json::object());

  ConnectionState connectionState() const { return connectionState_; }
  const AgentEndpoint& endpoint() const { return endpoint_; }
  int64_t rpcSeq() const { return rpcSeq_; }
  int64_t reconnectAttempt() const { return reconnectAttempt_; }

 private:
  explicit AgentClient(AgentClientOptions options);

  void connectAndSubscribe();
  void awaitAuthReply(const std::shared_ptr<WebSocketTask>& task, const std::string& token);
  void onAuthSuccess(const std::shared_ptr<WebSocketTask>& task);
  void readLoop(const std::shared_ptr<WebSocketTask>& task);
  void handleIncoming(const std::string& text);
  void handleNotification(const std::string& method, const Json& params);
  void handleDisconnect();
  void scheduleReconnect();
  void setConnectionState(ConnectionState state);
  void log(const std::string& message);
  bool isCurrent(const std::shared_ptr<WebSocketTask>& task) const { return task && task == wsTask_; }

  AgentClientOptions options_;
  AgentEndpoint endpoint_;
  std::shared_ptr<WebSocketTask> wsTask_;
  int64_t rpcSeq_ = 0;
  int64_t reconnectAttempt_ = 0;
  bool shouldStop_ = false;
  ConnectionState connectionState_;
  uint64_t authWait_ = 0;  // which authentication reply is awaited (0: none)
};

// Peer text (a reply, a body, an error description) made fit for a log line: the token and its
// JSON-escaped form become "<redacted>", the text is cut to 512 bytes at a character boundary
// ("…" added) and control characters are escaped.
std::string logSafe(std::string_view text, const std::string& token);

// The first frame on a new WebSocket: {"auth":<token>,"streams":false}, with no white space.
std::string authFrame(const std::string& token);

}  // namespace mirel::tray
