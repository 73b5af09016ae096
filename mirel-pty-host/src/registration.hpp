// Registration with the agent: two seconds after the first same-user connection the host
// announces itself on the agent's registration socket and, while registered, sends a
// heartbeat line every 30 seconds. Failed connects back off exponentially with jitter;
// a failed session retries after 500 ms; a rejection is final for the host's life.
//
// Nothing here affects the terminal: the shell and the client socket work whether or not
// the host is registered.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mirel/support/diag.hpp"
#include "mirel/support/error.hpp"
#include "registration_wire.hpp"
#include "stop_flag.hpp"
#include "fd_io.hpp"

namespace mirel::pty_host {

// The agent's registration socket: MIREL_PTY_REGISTRATION_SOCKET when set, else
// "/tmp/mirel-agent-<real uid>.sock". Read anew on every attempt.
std::string registration_socket_path();

struct RegistrationSettings {
  std::chrono::milliseconds start_delay{2000};
  std::chrono::milliseconds backoff_initial{500};
  std::chrono::milliseconds backoff_cap{10000};
  std::chrono::milliseconds heartbeat_interval{30000};
  std::chrono::milliseconds read_timeout{60000};
  std::function<std::string()> socket_path = registration_socket_path;
  std::function<void(std::string_view)> diag = support::diag_line;
};

// What the run loop hands over at the first same-user connection. Each attempt serialises a
// fresh register line from `message`.
struct RegistrationBundle {
  RegisterMessage message;
  std::shared_ptr<StopFlag> stop;
  RegistrationSettings settings{};
};

enum class AttemptEnd { ConnectFailed, SessionFailed };

// The delay before the next attempt. A failed connect doubles the last delay (the initial
// delay after none), capped; a failed session starts again from the initial delay, so a
// host whose agent restarts re-registers quickly.
std::chrono::milliseconds next_backoff(std::chrono::milliseconds delay, AttemptEnd end,
                                       const RegistrationSettings& settings);

// The actual wait for `delay`: scaled by 0.75 to 1.25 after the sub-second nanoseconds of
// the wall clock (0.75 when the clock is before the epoch), truncated to milliseconds.
std::chrono::milliseconds jittered_wait(std::chrono::milliseconds delay, std::optional<uint64_t> subsecond_nanos);

// Connects to the agent's socket, refuses a peer of another user, and sets the read
// time-out.
std::expected<UniqueFd, support::Error> connect_to_agent(const std::string& path,
                                                         std::chrono::milliseconds read_timeout);

// The registration thread's body; ends on the stop flag or a rejection.
void registration_loop(const RegistrationBundle& bundle, StopFlag& stop);

// Starts the thread "registration" running registration_loop.
std::expected<void, support::Error> start_registration_thread(RegistrationBundle bundle);

// Starts the thread "reg-delay", which waits the start delay and then starts the
// registration thread. A failure to start it is ignored. Neither thread is joined.
void start_reg_delay(RegistrationBundle bundle);

}  // namespace mirel::pty_host
