/*
 * Carries WebSocket connections and HTTP POSTs over one libsoup session, with completions run from
 * the GLib main loop. Every request has a ConnectionGuard, which ties the owner check and the time
 * limit to one cancellable: either can abort the request, and the guard remembers which did so
 * that the error can say so. A WebSocket task queues sends until it is connected, keeps incoming
 * messages until they are asked for, and stores its first failure for later calls. The
 * asynchronous callbacks hold the references that keep a task or a POST's context alive until
 * libsoup has finished with it.
 */
#include "soup_transport.hpp"

#include <gio/gio.h>
#include <libsoup/soup.h>
#include <sys/socket.h>

#include <algorithm>
#include <deque>

#include "glib_scheduler.hpp"
#include "owner_check.hpp"

namespace mirel::tray {
namespace {

// Runs `work` from the main loop, never from inside the caller's own call.
void later(std::function<void()> work) { GlibScheduler().post(std::move(work)); }

// A negative delay becomes 0 and an overlong one the largest guint, so the cast cannot wrap.
guint timeoutMs(std::chrono::milliseconds delay) {
  return static_cast<guint>(std::clamp<int64_t>(delay.count(), 0, G_MAXUINT));
}

// What a new connection's check found, and the switch that aborts the connection.
struct ConnectionGuard {
  bool checkOwner = true;
  GCancellable* cancellable = nullptr;
  std::string refusal;  // set when the listener belongs to someone else
  bool timedOut = false;
};

// Before anything is written on a new connection, its server side must be ours.
void onNetworkEvent(SoupMessage*, GSocketClientEvent event, GIOStream* connection, gpointer data) {
  auto* guard = static_cast<ConnectionGuard*>(data);
  if (event != G_SOCKET_CLIENT_CONNECTED || !guard->checkOwner) return;
  // Starts as a refusal, so a connection that is not a socket, or whose addresses cannot be read,
  // is aborted too.
  std::optional<std::string> refusal = "the connection's server could not be identified";
  if (G_IS_SOCKET_CONNECTION(connection)) {
    int fd = g_socket_get_fd(g_socket_connection_get_socket(G_SOCKET_CONNECTION(connection)));
    sockaddr_storage local{}, remote{};
    socklen_t localLen = sizeof local, remoteLen = sizeof remote;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) == 0 &&
        getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remoteLen) == 0) {
      // Our local end is the client and the remote end the server; refuseUnlessOurs looks for the
      // server's row, where the two appear the other way round.
      auto client = socketAddress(reinterpret_cast<sockaddr*>(&local), localLen);
      auto server = socketAddress(reinterpret_cast<sockaddr*>(&remote), remoteLen);
      // Runs inside the signal handler, so the request goes no further until the answer is there.
      // The main loop waits with it, by default for about 100 ms at most.
      if (client && server) refusal = refuseUnlessOurs(*server, *client);
    }
  }
  if (!refusal) return;
  guard->refusal = *refusal;
  g_cancellable_cancel(guard->cancellable);
}

// The guard's reasons come before GLib's error, because after a refusal or a timeout that error
// only tells that the operation was cancelled.
std::string describe(const ConnectionGuard& guard, const GError* error) {
  if (!guard.refusal.empty()) return guard.refusal;
  if (guard.timedOut) return "timed out";
  return error ? error->message : "unknown error";
}

// One WebSocket from connecting to closed. It has no connection and no failure while opening, then
// a connection, and after the end a failure that stays set. Cancelling silences it at any point:
// completions check cancelled_ before they reach the caller.
class SoupWebSocketTask final : public WebSocketTask, public std::enable_shared_from_this<SoupWebSocketTask> {
 public:
  SoupWebSocketTask(size_t maxMessageBytes, bool checkOwner) : maxMessageBytes_(maxMessageBytes) {
    guard_.checkOwner = checkOwner;
    guard_.cancellable = g_cancellable_new();
  }

  // There is no connection to release here: while one is held, its "closed" handler owns a
  // reference to this task, so the destructor cannot run before onClosed lets go.
  ~SoupWebSocketTask() override {
    if (openTimer_) g_source_remove(openTimer_);
    g_object_unref(guard_.cancellable);
  }

