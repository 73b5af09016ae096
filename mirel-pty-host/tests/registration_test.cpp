// Registration with the agent: the JSON lines, the backoff, and the registration loop run
// against a fake agent on a real Unix socket with short timings.
#include "registration.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "fake_agent.hpp"
#include "mirel/testing/temp_dir.hpp"

namespace mirel::pty_host {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using test::AgentConnection;
using test::Clock;
using test::FakeAgent;
using test::ForeignListener;

// Fields are filled by position, so this order must follow the struct's. The 0xff byte in the
// directory is not valid UTF-8, which puts the encoder's replacement of bad bytes under test.
RegisterMessage sample_message() {
  return RegisterMessage{"t1", "inst-1", "w1", 4242, "/bin/zsh", "/home/u/\xff", 80, 24, 256, "0.3.317", "/run/t1.sock", 1};
}

// Must match sample_message() field for field, since the scenarios compare received lines with it
// too. The bad byte comes out as U+FFFD, written as the three bytes ef bf bd in an ordinary
// literal because a raw string would not read the escapes.
const std::string kRegisterLine =
    R"({"type":"register","terminal_id":"t1","host_instance_id":"inst-1","workspace_id":"w1","pid":4242,)"
    R"("shell":"/bin/zsh","cwd":"/home/u/)" "\xef\xbf\xbd" R"(","cols":80,"rows":24,"scrollback_kb":256,)"
    R"("version":"0.3.317","pipe_name":"/run/t1.sock","wire_protocol_version":1})";

TEST(RegistrationWire, HostLinesAreCompactWithKeysInOrder) {
  EXPECT_EQ(host_to_agent_json(sample_message()).value(), kRegisterLine);
  EXPECT_EQ(host_to_agent_json(HeartbeatMessage{}).value(), R"({"type":"heartbeat"})");
}

TEST(RegistrationWire, AgentLines) {
  struct C {
    const char* line;
    std::optional<std::string> debug;  // the message read, or nothing for an error
  };
  const std::vector<C> table = {
      {R"({"type":"registered","terminal_id":"t9"})", R"(Registered { terminal_id: "t9" })"},
      {R"({"terminal_id":"t9","extra":[1,2],"type":"registered"})", R"(Registered { terminal_id: "t9" })"},
      {R"({"type":"ack"})", "Ack"},
      {R"({"type":"ack","note":"x"})", "Ack"},
      {R"({"type":"rejected","reason":"r","message":"m"})", R"(Rejected { reason: "r", message: "m" })"},
      {R"({"type":"rejected","reason":"r"})", std::nullopt},
      {R"({"type":"registered"})", std::nullopt},
      {R"({"type":"registered","terminal_id":7})", std::nullopt},
      {R"({"type":"other"})", std::nullopt},
      {R"({"kind":"ack"})", std::nullopt},
      {R"(["ack"])", std::nullopt},
      {R"({"type":"ack"} x)", std::nullopt},
      {R"({"type":"ack")", std::nullopt},
  };
  for (const auto& c : table) {
    auto m = parse_agent_line(c.line);
    // Has to be an ASSERT: if a line that should fail were read after all, going on would
    // dereference the empty c.debug below.
    ASSERT_EQ(m.has_value(), c.debug.has_value()) << c.line;
    if (m) {
      EXPECT_EQ(debug_form(*m), *c.debug) << c.line;
    }
  }
}

// Lines as read from a real socket: line ends, blank lines, a line cut by the end of the
// stream, a line too long to be one.
TEST(RegistrationWire, ReadingLines) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  LineReader reader{UniqueFd(sv[0])};
  UniqueFd agent(sv[1]);
  // Four pieces: an ack ended by CRLF, a blank CRLF line, a registered line with a 9000-byte id,
  // and an ack with no line end. Together they are little more than 9 KB and go out before
  // anything reads, so they must fit in the socket's buffer.
  const std::string sent = std::string(R"({"type":"ack"})") + "\r\n\r\n" + R"({"type":"registered","terminal_id":")" +
                           std::string(9000, 'a') + "\"}\n" + R"({"type":"ack"})";
  ASSERT_TRUE(send_all(agent.get(), sent.data(), sent.size()));
  ::shutdown(agent.get(), SHUT_WR);

  auto first = read_json_line(reader);
  // The result has two layers: the outer one is empty on an error, the inner one when there was no
  // message to read.
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(debug_form(**first), "Ack");
  auto blank = read_json_line(reader);
  ASSERT_TRUE(blank);
  // A blank line gives the same empty result as the end of the stream, so a caller cannot tell the
  // two apart; the "blank line" scenario below relies on that.
  EXPECT_FALSE(*blank);
  auto long_one = read_json_line(reader);  // longer than the reader's buffer
  ASSERT_TRUE(long_one && *long_one);
  EXPECT_EQ(std::get<Registered>(**long_one).terminal_id.size(), 9000u);
  auto cut = read_json_line(reader);
  // The last ack has no newline, but the write side was shut down, so the rest of the stream
  // counts as a line.
  ASSERT_TRUE(cut && *cut);
  auto end = read_json_line(reader);
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);

  // The first pair belongs to reader and agent by now, so the array can be used again without
  // losing a descriptor.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  LineReader flooded{UniqueFd(sv[0])};
  UniqueFd flooder(sv[1]);
  // The junk has no newline and is over the limit. It may not fit in the socket's buffer, so it is
  // sent from a second thread while this one reads.
  std::thread writer([&] {
    const std::string junk(kMaxAgentLine + 2, 'x');
    (void)send_all(flooder.get(), junk.data(), junk.size());
  });
  auto too_long = read_json_line(flooded);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "agent line longer than 65536 bytes");
  // Replacing the reader gives up its end of the socket. A writer still blocked on a full buffer
  // then fails instead of waiting for good, and the join can return.
  flooded = LineReader{UniqueFd()};
  writer.join();
}

