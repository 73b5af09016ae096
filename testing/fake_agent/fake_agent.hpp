// A stand-in for the Mirel agent's local API, for the tray's tests: a WebSocket on "/" and
// POST /api/rpc, on loopback. It records every frame, close code, request header and body, and
// answers as the test sets it: how authentication goes, which events to push, when to drop a
// connection, what HTTP status and body to give. It runs on the GLib main context of the thread
// that made it; tests turn that loop with spinUntil().
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace mirel::testing {

class FakeAgent {
 public:
  enum class AuthPolicy {
    ok,          // replies {"auth":"ok"}
    rejected,    // replies {"auth":"denied"} and closes
    spaced,      // replies {"auth": "ok"}, which is not the success mark
    silent,      // never replies
    binaryOk,    // replies {"auth":"ok"} as a binary message
    okAndEvent,  // replies {"auth":"ok"} and the event set with setEventWithOk in one write
    echo,        // rejects, replying with the frame it received (a careless agent)
  };

  struct Connection {
    std::vector<std::string> frames;           // text of every message received, in order
    std::optional<int> closeCode;              // the close code the client sent, once closed
    std::map<std::string, std::string> headers;  // the upgrade request's headers
    bool open = true;
  };

  struct Post {
    std::string path;
    std::map<std::string, std::string> headers;
    std::string body;
  };

  // Listens on 127.0.0.1 at the given ports (0: any free port).
  explicit FakeAgent(uint16_t wsPort = 0, uint16_t httpPort = 0);
  ~FakeAgent();
  FakeAgent(const FakeAgent&) = delete;
  FakeAgent& operator=(const FakeAgent&) = delete;

  uint16_t wsPort() const;
  uint16_t httpPort() const;

  void setAuthPolicy(AuthPolicy policy);
  // Sent with the "ok" reply under okAndEvent.
  void setEventWithOk(std::string text);
  // Sends a text message to every authenticated connection.
  void push(const std::string& text);
  // Closes every open connection with `code`.
  void drop(int code);
  // The answer to every POST.
  void setHttpReply(int status, std::string body, std::map<std::string, std::string> headers = {});

  const std::vector<Connection>& connections() const;
  const std::vector<Post>& posts() const;
  size_t authenticated() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Turns the thread-default main context until `done` holds or `timeout` passes.
bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10));
// Turns it for `duration`.
void spinFor(std::chrono::milliseconds duration);

}  // namespace mirel::testing
