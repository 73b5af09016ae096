/*
 * Runs one libsoup server on two loopback ports and records what clients send it. Handlers belong
 * to the server, so both ports serve WebSockets and RPC alike. onWebSocket adds an entry per
 * connection to three parallel vectors, and the first frame on that connection triggers the reply
 * chosen by the policy; onRpc records the request and answers with the stored reply. The callbacks
 * run as the GLib main context turns, so a test must spin before it reads results.
 */
#include "fake_agent.hpp"

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <stdexcept>

namespace mirel::testing {

struct FakeAgent::Impl {
  SoupServer* server = nullptr;
  uint16_t wsPort = 0;
  uint16_t httpPort = 0;
  // Read when a connection's first frame arrives, not when it opens.
  AuthPolicy policy = AuthPolicy::ok;
  std::string eventWithOk;
  std::vector<Connection> connections;
  std::vector<SoupWebsocketConnection*> sockets;  // parallel to connections; null once closed
  // Stays true after the connection closes, so push() checks open as well.
  std::vector<bool> authed;
  std::vector<Post> posts;
  int httpStatus = 200;
  std::string httpBody = R"({"jsonrpc":"2.0","id":1,"result":{}})";
  std::map<std::string, std::string> httpHeaders;

  // A header that occurs more than once keeps only its last value, since each call overwrites the
  // entry.
  static std::map<std::string, std::string> headersOf(SoupMessageHeaders* headers) {
    std::map<std::string, std::string> out;
    soup_message_headers_foreach(
        headers,
        [](const char* name, const char* value, gpointer data) {
          (*static_cast<std::map<std::string, std::string>*>(data))[name] = value;
        },
        &out);
    return out;
  }

  // A server frame (unmasked) holding `text`, for writing two frames in one write.
  static std::string frame(const std::string& text) {
    std::string f;
    // 0x81 marks a final text frame. The length follows in the shortest of three forms: 13 bytes
    // give 0x0D; 300 gives 126, 1, 44; 65536 gives 127 and then eight bytes, high byte first: 0 0
    // 0 0 0 1 0 0.
    f += '\x81';
    if (text.size() < 126) {
      f += static_cast<char>(text.size());
    } else if (text.size() < 65536) {
      f += static_cast<char>(126);
      f += static_cast<char>(text.size() >> 8);
      f += static_cast<char>(text.size() & 0xff);
    } else {
      f += static_cast<char>(127);
      for (int shift = 56; shift >= 0; shift -= 8) f += static_cast<char>((uint64_t(text.size()) >> shift) & 0xff);
    }
    return f + text;
  }

