// The tray's agent client receiving events: the fake agent pushes 100,000 notifications of
// 300 bytes, then one of 16 MiB, over loopback. Records delivered per second through the real
// client (libsoup transport, decoding, main-loop delivery) against a bare libsoup WebSocket
// that only parses each message with nlohmann, in the same run, interleaved. A run counts
// only when every record arrived.
#include <gio/gio.h>
#include <libsoup/soup.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "agent_client.hpp"
#include "fake_agent.hpp"
#include "soup_transport.hpp"
#include "tray_bench_client.hpp"

using namespace mirel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Also serves as the number of the final large record: the small ones carry ids n0 to n99999, the
// large one n100000.
constexpr int kSmall = 100000;

// `size` is the length of the whole JSON text, not of the title. With i = 7 and size = 300, the
// head takes 57 bytes and the tail 3, leaving 240 filler characters; a five-digit i leaves 236.
// The subtraction is unsigned, so `size` must be at least head plus tail.
std::string notification(int i, size_t size) {
  std::string head = R"({"method":"ui.notification","params":{"id":"n)" + std::to_string(i) + R"(","title":")";
  std::string tail = R"("}})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

struct Run {
  // Stays false on every early return, which is how a timeout or failed setup reaches main.
  bool complete = false;
  double smallPerSecond = 0;
  double bigMs = 0;
};

// Pushes the load and waits until `received` reports it all; times the two parts.
Run pushAndTime(testing::FakeAgent& agent, const std::function<int()>& received) {
  Run run;
  auto start = Clock::now();
  for (int i = 0; i < kSmall; ++i) agent.push(notification(i, 300));
  if (!testing::spinUntil([&] { return received() >= kSmall; }, 120s)) return run;
  double smallSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  // The large record gets its own clock, started once the small ones are in, so their backlog does
  // not count against it.
  auto bigStart = Clock::now();
  agent.push(notification(kSmall, 16 * 1024 * 1024));
  if (!testing::spinUntil([&] { return received() >= kSmall + 1; }, 120s)) return run;
  run.bigMs = std::chrono::duration<double, std::milli>(Clock::now() - bigStart).count();
  run.smallPerSecond = kSmall / smallSeconds;
  // The waits accept a count at or above the target; this exact test also rejects a run with a
  // surplus record.
  run.complete = received() == kSmall + 1;
  return run;
}

Run throughClient(const std::filesystem::path& dataDir) {
  testing::FakeAgent agent;
  auto client = clientForFakeAgent(agent, dataDir);
  int received = 0;
  client->onNotification = [&](const tray::TrayNotification&) { ++received; };
  client->start();
  // Connecting and authenticating stay outside the timed part. The order of the test matters:
  // connections()[0] is read only once a client has authenticated.
  if (!testing::spinUntil([&] { return agent.authenticated() == 1 && agent.connections()[0].frames.size() >= 4; })) {
    return {};
  }
  Run run = pushAndTime(agent, [&] { return received; });
  client->stop();
  // Lets the loop handle what stop() left pending while the agent and `received` still exist.
  testing::spinFor(50ms);
  return run;
}

struct Bare {
  int received = 0;
  bool authed = false;
};

Run bareLoop() {
  testing::FakeAgent agent;
  SoupSession* session = soup_session_new();
  SoupMessage* message = soup_message_new("GET", ("ws://127.0.0.1:" + std::to_string(agent.wsPort()) + "/").c_str());
  SoupWebsocketConnection* connection = nullptr;
  // Completes only while the main loop spins. A failed connect leaves `connection` null, so the
  // wait below times out.
  soup_session_websocket_connect_async(
      session, message, nullptr, nullptr, G_PRIORITY_DEFAULT, nullptr,
      [](GObject* s, GAsyncResult* r, gpointer d) {
        *static_cast<SoupWebsocketConnection**>(d) = soup_session_websocket_connect_finish(SOUP_SESSION(s), r, nullptr);
      },
      &connection);
  Bare bare;
  if (!testing::spinUntil([&] { return connection != nullptr; })) return {};
  // libsoup's default limit is far below 16 MiB and would close the connection on the large
  // record.
  soup_websocket_connection_set_max_incoming_payload_size(connection, 16 * 1024 * 1024 + 4096);
  g_signal_connect(connection, "message", G_CALLBACK(+[](SoupWebsocketConnection*, gint, GBytes* bytes, gpointer d) {
                     auto* b = static_cast<Bare*>(d);
                     gsize size = 0;
                     const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
                     // With exceptions off, malformed text gives a discarded value, which
                     // is_object() rejects, so it is not counted.
                     auto json = nlohmann::json::parse(data, data + size, nullptr, false);
                     // The first message answers the auth request and is not a record.
                     if (!b->authed) {
                       b->authed = true;
                       return;
                     }
                     if (json.is_object()) ++b->received;
                   }),
                   &bare);
  // Sent after the handler is connected, so the reply cannot be missed.
  soup_websocket_connection_send_text(connection, R"({"auth":"x","streams":false})");
  if (!testing::spinUntil([&] { return bare.authed; })) return {};
  Run run = pushAndTime(agent, [&] { return bare.received; });
  soup_websocket_connection_close(connection, 1001, nullptr);
  testing::spinFor(50ms);
  g_object_unref(connection);
  g_object_unref(message);
  g_object_unref(session);
  return run;
}

}  // namespace

int main() {
  auto dir = std::filesystem::temp_directory_path() / ("mirel-tray-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "stable");
  // The temporary stream closes at the end of this statement, so the token is on disk before a
  // client starts.
  std::ofstream(dir / "stable" / "session.token") << "bench-token";
  int incomplete = 0;
  std::printf("%-8s %14s %14s %10s %10s\n", "repeat", "client rec/s", "bare rec/s", "ratio", "16MiB x");
  for (int repeat = 1; repeat <= 3; ++repeat) {
    Run ours = throughClient(dir);
    Run bare = bareLoop();
    if (!ours.complete || !bare.complete) {
      ++incomplete;
      std::printf("%-8d INCOMPLETE (client %s, bare %s): not timed\n", repeat, ours.complete ? "complete" : "incomplete",
                  bare.complete ? "complete" : "incomplete");
      continue;
    }
    // The two ratios read in opposite directions: 160,000 against 200,000 records per second
    // prints 0.80, where higher is better; 30 ms against 20 ms prints 1.50, where lower is better.
    std::printf("%-8d %14.0f %14.0f %10.2f %10.2f\n", repeat, ours.smallPerSecond, bare.smallPerSecond,
                ours.smallPerSecond / bare.smallPerSecond, ours.bigMs / bare.bigMs);
  }
  std::printf("goals: ratio >= 0.80; 16 MiB event within 1.5x the bare parse; incomplete runs: %d\n", incomplete);
  std::filesystem::remove_all(dir);
  // The goals are only printed; the exit status depends on completeness alone.
  return incomplete == 0 ? 0 : 1;
}