  // Separate from the constructor because shared_from_this needs a shared_ptr that already owns
  // the task.
  void open(SoupSession* session, const std::string& url, std::chrono::milliseconds openTimeout) {
    SoupMessage* message = soup_message_new("GET", url.c_str());
    if (!message) {
      // Nobody can be waiting yet, so the failure is stored and the first receive or sendText
      // reports it.
      fail("invalid WebSocket URL " + url);
      return;
    }
    g_signal_connect(message, "network-event", G_CALLBACK(onNetworkEvent), &guard_);
    openTimer_ = g_timeout_add_full(
        G_PRIORITY_DEFAULT, timeoutMs(openTimeout),
        [](gpointer data) -> gboolean {
          auto* self = static_cast<SoupWebSocketTask*>(data);
          // The source is removed by returning G_SOURCE_REMOVE, so its id is cleared first;
          // otherwise onConnected or the destructor would remove it a second time.
          self->openTimer_ = 0;
          self->guard_.timedOut = true;
          g_cancellable_cancel(self->guard_.cancellable);
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
    // The heap-held shared_ptr keeps the task, and with it the guard and the timer's raw pointer,
    // alive until onConnected, even if the caller drops the task meanwhile.
    soup_session_websocket_connect_async(session, message, nullptr, nullptr, G_PRIORITY_DEFAULT, guard_.cancellable,
                                         onConnected, new std::shared_ptr<SoupWebSocketTask>(shared_from_this()));
    g_object_unref(message);
  }

  void sendText(std::string text, std::function<void(std::optional<TransportError>)> done) override {
    if (cancelled_) return;
    // Still opening: the text waits and is sent from onConnected, or its completion gets the error
    // from fail.
    if (!connection_ && !failure_) {
      waitingSends_.emplace_back(std::move(text), std::move(done));
      return;
    }
    std::optional<TransportError> error = failure_;
    if (!error && soup_websocket_connection_get_state(connection_) != SOUP_WEBSOCKET_STATE_OPEN) {
      error = TransportError{"the WebSocket is not open"};
    }
    if (!error) soup_websocket_connection_send_text(connection_, text.c_str());
    // Completion is posted, so the caller is never re-entered from its own sendText. No error
    // means that the text was handed to the connection, not that the agent has received it. The
    // weak pointer drops the completion if the task is gone or cancelled by then.
    later([weak = weak_from_this(), done = std::move(done), error] {
      auto self = weak.lock();
      if (self && !self->cancelled_) done(error);
    });
  }

  void receive(std::function<void(std::expected<WebSocketMessage, TransportError>)> done) override {
    if (cancelled_) return;
    // There is one slot, so receives must be made one at a time: a second one made before the
    // first completes replaces it, and the first callback is never called.
    receiver_ = std::move(done);
    // With nothing stored, the callback simply waits for onMessage, onClosed or fail to deliver.
    if (!inbox_.empty() || failure_) {
      later([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->deliver();
      });
    }
  }

  void cancel(int code) override {
    if (cancelled_) return;
    // Set before anything else is touched, so that whatever the abort or close sets off later
    // finds the task silenced.
    cancelled_ = true;
    receiver_ = nullptr;
    waitingSends_.clear();
    if (!connection_) {
      // While opening there is nothing to close; aborting the attempt leads to onConnected, which
      // sees cancelled_ and reports nothing.
      g_cancellable_cancel(guard_.cancellable);
      return;
    }
    if (soup_websocket_connection_get_state(connection_) == SOUP_WEBSOCKET_STATE_OPEN) {
      soup_websocket_connection_close(connection_, static_cast<gushort>(code), nullptr);
    }
  }

 private:
  static void onConnected(GObject* source, GAsyncResult* result, gpointer data) {
    // Takes over the reference made in open, so the task lives at least to the end of this
    // function on every return path.
    std::unique_ptr<std::shared_ptr<SoupWebSocketTask>> holder(static_cast<std::shared_ptr<SoupWebSocketTask>*>(data));
    auto& self = **holder;
    // The timer covers only the opening. It holds a raw pointer to the task and must be gone
    // before the holder is released.
    if (self.openTimer_) {
      g_source_remove(self.openTimer_);
      self.openTimer_ = 0;
    }
    GError* error = nullptr;
    SoupWebsocketConnection* connection = soup_session_websocket_connect_finish(SOUP_SESSION(source), result, &error);
    if (!connection) {
      std::string text = describe(self.guard_, error);
      g_clear_error(&error);
      if (!self.cancelled_) self.fail(text);
      return;
    }
    if (self.cancelled_) {
      // Cancelled while opening: close at once and report nothing.
      soup_websocket_connection_close(connection, 1001, nullptr);
      g_object_unref(connection);
      return;
    }
    self.connection_ = connection;
    soup_websocket_connection_set_max_incoming_payload_size(connection, self.maxMessageBytes_);
    // The connection holds the task until it closes; the task lets it go then.
    g_signal_connect_data(connection, "message", G_CALLBACK(onMessage), new std::weak_ptr<SoupWebSocketTask>(*holder),
                          [](gpointer d, GClosure*) { delete static_cast<std::weak_ptr<SoupWebSocketTask>*>(d); },
                          GConnectFlags(0));
    g_signal_connect_data(connection, "error", G_CALLBACK(onError), new std::weak_ptr<SoupWebSocketTask>(*holder),
                          [](gpointer d, GClosure*) { delete static_cast<std::weak_ptr<SoupWebSocketTask>*>(d); },
                          GConnectFlags(0));
    g_signal_connect_data(connection, "closed", G_CALLBACK(onClosed), new std::shared_ptr<SoupWebSocketTask>(*holder),
                          [](gpointer d, GClosure*) { delete static_cast<std::shared_ptr<SoupWebSocketTask>*>(d); },
                          GConnectFlags(0));
    // connection_ is already set, so sendText now sends these in their original order and does not
    // queue them again.
    auto sends = std::move(self.waitingSends_);
    for (auto& [text, done] : sends) self.sendText(std::move(text), std::move(done));
  }

  static void onMessage(SoupWebsocketConnection*, gint type, GBytes* bytes, gpointer data) {
    auto self = static_cast<std::weak_ptr<SoupWebSocketTask>*>(data)->lock();
    if (!self || self->cancelled_) return;
    gsize size = 0;
    const auto* raw = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    auto kind = type == SOUP_WEBSOCKET_DATA_TEXT ? WebSocketMessage::Kind::text : WebSocketMessage::Kind::binary;
    // GLib gives a null pointer for empty data, and a std::string must not be built from null, so
    // an empty message takes the "" branch.
    self->inbox_.push_back(WebSocketMessage{kind, std::string(raw ? raw : "", size)});
    self->deliver();
  }

  static void onError(SoupWebsocketConnection*, GError* error, gpointer data) {
    auto self = static_cast<std::weak_ptr<SoupWebSocketTask>*>(data)->lock();
    // The first error is kept. Nothing is delivered here; a waiting receive hears of it from
    // onClosed.
    if (!self || self->failure_) return;
    self->failure_ = TransportError{error->message};
  }

  static void onClosed(SoupWebsocketConnection* connection, gpointer data) {
    // A copy and not a reference: the callback run by deliver may drop the caller's last pointer,
    // and releasing the connection may destroy the handler's own one.
    auto self = *static_cast<std::shared_ptr<SoupWebSocketTask>*>(data);
    // After an earlier error the close code would tell less, so it is used only when no failure is
    // stored, as in "the WebSocket was closed (code 1000)".
    if (!self->failure_) {
      self->failure_ = TransportError{"the WebSocket was closed (code " +
                                      std::to_string(soup_websocket_connection_get_close_code(connection)) + ")"};
    }
    self->deliver();
    // Let go of the connection and, with its handlers, of the task.
    self->connection_ = nullptr;
    g_signal_handlers_disconnect_by_func(connection, reinterpret_cast<gpointer>(onMessage), nullptr);
    g_object_unref(connection);
  }

  void fail(std::string description) {
    // Set before deliver and before the queued sends are answered, so a sendText made from one of
    // those callbacks gets the error and does not wait in the queue.
    failure_ = TransportError{std::move(description)};
    auto sends = std::move(waitingSends_);
    for (auto& [text, done] : sends) {
      later([weak = weak_from_this(), done = std::move(done), error = failure_] {
        auto self = weak.lock();
        if (self && !self->cancelled_) done(error);
      });
    }
    deliver();
  }

  // Hands the next message, or the failure, to a waiting receive.
  void deliver() {
    if (cancelled_ || !receiver_) return;
    // Stored messages go before the failure, so what arrived ahead of a close is still received;
    // the failure then answers each later receive.
    if (!inbox_.empty()) {
      auto done = std::move(receiver_);
      // The slot is emptied before the callback runs, because the callback may call receive again
      // and that new receiver must not be wiped out afterwards.
      receiver_ = nullptr;
      auto message = std::move(inbox_.front());
      inbox_.pop_front();
      done(std::move(message));
      return;
    }
    if (failure_) {
      auto done = std::move(receiver_);
      receiver_ = nullptr;
      done(std::unexpected(*failure_));
    }
  }

  size_t maxMessageBytes_;
  ConnectionGuard guard_;
  guint openTimer_ = 0;
  SoupWebsocketConnection* connection_ = nullptr;
  bool cancelled_ = false;
  std::optional<TransportError> failure_;
  std::deque<WebSocketMessage> inbox_;
  std::function<void(std::expected<WebSocketMessage, TransportError>)> receiver_;
  std::vector<std::pair<std::string, std::function<void(std::optional<TransportError>)>>> waitingSends_;
};

// Everything one POST needs until its completion. It is created in post and owned by onPosted,
// which drops the references to the message and the cancellable.
struct PostContext {
  ConnectionGuard guard;
  guint timer = 0;
  SoupMessage* message = nullptr;
  std::function<void(HttpOutcome)> done;
};

void onPosted(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PostContext> context(static_cast<PostContext*>(data));
  // The timer points at the context, which is freed when this function returns. A timer that has
  // already fired has set its id to 0.
  if (context->timer) g_source_remove(context->timer);
  GError* error = nullptr;
  GBytes* body = soup_session_send_and_read_finish(SOUP_SESSION(source), result, &error);
  HttpOutcome outcome;
  if (!body) {
    outcome.error = TransportError{describe(context->guard, error)};
    g_clear_error(&error);
  } else {
    // Any HTTP answer counts as a success of the transport: a 500 arrives as status 500 with its
    // body and without an error.
    outcome.status = static_cast<int>(soup_message_get_status(context->message));
    gsize size = 0;
    const auto* raw = static_cast<const char*>(g_bytes_get_data(body, &size));
    outcome.body.assign(raw ? raw : "", size);
    g_bytes_unref(body);
  }
  g_object_unref(context->message);
  g_object_unref(context->guard.cancellable);
  // Called last, from a local context with its GLib references released, so the callback is free
  // to start another post.
  context->done(std::move(outcome));
}

}  // namespace

SoupTransport::SoupTransport(SoupTransportOptions options)
    : options_(options),
      session_(soup_session_new_with_options("max-conns-per-host", 4, "proxy-resolver", nullptr, "timeout", 0u,
                                             nullptr)) {}

SoupTransport::~SoupTransport() { g_object_unref(session_); }

// Returns before the connection exists. The caller can send and receive on the task at once, and a
// failed opening is reported through those calls.
std::shared_ptr<WebSocketTask> SoupTransport::openWebSocket(const std::string& url, size_t maxMessageBytes) {
  auto task = std::make_shared<SoupWebSocketTask>(maxMessageBytes, options_.checkOwner);
  task->open(session_, url, options_.openTimeout);
  return task;
}

void SoupTransport::post(HttpRequest request, std::function<void(HttpOutcome)> done) {
  SoupMessage* message = soup_message_new("POST", request.url.c_str());
  if (!message) {
    // Posted, so that done does not run inside the caller's own call to post.
    later([done = std::move(done), url = request.url] { done(HttpOutcome{TransportError{"invalid URL " + url}, 0, {}}); });
    return;
  }
  // A redirect comes back as its own status, such as 302, and the headers and body are not sent on
  // to another address.
  soup_message_add_flags(message, SOUP_MESSAGE_NO_REDIRECT);
  std::string contentType = "application/json";
  SoupMessageHeaders* headers = soup_message_get_request_headers(message);
  for (const auto& [name, value] : request.headers) {
    // Held back because setting the body also sets this header; a caller's value replaces the JSON
    // default, whatever the case of the name.
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
      contentType = value;
      continue;
    }
    soup_message_headers_replace(headers, name.c_str(), value.c_str());
  }
  // g_bytes_new copies the body, so the request may go away while the upload is still running.
  GBytes* body = g_bytes_new(request.body.data(), request.body.size());
  soup_message_set_request_body_from_bytes(message, contentType.c_str(), body);
  g_bytes_unref(body);

  auto* context = new PostContext;
  context->guard.checkOwner = options_.checkOwner;
  context->guard.cancellable = g_cancellable_new();
  context->message = message;
  context->done = std::move(done);
  g_signal_connect(message, "network-event", G_CALLBACK(onNetworkEvent), &context->guard);
  // This limit spans the whole exchange, from connecting to the last byte of the answer, whereas
  // the WebSocket's timer ends with the opening.
  context->timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, timeoutMs(request.timeout),
      [](gpointer data) -> gboolean {
        auto* c = static_cast<PostContext*>(data);
        c->timer = 0;
        c->guard.timedOut = true;
        g_cancellable_cancel(c->guard.cancellable);
        return G_SOURCE_REMOVE;
      },
      context, nullptr);
  soup_session_send_and_read_async(session_, message, G_PRIORITY_DEFAULT, context->guard.cancellable, onPosted,
                                   context);
}

}  // namespace mirel::tray
