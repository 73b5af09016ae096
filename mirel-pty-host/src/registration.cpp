/*
 * Keeps the host registered with the agent from detached background threads. start_reg_delay
 * waits, then hands the bundle to start_registration_thread, whose thread runs registration_loop:
 * wait, connect_to_agent, run_session, and round again with a new delay. Failures come back as
 * error values, which the loop logs and answers with a retry, while a plain value from run_session
 * ends the loop. Both threads wait on the bundle's StopFlag, so a stop during a delay ends them
 * there.
 */
#include "registration.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "mirel/support/diag.hpp"
#include "mirel/support/thread.hpp"
#include "mirel/support/one_line.hpp"

namespace mirel::pty_host {

namespace {

using std::chrono::milliseconds;

// A clock before the epoch gives nothing, because the remainder of a negative count would be
// negative and turn into a huge number in the unsigned cast.
std::optional<uint64_t> wall_clock_subsecond_nanos() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return std::nullopt;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() %
                               1'000'000'000);
}

// The two endings after which registration_loop does not reconnect; whatever should be retried is
// returned as an error instead.
enum class SessionEnd { Stopped, Rejected };

// Waits first, so the first heartbeat goes out one interval after registration. It leaves with
// Stopped or with an error, never with Rejected.
std::expected<SessionEnd, std::string> heartbeat_loop(int fd, LineReader& reader, const RegistrationSettings& s,
                                                      StopFlag& stop) {
  for (;;) {
    // The stop flag is looked at only here, so a stop that arrives during an exchange takes effect
    // once the answer is in or the read has failed.
    if (stop.wait_for(s.heartbeat_interval)) return SessionEnd::Stopped;
    if (auto w = write_json_line(fd, HeartbeatMessage{}); !w) return std::unexpected(w.error().message());
    // The agent's answer to a heartbeat only has to be a readable line.
    auto reply = read_json_line(reader);
    if (!reply) return std::unexpected(reply.error().message());
    // read_json_line gives nothing for a blank line as well as for the end of the stream, so
    // either ends the session here.
    if (!*reply) return std::unexpected(std::string("agent closed registration connection"));
  }
}

// One connection's life: register, then heartbeats while registered. The handles close
// when it returns.
std::expected<SessionEnd, std::string> run_session(UniqueFd conn, const RegistrationBundle& b, StopFlag& stop) {
  const auto& s = b.settings;
  // The reader owns its descriptor and conn owns another, so each closes its own. Both name the
  // same socket, so the read time-out set by connect_to_agent holds for the duplicate too.
  UniqueFd read_handle(::fcntl(conn.get(), F_DUPFD_CLOEXEC, 0));
  if (!read_handle) return std::unexpected(support::Error::from_errno("failed to clone the connection", errno).message());
  LineReader reader(std::move(read_handle));

  if (auto w = write_json_line(conn.get(), b.message); !w) return std::unexpected(w.error().message());
  auto reply = read_json_line(reader);
  if (!reply) return std::unexpected(reply.error().message());
  if (!*reply) return std::unexpected(std::string("agent closed connection before registering"));

  if (auto* r = std::get_if<Registered>(&**reply)) {
    s.diag(fmt::format("mirel-pty-host: registered with agent (terminal_id={})", support::one_line(r->terminal_id)));
    return heartbeat_loop(conn.get(), reader, s, stop);
  }
  if (auto* r = std::get_if<Rejected>(&**reply)) {
    s.diag(fmt::format("mirel-pty-host: agent rejected registration (reason={}): {}", support::one_line(r->reason),
                       support::one_line(r->message)));
    s.diag(
        "mirel-pty-host: shell + PTY remain functional, but the agent will not surface this terminal until it is "
        "restarted.");
    return SessionEnd::Rejected;
  }
  // A well-formed Ack as the first answer also lands here, and is reported as "expected
  // 'registered', got: Ack".
  return std::unexpected("expected 'registered', got: " + debug_form(**reply));
}

}  // namespace

std::string registration_socket_path() {
  if (const char* v = std::getenv("MIREL_PTY_REGISTRATION_SOCKET")) return v;
  return fmt::format("/tmp/mirel-agent-{}.sock", ::getuid());
}

// With the default settings, failed connects in a row give 500, 1000, 2000, 4000, 8000 and then
// 10000 ms, as 16000 is capped.
milliseconds next_backoff(milliseconds delay, AttemptEnd end, const RegistrationSettings& settings) {
  if (end == AttemptEnd::SessionFailed || delay.count() == 0) return settings.backoff_initial;
  return std::min(delay * 2, settings.backoff_cap);
}