  void onMessage(size_t index, SoupWebsocketDataType, GBytes* bytes) {
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    connections[index].frames.emplace_back(data ? data : "", size);
    // Only the first frame counts as authentication; later ones are just recorded.
    if (connections[index].frames.size() != 1) return;
    SoupWebsocketConnection* socket = sockets[index];
    switch (policy) {
      case AuthPolicy::ok:
        authed[index] = true;
        soup_websocket_connection_send_text(socket, R"({"auth":"ok"})");
        break;
      case AuthPolicy::rejected:
        soup_websocket_connection_send_text(socket, R"({"auth":"denied"})");
        break;
      case AuthPolicy::spaced:
        soup_websocket_connection_send_text(socket, R"({"auth": "ok"})");
        break;
      case AuthPolicy::silent:
        break;
      case AuthPolicy::echo:
        soup_websocket_connection_send_text(socket, ("rejected: " + connections[index].frames[0]).c_str());
        break;
      case AuthPolicy::binaryOk: {
        authed[index] = true;
        static const char kOk[] = R"({"auth":"ok"})";
        soup_websocket_connection_send_binary(socket, kOk, sizeof kOk - 1);
        break;
      }
      case AuthPolicy::okAndEvent: {
        authed[index] = true;
        std::string both = frame(R"({"auth":"ok"})") + frame(eventWithOk);
        // Writing to the raw stream bypasses libsoup's own framing, so both frames go out back to
        // back and the event can reach the client together with the ok.
        GOutputStream* out = g_io_stream_get_output_stream(soup_websocket_connection_get_io_stream(socket));
        g_output_stream_write_all(out, both.data(), both.size(), nullptr, nullptr, nullptr);
        break;
      }
    }
  }
};

namespace {

// Names a connection by index because the vectors may move their elements as they grow.
struct SocketRef {
  FakeAgent::Impl* impl;
  size_t index;
};

void onWebSocket(SoupServer*, SoupServerMessage* message, const char*, SoupWebsocketConnection* socket, gpointer data) {
  auto* impl = static_cast<FakeAgent::Impl*>(data);
  size_t index = impl->connections.size();
  FakeAgent::Connection connection;
  connection.headers = FakeAgent::Impl::headersOf(soup_server_message_get_request_headers(message));
  impl->connections.push_back(std::move(connection));
  // This reference keeps the socket object alive for push() and drop() until the destructor
  // releases it.
  impl->sockets.push_back(static_cast<SoupWebsocketConnection*>(g_object_ref(socket)));
  impl->authed.push_back(false);
  // Large enough for anything a test sends; the limit under test is the client's.
  soup_websocket_connection_set_max_incoming_payload_size(socket, 64 * 1024 * 1024);
  auto* ref = new SocketRef{impl, index};
  g_signal_connect(socket, "message", G_CALLBACK(+[](SoupWebsocketConnection*, gint type, GBytes* bytes, gpointer d) {
                     auto* r = static_cast<SocketRef*>(d);
                     r->impl->onMessage(r->index, static_cast<SoupWebsocketDataType>(type), bytes);
                   }),
                   ref);
  // The closed handler owns ref and frees it when disconnected, not when the signal fires, so the
  // message handler must not be called after that.
  g_signal_connect_data(socket, "closed", G_CALLBACK(+[](SoupWebsocketConnection* s, gpointer d) {
                          auto* r = static_cast<SocketRef*>(d);
                          auto& c = r->impl->connections[r->index];
                          c.open = false;
                          c.closeCode = soup_websocket_connection_get_close_code(s);
                        }),
                        ref, [](gpointer d, GClosure*) { delete static_cast<SocketRef*>(d); }, GConnectFlags(0));
}

void onRpc(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*, gpointer data) {
  auto* impl = static_cast<FakeAgent::Impl*>(data);
  FakeAgent::Post post;
  post.path = path;
  post.headers = FakeAgent::Impl::headersOf(soup_server_message_get_request_headers(message));
  SoupMessageBody* body = soup_server_message_get_request_body(message);
  GBytes* bytes = soup_message_body_flatten(body);
  gsize size = 0;
  const auto* raw = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  post.body.assign(raw ? raw : "", size);
  g_bytes_unref(bytes);
  impl->posts.push_back(std::move(post));
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
  for (const auto& [name, value] : impl->httpHeaders) soup_message_headers_replace(headers, name.c_str(), value.c_str());
  soup_server_message_set_status(message, impl->httpStatus, nullptr);
  // Set after the custom headers, so this content type replaces one given there. SOUP_MEMORY_COPY
  // gives libsoup its own body, so a later setHttpReply() cannot disturb this reply.
  soup_server_message_set_response(message, "application/json", SOUP_MEMORY_COPY, impl->httpBody.data(),
                                   impl->httpBody.size());
}

// Returns the port in use: with port 0 the system picks one, so it is read back from the socket. A
// failure to listen throws with GLib's message.
uint16_t listen(SoupServer* server, uint16_t port) {
  GError* error = nullptr;
  GSocketAddress* address = g_inet_socket_address_new_from_string("127.0.0.1", port);
  bool ok = soup_server_listen(server, address, static_cast<SoupServerListenOptions>(0), &error);
  g_object_unref(address);
  if (!ok) {
    std::string text = error->message;
    g_error_free(error);
    throw std::runtime_error("fake agent cannot listen: " + text);
  }
  // The newest listener is last.
  GSList* listeners = soup_server_get_listeners(server);
  GSocket* socket = G_SOCKET(g_slist_last(listeners)->data);
  g_slist_free(listeners);
  GSocketAddress* local = g_socket_get_local_address(socket, nullptr);
  auto bound = static_cast<uint16_t>(g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(local)));
  g_object_unref(local);
  return bound;
}

}  // namespace

