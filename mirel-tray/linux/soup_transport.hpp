// The agent client's transport on libsoup 3 and the GLib main loop: one session (4 connections
// per host, no proxy, no I/O time-out of its own), WebSocket tasks with a one-shot receive over
// libsoup's signals, POSTs without redirects, and the owner check on every new connection.
#pragma once

#include <chrono>
#include <memory>

#include "transport.hpp"

typedef struct _SoupSession SoupSession;

namespace mirel::tray {

struct SoupTransportOptions {
  std::chrono::milliseconds openTimeout = std::chrono::seconds(15);  // WebSocket opening
  bool checkOwner = true;  // refuse connections served by another user
};

class SoupTransport final : public Transport {
 public:
  explicit SoupTransport(SoupTransportOptions options = {});
  ~SoupTransport() override;
  SoupTransport(const SoupTransport&) = delete;
  SoupTransport& operator=(const SoupTransport&) = delete;

  std::shared_ptr<WebSocketTask> openWebSocket(const std::string& url, size_t maxMessageBytes) override;
  void post(HttpRequest request, std::function<void(HttpOutcome)> done) override;

 private:
  SoupTransportOptions options_;
  SoupSession* session_;
};

}  // namespace mirel::tray