TEST(RegistrationBackoff, SequenceAndReset) {
  const RegistrationSettings s;
  std::vector<int64_t> seen = {0};
  milliseconds d{0};
  // Each result is fed back in as the previous delay: 0 gives 500, then it doubles up to 8000, and
  // 16000 is cut to the cap of 10000. d is left at 10000 for the reset check below.
  for (int i = 0; i < 7; ++i) seen.push_back((d = next_backoff(d, AttemptEnd::ConnectFailed, s)).count());
  EXPECT_EQ(seen, (std::vector<int64_t>{0, 500, 1000, 2000, 4000, 8000, 10000, 10000}));
  // A failed session drops the delay from the cap straight back to the initial 500, where a failed
  // connect would have kept it at 10000.
  EXPECT_EQ(next_backoff(d, AttemptEnd::SessionFailed, s).count(), 500);
  EXPECT_EQ(next_backoff(0ms, AttemptEnd::SessionFailed, s).count(), 500);
}

// The factor is 0.75 plus the number's last three digits divided by 2000, and the result is cut to
// whole milliseconds. For 999 it is 1.2495, so 500 ms becomes 624.75 and then 624; for 500 it is
// exactly 1.
TEST(RegistrationBackoff, Jitter) {
  EXPECT_EQ(jittered_wait(500ms, std::nullopt).count(), 375);  // clock before the epoch
  EXPECT_EQ(jittered_wait(500ms, 0).count(), 375);
  EXPECT_EQ(jittered_wait(500ms, 123'456'000).count(), 375);  // only the last three digits count
  EXPECT_EQ(jittered_wait(500ms, 500).count(), 500);
  EXPECT_EQ(jittered_wait(500ms, 999'999'999).count(), 624);
  EXPECT_EQ(jittered_wait(10000ms, 999).count(), 12495);
  EXPECT_EQ(jittered_wait(10000ms, 250).count(), 8750);
  EXPECT_EQ(jittered_wait(1000ms, 998).count(), 1249);
}

