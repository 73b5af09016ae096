/*
 * Runs the link as a chain of callbacks: connectAndSubscribe opens a socket and sends the token,
 * awaitAuthReply waits for the answer, onAuthSuccess subscribes, and readLoop feeds messages to
 * handleIncoming until a read fails. Failures on the current socket meet in handleDisconnect,
 * which drops it and lets scheduleReconnect start the chain again. wsTask_ names the current
 * socket; a socket callback that finds another one there does nothing. shouldStop_ ends the cycle,
 * and callRPC works beside it over HTTP, sharing the endpoint and the id counter.
 */
#include "agent_client.hpp"

#include <unistd.h>

#include "mirel/support/one_line.hpp"
#include "mirel/support/utf8.hpp"

namespace mirel::tray {
namespace {

constexpr size_t kLogTextBytes = 512;
constexpr int kGoingAway = 1001;
// onAuthSuccess walks this table by index with a fixed bound of 3, so the length and that bound
// change together.
constexpr const char* kSubscriptions[] = {"ui.subscribeNotifications", "ui.subscribeApprovals",
                                          "ui.subscribeVoiceState"};

// Empty text fails the check in awaitAuthReply and is ignored by handleIncoming.
std::string messageText(const WebSocketMessage& message) {
  if (message.kind == WebSocketMessage::Kind::other) return {};
  // Binary data is taken as UTF-8 text; anything undecodable counts as empty.
  if (message.kind == WebSocketMessage::Kind::binary && !support::is_utf8(message.data)) return {};
  return message.data;
}

void replaceAll(std::string& text, const std::string& what, std::string_view with) {
  if (what.empty()) return;
  // The search resumes after the inserted text. Otherwise a `what` that occurs inside `with`, such
  // as "red" in "<redacted>", would be replaced without end.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

// Strict dumping throws on a string that is not valid UTF-8; callers get nullopt instead of an
// exception.
std::optional<std::string> compact(const Json& value) {
  try {
    return value.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::string logSafe(std::string_view text, const std::string& token) {
  std::string out(text);
  if (!token.empty()) {
    // Redaction comes before the cut, since a token lying across the 512-byte limit would
    // otherwise no longer match and its first part would be logged.
    replaceAll(out, token, "<redacted>");
    // A peer may echo the token as JSON. The substr drops the outer quotes, so a token a"b is also
    // looked for as a\"b.
    if (auto escaped = compact(Json(token))) replaceAll(out, escaped->substr(1, escaped->size() - 2), "<redacted>");
  }
  if (out.size() > kLogTextBytes) {
    // out[cut] is the first byte dropped. If it continues a character, the cut moves back to that
    // character's lead byte: with a three-byte character at 510 to 512, the text ends at 510.
    size_t cut = kLogTextBytes;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xc0) == 0x80) --cut;
    out.resize(cut);
    out += "…";
  }
  return support::one_line(out);
}

// A token that cannot be encoded as JSON goes out as an empty string, so the frame is still well
// formed.
std::string authFrame(const std::string& token) {
  return "{\"auth\":" + compact(Json(token)).value_or("\"\"") + ",\"streams\":false}";
}

namespace {

class StderrLog final : public LogSink {
 public:
  // The line is put together first, so prefix, text and newline normally leave in one write. The
  // loop carries on after a partial write; an error drops the rest.
  void log(std::string_view message) override {
    std::string line = "[mirel-tray] ";
    line.append(message);
    line += '\n';
    std::string_view rest = line;
    while (!rest.empty()) {
      ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
      if (n <= 0) return;
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }
};

}  // namespace

std::shared_ptr<LogSink> stderrLog() { return std::make_shared<StderrLog>(); }

// The constructor is private, so make_shared cannot reach it. Shared ownership is required,
// because the callbacks depend on weak_from_this() and shared_from_this().
std::shared_ptr<AgentClient> AgentClient::create(AgentClientOptions options) {
  return std::shared_ptr<AgentClient>(new AgentClient(std::move(options)));
}

// options_ is declared before endpoint_, so it is already filled when resolveEndpoint is called
// through it.
AgentClient::AgentClient(AgentClientOptions options)
    : options_(std::move(options)), endpoint_(options_.resolveEndpoint()) {}

AgentClient::~AgentClient() {
  // A client that goes away leaves no connection behind.
  if (wsTask_) wsTask_->cancel(kGoingAway);
}

void AgentClient::log(const std::string& message) { options_.log->log(message); }

// The state is stored at once, but the app hears of it from the scheduler, so onConnectionChange
// does not run inside the method that changed it.
void AgentClient::setConnectionState(ConnectionState state) {
  connectionState_ = state;
  // The report tells the state current when it runs, so quick changes may report the later one.
  options_.scheduler->post([weak = weak_from_this()] {
    auto self = weak.lock();
    if (self && self->onConnectionChange) self->onConnectionChange(self->connectionState_);
  });
}

void AgentClient::start() {
  shouldStop_ = false;
  connectAndSubscribe();
}

// The flag makes a reconnect timer that is already queued return without connecting. Clearing
// wsTask_ makes isCurrent() false for the cancelled socket, so its late completions neither log
// nor reconnect.
void AgentClient::stop() {
  shouldStop_ = true;
  if (wsTask_) wsTask_->cancel(kGoingAway);
  wsTask_.reset();
  setConnectionState(ConnectionState::disconnected());
}

// The new endpoint is stored even when stopped, as callRPC uses it too.
void AgentClient::refreshEndpoint() {
  endpoint_ = options_.resolveEndpoint();
  if (wsTask_) wsTask_->cancel(kGoingAway);
  wsTask_.reset();
  if (!shouldStop_) connectAndSubscribe();
}

void AgentClient::connectAndSubscribe() {
  if (shouldStop_) return;
  setConnectionState(reconnectAttempt_ == 0 ? ConnectionState::connecting()
                                            : ConnectionState::reconnecting(reconnectAttempt_));
  // The token is asked for on each attempt. Having none counts as a failed attempt and waits out
  // the same backoff.
  auto token = endpoint_.readToken();
  if (!token) {
    log("connect: no token at " + endpoint_.tokenPath.string() + ", retrying");
    scheduleReconnect();
    return;
  }
  // A task still held is closed, not leaked.
  if (wsTask_) wsTask_->cancel(kGoingAway);
  auto task = options_.transport->openWebSocket(endpoint_.wsURL, kMaxMessageBytes);
  // Set before the send, as the completion checks isCurrent() against it.
  wsTask_ = task;
  // Completions hold the task weakly too: a task's own queued completions must not keep it alive.
  task->sendText(authFrame(*token), [weak = weak_from_this(), taskRef = std::weak_ptr(task),
                                     token = *token](std::optional<TransportError> error) {
    auto self = weak.lock();
    auto task = taskRef.lock();
    // A task that is no longer current (replaced or stopped) has nothing more to say.
    if (!self || !self->isCurrent(task)) return;
    if (error) {
      self->log("auth send failed: " + logSafe(error->description, token));
      self->handleDisconnect();
      return;
    }
    self->awaitAuthReply(task, token);
  });
}

// The timer and the read race for one reply. Whichever comes first sets authWait_ to 0, and the
// other then finds that its own number no longer matches and returns.
void AgentClient::awaitAuthReply(const std::shared_ptr<WebSocketTask>& task, const std::string& token) {
  static uint64_t next = 0;
  // Numbers start at 1, which leaves 0 free to mean that no reply is awaited.
  uint64_t wait = ++next;
  authWait_ = wait;
  options_.scheduler->postLater(options_.authReplyTimeout, [weak = weak_from_this(), taskRef = std::weak_ptr(task), wait] {
    auto self = weak.lock();
    auto task = taskRef.lock();
    if (!self || !self->isCurrent(task) || self->authWait_ != wait) return;
    self->authWait_ = 0;
    self->log("auth read failed: timed out");
    self->handleDisconnect();
  });
  task->receive([weak = weak_from_this(), taskRef = std::weak_ptr(task), token,
                 wait](std::expected<WebSocketMessage, TransportError> result) {
    auto self = weak.lock();
    auto task = taskRef.lock();
    if (!self || !self->isCurrent(task) || self->authWait_ != wait) return;
    self->authWait_ = 0;
    if (!result) {
      self->log("auth read failed: " + logSafe(result.error().description, token));
      self->handleDisconnect();
      return;
    }
    std::string reply = messageText(*result);
    // The reply is matched as compact text and not parsed: {"auth":"ok"} passes, while a space
    // after the colon makes it a rejection.
    if (reply.find("\"auth\":\"ok\"") != std::string::npos) {
      self->onAuthSuccess(task);
      return;
    }
    self->log("auth rejected: " + logSafe(reply, token));
    self->handleDisconnect();
  });
}

void AgentClient::onAuthSuccess(const std::shared_ptr<WebSocketTask>& task) {
  // The count goes back to 0 here and not when the socket opens, so an agent that accepts
  // connections but refuses the token still meets growing waits.
  reconnectAttempt_ = 0;
  setConnectionState(ConnectionState::connected());
  for (int i = 0; i < 3; ++i) {
    std::string method = kSubscriptions[i];
    ++rpcSeq_;
    Json request{{"jsonrpc", "2.0"}, {"id", rpcSeq_}, {"method", method}, {"params", Json::object()}};
    auto text = compact(request);
    if (!text) continue;
    // The three requests go out without waiting for answers. A failed send is just logged; a
    // broken link shows itself in the read loop.
    task->sendText(std::move(*text), [weak = weak_from_this(), method, i](std::optional<TransportError> error) {
      auto self = weak.lock();
      if (!self || !error) return;
      self->log("subscribe " + method + " (#" + std::to_string(i) + ") send failed: " + logSafe(error->description, {}));
    });
  }
  readLoop(task);
}

// One receive is outstanding at a time, and the next is asked for after the message has been
// handled, which keeps events in order.
void AgentClient::readLoop(const std::shared_ptr<WebSocketTask>& task) {
  task->receive([weak = weak_from_this(), taskRef = std::weak_ptr(task)](std::expected<WebSocketMessage, TransportError> result) {
    auto self = weak.lock();
    auto task = taskRef.lock();
    if (!self || !self->isCurrent(task)) return;
    if (!result) {
      self->log("read loop error: " + logSafe(result.error().description, {}));
      self->handleDisconnect();
      return;
    }
    self->handleIncoming(messageText(*result));
    // Tested again because the socket may have been replaced or stopped while the message was
    // handled.
    if (self->isCurrent(task) && !self->shouldStop_) self->readLoop(task);
  });
}

void AgentClient::handleIncoming(const std::string& text) {
  // Parsed once and read in place: the record search never copies or re-serialises it.
  Json message = Json::parse(text, nullptr, false);
  // Text that does not parse yields a discarded value, which is no object either. Replies to the
  // subscriptions carry no method and end at the next test.
  if (!message.is_object()) return;
  auto method = message.find("method");
  if (method == message.end() || !method->is_string()) return;
  // Static, so that the reference below can bind to it without a copy; missing or non-object
  // params are decoded as an empty object.
  static const Json kEmpty = Json::object();
  auto params = message.find("params");
  const Json& object = params != message.end() && params->is_object() ? *params : kEmpty;
  handleNotification(method->get_ref<const std::string&>(), object);
}

void AgentClient::handleNotification(const std::string& method, const Json& params) {
  // Posted events hold the client strongly, so it lives until they have run. Each carries its own
  // record, since params belongs to the message parsed in handleIncoming. Records that do not
  // decode and unknown methods are dropped without a log line.
  auto self = shared_from_this();
  if (method == "ui.notification" || method == "ui.notifications" || method == "ui.subscribeNotifications") {
    if (auto record = decodeFromParams<TrayNotification>(params)) {
      options_.scheduler->post([self, record = std::move(*record)] {
        if (self->onNotification) self->onNotification(record);
      });
    }
  } else if (method == "ui.approval" || method == "ui.approvals" || method == "ui.subscribeApprovals") {
    if (auto record = decodeFromParams<TrayApproval>(params)) {
      options_.scheduler->post([self, record = std::move(*record)] {
        if (self->onApproval) self->onApproval(record);
      });
    }
  } else if (method == "ui.voiceState" || method == "ui.voice" || method == "ui.subscribeVoiceState") {
    if (auto record = decodeFromParams<TrayVoiceState>(params)) {
      options_.scheduler->post([self, record = *record] {
        if (self->onVoiceState) self->onVoiceState(record);
      });
    }
  }
}

// The socket is let go before anything else, so its remaining completions are no longer current
// and cannot count the same loss twice.
void AgentClient::handleDisconnect() {
  if (wsTask_) {
    wsTask_->cancel(kGoingAway);
    wsTask_.reset();
  }
  if (!shouldStop_) {
    scheduleReconnect();
    return;
  }
  setConnectionState(ConnectionState::disconnected());
}

// Counts the attempt before reporting it, so the first loss after a good connection shows as
// attempt 1 while its wait runs.
void AgentClient::scheduleReconnect() {
  ++reconnectAttempt_;
  setConnectionState(ConnectionState::reconnecting(reconnectAttempt_));
  const auto& table = options_.backoff;
  // Attempt 1 takes entry 0, one second by default; attempt 6 takes entry 5, 30 seconds, and
  // attempt 7 is held at entry 5 too. The table needs at least one entry, as size() - 1 would wrap
  // on an empty one.
  size_t index = std::min<size_t>(static_cast<size_t>(reconnectAttempt_ - 1), table.size() - 1);
  options_.scheduler->postLater(table[index], [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || self->shouldStop_) return;
    // The agent may have moved during the wait, so the endpoint is chosen afresh.
    self->endpoint_ = self->options_.resolveEndpoint();
    self->connectAndSubscribe();
  });
}

// Needs no open WebSocket, just an endpoint and a token; without a token the call is dropped, not
// queued.
void AgentClient::callRPC(const std::string& method, const Json& params) {
  auto token = endpoint_.readToken();
  if (!token) {
    log("callRPC(" + method + "): no token, skipping");
    return;
  }
  ++rpcSeq_;
  Json request{{"jsonrpc", "2.0"}, {"id", rpcSeq_}, {"method", method}, {"params", params}};
  auto body = compact(request);
  if (!body) {
    log("callRPC(" + method + "): payload encode failed");
    return;
  }
  HttpRequest http;
  http.url = endpoint_.httpURL + "/api/rpc";
  http.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + *token}};
  http.body = std::move(*body);
  // The completion keeps the token this request was sent with, so logSafe can strike it from an
  // error or a body that repeats it. A status under 400 logs nothing.
  options_.transport->post(std::move(http), [weak = weak_from_this(), method, token = *token](HttpOutcome outcome) {
    auto self = weak.lock();
    if (!self) return;
    if (outcome.error) {
      self->log("callRPC(" + method + ") network error: " + logSafe(outcome.error->description, token));
    } else if (outcome.status >= 400) {
      self->log("callRPC(" + method + ") HTTP " + std::to_string(outcome.status) + ": " + logSafe(outcome.body, token));
    }
  });
}

}  // namespace mirel::tray
