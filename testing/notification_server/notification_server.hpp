// A stand-in desktop notification server for the tray's tests: it owns
// org.freedesktop.Notifications on the session bus and answers Notify, CloseNotification,
// GetCapabilities (a list the test sets) and GetServerInformation. It emits ActionInvoked and
// NotificationClosed when the test says so, and records each call as one JSON line. It runs on
// a thread of its own with its own bus connection, so a client that calls it synchronously from
// the test's main loop is answered.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;
typedef struct _GDBusConnection GDBusConnection;

namespace mirel::testing {

class NotificationServer {
 public:
  // Starts the thread and waits until the name is owned (false from started() otherwise).
  explicit NotificationServer(std::vector<std::string> capabilities = {"actions", "body"});
  ~NotificationServer();
  NotificationServer(const NotificationServer&) = delete;
  NotificationServer& operator=(const NotificationServer&) = delete;

  bool started() const { return started_; }
  void setCapabilities(std::vector<std::string> capabilities);

  // Every call so far, one JSON object per line: {"method":…, …the arguments…}; Notify's
  // record carries the id it was given back as "id".
  std::vector<std::string> calls() const;
  // When each of those calls reached the server, in the same order.
  std::vector<std::chrono::steady_clock::time_point> callTimes() const;
  size_t callCount(const std::string& method) const;

  void invokeAction(uint32_t id, const std::string& key);
  // Reasons: 1 expired, 2 dismissed by the user, 3 closed by a call, 4 other.
  void closeNotification(uint32_t id, uint32_t reason);

  struct State;

 private:
  void run();
  void emit(const char* signal, void* parameters);

  std::shared_ptr<State> state_;
  std::thread thread_;
  bool started_ = false;
};

}  // namespace mirel::testing