TEST(RegistrationSocketPath, EnvironmentOrDefault) {
  const char* old = std::getenv("MIREL_PTY_REGISTRATION_SOCKET");
  // Copied into a string at once, because the pointer from getenv may no longer be valid after the
  // unsetenv and setenv calls below.
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::unsetenv("MIREL_PTY_REGISTRATION_SOCKET");
  // EXPECT and not ASSERT: a failure must still reach the end, where the variable is put back for
  // the tests that follow in this process.
  EXPECT_EQ(registration_socket_path(), "/tmp/mirel-agent-" + std::to_string(::getuid()) + ".sock");
  ::setenv("MIREL_PTY_REGISTRATION_SOCKET", "/x/agent.sock", 1);
  EXPECT_EQ(registration_socket_path(), "/x/agent.sock");
  if (saved) {
    ::setenv("MIREL_PTY_REGISTRATION_SOCKET", saved->c_str(), 1);
  } else {
    ::unsetenv("MIREL_PTY_REGISTRATION_SOCKET");
  }
}

// The loop's diagnostic lines, with the time each was written.
class Lines {
 public:
  // Called on the loop's thread while the test reads from its own. Both vectors grow under one
  // lock, so times_[i] is the time of lines_[i].
  void add(std::string_view line) {
    std::lock_guard lk(mu_);
    lines_.emplace_back(line);
    times_.push_back(Clock::now());
    cv_.notify_all();
  }
  // Waits until `count` lines contain `needle`.
  bool wait_for(const std::string& needle, size_t count = 1, milliseconds timeout = 20s) {
    std::unique_lock lk(mu_);
    // The condition runs with mu_ held, so it must use count_locked; count() would lock the same
    // mutex again. It is also checked before the first wait, so lines written earlier count.
    return cv_.wait_for(lk, timeout, [&] { return count_locked(needle) >= count; });
  }
  size_t count(const std::string& needle) {
    std::lock_guard lk(mu_);
    return count_locked(needle);
  }
  std::vector<std::string> all() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  std::vector<Clock::time_point> times_of(const std::string& needle) {
    std::lock_guard lk(mu_);
    std::vector<Clock::time_point> out;
    for (size_t i = 0; i < lines_.size(); ++i) {
      if (lines_[i].find(needle) != std::string::npos) out.push_back(times_[i]);
    }
    return out;
  }
  std::string dump() {
    std::string out;
    // all() takes the lock and returns a copy, so dump() must not be called with mu_ held.
    for (const auto& l : all()) out += l + "\n";
    return out;
  }

 private:
  // The caller holds mu_. Counts lines, not occurrences: a line with the text in it twice adds
  // one.
  size_t count_locked(const std::string& needle) const {
    size_t n = 0;
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos;
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::vector<Clock::time_point> times_;
};

// The registration loop on its own thread, with short timings and its lines collected.
struct LoopRun {
  explicit LoopRun(std::function<std::string()> socket_path, RegistrationSettings s = short_settings())
      : lines(std::make_shared<Lines>()) {
    bundle.message = sample_message();
    bundle.stop = std::make_shared<StopFlag>();
    bundle.settings = std::move(s);
    bundle.settings.socket_path = std::move(socket_path);
    bundle.settings.diag = [l = lines](std::string_view line) { l->add(line); };
    // Started last, once the bundle is complete, because the new thread reads it right away. The
    // thread keeps `this`, so a LoopRun must stay where it was built.
    done = std::async(std::launch::async, [this] { registration_loop(bundle, *bundle.stop); });
  }
  // An ASSERT that leaves a test early still ends the loop here, before the members it uses go
  // away. Tests declare the run after the agent and the directory, so those outlive it.
  ~LoopRun() { stop(); }
  void stop() {
    bundle.stop->set();
    // wait(), unlike get(), leaves the future valid, so a test may call stop() and the destructor
    // can call it again.
    done.wait();
  }
  bool ended_within(milliseconds d) { return done.wait_for(d) == std::future_status::ready; }

  // Failed connects wait 100, 200, then 400 ms before jitter, so 500 ms at most with it. The read
  // timeout is longer than the heartbeat interval. Static, so that a test can change a copy before
  // its loop starts.
  static RegistrationSettings short_settings() {
    RegistrationSettings s;
    s.backoff_initial = 100ms;
    s.backoff_cap = 400ms;
    s.heartbeat_interval = 150ms;
    s.read_timeout = 700ms;
    return s;
  }