FakeAgent::FakeAgent(uint16_t wsPort, uint16_t httpPort) : impl_(std::make_unique<Impl>()) {
  impl_->server = soup_server_new(nullptr, nullptr);
  // The handlers get a raw pointer to Impl, which stays put because FakeAgent can be neither
  // copied nor moved.
  soup_server_add_websocket_handler(impl_->server, "/", nullptr, nullptr, onWebSocket, impl_.get(), nullptr);
  soup_server_add_handler(impl_->server, "/api/rpc", onRpc, impl_.get(), nullptr);
  impl_->wsPort = listen(impl_->server, wsPort);
  impl_->httpPort = listen(impl_->server, httpPort);
}

FakeAgent::~FakeAgent() {
  // Message handlers go first because disconnecting the closed handler frees the SocketRef they
  // share. Both go before the server shuts down, so a closed signal raised by the shutdown finds
  // no handler here.
  for (auto* socket : impl_->sockets) {
    g_signal_handlers_disconnect_matched(socket, G_SIGNAL_MATCH_ID, g_signal_lookup("message", SOUP_TYPE_WEBSOCKET_CONNECTION),
                                         0, nullptr, nullptr, nullptr);
    g_signal_handlers_disconnect_matched(socket, G_SIGNAL_MATCH_ID, g_signal_lookup("closed", SOUP_TYPE_WEBSOCKET_CONNECTION),
                                         0, nullptr, nullptr, nullptr);
    g_object_unref(socket);
  }
  soup_server_disconnect(impl_->server);
  g_object_unref(impl_->server);
}

uint16_t FakeAgent::wsPort() const { return impl_->wsPort; }
uint16_t FakeAgent::httpPort() const { return impl_->httpPort; }
void FakeAgent::setAuthPolicy(AuthPolicy policy) { impl_->policy = policy; }
void FakeAgent::setEventWithOk(std::string text) { impl_->eventWithOk = std::move(text); }

void FakeAgent::push(const std::string& text) {
  for (size_t i = 0; i < impl_->sockets.size(); ++i) {
    if (!impl_->authed[i] || !impl_->connections[i].open) continue;
    soup_websocket_connection_send_text(impl_->sockets[i], text.c_str());
  }
}

void FakeAgent::drop(int code) {
  for (size_t i = 0; i < impl_->sockets.size(); ++i) {
    if (!impl_->connections[i].open) continue;
    // open turns false only when the closed signal arrives, so a socket already in its closing
    // handshake gets past the check above and is skipped here.
    if (soup_websocket_connection_get_state(impl_->sockets[i]) == SOUP_WEBSOCKET_STATE_OPEN) {
      soup_websocket_connection_close(impl_->sockets[i], static_cast<gushort>(code), nullptr);
    }
  }
}

void FakeAgent::setHttpReply(int status, std::string body, std::map<std::string, std::string> headers) {
  impl_->httpStatus = status;
  impl_->httpBody = std::move(body);
  // When the caller leaves headers out, the empty default clears those set earlier.
  impl_->httpHeaders = std::move(headers);
}

// Refers to the live vector: turning the main loop may add entries and invalidate references to
// elements.
const std::vector<FakeAgent::Connection>& FakeAgent::connections() const { return impl_->connections; }
const std::vector<FakeAgent::Post>& FakeAgent::posts() const { return impl_->posts; }

// Counts connections that ever authenticated, closed ones included.
size_t FakeAgent::authenticated() const {
  size_t n = 0;
  for (bool a : impl_->authed) n += a ? 1 : 0;
  return n;
}

bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  GMainContext* context = g_main_context_default();
  // The condition is tested before the deadline, so one that already holds succeeds even with a
  // zero timeout.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // The iteration does not wait for events, so the deadline is still checked when none come; the
    // 1 ms sleep keeps an idle wait from using a whole core.
    if (!g_main_context_iteration(context, FALSE)) g_usleep(1000);
  }
  return true;
}

void spinFor(std::chrono::milliseconds duration) {
  auto deadline = std::chrono::steady_clock::now() + duration;
  // The extra second puts the timeout after the condition's own deadline: for 200 ms the condition
  // ends the wait at about 200, well before 1200.
  spinUntil([&] { return std::chrono::steady_clock::now() >= deadline; }, duration + std::chrono::seconds(1));
}

}  // namespace mirel::testing