// Only the last three digits of the nanoseconds count: for 500 ms and 123456789 ns, 789 gives a
// factor of 1.1445, and 572.25 is cut to 572 ms.
milliseconds jittered_wait(milliseconds delay, std::optional<uint64_t> subsecond_nanos) {
  const double factor = subsecond_nanos ? 0.75 + 0.5 * static_cast<double>(*subsecond_nanos % 1000) / 1000.0 : 0.75;
  return milliseconds(static_cast<int64_t>(static_cast<double>(delay.count()) * factor));
}

std::expected<UniqueFd, support::Error> connect_to_agent(const std::string& path, milliseconds read_timeout) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path exactly as long as sun_path is refused too, since the copy below takes the terminating
  // zero along and needs one byte more than the path.
  if (path.size() >= sizeof addr.sun_path) {
    return std::unexpected(support::Error("registration socket path too long: " + path));
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(support::Error::from_errno("failed to create socket", errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return std::unexpected(support::Error::from_errno("failed to connect to " + path, errno));
  }
  // The agent must be our own user: anyone else could otherwise collect our registration.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return std::unexpected(support::Error::from_errno("getpeereid failed on " + path, errno));
  }
  if (cred.uid != ::getuid()) {
    return std::unexpected(
        support::Error(fmt::format("{} is served by uid {} (expected {})", path, cred.uid, ::getuid())));
  }
  // Splits the time-out into whole seconds and the rest, because tv_usec must stay below a
  // million: 1500 ms becomes 1 s and 500000 µs. When it expires, recv fails with EAGAIN, which
  // LineReader reports as a time-out.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(read_timeout);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(secs.count());
  tv.tv_usec = static_cast<suseconds_t>(std::chrono::duration_cast<std::chrono::microseconds>(read_timeout - secs).count());
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    return std::unexpected(support::Error::from_errno("failed to set the read time-out", errno));
  }
  return fd;
}

void registration_loop(const RegistrationBundle& bundle, StopFlag& stop) {
  const auto& s = bundle.settings;
  // Zero means no attempt has failed yet: the first connect is made without a wait, and
  // next_backoff starts from the initial delay.
  milliseconds delay{0};
  for (;;) {
    if (stop.is_set()) return;
    if (delay.count() > 0 && stop.wait_for(jittered_wait(delay, wall_clock_subsecond_nanos()))) return;
    if (stop.is_set()) return;

    auto conn = connect_to_agent(s.socket_path(), s.read_timeout);
    if (!conn) {
      s.diag("mirel-pty-host: registration connect failed: " + support::one_line(conn.error().display_chain()));
      delay = next_backoff(delay, AttemptEnd::ConnectFailed, s);
      continue;
    }
    s.diag("mirel-pty-host: connected to agent registration endpoint");
    // The connection moves into the session, so its descriptor is closed before the next delay
    // begins.
    auto end = run_session(std::move(*conn), bundle, stop);
    if (end) return;  // stopped, or rejected for good
    s.diag("mirel-pty-host: registration session error: " + support::one_line(end.error()));
    delay = next_backoff(delay, AttemptEnd::SessionFailed, s);
  }
}

std::expected<void, support::Error> start_registration_thread(RegistrationBundle bundle) {
  // The thread is detached and outlives this call, so it shares ownership of the bundle.
  // bundle.stop must not be null, as the thread dereferences it.
  auto held = std::make_shared<RegistrationBundle>(std::move(bundle));
  auto t = support::spawn_thread("registration", [held] {
    try {
      registration_loop(*held, *held->stop);
    } catch (const std::bad_alloc&) {
      // Out of memory: registration ends; the terminal goes on unregistered.
      support::diag_line("mirel-pty-host: registration out of memory — pty-host stays unregistered");
    }
  });
  if (!t) return std::unexpected(t.error());
  t->detach();
  return {};
}

void start_reg_delay(RegistrationBundle bundle) {
  auto held = std::make_shared<RegistrationBundle>(std::move(bundle));
  auto t = support::spawn_thread("reg-delay", [held] {
    if (held->stop->wait_for(held->settings.start_delay)) return;
    // Copied before the bundle is moved out in the call below; afterwards held->settings.diag
    // could no longer be relied on to report the failure.
    auto diag = held->settings.diag;
    try {
      if (auto r = start_registration_thread(std::move(*held)); !r) {
        diag(fmt::format(
            "mirel-pty-host: failed to spawn registration thread ({}) — pty-host stays unregistered but terminals "
            "keep working",
            r.error().message()));
      }
    } catch (const std::bad_alloc&) {
      support::diag_line("mirel-pty-host: registration out of memory — pty-host stays unregistered");
    }
  });
  if (t) t->detach();
}

}  // namespace mirel::pty_host