  std::shared_ptr<Lines> lines;
  RegistrationBundle bundle;
  std::future<void> done;
};

const std::string kPrefix = "mirel-pty-host: ";

// Answers one line and returns, which ends the connection unless the handler goes on reading.
// Nothing is written when the host hung up first.
void answer(AgentConnection& c, const std::string& line) {
  if (c.read_line()) c.write(line + "\n");
}

void heartbeats_answered_with(AgentConnection& c, const std::string& reply) {
  while (c.read_line()) c.write(reply + "\n");
}

void registers_and_acks(AgentConnection& c) {
  answer(c, R"({"type":"registered","terminal_id":"t1"})");
  heartbeats_answered_with(c, R"({"type":"ack"})");
}

// The same handler serves each connection of a run, so a scenario that fails its session fails
// again on the retry.
struct Scenario {
  const char* name;
  FakeAgent::Scenario agent;
  std::vector<std::string> lines;  // diagnostic lines expected, in this order (substrings)
  size_t connections;              // connections the agent sees (at least; exactly when the loop ends)
  size_t agent_lines;              // lines the agent receives, at least
  bool ends;                       // the loop ends on its own
};

std::vector<Scenario> scenarios() {
  // The handlers capture this by value with [=], as they run long after this function has
  // returned.
  const std::string registered = R"({"type":"registered","terminal_id":"t1"})";
  return {
      {"registered, heartbeats acknowledged", registers_and_acks,
       {"connected to agent registration endpoint", "registered with agent (terminal_id=t1)"}, 1, 4, false},
      {"heartbeats answered with anything readable",
       [=](AgentConnection& c) {
         answer(c, registered);
         // A rejection counts only as the answer to the register line. Here it answers heartbeats,
         // and the loop is expected to carry on: the four lines are the register line and three
         // heartbeats.
         heartbeats_answered_with(c, R"({"type":"rejected","reason":"r","message":"m"})");
       },
       {"registered with agent (terminal_id=t1)"}, 1, 4, false},
      {"ack instead of registered",
       [](AgentConnection& c) { answer(c, R"({"type":"ack"})"); },
       {"connected to agent registration endpoint", "registration session error: expected 'registered', got: Ack",
        "connected to agent registration endpoint"},
       2, 2, false},
      {"rejected, never retried",
       [](AgentConnection& c) { answer(c, R"({"type":"rejected","reason":"dup\nlicate","message":"gone\u001b[31m"})"); },
       {"agent rejected registration (reason=dup\\nlicate): gone\\x1b[31m",
        "shell + PTY remain functional, but the agent will not surface this terminal until it is restarted."},
       1, 1, true},
      {"closed after registering",
       [=](AgentConnection& c) { answer(c, registered); },
       {"registered with agent (terminal_id=t1)", "registration session error: ",
        "registered with agent (terminal_id=t1)"},
       2, 2, false},
      {"half-closed after registering",
       [=](AgentConnection& c) {
         answer(c, registered);
         // Only the agent's sending side closes, so the host can still write its heartbeat and
         // finds the end when it reads the answer. That fixes the error text, which a full close
         // leaves open. The three lines are register, heartbeat, register.
         c.shutdown_write();
         c.read_line();
       },
       {"registered with agent (terminal_id=t1)", "registration session error: agent closed registration connection",
        "registered with agent (terminal_id=t1)"},
       2, 3, false},
      {"silent",
       [](AgentConnection& c) {
         // Reads on without a reply until the host hangs up, so the session can end only by the
         // host's 700 ms read timeout.
         while (c.read_line()) {
         }
       },
       {"connected to agent registration endpoint", "registration session error: timed out waiting for the agent",
        "connected to agent registration endpoint"},
       2, 2, false},
      {"closed before answering", [](AgentConnection& c) { c.read_line(); },
       {"registration session error: agent closed connection before registering"}, 2, 2, false},
      {"blank line", [](AgentConnection& c) { answer(c, "\r"); },
       {"registration session error: agent closed connection before registering"}, 2, 2, false},
      {"unreadable line", [](AgentConnection& c) { answer(c, R"({"type":"welcome"})"); },
       {"registration session error: unknown variant `welcome`"}, 2, 2, false},
      {"endless line",
       [](AgentConnection& c) {
         if (c.read_line()) c.write(std::string(kMaxAgentLine + 10, ' '));
         // Keeps the connection open until the host closes it, so the error comes from the line's
         // length and not from the end of the stream.
         c.read_line();
       },
       {"registration session error: agent line longer than 65536 bytes"}, 2, 2, false},
  };
}

class RegistrationScenarios : public ::testing::TestWithParam<Scenario> {};

TEST_P(RegistrationScenarios, AgainstAFakeAgent) {
  const Scenario& sc = GetParam();
  mirel::testing::TempDir dir;
  const std::string path = (dir.path() / "agent.sock").string();
  // The agent listens before the loop starts, so the first attempt already finds it.
  FakeAgent agent(path, sc.agent);
  ASSERT_TRUE(agent.listening());
  LoopRun run([path] { return path; });

  ASSERT_TRUE(agent.wait_connections(sc.connections, 20s)) << sc.name << "\n" << run.lines->dump();
  ASSERT_TRUE(agent.wait_lines(sc.agent_lines, 20s)) << sc.name << "\n" << run.lines->dump();
  // The agent can see a line before the host has written its own diagnostic, hence a separate
  // wait. It only asks that each text has appeared; the order is checked further down.
  for (const auto& l : sc.lines) ASSERT_TRUE(run.lines->wait_for(l)) << sc.name << ": " << l << "\n" << run.lines->dump();

  if (sc.ends) {
    EXPECT_TRUE(run.ended_within(5s)) << sc.name;
    // Four times the 400 ms cap is 1600 ms, well past the longest jittered wait of 500 ms, so a
    // retry would have shown up as another connection.
    std::this_thread::sleep_for(4 * run.bundle.settings.backoff_cap);
    EXPECT_EQ(agent.seen().connections.size(), sc.connections) << sc.name;
  } else {
    EXPECT_FALSE(run.ended_within(0ms)) << sc.name;
    // Stopped before the lines are read, so the list checked below no longer grows.
    run.stop();
  }

  // Lines in the expected order, each written whole with the host's prefix.
  auto all = run.lines->all();
  // Moves past each match, so a text expected twice needs two separate lines.
  size_t at = 0;
  for (const auto& want : sc.lines) {
    while (at < all.size() && all[at].find(want) == std::string::npos) ++at;
    EXPECT_LT(at, all.size()) << sc.name << ": out of order: " << want << "\n" << run.lines->dump();
    ++at;
  }
  for (const auto& l : all) {
    EXPECT_EQ(l.rfind(kPrefix, 0), 0u) << l;
    // The "rejected" scenario sends a reason with a real newline in it, which must come out
    // escaped.
    EXPECT_EQ(l.find('\n'), std::string::npos) << l;
  }
  // Every connection began with a fresh, exact register line.
  auto registers_of = [](const FakeAgent::Seen& s) {
    size_t n = 0;
    for (const auto& l : s.lines) n += l.find(R"("type":"register")") != std::string::npos;
    return n;
  };
  // A connection can be recorded before its register line has been read, so wait for the two
  // counts to agree before taking the copy checked below.
  EXPECT_TRUE(agent.wait_for([&](const FakeAgent::Seen& s) { return registers_of(s) == s.connections.size(); }, 5s));
  auto seen = agent.seen();
  size_t registers = 0;
  for (const auto& l : seen.lines) {
    if (l.find(R"("type":"register")") == std::string::npos) {
      EXPECT_EQ(l, R"({"type":"heartbeat"})") << sc.name;
      continue;
    }
    EXPECT_EQ(l, kRegisterLine) << sc.name;
    ++registers;
  }
  EXPECT_EQ(registers, seen.connections.size()) << sc.name;
  // The loop runs inside this test process, so the peer of each connection is the test itself.
  for (pid_t p : seen.peer_pids) EXPECT_EQ(p, ::getpid());
}

INSTANTIATE_TEST_SUITE_P(Agents, RegistrationScenarios, ::testing::ValuesIn(scenarios()),
                         [](const ::testing::TestParamInfo<Scenario>& info) {
                           std::string n;
                           // Test names may hold only letters, digits and underscores: "rejected,
                           // never retried" becomes rejected__never_retried. Scenario names must
                           // still differ after this.
                           for (const char* p = info.param.name; *p; ++p) n += std::isalnum(*p) ? *p : '_';
                           return n;
                         });

// A session error restarts from the short delay: after an ack the next attempt comes after
// about the initial delay, not after a grown one.
TEST(RegistrationLoop, SessionErrorRetriesAfterTheInitialDelay) {
  mirel::testing::TempDir dir;
  const std::string path = (dir.path() / "agent.sock").string();
  FakeAgent agent(path, [](AgentConnection& c) { answer(c, R"({"type":"ack"})"); });
  LoopRun run([path] { return path; });
  ASSERT_TRUE(agent.wait_connections(4, 20s));
  auto times = agent.seen().connections;
  // 75 ms is the initial delay of 100 ms at the smallest jitter factor, 0.75.
  for (size_t i = 1; i < 4; ++i) EXPECT_GE(times[i] - times[i - 1], 75ms) << i;
}

TEST(RegistrationLoop, NoListenerBacksOffWithJitter) {
  mirel::testing::TempDir dir;
  LoopRun run([p = (dir.path() / "none.sock").string()] { return p; });
  // Six failures give the five gaps measured below.
  ASSERT_TRUE(run.lines->wait_for("registration connect failed: failed to connect to ", 6));
  auto t = run.lines->times_of("registration connect failed");
  // Delays 100, 200, 400, 400, 400 ms, each scaled by 0.75 to 1.25.
  const milliseconds lower[] = {75ms, 150ms, 300ms, 300ms, 300ms};
  for (size_t i = 0; i < 5; ++i) EXPECT_GE(t[i + 1] - t[i], lower[i] - 5ms) << i;
  EXPECT_EQ(run.lines->count("connected to agent"), 0u);
}

TEST(RegistrationLoop, StopDuringALongBackoffEndsAtOnce) {
  mirel::testing::TempDir dir;
  RegistrationSettings s = LoopRun::short_settings();
  s.backoff_initial = 10s;
  // The cap is raised as well, or it would cut the delay to 400 ms. With jitter the wait is at
  // least 7.5 s, so ending within 1 s can only be due to the stop.
  s.backoff_cap = 10s;
  LoopRun run([p = (dir.path() / "none.sock").string()] { return p; }, s);
  ASSERT_TRUE(run.lines->wait_for("registration connect failed"));
  // Gives the loop time to get from writing its line into the wait that the stop should interrupt.
  std::this_thread::sleep_for(200ms);
  const auto asked = Clock::now();
  run.bundle.stop->set();
  EXPECT_TRUE(run.ended_within(1s));
  EXPECT_LT(Clock::now() - asked, 1100ms);
  EXPECT_EQ(run.lines->count("registration connect failed"), 1u);
}

TEST(RegistrationLoop, StopDuringHeartbeatsEndsAndCloses) {
  mirel::testing::TempDir dir;
  const std::string path = (dir.path() / "agent.sock").string();
  FakeAgent agent(path, registers_and_acks);
  RegistrationSettings s = LoopRun::short_settings();
  // Long enough that the stop arrives before the first heartbeat is due, so the agent has received
  // the register line alone.
  s.heartbeat_interval = 30s;
  LoopRun run([path] { return path; }, s);
  ASSERT_TRUE(run.lines->wait_for("registered with agent"));
  run.bundle.stop->set();
  EXPECT_TRUE(run.ended_within(1s));
  EXPECT_EQ(agent.seen().lines.size(), 1u);
}

TEST(RegistrationLoop, SocketPathIsReadAnewOnEveryAttempt) {
  mirel::testing::TempDir dir;
  const std::string good = (dir.path() / "agent.sock").string();
  FakeAgent agent(good, [](AgentConnection& c) { answer(c, R"({"type":"registered","terminal_id":"t1"})"); });
  // Shared, because std::function needs a callable it can copy and an atomic cannot be copied.
  auto calls = std::make_shared<std::atomic<int>>(0);
  // The first call gives a path where nothing listens, later ones the agent's. A loop that kept
  // its first path would never register.
  LoopRun run([good, calls, bad = (dir.path() / "old.sock").string()] { return ++*calls == 1 ? bad : good; });
  ASSERT_TRUE(run.lines->wait_for("registered with agent (terminal_id=t1)"));
  auto all = run.lines->all();
  ASSERT_GE(all.size(), 2u);
  EXPECT_NE(all[0].find("registration connect failed: failed to connect to " + (dir.path() / "old.sock").string()),
            std::string::npos);
}

// A socket served by another user is never told anything: the connect counts as failed
// and is retried with backoff.
TEST(RegistrationLoop, ListenerOfAnotherUserGetsNoRegisterLine) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
  mirel::testing::TempDir dir;
  ForeignListener foreign(dir.path(), "agent.sock");
  ASSERT_TRUE(foreign.started());
  LoopRun run([p = foreign.path()] { return p; });
  // The expected uid is 0 because the test gets this far only as root.
  const std::string refused = "registration connect failed: " + foreign.path() + " is served by uid 65534 (expected 0)";
  ASSERT_TRUE(run.lines->wait_for(refused, 3)) << run.lines->dump();
  auto t = run.lines->times_of(refused);
  // The delays of 100 and 200 ms at the smallest jitter, 75 and 150 ms, less 5 ms of slack.
  EXPECT_GE(t[1] - t[0], 70ms);
  EXPECT_GE(t[2] - t[1], 145ms);
  run.stop();
  const std::string reported = foreign.reported(500ms);
  EXPECT_GE(reported.size(), 3u);
  // The report may hold nothing but 'C', at least one for each of the three refused attempts; any
  // other character fails the test.
  EXPECT_EQ(reported.find_first_not_of('C'), std::string::npos) << "the listener received: " << reported;
  EXPECT_EQ(run.lines->count("connected to agent"), 0u);
}

// The run loop's entry: "reg-delay" waits the start delay, then registration begins.
TEST(RegDelay, RegistersAfterTheStartDelay) {
  mirel::testing::TempDir dir;
  const std::string path = (dir.path() / "agent.sock").string();
  FakeAgent agent(path, registers_and_acks);
  auto lines = std::make_shared<Lines>();
  RegistrationBundle b{sample_message(), std::make_shared<StopFlag>()};
  b.settings = LoopRun::short_settings();
  b.settings.start_delay = 400ms;
  b.settings.socket_path = [path] { return path; };
  b.settings.diag = [lines](std::string_view l) { lines->add(l); };
  // Taken before the bundle is moved away, as this is the test's only means to end the loop.
  auto stop = b.stop;
  const auto started = Clock::now();
  start_reg_delay(std::move(b));
  ASSERT_TRUE(agent.wait_connections(1, 20s));
  EXPECT_GE(agent.seen().connections[0] - started, 400ms);
  ASSERT_TRUE(agent.wait_lines(2, 20s));  // the register line, then a heartbeat
  stop->set();
  // start_reg_delay gives nothing to join here, so the closed connection is the sign that the loop
  // has let go before the agent and the directory are destroyed.
  ASSERT_TRUE(agent.wait_for([](const FakeAgent::Seen& s) { return s.closed >= 1; }, 5s));
}

TEST(RegDelay, StopDuringTheDelayRegistersNothing) {
  mirel::testing::TempDir dir;
  const std::string path = (dir.path() / "agent.sock").string();
  FakeAgent agent(path, [](AgentConnection& c) { c.read_line(); });
  RegistrationBundle b{sample_message(), std::make_shared<StopFlag>()};
  b.settings.start_delay = 300ms;
  b.settings.socket_path = [path] { return path; };
  auto stop = b.stop;
  start_reg_delay(std::move(b));
  stop->set();
  // Well past the 300 ms delay, so a registration that ignored the stop would have reached the
  // agent by now.
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(agent.seen().connections.size(), 0u);
}

}  // namespace
}  // namespace mirel::pty_host
